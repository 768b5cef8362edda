// The backend child: which executable runs, its launch with its life tied to
// the shell's, the watch of its output for the reopen line, the readiness
// poll and the restart after a hot update.
//
// One process-wide supervisor (Backend()); its fields are guarded by one
// mutex and every change wakes the waiters. Launches, output reading and
// restarts run on threads of their own and never on the UI thread; the raise
// and close hooks are called from those threads and must post to the UI.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvan::shell {

// Finds whole "tolvan:reopen\r\n" lines in output that arrives in pieces.
class ReopenLineScanner {
 public:
  // How many reopen lines the bytes complete.
  int Feed(const char* p, size_t n);

 private:
  std::string line_;
  bool overlong_ = false;  // the current line is already too long to match
};

struct BackendReadyInfo {
  bool ready = false;
  int version = 0;
  std::string versionName;
  std::string entryPath;
};

class BackendSupervisor {
 public:
  // Starts a launch on a detached thread unless one runs or a backend exists.
  void StartBackend();
  // One launch: returns when its child has ended (at once when the pipe or
  // the fork fails). A child that ends outside a restart is recorded and
  // closes the windows.
  void RunBackend();
  void SetBackendState(bool running, bool launching);
  // Waits until running has the value and no launch is pending.
  bool WaitForBackendState(bool running, int timeoutMs);
  // SIGKILL to the current child, if any.
  void KillBackend();
  // The shell's exit: the child is killed and its end calls no hook.
  void EndWithShell();
  // Reads the child's output until its end, raising the window for each reopen line.
  void WatchBackendOutput(int fd);
  void CloseShellWindows();

  // Polls /ready for up to 15 s until a ready answer of the expected version
  // (0: any) and name ("": any) arrives.
  bool WaitBackendReady(int expectedVersion, const std::string& expectedName, BackendReadyInfo& info,
                        std::string& error);
  // Asks the backend to prepare the restart, waits for its exit and its port,
  // launches the backend again, waits for it to be ready and for the reload
  // URL (when not empty; it must be of the app origin) to answer.
  bool RestartBackend(const std::string& reloadUrl, int expectedVersion, const std::string& expectedName,
                      std::string& error);

  bool IsRunning();
  int BackendPid();
  // A child ended, or a launch failed, outside a restart: the shell ends
  // with its backend, also when it has no window yet.
  bool EndedOutsideRestart();
  // Whether the child runs and owns the backend port: at least one socket
  // listens there and every socket that does (IPv4 or IPv6, any address) is
  // one of the child's descriptors. Any other account may listen on that
  // port first; its server is never spoken to or shown.
  bool OwnsBackendPort();

  // Hooks of the window layer; set once at start-up, before StartBackend.
  std::function<void()> raiseHook;
  std::function<void()> closeHook;

 private:
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  bool running_ = false;
  bool launching_ = false;
  bool restartInProgress_ = false;
  bool expectingExit_ = false;
  bool endedOutsideRestart_ = false;
  bool shellEnding_ = false;
  int backendPid_ = 0;
};

// The process-wide supervisor.
BackendSupervisor& Backend();

// The inodes of the sockets that listen on the port in a table of the form
// of /proc/net/tcp or /proc/net/tcp6.
std::vector<uint64_t> ListeningSocketInodes(const std::string& table, int port);
// The inodes of the sockets among a process's descriptors.
std::set<uint64_t> SocketInodesOf(int pid);

// One probe of a URL: true when its answer begins with an HTTP 200 status
// line. A URL on the backend port is probed only while the backend child
// owns that port.
bool ProbeAppUrl(const std::string& url);
// Probes up to attempts times, intervalMs apart.
bool WaitForAppUrl(const std::string& url, int attempts, int intervalMs);
// Whether something accepts connections on 127.0.0.1 at the backend port.
bool IsBackendPortOpen();

}  // namespace tolvan::shell
