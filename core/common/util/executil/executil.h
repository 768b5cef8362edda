// Starting external programs: programs that end with the backend
// (ExecProcess), and a Chrome or Chromium browser with a profile of its own
// (OpenChrome).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::executil {

namespace detail {
struct ProcessState;
}

// A started program. The caller owns it; a program nobody waits for is
// reaped in the background once the object is gone.
class Process {
 public:
  explicit Process(std::shared_ptr<detail::ProcessState> s) : s_(std::move(s)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  // Waits until the program ends (and, when its output is collected, until
  // the output is closed). Throws "exit status N" or "signal: killed" when it
  // ended unsuccessfully. Any thread, any number of times.
  void Wait();
  // The collected standard output and error, complete once Wait returned.
  std::string Output() const;
  // The exit status once Wait returned; -1 when a signal ended it.
  int ExitCode() const;
  // Sends a signal unless the program has been reaped already.
  void Signal(int sig = SIGKILL);

 private:
  std::shared_ptr<detail::ProcessState> s_;
};
using ProcessPtr = std::shared_ptr<Process>;

// Where a program's standard output and error go; its standard input is
// always /dev/null.
enum class Output {
  Discard,  // /dev/null
  Collect,  // both into one buffer, read by Wait
  Inherit,  // the backend's own
};

// The executable for file: itself when it holds a "/", else the first match
// in the absolute folders of pathEnv (a PATH value; empty and relative
// entries are skipped). Throws `exec: "name": executable file not found in $PATH`.
std::string LookPath(const std::string& file, const std::string& pathEnv);
// The same with this process's PATH.
std::string LookPath(const std::string& file);

struct ExecOptions {
  Output output = Output::Discard;
};

// Starts path (a name without "/" is looked up in PATH) with args and
// returns without waiting. The file is made executable first, and the
// program gets SIGKILL when the backend ends. Throws the start error:
// `exec: "x": executable file not found in $PATH`, "fork/exec /p: permission denied" ...
ProcessPtr ExecProcess(const std::string& path, const std::vector<std::string>& args, const ExecOptions& opt = {});

// Runs a program as ExecProcess does to its end and returns its standard
// output and error together; throws the start error or the exit error (the
// output is dropped then).
std::string ExecCombinedOutput(const std::string& path, const std::vector<std::string>& args);

// Receives the browser's exit error, "" when it ended successfully.
using ExitFunc = std::function<void(const std::string& exitError)>;

// Starts the browser found by findChromePath with the arguments of
// buildChromeArgs. Without profileDir a fresh private folder
// ($TMPDIR/chrome-profile-XXXXXX) is made, and removed again when the start
// fails. The browser lives on its own; a task waits for it, calls onExit
// and, when remove is set, deletes the profile folder 500 ms later.
ProcessPtr OpenChrome(const std::string& url, const std::string& proxy, ExitFunc onExit,
                      const std::vector<std::string>& extraArgs, const std::string& profileDir, bool remove);

// The arguments in their order: the proxy (socks5:// put in front of a bare
// host:port), the profile, the fixed options ("--no-sandbox" among them only
// when the backend runs as root), extraArgs, the URL.
std::vector<std::string> buildChromeArgs(const std::string& url, const std::string& proxy, const std::string& profileDir,
                                         const std::vector<std::string>& extraArgs);
// The first of ChromePaths() that exists; throws naming every path tried.
std::string findChromePath();
std::vector<std::string> ChromePaths();
// Replaces the list of browser paths (tests point it at a stand-in).
void SetChromePaths(std::vector<std::string> paths);

}  // namespace tolvan::executil
