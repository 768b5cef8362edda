// The Anthropic Messages model against the fake provider on loopback, which
// answers in the API's own forms (named server-sent events, error bodies,
// the refusal of a body without "max_tokens").
#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

namespace tolvan::repository::agent {
namespace {

using test_support::ErrorOf;
using testing::FakeProvider;
using testing::Drain;
using testing::Drained;
using testing::SseEvent;
using json = nlohmann::json;

constexpr const char* kKey = "sk-ant-test-key-42";

LLMConfig claudeConfig(FakeProvider& f) {
  LLMConfig c;
  c.APIType = "Anthropic";
  c.BaseURL = f.base();
  c.APIKey = kKey;
  c.Model = "c1";
  return c;
}

ConversationMessage user(const std::string& text) {
  ConversationMessage m;
  m.Role = "user";
  m.Content = text;
  return m;
}

// The API's events, each under its own name.
std::string ev(const json& data) { return SseEvent(data["type"].get<std::string>(), data); }
std::string messageStart(int inputTokens) {
  return ev({{"type", "message_start"},
             {"message",
              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
               {"model", "c1"}, {"stop_reason", nullptr},
               {"usage", {{"input_tokens", inputTokens}, {"output_tokens", 1}}}}}});
}
std::string blockStart(int index, const json& block) {
  return ev({{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
std::string blockDelta(int index, const json& delta) {
  return ev({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
}
std::string blockStop(int index) { return ev({{"type", "content_block_stop"}, {"index", index}}); }
std::string messageDelta(int outputTokens) {
  return ev({{"type", "message_delta"},
             {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
             {"usage", {{"output_tokens", outputTokens}}}});
}
std::string messageStop() { return ev({{"type", "message_stop"}}); }
std::string ping() { return ev({{"type", "ping"}}); }
json textDelta(const std::string& t) { return {{"type", "text_delta"}, {"text", t}}; }
json jsonDelta(const std::string& p) { return {{"type", "input_json_delta"}, {"partial_json", p}}; }
json errorBody(const char* type, const char* message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}
// One reply of these events; dripped, so that a cut comes after they left.
json events(std::vector<std::string> list, const char* end = "done") {
  return json::array({{{"events", list}, {"end", end}, {"dripMs", 5}}});
}


class AnthropicPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }
  static json lastRequest() { return fake().LastRequest(); }
  static json lastBody() { return fake().LastBody(); }
};

TEST_F(AnthropicPeerTest, AddressHeadersAndBodySettings) {
  json reply = json::array({{{"json",
                              {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"},
                               {"content", {{{"type", "text"}, {"text", "ok"}}}}, {"stop_reason", "end_turn"},
                               {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}});
  for (const char* path : {"/v1/messages", "/MiniMax/v1/messages", "/minimax/v1/messages"}) fake().Script(path, reply);
  struct Case {
    std::string base, version;
    std::optional<double> temperature;
    int64_t maxOutput;
    const char* path;
    const char* versionHeader;  // nullptr: none sent
  } cases[] = {
      {fake().base(), "", 0.7, 0, "/v1/messages", "2023-06-01"},
      {" " + fake().base() + "/v1/ ", " 2024-01-01 ", std::nullopt, 100, "/v1/messages", "2024-01-01"},
      {fake().base() + "/MiniMax", "", std::nullopt, -1, "/MiniMax/v1/messages", nullptr},
      {fake().base() + "/minimax/v1", "2023-06-01", std::nullopt, 0, "/minimax/v1/messages", "2023-06-01"},
  };
  for (auto& c : cases) {
    LLMConfig cfg = claudeConfig(fake());
    cfg.BaseURL = c.base;
    cfg.APIVersion = c.version;
    cfg.Temperature = c.temperature;
    cfg.MaxOutputTokens = c.maxOutput;
    auto m = NewChatModel(Context::Background(), cfg)->Generate(Context::Background(), {user("hi")});
    EXPECT_EQ(m.Content, "ok");
    json req = lastRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["url"], c.path) << c.base;
    EXPECT_EQ(req["headers"]["x-api-key"], kKey);
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    if (c.versionHeader) EXPECT_EQ(req["headers"]["anthropic-version"], c.versionHeader) << c.base;
    else EXPECT_FALSE(req["headers"].contains("anthropic-version")) << c.base;
    std::string raw = req["body"];
    json body = json::parse(raw);
    EXPECT_EQ(body["max_tokens"], c.maxOutput > 0 ? c.maxOutput : 4096) << c.base;
    EXPECT_FALSE(body.contains("stream"));
    if (c.temperature) EXPECT_NE(raw.find(R"("temperature":0.7,)"), std::string::npos) << raw;
    else EXPECT_FALSE(body.contains("temperature"));
  }
}

// The conversation as the page keeps it and sends it back: each message to
// its history record, through JSON text, restored into a session.
std::vector<ConversationMessage> throughThePage(const std::vector<ConversationMessage>& history) {
  std::vector<RestoreMessage> records;
  for (auto& m : history) {
    auto r = messageToRestoreMessage(&m);
    EXPECT_TRUE(r);
    records.push_back(RestoreMessageFromJson(Json::parse(ToJson(*r).dump())));
  }
  auto session = AgentSession::NewAgentSession(nullptr);
  session->Restore(records, RestoreUsage{});
  auto restored = session->snapshotHistory();
  session->Close();
  return restored;
}

TEST_F(AnthropicPeerTest, AStreamedTurnIsReplayedUnchangedAfterARestore) {
  std::vector<std::string> turn = {
      messageStart(10),
      ping(),
      blockStart(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
      blockDelta(0, {{"type", "thinking_delta"}, {"thinking", "Let me "}}),
      blockDelta(0, {{"type", "thinking_delta"}, {"thinking", "look."}}),
      blockDelta(0, {{"type", "signature_delta"}, {"signature", "EqQBCgIYAhIM1gbcDa9GJwZA2b3h=="}}),
      blockStop(0),
      blockStart(1, {{"type", "text"}, {"text", ""}}),
      blockDelta(1, textDelta("I'll read ")),
      blockDelta(1, textDelta("it.")),
      blockStop(1),
      blockStart(2, {{"type", "tool_use"}, {"id", "toolu_01A"}, {"name", "read"}, {"input", json::object()}}),
      blockDelta(2, jsonDelta("")),
      blockDelta(2, jsonDelta(R"({"path": )")),
      blockDelta(2, jsonDelta(R"("/tmp/a", "n": [1)")),
      blockDelta(2, jsonDelta("]}")),
      blockStop(2),
      messageDelta(5),
      messageStop(),
      ev({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "after the end: never read"}}}}),
  };
  std::vector<std::string> answer = {messageStart(30), blockStart(0, {{"type", "text"}, {"text", "done"}}), blockStop(0),
                                     messageDelta(2), messageStop()};
  fake().Script("/v1/messages", json::array({{{"events", turn}, {"dripMs", 2}}, {{"events", answer}}}));

  auto model = NewChatModel(Context::Background(), claudeConfig(fake()))
                   ->WithTools({ToolDescriptor{"read", "reads a file", nullptr}});
  auto d = Drain(model->Stream(Context::Background(), {user("read /tmp/a")}));
  ASSERT_EQ(d.error, "");
  std::vector<std::string> reasoning, text, args;
  for (size_t i = 0; i < d.chunks.size(); i++) {
    auto& c = d.chunks[i];
    EXPECT_EQ(c.Role, "assistant");
    if (!c.ReasoningContent.empty()) reasoning.push_back(c.ReasoningContent);
    if (!c.Content.empty()) text.push_back(c.Content);
    for (auto& call : c.ToolCalls) {
      EXPECT_EQ(std::tuple(call.Index, call.ID, call.Type, call.Name), std::tuple(2, "toolu_01A", "function", "read"));
      args.push_back(call.Arguments);
    }
    EXPECT_EQ(c.Meta.has_value(), i + 1 == d.chunks.size()) << "usage only on the final chunk";
  }
  EXPECT_EQ(reasoning, (std::vector<std::string>{"Let me ", "look."}));
  EXPECT_EQ(text, (std::vector<std::string>{"I'll read ", "it."}));
  EXPECT_EQ(args.size(), 3u);  // the empty piece sends nothing

  ConversationMessage reply = d.joined;
  EXPECT_EQ(reply.Content, "I'll read it.");
  EXPECT_EQ(reply.ReasoningContent, "Let me look.");  // once, though the final chunk names it again
  ASSERT_EQ(reply.ToolCalls.size(), 1u);
  EXPECT_EQ(json::parse(reply.ToolCalls[0].Arguments), json::parse(R"({"path":"/tmp/a","n":[1]})"));
  ASSERT_TRUE(reply.Meta && reply.Meta->Usage);
  EXPECT_EQ(std::tuple(reply.Meta->Usage->PromptTokens, reply.Meta->Usage->CompletionTokens,
                       reply.Meta->Usage->TotalTokens),
            std::tuple(10, 5, 15));
  json storedBlocks = json::parse(R"([
    {"type":"thinking","thinking":"Let me look.","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h=="},
    {"type":"text","text":"I'll read it."},
    {"type":"tool_use","id":"toolu_01A","name":"read","input":{"path":"/tmp/a","n":[1]}}])");
  EXPECT_EQ(json::parse(reply.Extra.dump())["anthropic_content_blocks"], storedBlocks);
  EXPECT_EQ(reply.Extra["reasoning-content"], "Let me look.");

  // The turn goes on after the page restored the conversation.
  ConversationMessage result;
  result.Role = "tool";
  result.ToolCallID = "toolu_01A";
  result.ToolName = "read";
  result.Content = "file body";
  attachQuestionID(reply, "q1");
  auto history = throughThePage({user("read /tmp/a"), reply, result});
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].ReasoningContent, "Let me look.");
  EXPECT_EQ(Drain(model->Stream(Context::Background(), history)).joined.Content, "done");
  json body = lastBody();
  EXPECT_EQ(body["messages"], json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"read /tmp/a"}]},
    {"role":"assistant","content":[
      {"type":"thinking","thinking":"Let me look.","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3h=="},
      {"type":"text","text":"I'll read it."},
      {"type":"tool_use","id":"toolu_01A","name":"read","input":{"path":"/tmp/a","n":[1]}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A","content":"file body"}]}])"));
  EXPECT_EQ(body["tools"], json::parse(R"([{"name":"read","description":"reads a file","input_schema":{"type":"object"}}])"));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 4096);
}

TEST_F(AnthropicPeerTest, ArgumentsThatAreNotJSONAreStoredRawAndReplayedSo) {
  fake().Script("/v1/messages",
                events({messageStart(4),
                        blockStart(0, {{"type", "tool_use"}, {"id", "tu"}, {"name", "read"}, {"input", json::object()}}),
                        blockDelta(0, jsonDelta(R"({"path": )")), blockDelta(0, jsonDelta(R"("/a")")), blockStop(0),
                        messageDelta(2), messageStop()}));
  auto model = NewChatModel(Context::Background(), claudeConfig(fake()));
  ConversationMessage reply = Drain(model->Stream(Context::Background(), {user("x")})).joined;
  ASSERT_EQ(reply.ToolCalls.size(), 1u);
  EXPECT_EQ(reply.ToolCalls[0].Arguments, R"({"path": "/a")");
  json block = json::parse(R"({"type":"tool_use","id":"tu","name":"read","input":{},"input_json_raw":"{\"path\": \"/a\""})");
  EXPECT_EQ(json::parse(reply.Extra.dump())["anthropic_content_blocks"], json::array({block}));
  EXPECT_EQ(anthropicBlockInputJSONString(reply.Extra["anthropic_content_blocks"][0]), R"({"path": "/a")");

  Drain(model->Stream(Context::Background(), throughThePage({user("x"), reply})));
  EXPECT_EQ(lastBody()["messages"][1]["content"], json::array({block}));
}

TEST_F(AnthropicPeerTest, ExtraFieldsReachTheBodyAndTheCallKeepsStreaming) {
  fake().Script("/v1/messages",
                events({messageStart(1), blockStart(0, {{"type", "text"}, {"text", "hi"}}), messageStop()}));
  LLMConfig c = claudeConfig(fake());
  c.ExtraJSON = R"( {"thinking":{"type":"enabled","budget_tokens":1024},"model":"m2","stream":false} )";
  auto d = Drain(NewChatModel(Context::Background(), c)->Stream(Context::Background(), {user("x")}));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.joined.Content, "hi");
  json body = lastBody();
  EXPECT_EQ(body["thinking"], json::parse(R"({"type":"enabled","budget_tokens":1024})"));
  EXPECT_EQ(body["model"], "m2");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 4096);
}

