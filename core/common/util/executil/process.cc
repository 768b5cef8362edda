// fork/exec of programs, and waiting for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/spawn.h"

extern char** environ;

namespace tolvan::executil {

namespace detail {

struct ProcessState {
  pid_t pid = -1;
  int outFd = -1;  // read end of the collected output, -1 when not collected

  std::mutex waitMu;  // one waiter at a time; the rest find the result
  bool done = false;
  int status = 0;
  std::string output;

  std::mutex reapMu;  // a signal never reaches a pid that was reaped (and maybe reused)
  bool reaped = false;

  ~ProcessState() {
    if (outFd >= 0) ::close(outFd);
  }

  void ReadOutput() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof(buf));
      if (n > 0) {
        output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(outFd);
    outFd = -1;
  }

  void WaitLocked() {
    if (done) return;
    if (outFd >= 0) ReadOutput();
    // Wait without reaping first, so Signal can tell a running pid from a reaped one.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(reapMu);
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    reaped = true;
    done = true;
    status = r == pid ? st : -1;
  }
};

}  // namespace detail

namespace {

std::string ExitError(int status) {
  if (status == -1) return "wait: no child processes";
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "unknown exit status " + std::to_string(status);
}

// Forks and execs; called in the thread whose end the child's parent-death
// signal follows.
pid_t ForkExec(const std::string& file, const std::vector<std::string>& argv, Output output, bool parentDeath,
               int* outFd) {
  // Everything the child touches is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) throw Error("open /dev/null: " + ErrnoText(errno));
  int outPipe[2] = {-1, -1};
  if (output == Output::Collect && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(nullFd);
    throw Error("pipe: " + ErrnoText(errno));
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {nullFd, outPipe[0], outPipe[1]})
      if (fd >= 0) ::close(fd);
    throw Error("pipe: " + ErrnoText(e));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (parentDeath) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent ended before the signal was set
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);  // an ignored SIGPIPE would survive exec
    int out = output == Output::Collect ? outPipe[1] : output == Output::Discard ? nullFd : -1;
    dup2(nullFd, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // Descriptors some library opened without close-on-exec stay with the backend.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(file.c_str(), args.data(), environ);
    int e = errno;
    [[maybe_unused]] auto w = ::write(errPipe[1], &e, sizeof(e));
    _exit(127);
  }
  int forkErr = errno;
  ::close(errPipe[1]);
  ::close(nullFd);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    throw Error("fork/exec " + file + ": " + ErrnoText(forkErr));
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof(childErr))) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == sizeof(childErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    throw Error("fork/exec " + file + ": " + ErrnoText(childErr));
  }
  *outFd = outPipe[0];
  return pid;
}

// The parent-death signal follows the thread that forked, not the process;
// request threads come and go, so such children are forked by one thread
// that lives as long as the backend.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread must outlive every child
    return *s;
  }
  template <typename Fn>
  auto Run(Fn fn) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    jobs_.Send([task] { (*task)(); });
    return result.get();
  }

 private:
  Spawner() : jobs_(64) {
    std::thread([this] {
      while (auto job = jobs_.Recv()) (*job)();
    }).detach();
  }
  Chan<std::function<void()>> jobs_;
};

}  // namespace

Process::~Process() {
  {
    std::unique_lock lock(s_->waitMu, std::try_to_lock);
    if (lock.owns_lock() && s_->done) return;
  }
  // Nobody waited: reap it when it ends, so no zombie stays behind.
  Go("reap " + std::to_string(s_->pid), [s = s_] {
    std::lock_guard l(s->waitMu);
    s->WaitLocked();
  });
}

pid_t Process::Pid() const { return s_->pid; }

void Process::Wait() {
  std::lock_guard lock(s_->waitMu);
  s_->WaitLocked();
  std::string err = ExitError(s_->status);
  if (!err.empty()) throw Error(err);
}

std::string Process::Output() const {
  std::lock_guard lock(s_->waitMu);
  return s_->output;
}

int Process::ExitCode() const {
  std::lock_guard lock(s_->waitMu);
  if (!s_->done || !WIFEXITED(s_->status) || s_->status == -1) return -1;
  return WEXITSTATUS(s_->status);
}

void Process::Signal(int sig) {
  std::lock_guard lock(s_->reapMu);
  if (!s_->reaped) ::kill(s_->pid, sig);
}

ProcessPtr Spawn(const std::string& path, const std::vector<std::string>& args, Output output, bool parentDeath) {
  std::string file = LookPath(path);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto state = std::make_shared<detail::ProcessState>();
  auto start = [&] { return ForkExec(file, argv, output, parentDeath, &state->outFd); };
  state->pid = parentDeath ? Spawner::Get().Run(start) : start();
  return std::make_shared<Process>(state);
}

void MakeExecutable(const std::string& path) {
  // Adds the execute bits and keeps the rest: setting exactly 0755 would also
  // strip set-id bits from a system program when the backend runs as root.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mode_t want = (st.st_mode & 07777) | 0755;
  if (want != (st.st_mode & 07777)) ::chmod(path.c_str(), want);
}

ProcessPtr ExecProcess(const std::string& path, const std::vector<std::string>& args, const ExecOptions& opt) {
  MakeExecutable(path);
  return Spawn(path, args, opt.output, true);
}

std::string ExecCombinedOutput(const std::string& path, const std::vector<std::string>& args) {
  ExecOptions opt;
  opt.output = Output::Collect;
  auto p = ExecProcess(path, args, opt);
  p->Wait();
  return p->Output();
}

bool Executable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string LookPath(const std::string& file, const std::string& pathEnv) {
  if (file.empty()) throw Error("exec: no command");
  if (file.find('/') != std::string::npos) return file;
  size_t start = 0;
  for (;;) {
    size_t colon = pathEnv.find(':', start);
    std::string dir = pathEnv.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Only absolute entries: an empty or relative one would run a program
    // from whatever folder the backend happens to work in.
    if (!dir.empty() && dir[0] == '/' && Executable(dir + "/" + file)) return dir + "/" + file;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw Error("exec: \"" + file + "\": executable file not found in $PATH");
}

std::string LookPath(const std::string& file) {
  const char* env = std::getenv("PATH");
  return LookPath(file, env ? env : "");
}

}  // namespace tolvan::executil
