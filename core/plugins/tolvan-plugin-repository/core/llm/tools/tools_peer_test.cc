// The tools as the page reaches them: the test endpoint of the shared
// backend, driven by the page client (test/pageclient/scenarios/llm-tools.js).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/endpoint.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::tools {
namespace {

using json = nlohmann::json;

class ToolsEndpointPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testendpoint::RegisterOnce(); }
  static void Run(const std::string& scenario, const json& args = json::object()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "llm-tools", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(ToolsEndpointPeerTest, EchoTargetCardsAndFailures) { Run("echoTarget"); }

}  // namespace
}  // namespace tolvan::repository::tools
