/*
 * Runs the backend as a child process, watches its output and its end, and restarts it on request.
 * StartBackend hands over to a detached thread in RunBackend, which forks, publishes the state and
 * then stays in waitpid until the child ends; a second thread reads the child's output for reopen
 * requests. stateMutex_ guards the flags and the pid these threads share with callers, and
 * stateChanged_ wakes those waiting for a change. RestartBackend sets its flags before it asks the
 * old child to stop, so that RunBackend does not take that exit for a crash and close the windows.
 */
#include "native/tolvan/shell/supervisor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/common/net/conn.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/loopback_http.h"
#include "native/tolvan/shell/paths.h"
#include "native/tolvan/shell/settings.h"

namespace tolvan::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kReopenLine = "tolvan:reopen\r\n";

// The shell's exit handler: its windows and its UI are going, so the
// child's end calls no hook (a post would reach a UI loop that is gone).
void KillCurrentBackend() { Backend().EndWithShell(); }

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Counts the complete reopen lines in a chunk and keeps an unfinished line for the next call, so a
// line split over two reads still matches. The match is exact: the "\r\n" is needed and no other
// text may share the line.
int ReopenLineScanner::Feed(const char* p, size_t n) {
  int raises = 0;
  for (size_t i = 0; i < n; i++) {
    char c = p[i];
    if (!overlong_) {
      // At most 15 bytes, the length of the reopen line, are stored. A sixteenth marks the line as
      // overlong, so output without line breaks cannot make the buffer grow.
      if (line_.size() < kReopenLine.size()) {
        line_ += c;
      } else {
        overlong_ = true;
      }
    }
    if (c == '\n') {
      if (!overlong_ && line_ == kReopenLine) raises++;
      line_.clear();
      overlong_ = false;
    }
  }
  return raises;
}

BackendSupervisor& Backend() {
  // Never destroyed: detached launch and output threads may outlive main.
  static BackendSupervisor* s = new BackendSupervisor;
  return *s;
}

void BackendSupervisor::StartBackend() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (running_ || launching_) return;
  // Set here under the lock and not in the new thread, so a second call made before that thread
  // runs returns at once.
  launching_ = true;
  std::thread([this] { RunBackend(); }).detach();
}

void BackendSupervisor::SetBackendState(bool running, bool launching) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = running;
    launching_ = launching;
  }
  stateChanged_.notify_all();
}

// Succeeds only once no launch is under way, so waiting for "not running" does not end during the
// launch phase. The deadline is fixed at the start, and wakeups for other changes do not extend
// it.
bool BackendSupervisor::WaitForBackendState(bool running, int timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  return stateChanged_.wait_until(lock, Clock::now() + milliseconds(timeoutMs),
                                  [&] { return running_ == running && !launching_; });
}

void BackendSupervisor::KillBackend() {
  int pid;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pid = backendPid_;
  }
  if (pid > 0) ::kill(pid, SIGKILL);
}

void BackendSupervisor::EndWithShell() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Must be set before the kill, so that the launch thread already sees the exit as expected
    // when waitpid returns.
    shellEnding_ = true;
  }
  KillBackend();
}

bool BackendSupervisor::EndedOutsideRestart() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return endedOutsideRestart_;
}

bool BackendSupervisor::IsRunning() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return running_;
}

int BackendSupervisor::BackendPid() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return backendPid_;
}

// Reads the text of /proc/net/tcp or tcp6, where the port is the hexadecimal part after the last
// colon: "0100007F:1F90" is port 8080. Lines that do not have all the fields up to the inode are
// skipped.
std::vector<uint64_t> ListeningSocketInodes(const std::string& table, int port) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
  std::vector<uint64_t> out;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    char* end = nullptr;
    unsigned long p = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (end && *end == 0 && int(p) == port) out.push_back(inode);
  }
  return out;
}

