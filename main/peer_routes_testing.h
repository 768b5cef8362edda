// The plugins the peer tests of this binary bind into the shared in-process
// backend, each registered once whichever test comes first.
#pragma once

#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mainpeer {

inline pageclient::Backend& PeerBackend() {
  static pageclient::Backend* be = [] {
    auto* b = &pageclient::Backend::Shared();
    b->Register("remote-control", remotecontrol::registerRoutes);
    b->Register("redis", redis::core::registerRoutes);
    b->Register("docker", docker::registerRoutes);
    return b;
  }();
  return *be;
}

}  // namespace tolvan::mainpeer
