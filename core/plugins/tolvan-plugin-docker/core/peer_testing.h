// What the Docker tab's page-client tests share, whichever engine they run
// against: the plugin's routes on the shared test backend, filed once per
// test binary, and the wait for the registry to be back to its size.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::docker::peertesting {

inline void RegisterRoutes() {
  static bool registered = [] {
    pageclient::Backend::Shared().Register("docker", registerRoutes);
    return true;
  }();
  (void)registered;
}

// Registry entries of tabs end with their tabs.
inline void ExpectRegistrySize(size_t want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (globaldata::Size() != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(globaldata::Size(), want);
}

}  // namespace tolvan::docker::peertesting
