// The supervisor as the shell runs it (tolvan-shellcore run), against the stub
// backend and the real one, in a temporary HOME whose runtime folder holds
// copies of them as installed versions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "native/tolvan/shell/loopback_http.h"
#include "native/tolvan/shell/supervisor.h"
#include "native/tolvan/testing/foreign_server.h"

namespace tolvan::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kApp = "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT);

// A HOME whose runtime folder holds backend copies under versions/<v>.
class Home {
 public:
  Home() { fs::create_directories(runtime() + "/versions"); }
  // With the program installed as version v and made the current entry.
  Home(int v, const std::string& program, const json& stub = json()) : Home() {
    Install(v, program, stub);
    Current(v);
  }
  std::string path() const { return dir_.path(); }
  std::string runtime() const { return dir_.path() + "/.tolvan/.tolvan-cn/runtime"; }
  std::string versionDir(int v) const { return runtime() + "/versions/" + std::to_string(v); }

  // Copies a program into versions/<v> as tolvan-backend, with its entry file.
  void Install(int v, const std::string& program, const json& stub = json()) const {
    std::string d = versionDir(v);
    fs::create_directories(d);
    fs::copy_file(program, d + "/tolvan-backend", fs::copy_options::overwrite_existing);
    ::chmod((d + "/tolvan-backend").c_str(), 0755);
    std::ofstream(d + "/entry.json") << R"({"relativeExecutable":"tolvan-backend"})";
    if (!stub.is_null()) Stub(v, stub);
  }
  void Stub(int v, const json& stub) const { std::ofstream(versionDir(v) + "/stub.json") << stub.dump(); }
  // Points the current entry at versions/<v>, replacing the file in one rename.
  void Current(int v) const {
    std::string f = runtime() + "/current.production.json";
    std::ofstream(f + ".tmp") << json{{"entryPath", "versions/" + std::to_string(v) + "/entry.json"},
                                      {"version", v}}
                                     .dump();
    fs::rename(f + ".tmp", f);
  }

 private:
  testpeer::TempDir dir_{"shell-peer-home"};
};

json StubStub(int version, const std::string& restart = "ok") {
  return {{"version", version}, {"versionName", "5.0." + std::to_string(version % 100)}, {"restart", restart}};
}

// tolvan-shellcore run: its output goes to a file, its input comes from a pipe.
class ShellRun {
 public:
  explicit ShellRun(const Home& home, std::map<std::string, std::string> env = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    testpeer::ProcessOptions opt;
    opt.logFile = log_.path() + "/out";
    opt.env = std::move(env);
    opt.env["HOME"] = home.path();
    opt.stdinFd = p[0];
    proc_ = std::make_unique<testpeer::Process>(std::vector<std::string>{TOLVAN_SHELLCORE_TOOL, "run"}, opt);
    ::close(p[0]);
    in_ = p[1];
  }
  ~ShellRun() {
    ::close(in_);
    proc_->Stop(2s);
    // The backend dies with the tool; wait for the port so the next test finds it free.
    for (int i = 0; i < 100 && IsBackendPortOpen(); i++) std::this_thread::sleep_for(50ms);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), ssize_t(l.size()));
  }
  std::string Output() const { return testpeer::Tail(log_.path() + "/out", 1 << 20); }
  int Count(const std::string& line) const {
    std::string out = Output();
    int n = 0;
    for (size_t at = 0; (at = out.find(line + "\n", at)) != std::string::npos; at++) {
      if (at == 0 || out[at - 1] == '\n') n++;
    }
    return n;
  }
  // Waits until the line has appeared n times.
  bool WaitFor(const std::string& line, int n = 1, Clock::duration timeout = 30s) const {
    for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (Count(line) >= n) return true;
    }
    return false;
  }
  // Lines that begin with the prefix.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(Output());
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  testpeer::Process& proc() { return *proc_; }

 private:
  testpeer::TempDir log_{"shell-run"};
  std::unique_ptr<testpeer::Process> proc_;
  int in_ = -1;
};

// Whether the page answers 200 (asked by the test, which is no backend's parent).
bool AppAnswers() {
  HttpResponse r;
  return HttpRequest(kApp + "/", "GET", {}, "", r) && r.status == 200;
}

bool WaitUp(Clock::duration timeout = 30s) {
  for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (AppAnswers()) return true;
  }
  return false;
}

json Self() {
  HttpResponse r;
  if (!HttpRequest(kApp + "/self", "GET", {}, "", r)) return json();
  return json::parse(r.body, nullptr, false);
}

void Emit(const std::string& to, const std::string& bytes) {
  HttpResponse r;
  ASSERT_TRUE(HttpRequest(kApp + "/emit?to=" + to, "POST", {}, bytes, r));
  ASSERT_EQ(r.status, 200);
}

