// Test helpers: a known-hosts file of its own for every test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::sshutil::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Points the plugin environment's data folder at a fresh temporary folder.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<testpeer::TempDir>("sshutil-root");
    saved_ = plugin::RootDir;
    plugin::RootDir = root_->path();
  }
  void TearDown() override { plugin::RootDir = saved_; }

 private:
  std::unique_ptr<testpeer::TempDir> root_;
  std::string saved_;
};

}  // namespace tolvan::sshutil::testing
