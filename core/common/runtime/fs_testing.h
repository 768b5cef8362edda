// Test support: a write stopped by SIGKILL once its new file is complete and
// synced, before it is put in place, as a crash or a power cut would stop it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/common/runtime/fs.h"

namespace tolvan::localfs::testing {

// Runs write in a forked child whose atomic writes kill it (kill -9) between
// the write and the rename. True when the child died that way, so the write
// reached WriteFileAtomic or CreateFileAtomic and went no further.
inline bool KilledBeforePublish(const std::function<void()>& write) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    SetBeforePublishHook([](const std::string&) { ::kill(::getpid(), SIGKILL); });
    try {
      write();
    } catch (...) {
      ::_exit(2);  // the write failed before its file was complete: not the case under test
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tolvan::localfs::testing