bool Gone(int pid, Clock::duration timeout) {
  for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(stat, s);
    size_t paren = s.rfind(')');
    if (!stat || s.empty() || (paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'Z')) return true;
  }
  return false;
}

// Tests that start a backend take turns on the test port with every other test process of the machine.
class ShellCorePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backend the lock does not cover (a test of an older build) may still hold it.
    for (int i = 0; i < 300 && IsBackendPortOpen(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(IsBackendPortOpen()) << "the test port stays taken";
  }
  testpeer::PortLock lock_{uint16_t(TOLVAN_SHELL_TEST_PORT)};
};

TEST_F(ShellCorePeerTest, LaunchesTheNewestEntryInItsFolderWithOnlyTheStandardStreams) {
  Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  json self = Self();
  EXPECT_EQ(self["exe"], home.versionDir(506) + "/tolvan-backend");
  EXPECT_EQ(self["cwd"], home.versionDir(506));
  EXPECT_EQ(self["fds"], json::array({0, 1, 2}));

  // The shell killed outright: the parent-death signal ends the backend.
  int pid = self["pid"];
  auto t0 = Clock::now();
  ::kill(run.proc().pid(), SIGKILL);
  EXPECT_TRUE(Gone(pid, 1s)) << "backend still alive after " << (Clock::now() - t0).count();
}

