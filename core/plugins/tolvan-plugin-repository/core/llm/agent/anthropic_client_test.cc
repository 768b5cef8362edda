// The Anthropic model's conversions: conversation to request blocks, the
// body with its extra fields, a whole reply to a message, stream blocks to
// the stored form.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

namespace tolvan::repository::agent {
namespace {

using test_support::ErrorOf;
using json = Json;

// Pins the results of the Anthropic conversions against literal expectations. Small builders make
// conversation messages, toAnthropicMessages turns them into blocks and their JSON is compared,
// while the request body is also compared as dumped text. Replies and stream blocks take the
// opposite path, from JSON or collected pieces to a message and its stored blocks. Expected
// failures are read as text through ErrorOf. The tests share no state, so they can run in any
// order.
ConversationMessage msg(const char* role, const char* content) {
  ConversationMessage m;
  m.Role = role;
  m.Content = content;
  return m;
}

// The id set here comes out as tool_use_id, which ties the result to the call it answers.
ConversationMessage toolResult(const char* id, const char* content) {
  auto m = msg("tool", content);
  m.ToolCallID = id;
  return m;
}

// Going through ToJSON makes the expectations cover what is sent, including which keys are left
// out. System is not part of this array and has to be checked on its own.
json encoded(const anthropicConversation& c) {
  json out = json::array();
  for (auto& m : c.Messages) out.push_back(m.ToJSON());
  return out;
}

TEST(AnthropicConversionTest, SystemToolAndUserMessages) {
  // System texts leave the message list and are joined by a blank line, wherever they stand: "B"
  // follows the user message yet still ends up in System. The empty one adds no separator.
  auto c = toAnthropicMessages({msg("system", "A"), msg("system", ""), msg("user", "q"), msg("system", "B"),
                                toolResult("t1", "r1"), toolResult("t2", "r2"), toolResult("t3", ""), msg("user", "")});
  EXPECT_EQ(c.System, "A\n\nB");
  // Each tool result stays a user message of its own. Empty content drops the key rather than the
  // message: t3 keeps its block without content, and the empty user message keeps a bare text
  // block.
  EXPECT_EQ(encoded(c), json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"q"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"r2"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t3"}]},
    {"role":"user","content":[{"type":"text"}]}])"));

  auto img = msg("user", "ignored");
  // Once parts are present the plain Content is not sent, so "ignored" must not appear. Image data
  // and media type are trimmed, and "auto" leaves no trace in the block.
  img.MultiContent = {{"text", "see", "", "", "", ""}, {"image_url", "", " AAAA ", " image/png ", "", "auto"}};
  EXPECT_EQ(encoded(toAnthropicMessages({img})), json::parse(R"([{"role":"user","content":[
    {"type":"text","text":"see"},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}])"));

  // Each message here must make the conversion throw with exactly the text in want.
  struct Case {
    ConversationMessage m;
    const char* want;
  } cases[] = {
      {[] {
         auto m = msg("user", "");
         // Data without a media type is refused.
         m.MultiContent = {{"image_url", "", "AAAA", "", "", ""}};
         return m;
       }(),
       "anthropic image part requires base64data and mime_type"},
      {[] {
         auto m = msg("user", "");
         // A URL does not stand in for inline data, so this fails with the same text as the
         // missing media type.
         m.MultiContent = {{"image_url", "", "", "", "https://x/y.png", ""}};
         return m;
       }(),
       "anthropic image part requires base64data and mime_type"},
      {[] {
         auto m = msg("user", "");
         m.MultiContent = {{"audio", "", "", "", "", ""}};
         return m;
       }(),
       "anthropic unsupported user part type: audio"},
      {msg("developer", "x"), "anthropic unsupported role: developer"},
  };
  // Every case is converted alone, so the error can only come from its own message.
  for (auto& c : cases) EXPECT_EQ(ErrorOf([&] { toAnthropicMessages({c.m}); }), c.want);
}

