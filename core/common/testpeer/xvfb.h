// A real X server for window and clipboard tests, on a display number that is
// free at run time, optionally with a window manager (openbox: frames, window
// states and Alt+F4 as on a desktop).
#pragma once

#include <memory>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

struct XvfbOptions {
  int width = 320, height = 240;
  bool windowManager = false;
  // Hex digits: the server admits only clients that present this
  // MIT-MAGIC-COOKIE-1 cookie (authority file authFile()).
  std::string cookie;
  bool tcp = false;  // also listens on TCP port 6000 + N
  int audit = 0;     // -audit level: 2 logs every connection into log()
};

class Xvfb {
 public:
  explicit Xvfb(int width = 320, int height = 240, bool windowManager = false);
  explicit Xvfb(const XvfbOptions& opt);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  const std::string& dir() const { return dir_.path(); }
  // The server's standard error (audit lines among it).
  std::string log() const { return dir() + "/xvfb.log"; }
  std::string authFile() const { return dir() + "/auth"; }

 private:
  TempDir dir_{"xvfb"};
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> wm_;
  std::string display_;
};

}  // namespace tolvan::testpeer