TEST_F(ShellCorePeerTest, BackendKilledClosesTheWindows) {
  Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  ::kill(Self()["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(run.WaitFor("close-windows", 1, 5s)) << run.Output();
  for (int i = 0; i < 250 && run.proc().Running(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(run.proc().Running());
}

// Another account's server on the port: never probed or asked, and the
// backend that cannot listen ends the shell. A listener on [::1] beside the
// child's makes the port not the child's either.
TEST_F(ShellCorePeerTest, AServerThatIsNotTheChildIsNeverSpokenTo) {
  {
    auto foreign = std::make_unique<testing::ForeignServer>("127.0.0.1", TOLVAN_SHELL_TEST_PORT);
    ASSERT_TRUE(AppAnswers());
    EXPECT_ANY_THROW(testpeer::Run({TOLVAN_SHELLCORE_TOOL, "probe", kApp + "/"}, {}));  // exits 1
    Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
    ShellRun run(home);
    EXPECT_TRUE(run.WaitFor("close-windows", 1, 5s)) << run.Output();
    EXPECT_EQ(foreign->heard().size(), 1u);  // the test's own request
    foreign.reset();  // before the run's end waits for the port
  }
  Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  testing::ForeignServer beside("::1", TOLVAN_SHELL_TEST_PORT);
  run.Send("restart - 0 -");
  EXPECT_TRUE(run.WaitFor("restart false failed to request backend shutdown", 1, 10s)) << run.Output();
  EXPECT_TRUE(beside.heard().empty());
  EXPECT_EQ(run.Count("close-windows"), 0);
}

TEST_F(ShellCorePeerTest, ReopenLinesRaiseTheWindowWhenWhole) {
  Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  const std::string line = "tolvan:reopen\r\n";
  // 265 bytes in one write: the 255-byte read cuts the line.
  Emit("stderr", std::string(249, 'l') + "\n" + line);
  EXPECT_TRUE(run.WaitFor("raise", 1, 5s)) << run.Output();
  Emit("stdout", "a" + line + "b");
  Emit("stderr", "\n" + line);
  EXPECT_TRUE(run.WaitFor("raise", 2, 5s)) << run.Output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.Count("raise"), 2) << run.Output();
}

TEST_F(ShellCorePeerTest, SecondRealBackendHandsOverTheReopen) {
  Home home(506, TOLVAN_BACKEND_TEST_PATH);
  ShellRun run(home);
  ASSERT_TRUE(WaitUp(60s)) << run.Output();
  testpeer::ProcessOptions opt;
  opt.env = {{"HOME", home.path()}};
  testpeer::Process second({TOLVAN_BACKEND_TEST_PATH}, opt);
  for (int i = 0; i < 1500 && second.Running(); i++) std::this_thread::sleep_for(20ms);
  int status = second.Stop(1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(run.WaitFor("raise", 1, 5s)) << run.Output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.Count("raise"), 1);

  // The real backend has no update ready: it refuses, and keeps running.
  run.Send("pid");
  for (int i = 0; i < 250 && run.Lines("pid ").empty(); i++) std::this_thread::sleep_for(20ms);
  std::vector<std::string> before = run.Lines("pid ");
  run.Send("restart " + kApp + "/ 506 5.0.6");
  ASSERT_TRUE(run.WaitFor("restart false hot update is not ready to restart", 1, 10s)) << run.Output();
  run.Send("pid");
  for (int i = 0; i < 250 && run.Lines("pid ").size() < 2; i++) std::this_thread::sleep_for(20ms);
  std::vector<std::string> after = run.Lines("pid ");
  ASSERT_EQ(after.size(), 2u) << run.Output();
  EXPECT_EQ(after[1], before[0]);
  EXPECT_NE(before[0], "pid 0");
  EXPECT_TRUE(AppAnswers());
  EXPECT_EQ(run.Count("close-windows"), 0);
}

TEST_F(ShellCorePeerTest, RestartRunsTheNewEntry) {
  Home home;
  home.Install(506, TOLVAN_SHELL_STUB, StubStub(506));
  home.Install(507, TOLVAN_SHELL_STUB, StubStub(507));
  home.Current(506);
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  int oldPid = Self()["pid"];
  home.Current(507);
  run.Send("restart " + kApp + "/ 507 5.0.7");
  run.Send("restart " + kApp + "/ 507 5.0.7");
  ASSERT_TRUE(run.WaitFor("restart true", 1, 30s)) << run.Output();
  EXPECT_EQ(run.Count("restart false backend restart already in progress"), 1) << run.Output();
  json self = Self();
  EXPECT_EQ(self["cwd"], home.versionDir(507));
  EXPECT_NE(self["pid"], oldPid);
  EXPECT_EQ(run.Count("close-windows"), 0);

  // A foreign reload address is refused before anything happens.
  run.Send("restart http://127.0.0.2:1/ 0 -");
  EXPECT_TRUE(run.WaitFor("restart false invalid reload url", 1, 5s)) << run.Output();
  EXPECT_EQ(Self()["pid"], self["pid"]);
}

TEST_F(ShellCorePeerTest, RefusedRestartKeepsTheBackend) {
  json stub = StubStub(506, "refuse");
  stub["message"] = "m";
  Home home(506, TOLVAN_SHELL_STUB, stub);
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  int pid = Self()["pid"];
  struct Case {
    json stub;
    std::string want;
  } cases[] = {
      {stub, "restart false m"},
      {StubStub(506, "refuse"), "restart false backend shutdown handshake failed"},
      {StubStub(506, "stall"), "restart false failed to request backend shutdown"},
  };
  for (const auto& c : cases) {
    home.Stub(506, c.stub);  // the stub reads its file on every request
    run.Send("restart - 0 -");
    ASSERT_TRUE(run.WaitFor(c.want, 1, 10s)) << run.Output();
    EXPECT_EQ(Self()["pid"], pid) << c.want;
  }
  EXPECT_EQ(run.Count("close-windows"), 0);
}

TEST_F(ShellCorePeerTest, WrongVersionTimesOutWithBothVersions) {
  Home home(506, TOLVAN_SHELL_STUB, StubStub(506));
  ShellRun run(home);
  ASSERT_TRUE(WaitUp()) << run.Output();
  home.Stub(506, StubStub(505));  // what the relaunched backend will answer
  auto t0 = Clock::now();
  run.Send("restart - 506 -");
  for (auto until = Clock::now() + 40s; Clock::now() < until && run.Lines("restart ").empty();) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(Clock::now() - t0, 15s);
  EXPECT_EQ(run.Lines("restart false"),
            std::vector<std::string>{"restart false backend ready check timed out (expected version 506, got 505)"});
  EXPECT_EQ(run.Count("close-windows"), 0);
}

TEST_F(ShellCorePeerTest, ExternalOpensReachXdgOpenAsOneArgument) {
  testpeer::TempDir bin("shell-xdg");
  std::string out = bin.path() + "/args";
  bin.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + out + "'\n", 0755);
  std::string path = bin.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  testpeer::ProcessOptions opt;
  opt.env = {{"PATH", path}};
  testpeer::Run({TOLVAN_SHELLCORE_TOOL, "open", "file:///etc/passwd", "http://x/?a=1;b=$c d", "smb://h/s"}, opt);
  for (int i = 0; i < 250 && testpeer::Tail(out).empty(); i++) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testpeer::Tail(out), "1\nhttp://x/?a=1;b=$c d\n");
}

TEST_F(ShellCorePeerTest, ScreenSizeAndProbeTiming) {
  testpeer::Xvfb x(1234, 567);
  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}};
  EXPECT_EQ(testpeer::Run({TOLVAN_SHELLCORE_TOOL, "screen"}, opt), "1234 567\n");
  opt.env = {{"DISPLAY", ":1999"}};
  EXPECT_EQ(testpeer::Run({TOLVAN_SHELLCORE_TOOL, "screen"}, opt), "-1 -1\n");

  auto t0 = Clock::now();
  EXPECT_FALSE(WaitForAppUrl("http://127.0.0.1:" + std::to_string(testpeer::FreePort()) + "/", 50, 50));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 2450ms);
  EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace tolvan::shell
