// A real X server for window and clipboard tests, on a display number that is
// free at run time, optionally with a window manager (openbox: frames, window
// states and Alt+F4 as on a desktop).
#pragma once

#include <memory>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

class Xvfb {
 public:
  explicit Xvfb(int width = 320, int height = 240, bool windowManager = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"xvfb"};
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> wm_;
  std::string display_;
};

}  // namespace tolvan::testpeer