TEST(AnthropicConversionTest, AssistantSendsItsStoredBlocksElseTextAndCalls) {
  auto a = msg("assistant", "shown text");
  // With no stored blocks the reasoning is not sent: "why" is absent from the expected content.
  a.ReasoningContent = "why";
  // Three kinds of arguments: a JSON object is parsed into input, an empty string becomes {}, and
  // text that does not parse is wrapped under _raw, so input is an object each time.
  a.ToolCalls = {{0, "c1", "function", "read", R"({"path":"/a"})", nullptr},
                 {1, "c2", "function", "ls", "", nullptr},
                 {2, "c3", "function", "bad", "{not json", nullptr}};
  EXPECT_EQ(encoded(toAnthropicMessages({a})), json::parse(R"([{"role":"assistant","content":[
    {"type":"text","text":"shown text"},
    {"type":"tool_use","id":"c1","name":"read","input":{"path":"/a"}},
    {"type":"tool_use","id":"c2","name":"ls","input":{}},
    {"type":"tool_use","id":"c3","name":"bad","input":{"_raw":"{not json"}}]}])"));

  // Stored blocks (as they come back from the page: an array of any
  // values) stand for the whole message, whatever else it says.
  json blocks = json::parse(R"([
    {"type":"thinking","thinking":"let me see","signature":"sig=="},
    {},
    {"type":"text","text":"t","citations":null},
    {"type":"tool_use","id":"tu1","name":"read","input":{}},
    {"type":"tool_use","id":"tu2","name":"read","input":{"p":1}},
    {"type":"redacted_thinking","data":"opaque"}])");
  // The message keeps its text and three calls from above, which shows that the stored blocks
  // replace them instead of being added to them.
  a.Extra = json{{"anthropic_content_blocks", blocks}};
  json want = blocks;
  // Only the empty object at index 1 is dropped. The null citations, the empty input and the
  // signature must come through unchanged.
  want.erase(1);
  EXPECT_EQ(encoded(toAnthropicMessages({a}))[0]["content"], want);
}

TEST(AnthropicConversionTest, ToolsAndTheBodyWithExtraFields) {
  // A tool with neither description nor schema: the description key is left out and the schema
  // falls back to {"type":"object"}.
  ToolDescriptor bare{"now", "", nullptr};
  ToolDescriptor read{"read", "reads", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}};
  auto tools = toAnthropicTools({bare, read});
  anthropicRequest r;
  r.Model = " m1 ";
  r.MaxTokens = 4096;
  // Widened to double, 0.7f would print as 0.699999988..., so the expected 0.7 also checks how the
  // float is turned into a number.
  r.Temperature = 0.7f;
  r.System = "sys";
  r.Tools = tools;
  r.Stream = true;
  json body = r.ToJSON();
  // Comparing the dumped text fixes the order of the fields as well as their values. The spaces
  // around the model name are kept.
  EXPECT_EQ(body.dump(),
            R"({"model":" m1 ","max_tokens":4096,"temperature":0.7,"system":"sys","messages":[],)"
            R"("tools":[{"name":"now","input_schema":{"type":"object"}},)"
            R"({"name":"read","description":"reads","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],)"
            R"("stream":true})");

  // Extra fields are laid over the body: a string that holds a JSON object arrives as that object,
  // model replaces the request's own, and an explicit null is kept as a key.
  r.ExtraFields = parseExtraJSON(R"({"thinking":"{\"type\":\"enabled\",\"budget_tokens\":1024}","model":"m2","stream":false,"metadata":null})");
  body = r.ToJSON();
  EXPECT_EQ(body["thinking"], json::parse(R"({"type":"enabled","budget_tokens":1024})"));
  EXPECT_EQ(body["model"], "m2");
  EXPECT_EQ(body["stream"], true);  // the call decides how the answer comes
  EXPECT_TRUE(body.contains("metadata") && body["metadata"].is_null());
  // The same rule in the other direction: with Stream off the key is absent, even though the extra
  // fields ask for it.
  r.Stream = false;
  r.ExtraFields = json{{"stream", true}};
  EXPECT_FALSE(r.ToJSON().contains("stream"));
}

