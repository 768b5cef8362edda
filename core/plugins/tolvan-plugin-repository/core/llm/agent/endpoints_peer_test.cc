// "/llm/test" and "/llm/ask" through the backend's whole pipeline, called by
// the page client, against the fake provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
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

// "/repository/llm/test" tried by hand with curl, as its documentation shows
// it: the answer's JSON.
nlohmann::json curlLLMTest(const nlohmann::json& body) {
  auto& be = testing::BackendWithRepositoryRoutes();
  std::string out = testpeer::Run({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Origin: " + be.Origin(), "-H",
                                   "Content-Type: application/json", "--data", body.dump(),
                                   "http://127.0.0.1:" + std::to_string(be.Port()) + "/repository/llm/test"},
                                  {}, std::chrono::seconds(60));
  return nlohmann::json::parse(out);
}

TEST(LLMEndpointsPeerTest, TheResponsesProtocolAnswersThePageAndCurl) {
  auto& be = testing::BackendWithRepositoryRoutes();
  auto& fake = testing::FakeProvider::Shared();
  auto r = pageclient::RunScenario(be.Port(), "llm-endpoints", "responsesSingleTurn",
                                   nlohmann::json{{"base", fake.base()}, {"key", "sk-page-key-78"}}.dump());
  EXPECT_TRUE(r.ok) << r.output;

  fake.Reset();
  nlohmann::json pong = {{"id", "resp_c"}, {"status", "completed"},
                         {"output", {{{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "pong"}}}}}}}};
  fake.Script("/v1/responses", nlohmann::json::array({{{"json", pong}}}));
  auto j = curlLLMTest({{"llmConfig", {{"apiType", "openai-response"}, {"baseUrl", fake.base() + "/v1"}, {"apiKey", "k"}, {"model", "m"}}}});
  EXPECT_EQ(j["code"], 0) << j;
  EXPECT_EQ(j["body"]["content"], "pong") << j;
  EXPECT_EQ(j["body"]["apiType"], "openai-response") << j;
}

TEST(LLMEndpointsPeerTest, ThePageTestsAndAsksAGeminiModel) {
  auto& be = testing::BackendWithRepositoryRoutes();
  auto& fake = testing::FakeProvider::Shared();
  auto r = pageclient::RunScenario(be.Port(), "llm-endpoints", "gemini",
                                   nlohmann::json{{"base", fake.base()}, {"key", "gm-page-key-31"}}.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

TEST(LLMEndpointsPeerTest, ThePageTestsAndAsksAnAnthropicModel) {
  auto& be = testing::BackendWithRepositoryRoutes();
  auto& fake = testing::FakeProvider::Shared();
  auto r = pageclient::RunScenario(be.Port(), "llm-endpoints", "anthropic",
                                   nlohmann::json{{"base", fake.base()}, {"key", "sk-ant-page-key-5"}}.dump());
  EXPECT_TRUE(r.ok) << r.output;

  fake.Reset();
  nlohmann::json pong = {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "pong"}}}}};
  fake.Script("/v1/messages", nlohmann::json::array({{{"json", pong}}}));
  auto j = curlLLMTest({{"llmConfig", {{"apiType", "claude"}, {"baseUrl", fake.base()}, {"apiKey", "k"}, {"model", "m"}}}});
  EXPECT_EQ(j["code"], 0) << j;
  EXPECT_EQ(j["body"]["content"], "pong") << j;
  EXPECT_EQ(j["body"]["apiType"], "claude") << j;
  EXPECT_EQ(fake.Requests().back()["headers"]["anthropic-version"], "2023-06-01");
}

}  // namespace
}  // namespace tolvan::repository::agent