std::set<uint64_t> SocketInodesOf(int pid) {
  std::set<uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64];
    // readlink does not add a terminator, so one byte is held back for it.
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = 0;
    unsigned long long inode = 0;
    // Descriptors of sockets read as "socket:[12345]"; files, pipes and others do not match and
    // are left out.
    if (std::sscanf(link, "socket:[%llu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

// True only if something listens on the port and every listening socket found there is held by the
// child. A single foreign listener, even on another address, makes it false, as does a descriptor
// folder that cannot be opened.
bool BackendSupervisor::OwnsBackendPort() {
  int pid;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The child is reaped only by its launch thread after running is
    // cleared, so its id names no other process while running is set.
    pid = running_ ? backendPid_ : 0;
  }
  if (pid <= 0) return false;
  std::vector<uint64_t> listening = ListeningSocketInodes(ReadTextFile("/proc/net/tcp"), kBackendPort);
  for (uint64_t i : ListeningSocketInodes(ReadTextFile("/proc/net/tcp6"), kBackendPort)) listening.push_back(i);
  if (listening.empty()) return false;
  std::set<uint64_t> own = SocketInodesOf(pid);
  for (uint64_t i : listening) {
    if (!own.count(i)) return false;
  }
  return true;
}

void BackendSupervisor::CloseShellWindows() {
  if (closeHook) closeHook();
}

// Body of the launch thread. It must stay until the child ends: it reaps the child, and the
// parent-death signal set below is tied to the thread that forked.
void BackendSupervisor::RunBackend() {
  std::string path = ChooseBackendExecutable();
  // For "bin/tolvan-backend" the child changes to "bin" and executes "./tolvan-backend"; an
  // absolute path is executed unchanged.
  std::string dir = ParentDir(path);
  // The child runs in the executable's folder; a relative path is then taken from there.
  std::string execPath = path.empty() || path[0] == '/' || dir.empty() ? path : "./" + path.substr(dir.size() + 1);
  SetBackendState(false, true);
  int fds[2];
  // The child's errno when it cannot start the backend; closed unread by the execution.
  int startErr[2] = {-1, -1};
  pid_t pid = -1;
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    // Without this second pipe the launch still goes ahead, but the reason for a failed start is
    // not reported.
    if (::pipe2(startErr, O_CLOEXEC) != 0) startErr[0] = startErr[1] = -1;
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the shell died before the signal was armed
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // Output is already on 1 and 2 by now, so descriptor 3 may be overwritten even if it was an
      // end of the output pipe. Everything above the kept descriptors is closed so that the
      // backend does not inherit the shell's files and sockets.
      if (startErr[1] >= 0) {
        // dup2 gives a copy without close-on-exec, so the flag is set again on 3. Otherwise a
        // started backend would hold the pipe open and the parent's read would not end.
        if (startErr[1] != 3) ::dup2(startErr[1], 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::close_range(4, ~0U, 0);
      } else {
        ::close_range(3, ~0U, 0);
      }
      int err = 0;
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        err = errno;
      } else {
        const char* argv[] = {path.c_str(), nullptr};
        ::execv(execPath.c_str(), const_cast<char**>(argv));
        err = errno;
      }
      if (startErr[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(3, &err, sizeof(err));
      }
      ::_exit(127);
    }
    // After a successful fork the read end stays open for the output thread, which closes it.
    if (pid < 0) ::close(fds[0]);
    ::close(fds[1]);
    // The parent's own copy has to go, or the read below would not see the end of the pipe when
    // the child executes the backend.
    if (startErr[1] >= 0) ::close(startErr[1]);
    int err = 0;
    ssize_t n = -1;
    // Blocks until the child has either executed the backend, which closes the pipe and gives 0
    // bytes, or sent its errno.
    while (pid > 0 && startErr[0] >= 0 && (n = ::read(startErr[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    // The shell's own words: the backend's output is its own business and is not kept.
    if (n == ssize_t(sizeof(err))) {
      std::fprintf(stderr, "tolvan: cannot start the backend %s: %s\n", path.c_str(), ErrnoText(err).c_str());
    }
    if (startErr[0] >= 0) ::close(startErr[0]);
  }
  // Neither running nor launching is left set. During a restart the windows stay open and
  // RestartBackend reports the failure itself once its wait for a running backend times out.
  if (pid < 0) {
    SetBackendState(false, false);
    bool restarting;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      restarting = restartInProgress_;
      if (!restarting) endedOutsideRestart_ = true;
    }
    if (!restarting) CloseShellWindows();
    return;
  }
  {
    // The pid is stored before running is announced, so whoever sees running set also finds the
    // pid.
    std::lock_guard<std::mutex> lock(stateMutex_);
    backendPid_ = pid;
  }
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(KillCurrentBackend); });
  // Running means that the child process exists, not that it serves requests; WaitBackendReady
  // checks for that. A child that failed to execute passes through this state too, until waitpid
  // collects it.
  SetBackendState(true, false);
  int readEnd = fds[0];
  std::thread([this, readEnd] { WatchBackendOutput(readEnd); }).detach();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool expected, restarting;
  {
    // Flags are read and cleared in one locked step, so a restart beginning at the same moment
    // comes either wholly before or wholly after this exit. Clearing expectingExit_ makes it count
    // for one exit only.
    std::lock_guard<std::mutex> lock(stateMutex_);
    expected = expectingExit_ || shellEnding_;
    restarting = restartInProgress_;
    running_ = launching_ = expectingExit_ = false;
    backendPid_ = 0;
    if (!expected && !restarting) endedOutsideRestart_ = true;
  }
  stateChanged_.notify_all();
  // Runs without the lock, so the hook may call methods that take stateMutex_ themselves.
  if (!expected && !restarting) CloseShellWindows();
}

// Reads until the pipe closes even when no hook is set, because a full pipe would block the
// backend in its own writes.
void BackendSupervisor::WatchBackendOutput(int fd) {
  ReopenLineScanner scanner;
  char buf[255];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = scanner.Feed(buf, size_t(n)); i > 0; i--) {
      if (raiseHook) raiseHook();
    }
  }
  ::close(fd);
}

