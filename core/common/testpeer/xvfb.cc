#include "core/common/testpeer/xvfb.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tolvan::testpeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The process id an X server wrote into its display's lock file; 0 while
// there is none (or it is not written yet).
pid_t LockHolder(const std::string& lock) {
  std::ifstream f(lock);
  long pid = 0;
  if (!(f >> pid)) return 0;
  return pid_t(pid);
}

}  // namespace

Xvfb::Xvfb(int width, int height, bool windowManager) : Xvfb([&] {
  XvfbOptions o;
  o.width = width;
  o.height = height;
  o.windowManager = windowManager;
  return o;
}()) {}

Xvfb::Xvfb(const XvfbOptions& o) {
  std::string xvfb = FindProgram({"Xvfb"});
  std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x24";
  std::vector<std::string> extra = {o.tcp ? "-listen" : "-nolisten", "tcp"};
  if (o.audit > 0) extra.insert(extra.end(), {"-audit", std::to_string(o.audit)});
  if (!o.cookie.empty()) extra.insert(extra.end(), {"-auth", authFile()});
  for (int n = 90 + int(::getpid() % 50); n < 400 && display_.empty(); n++) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (fs::exists(lock) || fs::exists(socket)) continue;
    if (!o.cookie.empty()) {
      fs::remove(authFile());
      Run({FindProgram({"xauth"}), "-f", authFile(), "add", ":" + std::to_string(n), "MIT-MAGIC-COOKIE-1", o.cookie}, {});
    }
    ProcessOptions opt;
    opt.logFile = log();
    std::vector<std::string> argv = {xvfb, ":" + std::to_string(n), "-screen", "0", screen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, opt);
    // Another binary may have started a server on the same number at the
    // same time: its socket then appears while ours is still on its way to
    // exiting. The display is ours only once the lock file, which one server
    // alone can take, names our process.
    auto until = std::chrono::steady_clock::now() + 60s;
    bool ours = false;
    while (p->Running() && std::chrono::steady_clock::now() < until) {
      if (fs::exists(socket)) {
        pid_t holder = LockHolder(lock);
        if (holder == p->pid()) {
          ours = true;
          break;
        }
        if (holder > 0) break;  // someone else's server
      }
      std::this_thread::sleep_for(25ms);
    }
    if (ours && p->Running()) {
      display_ = ":" + std::to_string(n);
      server_ = std::move(p);
    }
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start: " + Tail(log()));
  if (!o.windowManager) return;
  ProcessOptions opt;
  opt.logFile = dir() + "/openbox.log";
  opt.env = {{"DISPLAY", display_}, {"HOME", dir()}, {"XDG_CONFIG_HOME", dir()}};
  ProcessOptions q;
  q.env = {{"DISPLAY", display_}};
  std::string xprop = FindProgram({"xprop"});
  // A manager that could not open the display (on a busy machine the new
  // server may not take connections yet) is started again; it is ready once
  // it has announced itself on the root window.
  for (int attempt = 0; attempt < 5; attempt++) {
    wm_ = std::make_unique<Process>(std::vector<std::string>{FindProgram({"openbox"}), "--sm-disable"}, opt);
    for (int i = 0; i < 400; i++) {
      if (!wm_->Running()) break;
      try {
        if (Run({xprop, "-root", "_NET_SUPPORTING_WM_CHECK"}, q, 5s).find("window id") != std::string::npos) return;
      } catch (const std::exception&) {
        // not announced yet
      }
      std::this_thread::sleep_for(25ms);
    }
    if (wm_->Running()) break;  // it runs but never announced itself
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("openbox did not start: " + Tail(dir() + "/openbox.log"));
}

Xvfb::~Xvfb() {
  if (wm_) wm_->Stop(2s);
  if (server_) server_->Stop(2s);
}

}  // namespace tolvan::testpeer
