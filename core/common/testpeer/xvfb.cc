#include "core/common/testpeer/xvfb.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tolvan::testpeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Xvfb::Xvfb(int width, int height, bool windowManager) {
  std::string xvfb = FindProgram({"Xvfb"});
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  for (int n = 90 + int(::getpid() % 50); n < 400 && display_.empty(); n++) {
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
    ProcessOptions opt;
    opt.logFile = dir() + "/xvfb.log";
    auto p = std::make_unique<Process>(
        std::vector<std::string>{xvfb, ":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", screen}, opt);
    for (int i = 0; i < 200 && p->Running() && !fs::exists(socket); i++) std::this_thread::sleep_for(25ms);
    if (p->Running() && fs::exists(socket)) {
      display_ = ":" + std::to_string(n);
      server_ = std::move(p);
    }
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start: " + Tail(dir() + "/xvfb.log"));
  if (!windowManager) return;
  ProcessOptions opt;
  opt.logFile = dir() + "/openbox.log";
  opt.env = {{"DISPLAY", display_}, {"HOME", dir()}, {"XDG_CONFIG_HOME", dir()}};
  wm_ = std::make_unique<Process>(std::vector<std::string>{FindProgram({"openbox"}), "--sm-disable"}, opt);
  // The manager is ready once it has announced itself on the root window.
  ProcessOptions q;
  q.env = {{"DISPLAY", display_}};
  std::string xprop = FindProgram({"xprop"});
  for (int i = 0; i < 400; i++) {
    if (!wm_->Running()) break;
    try {
      if (Run({xprop, "-root", "_NET_SUPPORTING_WM_CHECK"}, q, 5s).find("window id") != std::string::npos) return;
    } catch (const std::exception&) {
      // not announced yet
    }
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("openbox did not start: " + Tail(dir() + "/openbox.log"));
}

Xvfb::~Xvfb() {
  if (wm_) wm_->Stop(2s);
  if (server_) server_->Stop(2s);
}

}  // namespace tolvan::testpeer
