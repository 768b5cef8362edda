// The Gemini chat model against the fake provider, which speaks the
// generateContent wire protocol (JSON and server-sent events) and refuses
// what the API refuses.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/gemini_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

namespace tolvan::repository::agent {
namespace {

using nlohmann::json;
using testing::FakeProvider;

// The error test also has the provider echo this key in its message, where the client's error text
// must show *** in its place.
const char* const kKey = "gm-test-key-42";
// Replies are scripted per request path, so these two fit only model "m1", the default of
// config(). A test with another model must script its own path.
const char* const kStreamPath = "/v1beta/models/m1:streamGenerateContent";
const char* const kGeneratePath = "/v1beta/models/m1:generateContent";

// One candidate holding parts, which must be a JSON array: {{{"text", "hi"}}} builds
// [{"text":"hi"}], while one pair of braces fewer builds a bare object. A null usage leaves
// usageMetadata out, as in an event that reports no figures.
json reply(const json& parts, const json& usage = nullptr) {
  json r = {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}}}}};
  if (!usage.is_null()) r["usageMetadata"] = usage;
  return r;
}
// Prompt, candidates and total tokens. The total is passed on its own and not summed, so a test
// can report one that disagrees with the other two.
json usage(int p, int c, int t) { return {{"promptTokenCount", p}, {"candidatesTokenCount", c}, {"totalTokenCount", t}}; }

ConversationMessage msg(std::string role, std::string content) {
  ConversationMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

using testing::Drain;
using testing::Drained;

// A test scripts the fake's answer for a path, runs a real client against it over HTTP, then
// checks both what the client returned and the request the fake recorded.
class GeminiClientPeerTest : public ::testing::Test {
 protected:
  // The fake is shared between tests, so scripts and recorded requests left by one test must be
  // cleared before the next.
  void SetUp() override { fake().Reset(); }
  static FakeProvider& fake() { return FakeProvider::Shared(); }

  static LLMConfig config(const std::string& model = "m1") {
    LLMConfig c;
    c.APIType = "gemini";
    // The slash at the end is deliberate: the URLs expected below start with a single "/v1beta",
    // so the client has to join base and path without doubling it.
    c.BaseURL = fake().base() + "/";
    c.APIKey = kKey;
    c.Model = model;
    return c;
  }
  // The default argument is evaluated at each call, so every plain model() is a new client built
  // from a new config.
  static ChatModelPtr model(const LLMConfig& c = config()) { return NewChatModel(Context::Background(), c); }

  // The stream of a script of Gemini responses, drained.
  static Drained stream(const std::vector<json>& events, const std::vector<ConversationMessage>& history,
                        ChatModelPtr m = model()) {
    // The outer array is the list of replies and has one entry, so this answers one request. The
    // inner list holds the events of that one stream.
    fake().Script(kStreamPath, json::array({{{"gemini", events}}}));
    return Drain(m->Stream(Context::Background(), history));
  }

  static json lastRequest() { return fake().LastRequest(); }
  static json lastBody() { return fake().LastBody(); }
};

TEST_F(GeminiClientPeerTest, TheKeyTravelsInTheHeaderAndTheModelIsOneEscapedSegment) {
  // The slash in "a/b" must arrive as %2F. Sent raw it would split the model into two path
  // segments and miss this script.
  fake().Script("/v1beta/models/a%2Fb:streamGenerateContent", json::array({{{"gemini", {reply({{{"text", "hi"}}})}}}}));
  auto d = Drain(model(config("a/b"))->Stream(Context::Background(), {msg("user", "hello")}));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.joined.Content, "hi");
  json req = lastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["url"], "/v1beta/models/a%2Fb:streamGenerateContent?alt=sse");
  EXPECT_EQ(req["headers"]["x-goog-api-key"], kKey);
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("authorization"));
  json body = json::parse(req["body"].get<std::string>());
  // Without settings generationConfig still goes out as an empty object, while the system
  // instruction and tools are left out altogether.
  EXPECT_EQ(body, json::parse(R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}],"generationConfig":{}})"));

  // The settings, and extraJson merged over them (a loose string object too).
  LLMConfig c = config();
  c.Temperature = 0.2;
  c.MaxOutputTokens = 4096;
  // thinkingConfig is given as a string that itself holds JSON and must reach the provider as an
  // object. The null safetySettings must be sent as an explicit null, not dropped in the merge.
  c.ExtraJSON = R"({"generationConfig": {"thinkingConfig": "{\"includeThoughts\": true}"}, "safetySettings": null})";
  // A whole reply is scripted as one object under "gemini", where a stream takes a list of events.
  fake().Script(kGeneratePath, json::array({{{"gemini", reply({{{"text", "ok"}}})}}}));
  EXPECT_EQ(model(c)->Generate(Context::Background(), {msg("user", "x")}).Content, "ok");
  req = lastRequest();
  EXPECT_EQ(req["url"], kGeneratePath);
  body = json::parse(req["body"].get<std::string>());
  // The comparison is exact, so the temperature has to be written as 0.2. A float widened to
  // double would print as 0.20000000298 and fail here.
  EXPECT_EQ(body["generationConfig"],
            json::parse(R"({"temperature":0.2,"maxOutputTokens":4096,"thinkingConfig":{"includeThoughts":true}})"));
  EXPECT_TRUE(body.contains("safetySettings") && body["safetySettings"].is_null());

  // The fake holds the client to the header: a key in the URL is refused.
  LLMConfig inUrl = config();
  // The path the client appends falls into the value of "to", so the request still lands on the
  // generate path, now with the key in its query.
  inUrl.BaseURL = fake().base() + kGeneratePath + "?key=" + kKey + "&to=";
  try {
    model(inUrl)->Generate(Context::Background(), {msg("user", "x")});
    ADD_FAILURE() << "a key in the URL was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("gemini http 400: ", 0), 0u) << e.what();
  }
}

