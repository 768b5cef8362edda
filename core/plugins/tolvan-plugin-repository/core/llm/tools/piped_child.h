// A child program in a process group of its own whose standard output and
// error come back on two pipes (read ends close-on-exec, owned by the caller).
#pragma once

#include <sys/types.h>

#include "core/common/util/fileutil/process.h"

namespace tolvan::repository::tools {

struct PipedChild {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};
// Starts setup (its stdout, stderr and group fields are set here); throws the
// pipe or start error with no descriptor left open.
PipedChild StartPipedChild(fileutil::ChildSetup setup);

}  // namespace tolvan::repository::tools