TEST(AnthropicReplyTest, AWholeReplyBecomesAMessageWithItsBlocks) {
  // Six blocks come in and the empty one is dropped, leaving thinking 0, text 1, tool_use 2, text
  // 3, tool_use 4. That gives the five stored blocks and the Index of 2 below.
  auto m = anthropicResponseToSchemaMessage(R"({"id":"msg_1","type":"message","role":"assistant","model":"c",
    "content":[{"type":"thinking","thinking":" plan ","signature":"s1"},{"type":"text","text":"a"},{},
               {"type":"tool_use","id":" tu ","name":" read ","input":{"path":"/x"}},{"type":"text","text":"b"},
               {"type":"tool_use","id":"tu2","name":"raw","input":{},"input_json_raw":"{bad"}],
    "stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3}})");
  EXPECT_EQ(m.Role, "assistant");
  // Text blocks are joined without a separator, even with a tool call between them.
  EXPECT_EQ(m.Content, "ab");
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Index, 2);  // its place among the non-empty blocks
  EXPECT_EQ(m.ToolCalls[0].ID, "tu");
  EXPECT_EQ(m.ToolCalls[0].Name, "read");
  EXPECT_EQ(m.ToolCalls[0].Arguments, R"({"path":"/x"})");
  // input_json_raw wins over the empty input, so arguments that never parsed are handed on as they
  // were received.
  EXPECT_EQ(m.ToolCalls[1].Arguments, "{bad");
  EXPECT_EQ(m.ReasoningContent, "plan");
  EXPECT_EQ(m.Extra["reasoning-content"], "plan");
  EXPECT_EQ(m.Extra["anthropic_content_blocks"].size(), 5u);
  ASSERT_TRUE(m.Meta && m.Meta->Usage);
  EXPECT_EQ(m.Meta->Usage->PromptTokens, 7);
  // The reply states no total, so it is the sum 7 + 3.
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 10);

  // With no blocks, no stop reason and only a zero count there is nothing to keep, so neither
  // Extra nor Meta is set.
  auto empty = anthropicResponseToSchemaMessage(R"({"content":[],"usage":{"input_tokens":0}})");
  EXPECT_EQ(empty.Content, "");
  EXPECT_TRUE(empty.Extra.is_null());
  EXPECT_FALSE(empty.Meta);
  // Text that is not JSON, JSON that is not an object, and content that is not an array must all
  // fail with the same prefix.
  for (const char* bad : {"not json", "[]", R"({"content":"x"})"})
    EXPECT_TRUE(ErrorOf([&] { anthropicResponseToSchemaMessage(bad); }).starts_with("anthropic decode response: "))
        << bad;
}

TEST(AnthropicReplyTest, UsageFigures) {
  // When both names of a figure are present the larger counts: prompt 12 over 10 and completion 5
  // over 1 give 17. A stated total of 40 beats the sum of 15, and all zeros count as no usage.
  struct Case {
    const char* json;
    int64_t prompt, completion, total;  // -1: no usage
  } cases[] = {
      {R"({"input_tokens":10,"output_tokens":5})", 10, 5, 15},
      {R"({"prompt_tokens":12,"input_tokens":10,"completion_tokens":1,"output_tokens":5})", 12, 5, 17},
      {R"({"input_tokens":10,"output_tokens":5,"total_tokens":40})", 10, 5, 40},
      {R"({"input_tokens":0,"output_tokens":0})", -1, -1, -1},
      {R"({})", -1, -1, -1},
  };
  for (auto& c : cases) {
    anthropicUsage u;
    u.MergeFrom(json::parse(c.json));
    auto t = u.toTokenUsage();
    if (c.prompt < 0) {
      EXPECT_FALSE(t) << c.json;
      continue;
    }
    // A fatal check, because the next statement dereferences t.
    ASSERT_TRUE(t) << c.json;
    EXPECT_EQ(std::tuple(t->PromptTokens, t->CompletionTokens, t->TotalTokens),
              std::tuple(c.prompt, c.completion, c.total))
        << c.json;
  }
}

