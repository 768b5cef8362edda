// The tools as the page reaches them: the test endpoint of the shared
// backend, driven by the page client (test/pageclient/scenarios/llm-tools.js).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/process.h"

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/endpoint.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/quiet_home.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::tools {
namespace {

using json = nlohmann::json;

class ToolsEndpointPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseQuietHome();
    testendpoint::RegisterOnce();
  }
  static void Run(const std::string& scenario, const json& args = json::object()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "llm-tools", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(ToolsEndpointPeerTest, EchoTargetCardsAndFailures) { Run("echoTarget"); }

TEST_F(ToolsEndpointPeerTest, ShellApprovalsDecideWhatRuns) {
  testpeer::TempDir dir("shell-approval-");
  Run("shellApproval", {{"dir", dir.path()}});
}

TEST_F(ToolsEndpointPeerTest, BackgroundShellsOutputKillsAndTheConnectionsEnd) {
  testpeer::TempDir dir("shell-bg-");
  Run("shellBackground", {{"dir", dir.path()}});
  // The closed connection took its running session with it.
  int status = 0;
  for (int i = 0; i < 50; i++) {
    fileutil::ChildSetup pg;
    pg.argv = {"pgrep", "-f", "sleep 3077"};
    fileutil::RunCapture(pg, false, &status);
    if (status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(status, 0) << "the background command outlived its connection";
}

}  // namespace
}  // namespace tolvan::repository::tools