TEST_F(GeminiClientPeerTest, TheStreamedTextIsExactlyWhatTheModelWrote) {
  // A piece that begins with all the text so far and is longer replaces it: "Hel" then "Hello"
  // gives "Hello". Anything else is appended whole, so an equal piece counts as new text ("ha",
  // "ha" gives "haha"), and line breaks shared by two pieces are not trimmed.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"pieces that share their first characters", {"\n\n1. a", "\n\n2. b", "c"}, "\n\n1. a\n\n2. bc"},
      {"every event repeats all text so far", {"Hel", "Hello", "Hello wor", "Hello world"}, "Hello world"},
      {"a piece equal to the one before", {"ha", "ha"}, "haha"},
      {"a shorter piece after a longer one", {"abc", "ab"}, "abcab"},
  };
  for (auto& tc : cases) {
    std::vector<json> events;
    for (auto& p : tc.pieces) events.push_back(reply({{{"text", p}}}));
    auto d = stream(events, {msg("user", "q")});
    EXPECT_EQ(d.error, "") << tc.name;
    EXPECT_EQ(d.joined.Content, tc.want) << tc.name;
    // The pieces must also be merged in the stored parts. These are what the next turn sends back,
    // so they have to agree with Content.
    auto parts = geminiContentPartsFromMessage(&d.joined);
    ASSERT_EQ(parts.size(), 1u) << tc.name;
    EXPECT_EQ(parts[0], json({{"text", tc.want}})) << tc.name;
  }

  // A repeated signature stays on its part; another one starts a part.
  auto d = stream({reply({{{"text", "a"}, {"thoughtSignature", "s1"}}}), reply({{{"text", "b"}, {"thoughtSignature", "s1"}}}),
                   reply({{{"text", "c"}, {"thoughtSignature", "s2"}}})},
                  {msg("user", "q")});
  // "a" and "b" share s1 and merge into "ab", while s2 opens a second part. Content ignores that
  // border and joins all three.
  EXPECT_EQ(d.joined.Content, "abc");
  EXPECT_EQ(json::parse(d.joined.Extra["gemini_content_parts"].dump()),
            json::parse(R"([{"thoughtSignature":"s1","text":"ab"},{"thoughtSignature":"s2","text":"c"}])"));
}

