// The file interface lives with the common utilities, so that every plugin
// can reach a host's files through it; the file manager's clients are
// written against it under this namespace.
#pragma once

#include "core/common/util/filebrowser/file_client.h"

namespace tolvan::remotecontrol::common_file_browser {
using namespace ::tolvan::filebrowser;
}  // namespace tolvan::remotecontrol::common_file_browser
