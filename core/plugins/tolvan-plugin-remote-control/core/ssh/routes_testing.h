// The remote-control routes on the tests' shared in-process backend, made
// once per test binary: several suites of one binary need them, and the
// backend refuses a second registration of a route.
#pragma once

#include <mutex>

#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh {

inline void ServeRemoteControlRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { pageclient::Backend::Shared().Register("remote-control", registerRoutes); });
}

}  // namespace tolvan::remotecontrol::ssh