TEST_F(GeminiClientPeerTest, ThoughtsSignaturesAndCallsGoBackUnchangedAfterARestore) {
  std::vector<json> events = {
      reply({{{"text", "Let me "}, {"thought", true}}}),
      reply({{{"text", "look."}, {"thought", true}}}, usage(12, 3, 15)),
      reply({{{"text", "I'll read"}}}),
      reply({{{"text", " it."}}}),
      reply(json::parse(R"([{"functionCall":{"name":"read","args":{"path":"a.txt","n":2}},"thoughtSignature":"sig-1"}])")),
      reply({{{"thoughtSignature", "sig-2"}}}),
      reply({{{"text", ""}}}, usage(0, 0, 0)),
  };
  // The first turn: split thoughts, split text, a signed call, a part with nothing but a
  // signature, and an empty text with zero usage.
  auto first = stream(events, {msg("system", "be brief"), msg("user", "read a.txt")});
  ASSERT_EQ(first.error, "");
  const ConversationMessage& m = first.joined;
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Content, "I'll read it.");
  EXPECT_EQ(m.ReasoningContent, "Let me look.");  // the pieces, not repeated by the last chunk
  EXPECT_EQ(m.Extra["reasoning-content"], "Let me look.");
  ASSERT_EQ(m.ToolCalls.size(), 1u);
  // The index is 0 although the call is the third stored part. In a whole reply the index is the
  // part's position, as the last test shows with 2.
  EXPECT_EQ(m.ToolCalls[0].Index, 0);
  // The scripted call carries no id, so the client makes one up. It is random, and only its shape
  // can be checked.
  EXPECT_TRUE(std::regex_match(m.ToolCalls[0].ID, std::regex("gemini_[0-9a-f]{16}"))) << m.ToolCalls[0].ID;
  EXPECT_EQ(m.ToolCalls[0].Type, "function");
  EXPECT_EQ(m.ToolCalls[0].Name, "read");
  EXPECT_EQ(json::parse(m.ToolCalls[0].Arguments), json({{"path", "a.txt"}, {"n", 2}}));
  ASSERT_TRUE(m.Meta && m.Meta->Usage);
  // The figures come from usage(12, 3, 15) in the second event.
  EXPECT_EQ(m.Meta->Usage->PromptTokens, 12);  // the zeros of the last event keep it
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 15);
  for (auto& c : first.chunks) EXPECT_EQ(c.Role, "assistant");

  // Through the page and back as the history restore rebuilds it.
  std::vector<RestoreMessage> page;
  // Each message goes through JSON text and is parsed again, so whatever the page format fails to
  // carry is lost here and shows up in the second request.
  for (const auto& h : {msg("user", "read a.txt"), m}) {
    auto r = messageToRestoreMessage(&h);
    ASSERT_TRUE(r);
    page.push_back(RestoreMessageFromJson(json::parse(ToJson(*r).dump())));
  }
  // The result refers to the call by the made-up ID. That ID does not reach the provider: the
  // functionResponse expected below carries only the tool's name and the content.
  RestoreMessage tool{"tool", "file text", "", {}, m.ToolCalls[0].ID, "read", {}, nullptr};
  page.push_back(RestoreMessageFromJson(json::parse(ToJson(tool).dump())));
  auto session = AgentSession::NewAgentSession(nullptr);
  session->Restore(page, RestoreUsage{});
  auto restored = session->snapshotHistory();

  auto second = stream({reply({{{"text", "done"}}})}, restored);
  EXPECT_EQ(second.error, "");  // the fake found one data key in every part
  EXPECT_EQ(second.joined.Content, "done");
  json contents = lastBody()["contents"];
  // The two thought pieces and the two text pieces come back as one part each. The lone signature
  // stays a part of its own, not moved onto the call, and gains an empty "text" as its data key.
  // The empty text of the last event leaves no part.
  json want = json::parse(R"([
    {"role":"user","parts":[{"text":"read a.txt"}]},
    {"role":"model","parts":[
      {"text":"Let me look.","thought":true},
      {"text":"I'll read it."},
      {"functionCall":{"name":"read","args":{"path":"a.txt","n":2}},"thoughtSignature":"sig-1"},
      {"thoughtSignature":"sig-2","text":""}]},
    {"role":"user","parts":[{"functionResponse":{"name":"read","response":{"content":"file text"}}}]}])");
  EXPECT_EQ(contents, want) << contents.dump(1);
}

