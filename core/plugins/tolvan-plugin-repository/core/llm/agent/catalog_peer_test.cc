// Model lists of each provider family from the fake provider.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/catalog.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

namespace tolvan::repository::agent {
namespace {

using testing::FakeProvider;
using nlohmann::json;

// The round trip through text turns Json into the json type of the expected values, so whole lists
// compare in one step and left-out fields are checked too.
json listed(const std::vector<ListedModel>& ms) {
  json out = json::array();
  for (auto& m : ms) out.push_back(json::parse(m.ToJSON().dump()));
  return out;
}

class CatalogPeerTest : public ::testing::Test {
 protected:
  // The fake provider is shared by the tests, so scripts and recorded requests of an earlier one
  // are cleared first.
  void SetUp() override { f().Reset(); }
  static FakeProvider& f() { return FakeProvider::Shared(); }
  // Keeps the order real callers need: validate, then build, then list. The configuration is taken
  // by value because validation may write its address.
  std::vector<ListedModel> list(LLMConfig c, const CatalogSettings& s = {}) {
    validateForModelCatalog(c, s);
    return NewModelCatalogProvider(c, s)->ListModels(Context::Background(), c);
  }
  // The default key "k1" is what the header checks below look for.
  static LLMConfig config(const char* apiType, std::string base, const char* key = "k1") {
    LLMConfig c;
    c.APIType = apiType;
    c.BaseURL = std::move(base);
    c.APIKey = key;
    return c;
  }
};

TEST_F(CatalogPeerTest, OpenRouterAndDeepSeekAdapters) {
  CatalogSettings s;
  // All services live on one fake server, so path fragments take the place of host names; this
  // works because the adapters search the whole address.
  s.openRouterHost = "/openrouter/";
  s.deepSeekHost = "/deepseek";
  f().Script("/openrouter/api/v1/models",
             json::array({{{"json",
                            {{"data",
                              {{{"id", ""}, {"canonical_slug", "vendor/a-1"}, {"name", "A"}, {"context_length", 1000},
                                {"architecture", {{"modality", "text+image->text"}, {"input_modalities", {"text", "IMAGE"}}}},
                                {"top_provider", {{"context_length", 2000}, {"max_completion_tokens", 300}}},
                                {"pricing", {{"prompt", "0.1"}, {"completion", "0.2"}}}},
                               {{"id", " "}, {"canonical_slug", ""}},
                               {{"id", "b"}, {"canonical_slug", "vendor/b"}, {"context_length", 500},
                                {"architecture", {{"modality", "text->image"}}},
                                {"pricing", {{"prompt", "0.1"}}}}}}}}}}));
  // The first entry shows the slug replacing an empty id, the top provider's 2000 beating 1000,
  // and image input found through "IMAGE" in the list. The second is skipped for having neither id
  // nor slug. The third takes image output from "text->image" and drops its lone prompt price.
  EXPECT_EQ(listed(list(config("openai", f().base() + "/openrouter/api/v1"), s)),
            json::parse(R"([{"modelId":"vendor/a-1","label":"A","contextWindowTokens":2000,"maxOutputTokens":300,
              "supportsImageInput":true,"sourceMeta":"vendor/a-1 · prompt 0.1 / completion 0.2"},
              {"modelId":"b","label":"vendor/b","contextWindowTokens":500,"supportsImageOutput":true,"sourceMeta":"vendor/b"}])"));

