// Chat turns through the "/llm" socket, driven by the page client
// (test/pageclient/scenarios/llm-chat.js) against the fake provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/routes_once.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/quiet_home.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::agent {
namespace {

// Each test below names one scenario of the page script and leaves the checks to that script, so a
// failure here shows no more than the output the run returned.
class ChatTurnPeerTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test, so all six scenarios share one home setting and
  // one set of routes.
  static void SetUpTestSuite() {
    tools::UseQuietHome();
    testing::BackendWithRepositoryRoutes();
  }
  static void Run(const std::string& scenario) {
    // A fresh root for each scenario keeps files from leaking between tests, while the provider
    // and backend are shared. It must stay in scope until RunScenario returns, because the script
    // receives its path.
    testpeer::TempDir root("chat-root-");
    nlohmann::json args = {{"base", testing::FakeProvider::Shared().base()}, {"root", root.path()}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "llm-chat", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(ChatTurnPeerTest, PlainTurnPushesTheAnswerUsageAndHistory) { Run("plain"); }

TEST_F(ChatTurnPeerTest, ToolCallsRunInOrderAndGoBackToTheModel) { Run("tools"); }

TEST_F(ChatTurnPeerTest, CommandsRunOnlyAfterTheirApproval) { Run("approvals"); }

TEST_F(ChatTurnPeerTest, TransientFailuresAreRetriedPermanentOnesNot) { Run("retries"); }

TEST_F(ChatTurnPeerTest, AbortEndsTheTurnAndTurnsRunOneByOne) { Run("abort"); }

TEST_F(ChatTurnPeerTest, InvalidToolCallsAndTheTurnDeadline) { Run("invalidAndTimeout"); }

}  // namespace
}  // namespace tolvan::repository::agent
