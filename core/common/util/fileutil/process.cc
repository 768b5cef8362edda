/*
 * Runs local programs with fork and execve and collects their results. StartProcess does all
 * lookups and allocations first, forks, then learns over a close-on-exec pipe whether the child
 * reached the new program. WaitProcess reaps by id, while ChildProcess guards that reap with a
 * mutex and a flag shared by Wait, Signal and End. RunCapture chains start, read to end of file
 * and reap into one blocking call.
 */
#include "core/common/util/fileutil/process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/util/executil/executil.h"

extern char** environ;

namespace tolvan::fileutil {

namespace {

// What the child reports through the error pipe before it gives up.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec
  int err;
};

// The initializer copies errno before write can change it. _exit skips the exit handlers and stdio
// buffers inherited from the parent, which would otherwise run or be flushed twice.
[[noreturn]] void ChildFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] auto r = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// The first PATH entry of the child's own environment wins. A custom environment without one falls
// back to this process's PATH.
std::string PathOf(const ChildSetup& setup) {
  if (setup.env) {
    for (auto& e : *setup.env) {
      if (e.rfind("PATH=", 0) == 0) return e.substr(5);
    }
  }
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

void MarkInheritedCloseOnExec() {
  // Marking instead of closing keeps the error pipe usable until execve succeeds. The loop below
  // serves systems where this call fails; fcntl on a number that isn't open just returns an error.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

pid_t StartProcess(const ChildSetup& setup) {
  if (setup.argv.empty()) throw Error("exec: no command");
  std::string path = executil::LookPath(setup.argv[0], PathOf(setup));

  // Everything the child needs is prepared here: after fork it may only make
  // system calls.
  std::vector<char*> argv;
  // The pointers borrow setup's strings, which outlive the fork.
  for (auto& a : setup.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (setup.env) {
    for (auto& e : *setup.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** childEnv = setup.env ? envp.data() : environ;

  int errPipe[2];
  // O_CLOEXEC makes silence mean success: a successful execve closes the child's write end, and
  // the parent reads zero bytes.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw Error("fork/exec " + path + ": " + ErrnoText(errno));
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int in = setup.stdinFd >= 0 ? setup.stdinFd : devNull;
  int out = setup.stdoutFd >= 0 ? setup.stdoutFd : devNull;
  int err = setup.stderrFd >= 0 ? setup.stderrFd : devNull;
  if (setup.ctty >= 0) in = out = err = setup.ctty;

  pid_t pid = ::fork();
  if (pid < 0) {
    // The close calls below may overwrite errno.
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    if (devNull >= 0) ::close(devNull);
    throw Error("fork/exec " + path + ": " + ErrnoText(e));
  }
  if (pid == 0) {
    // A program starts with no signal blocked and SIGPIPE at its default,
    // whatever the backend does with them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Only a session leader can acquire a controlling terminal, so setsid has to come before
    // TIOCSCTTY.
    if (setup.ctty >= 0) {
      ::setsid();
      ::ioctl(setup.ctty, TIOCSCTTY, 0);
    } else if (setup.newGroup) {
      ::setpgid(0, 0);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!setup.dir.empty() && ::chdir(setup.dir.c_str()) != 0) ChildFail(errPipe[1], 1);
    MarkInheritedCloseOnExec();
    ::execve(path.c_str(), argv.data(), childEnv);
    // execve returns only on failure.
    ChildFail(errPipe[1], 2);
  }
  ::close(errPipe[1]);
  if (devNull >= 0) ::close(devNull);
  ChildFailure f{};
  ssize_t n;
  // Blocks until the child execs or fails. The parent's write end must already be closed, or end
  // of file would never arrive.
  do {
    n = ::read(errPipe[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == ssize_t(sizeof f)) {
    // The caller gets no id on this path, so the failed child is reaped here and leaves no zombie.
    WaitProcess(pid);
    if (f.stage == 1) throw Error("chdir " + setup.dir + ": " + ErrnoText(f.err));
    throw Error("fork/exec " + path + ": " + ErrnoText(f.err));
  }
  return pid;
}

int WaitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int ChildProcess::Wait() {
  // Waits without reaping, so the id stays ours while End may still signal.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  int status;
  {
    // Reaping and setting the flag form one step under the lock, so Signal can't run between them.
    std::lock_guard l(mu_);
    status = WaitProcess(pid_);
    reaped_ = true;
  }
  reapedCv_.notify_all();
  return status;
}

void ChildProcess::Signal(int sig) {
  std::lock_guard l(mu_);
  if (reaped_) return;
  ::kill(group_ ? -pid_ : pid_, sig);
}

void ChildProcess::End(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  // Locked only after Signal has released the same mutex. wait_for drops it while waiting, which
  // lets Wait reap; on timeout it is held again, so the id is still unreaped at the kill.
  std::unique_lock l(mu_);
  if (reapedCv_.wait_for(l, grace, [this] { return reaped_; })) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string s = ::strsignal(WTERMSIG(status));
    // strsignal's "Killed" becomes "killed", so a child ended by SIGKILL reads "signal: killed".
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace tolvan::fileutil

namespace tolvan::fileutil {

std::string RunCapture(ChildSetup setup, bool withStderr, int* status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + ErrnoText(errno));
  setup.stdoutFd = fds[1];
  setup.stderrFd = withStderr ? fds[1] : -1;
  pid_t pid;
  try {
    pid = StartProcess(setup);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string out;
  char buf[8192];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  *status = WaitProcess(pid);
  return out;
}

}  // namespace tolvan::fileutil
