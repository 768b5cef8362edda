// "/llm/test" and "/llm/ask" through the backend's whole pipeline, called by
// the page client, against the fake provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/routes_once.h"
#include "core/plugins/tolvan-plugin-repository/core/routes.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::agent {
namespace {

TEST(LLMEndpointsPeerTest, ThePageTestsAndAsksAModel) {
  auto& be = testing::BackendWithRepositoryRoutes();
  auto& fake = testing::FakeProvider::Shared();
  core::Settings settings;
  settings.openRouterHost = "/openrouter/";
  settings.ollamaDefaultBase = fake.base() + "/v1";  // a blank Ollama address lists from the fake
  core::Configure(settings);
  auto r = pageclient::RunScenario(be.Port(), "llm-endpoints", "singleTurn",
                                   nlohmann::json{{"base", fake.base()}, {"key", "sk-page-key-77"}, {"slow", true}}.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

TEST(LLMEndpointsPeerTest, ThePageTestsAndAsksAnAnthropicModel) {
  auto& be = testing::BackendWithRepositoryRoutes();
  auto& fake = testing::FakeProvider::Shared();
  auto r = pageclient::RunScenario(be.Port(), "llm-endpoints", "anthropic",
                                   nlohmann::json{{"base", fake.base()}, {"key", "sk-ant-page-key-5"}}.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::repository::agent
