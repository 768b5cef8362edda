// What the shell's window tests share: a desktop (Xvfb with openbox) with a
// HOME whose runtime entry is a backend of the test's choice, the tools that
// look at its windows, and the fixture that takes the test backend's port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "native/tolvan/shell/supervisor.h"

namespace tolvan::shell::windowtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool Eventually(F f, Clock::duration timeout) {
  for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(25ms)) {
    if (f()) return true;
  }
  return f();
}

// The live children of a process that run the backend.
// The shell's running backend children, read from /proc. A read taken the
// moment the port opens has missed the backend on a loaded machine, so
// callers wait for exactly one.
inline std::vector<int> BackendChildren(int parent) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string s;
    std::getline(f, s);
    size_t paren = s.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(s.substr(paren + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (ppid == parent && state != 'Z' && c == "tolvan-backend") out.push_back(std::stoi(name));
  }
  return out;
}

inline bool Alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(f, s);
  size_t paren = s.rfind(')');
  return f && paren != std::string::npos && s[paren + 2] != 'Z';
}

// A desktop and a HOME with a backend as runtime entry 506: the real one, or
// the stub (whose page at "/" does not ask to be shown); with none (""), the
// shell runs the backend beside it.
class Desktop {
 public:
  Desktop(int w, int h, const std::string& backend = TOLVAN_BACKEND_TEST_PATH) : x_(w, h, true) {
    if (backend.empty()) return;
    std::string d = versionDir();
    fs::create_directories(d + "/pages");
    fs::copy_file(backend, d + "/tolvan-backend");
    std::ofstream(d + "/entry.json") << R"({"relativeExecutable":"tolvan-backend"})";
    std::ofstream(home_.path() + "/.tolvan/.tolvan-cn/runtime/current.production.json")
        << R"({"entryPath":"versions/506/entry.json","version":506})";
  }
  std::string home() const { return home_.path(); }
  std::string versionDir() const { return home_.path() + "/.tolvan/.tolvan-cn/runtime/versions/506"; }
  testpeer::ProcessOptions Options() const {
    testpeer::ProcessOptions opt;
    opt.env = {{"DISPLAY", x_.display()}, {"HOME", home_.path()}};
    opt.logFile = home_.path() + "/shell.log";
    opt.workDir = home_.path();
    return opt;
  }
  std::unique_ptr<testpeer::Process> StartShell(const std::string& program = TOLVAN_SHELL_PROGRAM) const {
    return std::make_unique<testpeer::Process>(std::vector<std::string>{program}, Options());
  }
  std::string X(std::vector<std::string> argv) const {
    argv[0] = testpeer::FindProgram({argv[0]});
    testpeer::ProcessOptions opt;
    opt.env = {{"DISPLAY", x_.display()}};
    try {
      return testpeer::Run(argv, opt, 10s);
    } catch (const std::exception&) {
      return "";
    }
  }
  // The shell's top-level window (not GTK's small leader window); 0 while there is none.
  unsigned long Window() const {
    std::istringstream ids(X({"xdotool", "search", "--class", "^tolvan$"}));
    for (unsigned long id; ids >> id;) {
      if (Geometry(id).width >= 600) return id;
    }
    return 0;
  }
  struct Geo {
    int x = -1, y = -1, width = 0, height = 0;
    bool mapped = false;
  };
  Geo Geometry(unsigned long id) const {
    std::string info = X({"xwininfo", "-id", std::to_string(id)});
    Geo g;
    std::smatch m;
    if (std::regex_search(info, m, std::regex("Absolute upper-left X: +(-?\\d+)"))) g.x = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Absolute upper-left Y: +(-?\\d+)"))) g.y = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Width: +(\\d+)"))) g.width = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex("Height: +(\\d+)"))) g.height = std::stoi(m[1]);
    g.mapped = info.find("IsViewable") != std::string::npos;
    return g;
  }
  std::string Prop(unsigned long id, const std::string& name) const {
    return X({"xprop", "-id", std::to_string(id), name});
  }
  // The colour of one screen pixel ("#F4F6F9"), from a screenshot saved in the build folder.
  std::string Pixel(int x, int y, const std::string& shot) const {
    X({"import", "-window", "root", shot});
    std::string txt = X({"convert", shot, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:"});
    std::smatch m;
    return std::regex_search(txt, m, std::regex("#[0-9A-F]{6}")) ? m.str() : "";
  }
  // A second start: it hands over and exits 1; returns the exit status and how long it took.
  std::pair<int, Clock::duration> SecondStart() const {
    auto t0 = Clock::now();
    testpeer::ProcessOptions opt = Options();
    opt.logFile = home_.path() + "/second.log";
    testpeer::Process p({TOLVAN_SHELL_PROGRAM}, opt);
    Eventually([&] { return !p.Running(); }, 20s);
    auto took = Clock::now() - t0;
    return {p.Stop(1s), took};
  }
  std::string Log() const { return testpeer::Tail(home_.path() + "/shell.log"); }

 private:
  testpeer::Xvfb x_;
  testpeer::TempDir home_{"shell-window-home"};
};

// The shell's backend takes the test port: turns with every other test process of the machine.
class ShellWindowPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backend the lock does not cover (a test of an older build) may still hold it.
    for (int i = 0; i < 300 && IsBackendPortOpen(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(IsBackendPortOpen()) << "the test port stays taken";
  }
  testpeer::PortLock lock_{uint16_t(TOLVAN_SHELL_TEST_PORT)};
};

// Outside the app: the desktop's browser as an xdg-open that logs its
// argument (put first on the shell's PATH by Use), and a host on 127.0.0.2
// that logs every request it gets.
class Outside {
 public:
  Outside() {
    std::ofstream(bin_.path() + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_ << "'\n";
    ::chmod((bin_.path() + "/xdg-open").c_str(), 0755);
  }
  // Starts the host; false when it did not come up.
  bool Start() {
    testpeer::ProcessOptions po;
    po.workDir = bin_.path();
    po.logFile = heardLog_;
    host_ = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"python3"}), "-u", "-m", "http.server", "--bind", "127.0.0.2",
                                 std::to_string(port_)},
        po);
    return Eventually([&] { return heard().find("Serving HTTP") != std::string::npos; }, 30s);
  }
  void Use(testpeer::ProcessOptions& opt) const {
    opt.env["PATH"] = bin_.path() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  }
  // "http://127.0.0.2:<port>"
  std::string url() const { return "http://127.0.0.2:" + std::to_string(port_); }
  std::string opened() const { return testpeer::Tail(opened_); }
  std::string heard() const { return testpeer::Tail(heardLog_); }

 private:
  testpeer::TempDir bin_{"shell-opener"};
  std::string opened_ = bin_.path() + "/opened.txt";
  std::string heardLog_ = bin_.path() + "/outside.log";
  uint16_t port_ = testpeer::FreePort();
  std::unique_ptr<testpeer::Process> host_;
};

// The page of the stub waits for the file pages/NAME to appear.
inline const char* const kWaitForFile = R"(
function post(k, v) { return fetch('/result', {method: 'POST', body: k + ' ' + JSON.stringify(v)}); }
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function waitFor(name) {
  for (;;) {
    var r = await fetch('/page/' + name, {cache: 'no-store'});
    if (r.status === 200) return;
    await sleep(100);
  }
}
)";

// The results the page posted under a key, as JSON values, in order.
inline std::vector<nlohmann::json> Posted(const std::string& results, const std::string& key) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(testpeer::Tail(results));
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with(key + " ")) continue;
    nlohmann::json v = nlohmann::json::parse(l.substr(key.size() + 1), nullptr, false);
    if (!v.is_discarded()) out.push_back(v);
  }
  return out;
}

// The id of a visible window with this exact title; 0 while there is none.
inline unsigned long WindowNamed(const Desktop& d, const std::string& title) {
  std::istringstream ids(d.X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
  unsigned long id = 0;
  ids >> id;
  return id;
}

}  // namespace tolvan::shell::windowtest