TEST_F(AnthropicPeerTest, FailuresBeforeAndDuringTheStream) {
  auto model = NewChatModel(Context::Background(), claudeConfig(fake()));
  auto streamText = [&](const json& script) {
    fake().Script("/v1/messages", script);
    return Drain(model->Stream(Context::Background(), {user("x")}));
  };
  auto openError = [&](const json& script) {
    fake().Script("/v1/messages", script);
    return ErrorOf([&] { model->Stream(Context::Background(), {user("x")}); });
  };

  // A body that ends before message_stop: the text that came, then the error.
  for (const char* end : {"done", "cut"}) {
    auto d = streamText(events({messageStart(3), blockStart(0, {{"type", "text"}, {"text", ""}}),
                                blockDelta(0, textDelta("par"))},
                               end));
    ASSERT_FALSE(d.chunks.empty()) << end;
    EXPECT_EQ(d.chunks[0].Content, "par");
    EXPECT_NE(d.error, "") << end;
    if (std::string(end) == "done") {
      EXPECT_EQ(d.error, kAnthropicBodyEndedEarly);
    }
  }

  // Error events; an event that is not JSON.
  EXPECT_EQ(streamText(events({messageStart(3), ev(errorBody("overloaded_error", " Overloaded "))})).error,
            "anthropic stream failed: Overloaded");
  EXPECT_EQ(streamText(events({ev(errorBody("api_error", ""))})).error, "anthropic stream failed");
  EXPECT_TRUE(streamText(events({messageStart(3), "event: x\ndata: {not json\n\n"}))
                  .error.starts_with("anthropic decode stream event: "));

  // Statuses in the API's error form; the key never shows.
  std::string overloaded = openError(json::array({{{"status", 529}, {"json", errorBody("overloaded_error", "Overloaded")}}}));
  EXPECT_TRUE(overloaded.starts_with("anthropic http 529: ")) << overloaded;
  EXPECT_NE(overloaded.find("overloaded_error"), std::string::npos);
  // The status and the wait the provider asked for stay readable for the retry.
  for (int status : {429, 529}) {
    fake().Script("/v1/messages", json::array({{{"status", status},
                                                {"headers", {{"Retry-After", "2"}}},
                                                {"json", errorBody("rate_limit_error", "slow down")}}}));
    try {
      model->Stream(Context::Background(), {user("x")});
      ADD_FAILURE() << status << " streamed";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("anthropic http " + std::to_string(status) + ": ")) << e.what();
      auto* st = FindError<ProviderStatusError>(e);
      ASSERT_TRUE(st) << status;
      EXPECT_EQ(st->Status, status);
      EXPECT_EQ(st->RetryAfter, std::chrono::seconds(2));
    }
  }
  std::string denied = openError(json::array(
      {{{"status", 401}, {"json", errorBody("authentication_error", (std::string("invalid x-api-key ") + kKey).c_str())}}}));
  EXPECT_TRUE(denied.starts_with("anthropic http 401: ")) << denied;
  EXPECT_EQ(denied.find(kKey), std::string::npos) << denied;
  EXPECT_NE(denied.find("***"), std::string::npos) << denied;
  std::string generated = ErrorOf([&] { model->Generate(Context::Background(), {user("x")}); });
  EXPECT_TRUE(generated.starts_with("anthropic http 401: ") && generated.find(kKey) == std::string::npos) << generated;

  // The fake refuses a body without max_tokens, as the API does.
  LLMConfig noMax = claudeConfig(fake());
  noMax.ExtraJSON = R"({"max_tokens":null})";
  std::string refused =
      ErrorOf([&] { NewChatModel(Context::Background(), noMax)->Stream(Context::Background(), {user("x")}); });
  EXPECT_TRUE(refused.starts_with("anthropic http 400: ") && refused.find("invalid_request_error") != std::string::npos)
      << refused;

  fake().Script("/v1/messages", json::array({{{"body", "<html>"}}}));
  EXPECT_TRUE(ErrorOf([&] { model->Generate(Context::Background(), {user("x")}); })
                  .starts_with("anthropic decode response: "));

  // Failures of the conversation or the settings send nothing.
  fake().Reset();
  ConversationMessage image = user("");
  image.MultiContent = {{"image_url", "", "AAAA", "", "", ""}};
  EXPECT_EQ(ErrorOf([&] { model->Stream(Context::Background(), {image}); }),
            "anthropic image part requires base64data and mime_type");
  LLMConfig badExtra = claudeConfig(fake());
  badExtra.ExtraJSON = "{nope";
  EXPECT_TRUE(ErrorOf([&] {
                NewChatModel(Context::Background(), badExtra)->Generate(Context::Background(), {user("x")});
              }).starts_with("invalid extraJson: "));
  EXPECT_EQ(fake().Requests().size(), 0u);
}

TEST_F(AnthropicPeerTest, ClosingOrCancellingEndsTheProviderConnection) {
  auto model = NewChatModel(Context::Background(), claudeConfig(fake()));
  auto sawClose = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      json r = fake().Requests();
      if (!r.empty() && r.back()["clientClosed"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  json hang = events({messageStart(3), blockStart(0, {{"type", "text"}, {"text", "first"}})}, "hang");
  fake().Script("/v1/messages", hang);
  auto s = model->Stream(Context::Background(), {user("x")});
  ASSERT_TRUE(s->Recv());
  s->Close();
  EXPECT_TRUE(sawClose());

  fake().Reset();
  fake().Script("/v1/messages", hang);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s = model->Stream(ctx, {user("x")});
  ASSERT_TRUE(s->Recv());
  cancel();
  EXPECT_EQ(Drain(s).error, "context canceled");
  EXPECT_TRUE(sawClose());
}

}  // namespace
}  // namespace tolvan::repository::agent
