// Test helpers: a known-hosts file of its own for every test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshutil/sshutil.h"

namespace tolvan::sshutil::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Puts the known-hosts file in a fresh temporary folder.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<testpeer::TempDir>("sshutil-root");
    SetKnownHostsFolder([dir = root_->path()] { return dir; });
  }
  void TearDown() override { SetKnownHostsFolder(nullptr); }

 private:
  std::unique_ptr<testpeer::TempDir> root_;
};

}  // namespace tolvan::sshutil::testing