TEST(AnthropicStreamBlockTest, FinalisedBlocksAreStoredInIndexOrder) {
  // The map is filled out of order on purpose; iteration by key is what puts index 0 first in the
  // stored list.
  std::map<int, anthropicStreamBlock> blocks;
  blocks[3].Type = "tool_use";
  blocks[3].ID = "tu";
  blocks[3].Name = "read";
  blocks[3].Raw = json{{"type", "tool_use"}, {"id", "tu"}, {"name", "read"}, {"input", json::object()}};
  // Input cut off in mid-stream: it does not parse, so input stays {} and the text is kept under
  // input_json_raw.
  blocks[3].InputJSON = R"({"path":)";
  blocks[0].Type = "thinking";
  // This block has no Raw, so its stored form has to be built from the fields alone.
  blocks[0].Thinking = "ab";
  blocks[0].Signature = "sig";
  blocks[1];  // a delta for a block that never started, with nothing in it
  blocks[2].Type = "text";
  blocks[2].Raw = json{{"type", "text"}, {"text", ""}};
  // The collected text replaces the empty one in Raw.
  blocks[2].Text = "hi";
  blocks[4].Type = "tool_use";
  blocks[4].InputJSON = R"({"a":[1]})";
  // A leftover input_json_raw must disappear once InputJSON parses, and the type missing from Raw
  // is filled in from Type.
  blocks[4].Raw = json{{"input_json_raw", "old"}};

  auto stored = anthropicStreamBlocksForStorage(blocks);
  auto again = anthropicStreamBlocksForStorage(blocks);
  EXPECT_EQ(json(stored), json(again));  // finalising twice changes nothing
  EXPECT_EQ(json(stored), json::parse(R"([
    {"type":"thinking","thinking":"ab","signature":"sig"},
    {"type":"text","text":"hi"},
    {"type":"tool_use","id":"tu","name":"read","input":{},"input_json_raw":"{\"path\":"},
    {"type":"tool_use","input":{"a":[1]}}])"));
  // The raw text is preferred, then the dumped input, and a block with neither gives "{}", so the
  // caller gets a string in each case.
  EXPECT_EQ(anthropicBlockInputJSONString(stored[2]), R"({"path":)");
  EXPECT_EQ(anthropicBlockInputJSONString(stored[3]), R"({"a":[1]})");
  EXPECT_EQ(anthropicBlockInputJSONString(json{{"type", "tool_use"}}), "{}");
  // Block types are compared after trimming, a thinking block may carry its words under text, and
  // the pieces are trimmed and joined by a newline. The plain text block adds nothing.
  EXPECT_EQ(anthropicReasoningText({json{{"type", "thinking"}, {"thinking", " x "}},
                                    json{{"type", " thinking"}, {"text", "y"}}, json{{"type", "text"}, {"text", "z"}}}),
            "x\ny");
}

TEST(AnthropicModelTest, VersionHeaderRuleAndTheRegisteredFactory) {
  EXPECT_TRUE(anthropicVersionRequired(""));
  EXPECT_TRUE(anthropicVersionRequired("https://api.anthropic.com/v1"));
  // The host is recognised despite the capitals and the surrounding spaces.
  EXPECT_FALSE(anthropicVersionRequired(" https://api.MiniMax.io/anthropic "));
  LLMConfig c;
  // Given with a capital letter, so the factory has to resolve this spelling to a model.
  c.APIType = "Anthropic";
  c.APIKey = "k";
  c.Model = "m";
  EXPECT_EQ(NewChatModel(Context::Background(), c)->GetType(), "Anthropic");
}

}  // namespace
}  // namespace tolvan::repository::agent
