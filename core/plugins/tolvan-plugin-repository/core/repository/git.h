// The repository file in a git repository: a clone of one branch in a
// private temporary folder; every read, write and delete pulls first (the
// remote wins), a change is committed and pushed.
#pragma once

#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

namespace tolvan::repository::repository {

// The git layer on its own: allowLocal also takes paths and file:// URLs
// (tests of the layer); NewRepository never passes it.
RepositoryPtr NewGitRepository(const GitConfig& c, bool allowLocal = false);

}  // namespace tolvan::repository::repository
