// Starting local programs without a shell, with the environment, working
// directory, standard streams or controlling terminal the caller chooses: the
// search-path lookup and a fork/exec that reports exec failures to the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::fileutil {

struct ChildSetup {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH (executil::LookPath) when it has no "/"
  // "NAME=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; "" keeps ours
  // Descriptors for the child's standard streams; -1 gives /dev/null.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  // A terminal: the child leads a new session with it as controlling terminal
  // and as all three standard streams (the fields above are then ignored).
  int ctty = -1;
  // The child leads a new process group (its id is the child's), so that
  // ChildProcess can end it with everything it started.
  bool newGroup = false;
};

// Starts the program and returns its id once it runs (exec succeeded).
// Throws the lookup, chdir or exec error.
pid_t StartProcess(const ChildSetup& setup);
// Waits for the child and returns its wait status.
int WaitProcess(pid_t pid);
// A started child that one thread waits for while another may end it. The
// reap and every signal are taken under one lock: once the child is reaped
// its id may belong to another process, and it is never signalled again.
class ChildProcess {
 public:
  // group: the child leads its own process group (ChildSetup::newGroup) and
  // signals go to the whole group.
  ChildProcess(pid_t pid, bool group) : pid_(pid), group_(group) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Blocks until the child ends, reaps it and returns its wait status. Call
  // it once, from one thread.
  int Wait();
  // Sends sig unless the child has been reaped.
  void Signal(int sig);
  // SIGTERM, then SIGKILL unless it has been reaped within grace. Returns
  // when the child is reaped or SIGKILL has been sent.
  void End(std::chrono::milliseconds grace);

 private:
  const pid_t pid_;
  const bool group_;
  std::mutex mu_;
  std::condition_variable reapedCv_;
  bool reaped_ = false;
};

// "exit status 1" / "signal: killed" for a wait status that is not success; "" for success.
std::string ExitText(int status);
// Runs the program to its end and returns its standard output, with standard
// error in the same buffer (in the order written) when withStderr, else
// discarded. *status gets the wait status. Throws the start error.
std::string RunCapture(ChildSetup setup, bool withStderr, int* status);

}  // namespace tolvan::fileutil
