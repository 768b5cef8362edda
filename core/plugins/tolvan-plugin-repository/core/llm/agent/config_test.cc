#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

namespace tolvan::repository::agent {
namespace {

using json = Json;

TEST(LLMConfigTest, ProtocolComesFromProtocolThenApiType) {
  struct Case {
    const char *protocol, *apiType, *want;
  } cases[] = {
      {"Anthropic", "openai", "claude"}, {"", " Azure ", "azure-gpt"}, {"", "", "openai"},
      {"  ", "OLLAMA", "ollama"},        {"openai-response", "", "openai-response"}, {"", "Foo", "foo"},
  };
  for (auto& c : cases) EXPECT_EQ(normalizedProtocol(c.protocol, c.apiType), c.want) << c.protocol << "|" << c.apiType;
  EXPECT_EQ(ProtocolOf(nullptr), "openai");
  EXPECT_FALSE(usesManualStreamingLoop(nullptr));
}

TEST(LLMConfigTest, ValidateNamesTheFirstMissingSetting) {
  auto cfg = [](const char* apiType, const char* base, const char* key, const char* model, const char* version = "") {
    LLMConfig c;
    c.APIType = apiType;
    c.BaseURL = base;
    c.APIKey = key;
    c.Model = model;
    c.APIVersion = version;
    return c;
  };
  struct Case {
    LLMConfig c;
    const char* want;  // "" for valid
  } cases[] = {
      {cfg("openai", "http://x", "", "m"), "apiKey is required"},
      {cfg("openai", " ", "k", "m"), "baseUrl is required"},
      {cfg("ollama", "http://x", "", "m"), ""},
      {cfg("ollama", "http://x", "", ""), "model is required"},
      {cfg("claude", "", "k", "m"), ""},
      {cfg("gemini", "", "", "m"), "apiKey is required"},
      {cfg(" Azure ", "http://x", "k", "d"), "apiVersion is required for azure-gpt"},
      {cfg("azure", "http://x", "k", "", "v"), "model (deployment name) is required"},
      {cfg("Foo", "http://x", "k", "m"), "unsupported apiType: foo"},
  };
  for (auto& c : cases) {
    std::string got;
    try {
      c.c.Validate();
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.c.APIType;
  }
  LLMConfig bad = cfg("ollama", "http://x", "", "m");
  bad.ExtraJSON = "[1,2]";
  EXPECT_THROW(
      try { bad.Validate(); } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("invalid extraJson: ")) << e.what();
        throw;
      },
      std::exception);
}

TEST(LLMConfigTest, TemperatureIsKeptFromGpt5AndResponses) {
  EXPECT_FALSE(shouldSendTemperature("openai", " GPT-5-mini"));
  EXPECT_FALSE(shouldSendTemperature("openai", "gpt-5o"));
  EXPECT_TRUE(shouldSendTemperature("openai", "gpt-4o"));
  EXPECT_FALSE(shouldSendTemperature("openai-response", "gpt-4o"));
}

TEST(LLMConfigTest, DecodesThePagesRecordAndRefusesWrongTypes) {
  LLMConfig c = LLMConfig::FromJSON(json::parse(
      R"({"apiType":"openai","baseUrl":"b","apiKey":"k","model":"m","temperature":0.5,"maxOutputTokens":10,"extraJson":"{}","x":1})"));
  EXPECT_EQ(c.Model, "m");
  EXPECT_EQ(c.Temperature, 0.5);
  EXPECT_EQ(c.MaxOutputTokens, 10);
  EXPECT_FALSE(LLMConfig::FromJSON(json::parse(R"({"model":"m"})")).Temperature);
  EXPECT_THROW(LLMConfig::FromJSON(json::parse(R"({"model":1})")), std::exception);
}

TEST(ExtraJsonTest, LooseValuesBecomeJson) {
  json j = parseExtraJSON(
      R"({"a":"true","b":" 0.7 ","c":"{\"type\":\"enabled\",\"n\":\"2\"}","d":"word","e":"\"q\"","f":"","g":[" null "]})");
  EXPECT_EQ(j["a"], true);
  EXPECT_EQ(j["b"], 0.7);
  EXPECT_EQ(j["c"], (json{{"type", "enabled"}, {"n", 2.0}}));
  EXPECT_EQ(j["d"], "word");
  EXPECT_EQ(j["e"], "q");
  EXPECT_EQ(j["f"], "");
  EXPECT_EQ(j["g"], json::array({nullptr}));
  EXPECT_TRUE(parseExtraJSON("  ").is_null());
  EXPECT_TRUE(parseExtraJSON("{}").is_null());
  EXPECT_TRUE(parseExtraJSON("null").is_null());
  EXPECT_THROW(parseExtraJSON("[]"), std::exception);
  EXPECT_THROW(parseExtraJSON("{"), std::exception);
}

TEST(ExtraJsonTest, DeepMergeKeepsNullsAndMergePatchRemovesThem) {
  json extra = {{"a", {{"b", 1}}}, {"z", nullptr}};
  json body = json::parse(marshalJSONWithExtra(json{{"a", {{"c", 2}}}, {"z", 3}}, extra));
  EXPECT_EQ(body, (json{{"a", {{"c", 2}, {"b", 1}}}, {"z", nullptr}}));
  EXPECT_EQ(marshalJSONWithExtra(json{{"k", 1}}, json()), "{\"k\":1}");

  json target = {{"a", {{"b", 1}, {"c", 2}}}, {"d", 1}, {"s", {{"x", 1}}}};
  MergePatch(target, json{{"a", {{"b", nullptr}, {"e", 3}}}, {"d", nullptr}, {"s", "flat"}, {"n", {{"deep", nullptr}}}});
  EXPECT_EQ(target, (json{{"a", {{"c", 2}, {"e", 3}}}, {"s", "flat"}, {"n", json::object()}}));
}

TEST(ExtraJsonTest, ClonesAreDeepAndKeepEmptyObjects) {
  json m = {{"blocks", json::array({{{"t", "x"}}, json::object()})}, {"empty", json::object()}};
  json c = cloneExtraMap(m);
  EXPECT_EQ(c.dump(), R"({"blocks":[{"t":"x"},{}],"empty":{}})");
  c["blocks"][0]["t"] = "changed";
  EXPECT_EQ(m["blocks"][0]["t"], "x");
  EXPECT_TRUE(cloneExtraMap(json::object()).is_null());
  EXPECT_TRUE(cloneExtraMap(json()).is_null());
}

}  // namespace
}  // namespace tolvan::repository::agent
