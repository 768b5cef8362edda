/*
 * Starts a process with its output and error redirected into two fresh pipes and hands the read
 * ends to the caller.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/piped_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/runtime/error.h"

namespace tolvan::repository::tools {

PipedChild StartPipedChild(fileutil::ChildSetup setup) {
  int outP[2], errP[2];
  if (::pipe2(outP, O_CLOEXEC) != 0) throw ErrnoError("pipe", "", errno);
  if (::pipe2(errP, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int e = errno;
    ::close(outP[0]);
    ::close(outP[1]);
    throw ErrnoError("pipe", "", e);
  }
  setup.stdoutFd = outP[1];
  setup.stderrFd = errP[1];
  setup.newGroup = true;
  PipedChild c;
  try {
    c.pid = fileutil::StartProcess(setup);
  } catch (const std::exception&) {
    for (int fd : {outP[0], outP[1], errP[0], errP[1]}) ::close(fd);
    throw;
  }
  ::close(outP[1]);
  ::close(errP[1]);
  // The parent's write ends are closed by now. Were they kept, a reader would not see end of file
  // when the child exits.
  c.outFd = outP[0];
  c.errFd = errP[0];
  return c;
}

}  // namespace tolvan::repository::tools
