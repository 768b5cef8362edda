// Commands under test run "bash -l", which reads the home folder's start-up
// files; this machine's own are slow and print. The test process's HOME
// becomes an empty folder of its own, once.
#pragma once

#include <cstdlib>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::repository::tools {

inline void UseQuietHome() {
  static testpeer::TempDir* home = [] {
    auto* d = new testpeer::TempDir("tools-home-");  // lives until the process ends
    setenv("HOME", d->path().c_str(), 1);
    return d;
  }();
  (void)home;
}

}  // namespace tolvan::repository::tools
