/*
 * Checks how streamed reply pieces become whole messages and how tool calls are numbered, run and
 * described. The builders piece and chunk make the streamed input, so each test spells out just
 * the fields it cares about. Chunks go either straight into a function or through a
 * ChanChunkStream that the test fills itself, from a second thread where the queue would otherwise
 * fill up. EchoTool takes the place of real tools, and no test calls a model provider.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/normalizer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::agent {
namespace {

// Type and Extra stay unset. An index of {} is a piece that came without one, which the normalizer
// tests rely on.
MessageToolCall piece(std::optional<int> index, std::string id, std::string name, std::string args) {
  MessageToolCall c;
  c.Index = index;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

ConversationMessage chunk(std::string text, std::vector<MessageToolCall> calls = {}) {
  ConversationMessage m;
  m.Role = "assistant";
  m.Content = std::move(text);
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(ConcatMessagesTest, JoinsTextCallsUsageAndExtras) {
  // Call 0 arrives in two pieces: "{\"p\"" here and ":1}" in b, joined to {"p":1}. The second
  // piece has an empty id and name, which must not count as a conflict with "c0" and "read".
  auto a = chunk("He", {piece(0, "c0", "read", "{\"p\"")});
  a.ReasoningContent = "r1";
  a.Extra = Json{{"x", {{"a", 1}}}};
  auto b = chunk("llo", {piece(0, "", "", ":1}"), piece(1, "c1", "ls", "{}")});
  b.ReasoningContent = "r2";
  b.Extra = Json{{"x", {{"b", 2}}}};
  b.Meta = ResponseMeta{"", TokenUsage{.PromptTokens = 100, .CompletionTokens = 5, .TotalTokens = 105}};
  auto c = chunk("");
  // Each figure's maximum is taken by itself: prompt max(100, 90) = 100, completion max(5, 30) =
  // 30, total max(105, 120) = 120. The joined total is therefore not the sum of the joined parts,
  // which would be 130.
  c.Meta = ResponseMeta{"stop", TokenUsage{.PromptTokens = 90, .CompletionTokens = 30, .TotalTokens = 120}};
  ConversationMessage m = ConcatMessages({a, b, c});
  EXPECT_EQ(m.Content, "Hello");
  EXPECT_EQ(m.ReasoningContent, "r1r2");
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0].Arguments, "{\"p\":1}");
  EXPECT_EQ(m.ToolCalls[0].Name, "read");
  EXPECT_EQ(m.ToolCalls[1].ID, "c1");
  EXPECT_EQ(m.Meta->FinishReason, "stop");
  EXPECT_EQ(m.Meta->Usage->PromptTokens, 100);
  EXPECT_EQ(m.Meta->Usage->CompletionTokens, 30);
  EXPECT_EQ(m.Meta->Usage->TotalTokens, 120);
  // Both chunks use the key x, so the merge has to go into the nested objects; replacing x would
  // lose "a".
  EXPECT_EQ(m.Extra, (Json{{"x", {{"a", 1}, {"b", 2}}}}));

  // Same index with two ids, then same index and id with two names, then no chunks at all.
  EXPECT_THROW(ConcatMessages({chunk("", {piece(0, "a", "x", "")}), chunk("", {piece(0, "b", "", "")})}), Error);
  EXPECT_THROW(ConcatMessages({chunk("", {piece(0, "a", "x", "")}), chunk("", {piece(0, "", "y", "")})}), Error);
  EXPECT_THROW(ConcatMessages({}), Error);
}

TEST(ChunkStreamTest, DeliversInOrderOneErrorAndDropsSendsAfterClose) {
  auto s = std::make_shared<ChanChunkStream>();
  std::thread producer([s] {
    // Twenty chunks do not fit into the stream's 8 places, so the sends need a thread of their own
    // while this one reads.
    for (int i = 0; i < 20; i++) s->Send(chunk(std::to_string(i)));
    s->SendError(std::make_exception_ptr(Error("boom")));
    s->SendError(std::make_exception_ptr(Error("second")));
    s->Finish();
  });
  std::string got;
  try {
    while (auto c = s->Recv()) got += c->Content + ",";
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  producer.join();
  EXPECT_EQ(got, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,");
  // After "boom" the stream is at its end: the second error was dropped and does not surface here.
  EXPECT_FALSE(s->Recv());

  auto t = std::make_shared<ChanChunkStream>();
  bool stopped = false;
  t->OnClose([&] { stopped = true; });
  // Exactly 8 chunks fill the queue with nobody reading, so the send after Close meets the case
  // where it could block.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(t->Send(chunk("x")));
  t->Close();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(t->Send(chunk("late")));  // would block forever on a full queue otherwise
}

// The answer holds the tool's name, the call id from the context and the arguments, so one string
// shows which tool ran and what it was given.
class EchoTool : public tools::AgentTool {
 public:
  explicit EchoTool(std::string name) : name_(std::move(name)) {}
  tools::ToolInfo Info() const override { return {name_, "echo", R"({"type":"object","properties":{}})"}; }
  std::string InvokableRun(const Context& ctx, const std::string& args) override {
    return name_ + ":" + tools::GetToolCallID(ctx) + ":" + args;
  }

 private:
  std::string name_;
};

TEST(ToolBatchRunnerTest, OneToolMessagePerCallInOrder) {
  ToolBatchRunner runner({std::make_shared<EchoTool>("a"), std::make_shared<EchoTool>("b")},
                         [](const Context& ctx, const std::string& name, const std::string&) {
                           return "unknown " + name + " " + tools::GetToolCallID(ctx);
                         });
  // The calls go b, zz, a while the tools were given as a, b, so the results must follow the
  // calls. "zz" is in no tool and reaches the handler, which sees its call id as well.
  auto msgs = runner.Run(Context::Background(), chunk("", {piece(0, "t1", "b", "{}"), piece(1, "t2", "zz", "{}"),
                                                           piece(2, "t3", "a", "{\"k\":1}")}));
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Role, "tool");
  EXPECT_EQ(msgs[0].Content, "b:t1:{}");
  EXPECT_EQ(msgs[0].ToolCallID, "t1");
  EXPECT_EQ(msgs[1].Content, "unknown zz t2");
  EXPECT_EQ(msgs[2].Content, "a:t3:{\"k\":1}");
  EXPECT_EQ(msgs[2].ToolName, "a");
  EXPECT_EQ(runner.Descriptors().at(1).ToJSONSchema()["type"], "object");
}

TEST(ToolDescriptorTest, SchemaFromParametersObjectOrText) {
  EXPECT_EQ(ToolDescriptor::FromParameters("t", "d", Json()).ToJSONSchema(),
            (Json{{"type", "object"}, {"properties", Json::object()}}));
  // Json built from a string is a JSON string value, not a parsed object, so this is the text
  // form. The text has no "type"; the schema must add it.
  auto d = ToolDescriptor::FromParameters("t", "d", Json(R"({"properties":{"a":{"type":"string"}}})"));
  EXPECT_EQ(d.ToJSONSchema()["type"], "object");
  EXPECT_EQ(d.ToJSONSchema()["properties"]["a"]["type"], "string");
  // "[1]" parses but is no object, and "{" does not parse; both are refused.
  EXPECT_THROW(ToolDescriptor::FromParameters("t", "d", Json("[1]")), Error);
  EXPECT_THROW(ToolDescriptor::FromParameters("t", "d", Json("{")), Error);
}

// Sends each call as a chunk of its own through the same normalizer, since the numbering depends
// on what came before. Every returned call must have an index, as it is dereferenced.
std::vector<int> indexes(toolCallChunkNormalizer& n, std::vector<MessageToolCall> calls) {
  std::vector<int> out;
  for (auto& c : calls) out.push_back(*n.NormalizeMessage(chunk("", {c})).ToolCalls[0].Index);
  return out;
}

TEST(NormalizerTest, IndexesFromGivenIndexIdOrCounter) {
  toolCallChunkNormalizer a, b, c, d;
  // Given indexes are kept in a. In b, " a " matches "a" once trimmed and "b" gets the next
  // number. In c, pieces with neither index nor id get a new number each. In d, a new id without
  // an index is expected at 0 although 0 was given before.
  EXPECT_EQ(indexes(a, {piece(0, "", "", ""), piece(0, "", "", ""), piece(1, "", "", "")}), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(indexes(b, {piece({}, "a", "x", ""), piece({}, " a ", "", ""), piece({}, "b", "y", "")}),
            (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(indexes(c, {piece({}, "", "", ""), piece({}, "", "", "")}), (std::vector<int>{0, 1}));
  EXPECT_EQ(indexes(d, {piece(0, "a", "", ""), piece({}, "new", "", "")}), (std::vector<int>{0, 0}));

  ConversationMessage plain = chunk("text");
  EXPECT_EQ(a.NormalizeMessage(plain).Content, "text");
  ConversationMessage in = chunk("", {piece({}, "z", "", "")});
  a.NormalizeMessage(in);
  EXPECT_FALSE(in.ToolCalls[0].Index);  // the input is not changed
}

TEST(NormalizerTest, AConflictingIdIsLoggedOnceAndPassesOn) {
  testpeer::TempDir dir("normalizer-log");
  log::SetFile(dir.path() + "/log.txt");
  toolCallChunkNormalizer n;
  EXPECT_EQ(indexes(n, {piece(0, "first", "", ""), piece(0, "second", "", ""), piece(0, "second", "", "")}),
            (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(n.NormalizeMessage(chunk("", {piece(0, "second", "", "")})).ToolCalls[0].ID, "second");
  log::Flush();
  std::ifstream in(dir.path() + "/log.txt");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // The conflict comes up in three chunks but may be logged once. The second search starts 40
  // characters on, past the words "normalizer conflict" of the first hit, which end at its 35th
  // character.
  size_t first = text.find("tool call chunk normalizer conflict field=id index=0 keep=first drop=second");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("normalizer conflict", first + 40), std::string::npos) << text;
}

TEST(NormalizerTest, CheckerSeesACallAfterText) {
  // Three chunks fit into the queue, so they can all be sent before the checker reads. The call is
  // in the last one, so stopping at the first text would miss it.
  auto s = std::make_shared<ChanChunkStream>();
  s->Send(chunk("a"));
  s->Send(chunk("b"));
  s->Send(chunk("", {piece({}, "id", "x", "{}")}));
  s->Finish();
  EXPECT_TRUE(fullStreamToolCallChecker(Context::Background(), s));
  auto t = std::make_shared<ChanChunkStream>();
  t->Send(chunk("a"));
  t->Finish();
  EXPECT_FALSE(fullStreamToolCallChecker(Context::Background(), t));

  LLMConfig c;
  for (const char* p : {"claude", "gemini", "openai-response"}) {
    c.APIType = p;
    EXPECT_FALSE(shouldNormalizeOpenAIStreamToolCalls(&c)) << p;
  }
  c.APIType = "azure";
  EXPECT_TRUE(shouldNormalizeOpenAIStreamToolCalls(&c));
  EXPECT_FALSE(shouldNormalizeOpenAIStreamToolCalls(nullptr));
}

}  // namespace
}  // namespace tolvan::repository::agent
