// The "/llm" socket through the backend's whole pipeline, driven by the page
// client (test/pageclient/scenarios/llm.js).
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/routes_once.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/ws_handle.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/quiet_home.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::agent {
namespace {

// The route's callback fills the list on the server's side while the test reads it, hence the
// lock.
std::mutex watchedMu;
std::vector<Context> watched;  // the runtime contexts of the watched route's sessions

class LLMSocketPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::UseQuietHome();
    auto& be = testing::BackendWithRepositoryRoutes();
    // Adds a second route beside the shared ones, once for the suite. Under the "repository"
    // prefix its path is /repository/llm-watched.
    be.Register("repository", [](const http::RegisterFunc& reg) {
      reg("/llm-watched", [](http::ResponseWriter& w, http::Request& r) {
        serveAgentConnection(w, r, [](const std::shared_ptr<AgentSession>& s) {
          std::lock_guard lock(watchedMu);
          // Only the context is kept. Holding the session itself would keep it alive and spoil the
          // test of its end.
          watched.push_back(s->RuntimeContext());
        });
      });
    });
  }
  // Adds the fake provider's address to the scenario's arguments; a failed scenario shows its
  // output.
  static void Run(const std::string& scenario, nlohmann::json args = nlohmann::json::object()) {
    args["base"] = testing::FakeProvider::Shared().base();
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "llm", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(LLMSocketPeerTest, ConfigureAndItsRefusals) { Run("configure"); }

TEST_F(LLMSocketPeerTest, RestoreGivesTheCanonicalConversationAndClearEmptiesIt) { Run("restoreAndClear"); }

TEST_F(LLMSocketPeerTest, RefusalsAnswerTheirTextAndTheSocketServesOn) { Run("texts"); }

TEST_F(LLMSocketPeerTest, OversizedMessagesAndChannelsAreRefused) { Run("limits"); }

TEST_F(LLMSocketPeerTest, ClosingTheSocketEndsTheSessionsRuntime) {
  Run("openAndClose", {{"path", "/repository/llm-watched"}});
  Context rt;
  {
    std::lock_guard lock(watchedMu);
    // Exactly one, because this test alone uses the route and opens it once.
    ASSERT_EQ(watched.size(), 1u);
    // Copied so that the wait below does not hold the lock.
    rt = watched[0];
  }
  // The server may handle the close after the scenario has returned, so the context gets up to ten
  // seconds to end.
  EXPECT_TRUE(rt.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tolvan::repository::agent
