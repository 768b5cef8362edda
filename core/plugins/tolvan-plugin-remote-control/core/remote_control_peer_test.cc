// The plugin's routes as the page uses them, through the shared page client
// (test/pageclient/scenarios/remote-control.js) against the in-process backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-remote-control/core/common/jsonreq.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/common/testpeer/testpeer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol {
namespace {

const std::vector<std::string> kPaths = {
    "/basic", "/write-clipboard-paths", "/read-clipboard-paths", "/open-file-dialog", "/net-ping", "/rdp/open",
    "/shell", "/exec", "/serial", "/serial/list-ports", "/telnet", "/ssh", "/ssh-background", "/ssh-tunnel",
    "/ssh-tunnel-forwarding-to-local", "/ssh-exec", "/ssh/zmodem-file-upload", "/ssh/check-private-key",
    "/ssh/gen-private-key", "/ssh/get-local-private-key", "/ssh/scp", "/ftp", "/ftp/file",
    "/ftp/multi-file-download", "/ftp/direct-download-file", "/tunnel"};

class RemoteControlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& be = pageclient::Backend::Shared();
    be.Register("remote-control", registerRoutes);
    be.Register("remote-control", registerTestRoutes);
  }
  static void Run(const std::string& scenario, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "remote-control", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(RemoteControlPeerTest, RouteTableAndRdp) {
  std::vector<std::string> registered;
  registerRoutes([&](const std::string& path, http::Handler) { registered.push_back(path); });
  EXPECT_EQ(registered, kPaths);
  std::string decodeError;
  try {
    common::DecodeObject("x");
  } catch (const std::exception& e) {
    decodeError = e.what();
  }
  Run("routes", {{"paths", kPaths}, {"decodeError", decodeError}});
}

TEST_F(RemoteControlPeerTest, PageIdsSelectTheirQueue) { Run("pages"); }
TEST_F(RemoteControlPeerTest, PerConnectionLimits) { Run("limits"); }
TEST_F(RemoteControlPeerTest, StopThenResumeWhileTheOldRunReturns) { Run("stopResume"); }
TEST_F(RemoteControlPeerTest, FailurePushesAndRestart) { Run("failures"); }
TEST_F(RemoteControlPeerTest, LongPollTiming) { Run("longPoll"); }
TEST_F(RemoteControlPeerTest, QueueChangePushes) { Run("pushes"); }

// "openFile" hands each path to the desktop opener as one argument.
TEST_F(RemoteControlPeerTest, OpenFileRunsTheOpenerPerPath) {
  testpeer::TempDir bin("xdg-open");
  std::string record = bin.path() + "/record";
  bin.Write("xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >> '" + record + "'\n", 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  Run("openFile", {{"paths", {"/tmp/a b", "it's; $(x)"}}});
  std::string got;
  for (int i = 0; i < 100 && got.size() < 24; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
  }
  setenv("PATH", oldPath.c_str(), 1);
  // Two runs of the opener, which may finish in either order.
  EXPECT_TRUE(got == "[/tmp/a b]\n[it's; $(x)]\n" || got == "[it's; $(x)]\n[/tmp/a b]\n") << got;
}

}  // namespace
}  // namespace tolvan::remotecontrol