// Polls /ready for up to 15 seconds. An expected version of 0 or an empty expected name accepts
// any value, and info is written only on success.
bool BackendSupervisor::WaitBackendReady(int expectedVersion, const std::string& expectedName,
                                         BackendReadyInfo& info, std::string& error) {
  auto deadline = Clock::now() + std::chrono::seconds(15);
  bool seen = false;
  BackendReadyInfo last;
  std::string base = BackendBaseUrl();
  while (Clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // A child that has already ended will not become ready, so this returns at once instead of
      // using up the deadline.
      if (!running_ && !launching_) {
        error = "backend exited before it became ready";
        return false;
      }
    }
    HttpResponse r;
    std::string attemptError;
    // Until the child listens, whatever answers on the port is not ours.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (!OwnsBackendPort() ||
        !HttpRequest(base + "/ready", "GET", {{"Origin", base}}, "", r,
                     int(std::clamp<long long>(left, 1, kHttpRequestDeadlineMs)))) {
      attemptError = "failed to query backend readiness";
    } else {
      nlohmann::json v = r.body.empty() ? nlohmann::json(nlohmann::json::value_t::discarded)
                                        : nlohmann::json::parse(r.body, nullptr, false);
      auto ready = v.is_object() ? v.find("ready") : v.end();
      if (!v.is_object() || ready == v.end() || !ready->is_boolean()) {
        attemptError = "invalid backend readiness response";
      } else {
        BackendReadyInfo a;
        a.ready = ready->get<bool>();
        auto ver = v.find("version");
        if (ver != v.end() && ver->is_number_integer()) a.version = int(ver->get<int64_t>());
        auto name = v.find("versionName");
        if (name != v.end() && name->is_string()) a.versionName = name->get<std::string>();
        auto entry = v.find("entryPath");
        if (entry != v.end() && entry->is_string()) a.entryPath = entry->get<std::string>();
        // Kept even when the status is not 200 or the version differs, so that a timeout can name
        // what the backend last reported.
        last = a;
        seen = true;
        if (r.status == 200 && a.ready && (expectedVersion == 0 || expectedVersion == a.version) &&
            (expectedName.empty() || expectedName == a.versionName)) {
          info = a;
          return true;
        }
      }
    }
    if (!attemptError.empty()) error = attemptError;
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + milliseconds(200)));
  }
  // Once a valid answer has been seen, the timeout message replaces earlier query errors. With 506
  // expected and 504 reported it ends in "(expected version 506, got 504)".
  if (seen) {
    error = "backend ready check timed out";
    if (expectedVersion != 0 && last.version != 0 && last.version != expectedVersion) {
      error += " (expected version " + std::to_string(expectedVersion) + ", got " + std::to_string(last.version) +
               ")";
    }
  } else if (error.empty()) {
    error = "backend ready check timed out";
  }
  return false;
}