  // The configured address ends in "/v1" but the script is for the path without it, so the test
  // passes only if the adapter cuts it off.
  f().Script("/deepseek/models", json::array({{{"json", {{"data", {{{"id", "deepseek-chat"}, {"owned_by", "deepseek"}}}}}}}}));
  EXPECT_EQ(list(config("openai", f().base() + "/deepseek/v1"), s).at(0).sourceMeta, "deepseek");
  // A null list has to give no models instead of an error, and the trailing slash must not end up
  // doubled in the path.
  f().Script("/other/v1/models", json::array({{{"json", {{"data", nullptr}}}}}));
  EXPECT_TRUE(list(config("openai", f().base() + "/other/v1/"), s).empty());
}

TEST_F(CatalogPeerTest, AnthropicGeminiAndOllama) {
  // The address has no version, yet the script answers under "/v1", so the provider must have
  // added it. The entry without display_name is labelled with its id.
  f().Script("/v1/models", json::array({{{"json", {{"data", {{{"id", "c1"}, {"display_name", "Claude One"}}, {{"id", "c2"}}}}}}}}));
  EXPECT_EQ(listed(list(config("anthropic", f().base()))),
            json::parse(R"([{"modelId":"c1","label":"Claude One"},{"modelId":"c2","label":"c2"}])"));
  json req = f().Requests().back();
  EXPECT_EQ(req["headers"]["x-api-key"], "k1");
  EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
  // Here the address already has "/v1/", which must not be repeated, and this service must not be
  // sent the version header.
  f().Script("/minimax/v1/models", json::array({{{"json", {{"data", json::array()}}}}}));
  list(config("claude", f().base() + "/minimax/v1/"));
  EXPECT_FALSE(f().Requests().back()["headers"].contains("anthropic-version"));

  // With baseModelId empty the id has to come from "models/g-1", prefix removed.
  f().Script("/v1beta/models",
             json::array({{{"json", {{"models", {{{"name", "models/g-1"}, {"baseModelId", ""}, {"displayName", "G"},
                                                   {"inputTokenLimit", 100}, {"outputTokenLimit", 10}}}}}}}}));
  EXPECT_EQ(listed(list(config("gemini", f().base()))),
            json::parse(R"([{"modelId":"g-1","label":"G","contextWindowTokens":100,"maxOutputTokens":10}])"));
  req = f().Requests().back();
  // The exact path, without a query, shows that the key travels in the header alone.
  EXPECT_EQ(req["url"], "/v1beta/models");
  EXPECT_EQ(req["headers"]["x-goog-api-key"], "k1");

  f().Script("/api/tags", json::array({{{"json", {{"models", {{{"name", "llava"}}, {{"name", "broken"}}}}}}}}));
  // The two answers are used in order: details for "llava", then a 404 for "broken". The
  // "general.name" entry checks that other model_info keys are passed over.
  f().Script("/api/show",
             json::array({{{"json", {{"capabilities", {"completion", "vision"}}, {"details", {{"family", "llama"}}},
                                     {"model_info", {{"general.name", "x"}, {"llama.context_length", 4096}}}}}},
                          {{"status", 404}, {"json", {{"error", "model not found"}}}}}));
  // An empty key is accepted for Ollama, and the model whose details failed is still listed by its
  // name.
  EXPECT_EQ(listed(list(config("ollama", f().base() + "/v1", ""))),
            json::parse(R"([{"modelId":"llava","label":"llava","contextWindowTokens":4096,"supportsImageInput":true,
              "sourceMeta":"llama"},{"modelId":"broken","label":"broken"}])"));
  // The last two requests are the detail calls, so the one before the last belongs to "llava".
  json reqs = f().Requests();
  EXPECT_EQ(json::parse(reqs[reqs.size() - 2]["body"].get<std::string>()), (json{{"model", "llava"}}));

  // Validation alone writes the default address into the configuration; no request is made.
  LLMConfig blank = config("ollama", "", "");
  validateForModelCatalog(blank);
  EXPECT_EQ(blank.BaseURL, "http://127.0.0.1:11434/v1");
}

TEST(CatalogTest, ModalitiesAndNotes) {
  // Blanks and upper case are levelled before the split.
  EXPECT_EQ(openRouterModalitySide(" Text+Image->Text ", false), "text+image");
  EXPECT_EQ(openRouterModalitySide("text->image", true), "image");
  EXPECT_EQ(openRouterModalitySide("text", true), "");
  EXPECT_TRUE(supportsModality({}, "text,image", "image"));
  // Pins down that a plus is not a separator; only the comma form in the line above counts.
  EXPECT_FALSE(supportsModality({}, "text+image", "image"));
  EXPECT_TRUE(supportsModality({" IMAGE "}, "", "image"));
  EXPECT_EQ(formatOpenRouterSourceMeta("", "1", "2"), "prompt 1 / completion 2");
  EXPECT_EQ(formatOpenRouterSourceMeta("", "1", ""), "");
  // Validation refuses the Azure configuration, while for an unknown type the factory itself
  // throws, even when validation was not run.
  LLMConfig az;
  az.APIType = "azure";
  EXPECT_THROW(validateForModelCatalog(az), Error);
  LLMConfig other;
  other.APIType = "x";
  EXPECT_THROW(NewModelCatalogProvider(other), Error);
}

}  // namespace
}  // namespace tolvan::repository::agent