TEST_F(GeminiClientPeerTest, AClosedStreamEndsTheConnection) {
  // Many slowly sent events keep the fake busy, so the stream is still running when Close comes
  // after the first chunk.
  fake().Script(kStreamPath, json::array({{{"gemini", std::vector<json>(200, reply({{{"text", "x"}}}))}, {"dripMs", 20}}}));
  auto s = model()->Stream(Context::Background(), {msg("user", "q")});
  ASSERT_TRUE(s->Recv());
  s->Close();
  bool closed = false;
  // The fake notices the lost connection in its own time, so this polls for up to 250 x 20 ms,
  // about 5 seconds, and stops as soon as it is seen.
  for (int i = 0; i < 250 && !closed; i++) {
    json r = fake().Requests();
    // The empty check must come first, since back() on an empty array is undefined. A missing
    // "clientClosed" reads as null and counts as not closed.
    closed = !r.empty() && r.back()["clientClosed"] == true;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed) << "the fake still serves a stream nobody reads";
}

TEST_F(GeminiClientPeerTest, ErrorsEndTheCallWithTheirText) {
  // An error object inside a 2xx stream.
  auto d = stream({json::parse(R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})")},
                  {msg("user", "q")});
  // The status was 2xx, so Stream() itself succeeds and the error comes out while the stream is
  // read. Drain collects it, and no chunk may come before it.
  EXPECT_EQ(d.error, "gemini stream failed: quota");
  EXPECT_TRUE(d.chunks.empty());

  // Raw event text instead of a Gemini reply. The blank line at its end is what completes a
  // server-sent event.
  fake().Script(kStreamPath, json::array({{{"events", {"data: {\"candidates\": 5}\n\n"}}}}));
  d = Drain(model()->Stream(Context::Background(), {msg("user", "q")}));
  // rfind(text, 0) == 0 means "starts with", so the wording after the prefix stays free.
  EXPECT_EQ(d.error.rfind("gemini decode stream event: json: cannot unmarshal number 5", 0), 0u) << d.error;

  // The API's error statuses, before the first chunk, for both calls; the
  // status and the wait asked for stay readable for the turn's retry.
  for (int code : {400, 403, 429, 503}) {
    // The message repeats the key to test the masking, and Retry-After must come back as 4 seconds
    // in the error.
    json r = {{"geminiError", {{"code", code}, {"message", std::string("no: ") + kKey}}}, {"headers", {{"Retry-After", "4"}}}};
    fake().Script(kStreamPath, json::array({r}));
    fake().Script(kGeneratePath, json::array({r}));
    for (bool streamed : {true, false}) {
      std::string text;
      try {
        // Nothing is drained here: an error status has to throw from Stream() itself, not from a
        // later Recv().
        if (streamed) model()->Stream(Context::Background(), {msg("user", "q")});
        else model()->Generate(Context::Background(), {msg("user", "q")});
      } catch (const std::exception& e) {
        text = e.what();
        // The status is looked up through FindError and not parsed from the text, the same way a
        // caller deciding on a retry can read it.
        auto* st = FindError<ProviderStatusError>(e);
        ASSERT_TRUE(st) << text;
        EXPECT_EQ(st->Status, code);
        EXPECT_EQ(st->RetryAfter, std::chrono::seconds(4));
      }
      // If the call did not throw, text is still empty and this check fails.
      EXPECT_EQ(text.rfind("gemini http " + std::to_string(code) + ": {\"error\":{\"code\":" + std::to_string(code), 0), 0u)
          << text;
      EXPECT_NE(text.find("\"message\":\"no: ***\""), std::string::npos) << text;
    }
  }
  // No error status is scripted, so the failure has to come from decoding the body.
  fake().Script(kGeneratePath, json::array({{{"body", "not json"}}}));
  try {
    model()->Generate(Context::Background(), {msg("user", "q")});
    ADD_FAILURE() << "a body not JSON was read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("gemini decode response: ", 0), 0u) << e.what();
  }

  // The conversation's own failures send nothing.
  ConversationMessage image = msg("user", "");
  // Has data but no mime type, and the client needs both.
  image.MultiContent = {MessagePart{"image_url", "", "AAAA", "", "", "auto"}};
  ConversationMessage audio = msg("user", "");
  audio.MultiContent = {MessagePart{"audio", "", "", "", "", ""}};
  struct Case {
    ConversationMessage m;
    std::string want;
  } cases[] = {
      {msg("critic", "x"), "gemini unsupported role: critic"},
      {image, "gemini image part requires base64data and mime_type"},
      {audio, "gemini unsupported user part type: audio"},
  };
  ConversationMessage stored = msg("assistant", "");
  // A stored part whose "text" is a number. Stored parts are decoded again before sending, so the
  // bad type must surface there.
  stored.Extra = {{"gemini_content_parts", {{{"text", 5}}}}};
  // Drops the requests recorded above, so that the last check counts only the calls from here on.
  fake().Reset();
  for (auto& tc : cases) {
    try {
      model()->Stream(Context::Background(), {tc.m});
      ADD_FAILURE() << tc.want;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), tc.want);
    }
  }
  try {
    model()->Generate(Context::Background(), {stored});
    ADD_FAILURE() << "a stored part of the wrong type was sent";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("gemini decode stored content parts: json: cannot unmarshal number 5", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(fake().Requests().empty());
}

TEST_F(GeminiClientPeerTest, AHistoryWithoutStoredPartsAndTheToolSchemas) {
  ConversationMessage assistant = msg("assistant", "I'll look");
  assistant.ReasoningContent = "thinking";
  MessageToolCall call;
  call.Index = 0;
  call.ID = "c1";
  call.Name = "ls";
  // Empty arguments must be sent as an empty args object.
  call.Arguments = "";
  // The spaces around the signature are trimmed: the request below carries "sig".
  call.Extra = {{"thought_signature", " sig "}};
  MessageToolCall odd = call;
  odd.Name = "grep";
  // Valid JSON but not an object, which args must be, so the text is wrapped as {"_raw":"[1]"}.
  odd.Arguments = "[1]";
  odd.Extra = nullptr;
  assistant.ToolCalls = {call, odd};
  ConversationMessage image = msg("user", "");
  // The empty text part is dropped, and the spaces around the image data and mime type are
  // trimmed.
  image.MultiContent = {MessagePart{"text", "see", "", "", "", ""}, MessagePart{"text", "", "", "", "", ""},
                        MessagePart{"image_url", "", " AAAA ", " image/png ", "", "auto"}};
  ConversationMessage extraReasoning = msg("assistant", "");
  // ReasoningContent stays empty here, so the thought part has to be taken from the extra map.
  extraReasoning.Extra = {{"reasoning-content", "from extra"}};
  // The two system messages are joined with a blank line into one instruction, wherever they
  // stand. The empty user message yields no content at all, so the request starts with the image.
  std::vector<ConversationMessage> history = {msg("system", "rule one"), msg("user", ""),   msg("system", "rule two"),
                                              image,                      assistant,         msg("tool", "a b"),
                                              extraReasoning};
  // Index 5 is the tool message; keep it in step with the list above.
  history[5].ToolName = "ls";
  history[5].ToolCallID = "c1";

  // Covers what the conversion changes: type names go to upper case, ["string","null"] becomes
  // STRING and a bare "null" becomes OBJECT, while minimum, default and additionalProperties are
  // dropped, at nested levels too.
  json params = json::parse(R"({"type":"object","required":["n"],"properties":{
      "n":{"type":"integer","description":"how many","minimum":1},
      "mode":{"type":"string","enum":["a","b"],"default":"a"},
      "rows":{"type":"array","items":{"type":"object","properties":{"k":{"type":["string","null"]}}}},
      "nothing":{"type":"null"}},"additionalProperties":false})");
  // The second tool has neither description nor parameters: the description is left out, and the
  // schema becomes an object with no properties.
  auto m = model()->WithTools({ToolDescriptor::FromParameters("count", "Counts.", params),
                               ToolDescriptor::FromParameters("bare", "", nullptr)});
  fake().Script(kGeneratePath, json::array({{{"gemini", reply(json::parse(R"([
      {"text":"plan","thought":true},{"text":"Answer"},
      {"functionCall":{"name":"count"},"thoughtSignature":"s9"},{"text":"."}])"), usage(7, 0, 0))}}}));
  ConversationMessage got = m->Generate(Context::Background(), history);

  json body = lastBody();
  EXPECT_EQ(body["system_instruction"], json::parse(R"({"parts":[{"text":"rule one\n\nrule two"}]})"));
  // Without stored parts the model's content is rebuilt from the message fields: the reasoning as
  // a thought first, then the text, then the calls in order.
  json want = json::parse(R"([
    {"role":"user","parts":[{"text":"see"},{"inlineData":{"mimeType":"image/png","data":"AAAA"}}]},
    {"role":"model","parts":[
      {"text":"thinking","thought":true},
      {"text":"I'll look"},
      {"functionCall":{"name":"ls","args":{}},"thoughtSignature":"sig"},
      {"functionCall":{"name":"grep","args":{"_raw":"[1]"}}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"a b"}}}]},
    {"role":"model","parts":[{"text":"from extra","thought":true}]}])");
  EXPECT_EQ(body["contents"], want) << body["contents"].dump(1);
  json tools = json::parse(R"([{"functionDeclarations":[
    {"name":"count","description":"Counts.","parameters":{"type":"OBJECT","properties":{
      "n":{"type":"INTEGER","description":"how many"},
      "mode":{"type":"STRING","enum":["a","b"]},
      "rows":{"type":"ARRAY","items":{"type":"OBJECT","properties":{"k":{"type":"STRING"}}}},
      "nothing":{"type":"OBJECT"}},"required":["n"]}},
    {"name":"bare","parameters":{"type":"OBJECT","properties":{}}}]}])");
  EXPECT_EQ(body["tools"], tools) << body["tools"].dump(1);

  // The whole reply: a call at position 2 without args, its signature kept.
  EXPECT_EQ(got.Content, "Answer.");
  EXPECT_EQ(got.ReasoningContent, "plan");
  ASSERT_EQ(got.ToolCalls.size(), 1u);
  EXPECT_EQ(got.ToolCalls[0].Index, 2);
  // The reply gave no args, which is kept as the text "null" and not turned into "{}".
  EXPECT_EQ(got.ToolCalls[0].Arguments, "null");
  EXPECT_EQ(got.ToolCalls[0].Extra, json({{"thought_signature", "s9"}}));
  EXPECT_TRUE(std::regex_match(got.ToolCalls[0].ID, std::regex("gemini_[0-9a-f]{16}")));
  ASSERT_TRUE(got.Meta && got.Meta->Usage);
  // The provider reported a total of 0, so the 7 has to come from the other figures, 7 + 0.
  EXPECT_EQ(got.Meta->Usage->TotalTokens, 7);
  // All four parts are stored, the thought included. "Answer" and "." stay apart because the call
  // stands between them, though Content joins them.
  EXPECT_EQ(got.Extra["gemini_content_parts"].size(), 4u);
  EXPECT_EQ(got.Extra["reasoning-content"], "plan");
}

}  // namespace
}  // namespace tolvan::repository::agent