// Blocks the caller through the whole sequence: ask the old child to stop, wait for its exit and
// for the port to close, start anew, wait for readiness, then probe the reload address if one is
// given. One restart runs at a time, and a second call fails at once.
bool BackendSupervisor::RestartBackend(const std::string& reloadUrl, int expectedVersion,
                                       const std::string& expectedName, std::string& error) {
  if (!reloadUrl.empty() && !IsAppOrigin(reloadUrl)) {
    error = "invalid reload url";
    return false;
  }
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (restartInProgress_) {
      error = "backend restart already in progress";
      return false;
    }
    restartInProgress_ = true;
    wasRunning = running_;
    // Set before the shutdown request, because the child may exit before its reply has been
    // handled here.
    if (wasRunning) expectingExit_ = true;
  }
  // Ends the restart with an error. both is true while the old child may still be alive: the
  // expected-exit mark is then withdrawn, so that a later crash is treated as one.
  auto fail = [&](bool both, const std::string& text) {
    error = text;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      restartInProgress_ = false;
      if (both) expectingExit_ = false;
    }
    stateChanged_.notify_all();
    return false;
  };
  if (wasRunning) {
    std::string base = BackendBaseUrl();
    HttpResponse r;
    // The ownership check comes first, so the shutdown request does not go to another process that
    // holds the port.
    if (!OwnsBackendPort() || !HttpRequest(base + "/hot-update/prepare-restart", "POST",
                     {{"Origin", base}, {"Content-Type", "application/json"}}, "{}", r)) {
      return fail(true, "failed to request backend shutdown");
    }
    if (r.status != 200) {
      nlohmann::json v = nlohmann::json::parse(r.body, nullptr, false);
      auto m = v.is_object() ? v.find("message") : v.end();
      if (v.is_object() && m != v.end() && m->is_string() && !m->get<std::string>().empty()) {
        return fail(true, m->get<std::string>());
      }
      return fail(true, "backend shutdown handshake failed");
    }
    // The child gets 8 seconds to leave by itself, then SIGKILL and 5 more seconds for the launch
    // thread to collect it.
    if (!WaitForBackendState(false, 8000)) {
      KillBackend();
      if (!WaitForBackendState(false, 5000)) return fail(true, "backend did not exit in time");
    }
    // The child's exit alone is not enough: while something still accepts connections on the port,
    // the new backend could not take it over.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    bool open = IsBackendPortOpen();
    while (open && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      open = IsBackendPortOpen();
    }
    if (open) return fail(false, "backend port did not close");
  }
  // Does nothing if a launch is already under way; the wait below then covers that launch.
  StartBackend();
  if (!WaitForBackendState(true, 5000)) return fail(false, "backend failed to start");
  BackendReadyInfo info;
  std::string readyError;
  if (!WaitBackendReady(expectedVersion, expectedName, info, readyError)) {
    return fail(false, readyError.empty() ? "backend did not become ready" : readyError);
  }
  if (!reloadUrl.empty()) {
    bool up = false;
    // Up to 80 probes with 79 pauses of 50 ms between them, so about 4 seconds plus the time the
    // probes take.
    for (int i = 0; i < 80 && !up; i++) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(50));
      up = ProbeAppUrl(reloadUrl);
    }
    if (!up) return fail(false, "app url did not become ready");
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    restartInProgress_ = false;
  }
  stateChanged_.notify_all();
  error.clear();
  return true;
}

// Tells whether a GET on the address is answered with status 200. On the backend's port the child
// must also own the listener, so an answer from another program does not count.
bool ProbeAppUrl(const std::string& url) {
  std::string host, port, hostHeader, target;
  if (!ParseHttpUrl(url, host, port, hostHeader, target)) return false;
  if (port == std::to_string(kBackendPort) && !Backend().OwnsBackendPort()) return false;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n";
  // Only the status line matters, but it may come in pieces: read until its
  // first twelve bytes are in, or the peer closes.
  return TryEachAddress(host, port, 50, [&](int fd) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would by
    // default end the shell.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) return false;
    char buf[12];
    size_t have = 0;
    while (have < sizeof(buf)) {
      ssize_t n = ::recv(fd, buf + have, sizeof(buf) - have, 0);
      if (n <= 0) break;
      have += size_t(n);
    }
    std::string_view got(buf, have);
    // "HTTP/1.1 200" is exactly 12 characters. If the peer closed earlier, the shorter text fails
    // both comparisons.
    return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
  });
}

// Pauses only between attempts: 3 attempts at 100 ms wait 200 ms in total. With zero attempts it
// returns false without probing.
bool WaitForAppUrl(const std::string& url, int attempts, int intervalMs) {
  for (int i = 0; i < attempts; i++) {
    if (i > 0 && intervalMs > 0) std::this_thread::sleep_for(milliseconds(intervalMs));
    if (ProbeAppUrl(url)) return true;
  }
  return false;
}

bool IsBackendPortOpen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(kBackendPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return open;
}

}  // namespace tolvan::shell
