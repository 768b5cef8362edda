// Shared by the launchers of this package.
#pragma once

#include <string>
#include <vector>

#include "core/common/util/executil/executil.h"

namespace tolvan::executil {

// Starts path with args (argv[0] is path); with parentDeath the child gets
// SIGKILL when the backend ends.
ProcessPtr Spawn(const std::string& path, const std::vector<std::string>& args, Output output, bool parentDeath);

// Makes a regular file executable, keeping its other mode bits; failures are ignored.
void MakeExecutable(const std::string& path);

}  // namespace tolvan::executil
