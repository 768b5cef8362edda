// The chat turn's rules in-process: reasoning merges, the retry rule and its
// delays, tool-call checks, usage sums, the thinking card's pace.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/recording_conn.h"

namespace tolvan::repository::agent {
namespace {

// Wraps plain text as a thrown-style error, for rules that have only the message to go by.
std::exception_ptr E(const std::string& text) { return std::make_exception_ptr(Error(text)); }

// The longest end of the shown text that also starts the new piece is not repeated: "hello wor"
// and "world" share "wor", so only "ld" is added. Likewise "aaa" and "aab" share "aa" and give
// "aaab". A piece already contained in the shown text changes nothing.
TEST(ChatTurnTest, ThinkingPiecesMergeWhetherCumulativeOrIncremental) {
  struct {
    const char* shown;
    const char* incoming;
    const char* want;
  } cases[] = {
      {"", "abc", "abc"},          {"abc", "", "abc"},           {"abc", "abcdef", "abcdef"},
      {"abcdef", "cd", "abcdef"},  {"abcdef", "abc", "abcdef"},  {"hello wor", "world", "hello world"},
      {"abc", "xyz", "abcxyz"},    {"aaa", "aab", "aaab"},
  };
  for (auto& c : cases) EXPECT_EQ(mergeThinkingContent(c.shown, c.incoming), c.want) << c.shown << " + " << c.incoming;
}

// A permanent mark outweighs a transient one: the 401 text also says "agent stream error" and is
// still refused. Cancellation and deadline are refused, and so are a null error and a blank
// message. Among the HTTP statuses 409, 429, 500 and 529 are retried, 401 and 422 not.
TEST(ChatTurnTest, OnlyTransientFailuresWithoutATraceAreRetried) {
  struct {
    std::exception_ptr err;
    bool want;
  } cases[] = {
      {nullptr, false},
      {std::make_exception_ptr(CanceledError()), false},
      {std::make_exception_ptr(DeadlineExceededError()), false},
      {E("agent stream error: read: connection reset by peer"), true},
      {E("agent stream error: openai http 401: bad key"), false},
      {E("invalid api key: stream error"), false},
      {E("openai http 429: slow down"), true},
      {E("anthropic http 529: overloaded"), true},
      {E("overloaded_error"), true},
      {E("openai http 422: unprocessable"), false},
      {E("openai http 409: conflict"), true},
      {E("openai http 500: boom"), true},
      {E("invalid_tool_calls: call_1 function name is empty"), false},
      {E("  "), false},
      {std::make_exception_ptr(WrapText("agent stream error: x", std::make_exception_ptr(net::UnexpectedEofError()))),
       true},
  };
  for (auto& c : cases) EXPECT_EQ(isReconnectableChatError(c.err), c.want) << ExceptionMessage(c.err);

  // The fields after the error are the traces an attempt can leave: text shown, growth of the
  // history, a tool card. The argument counts retries already made, so 4 still allows the fifth
  // and 5 allows none.
  chatAttemptResult r{E("stream error"), false, 0, false};
  EXPECT_TRUE(r.canReconnect(0));
  EXPECT_TRUE(r.canReconnect(4));
  EXPECT_FALSE(r.canReconnect(5)) << "at most five retries";
  for (auto traced : {chatAttemptResult{E("stream error"), true, 0, false}, chatAttemptResult{E("stream error"), false, 1, false},
                      chatAttemptResult{E("stream error"), false, 0, true}})
    EXPECT_FALSE(traced.canReconnect(0)) << "text shown, history grown or a tool card: not repeated";
}

TEST(ChatTurnTest, RetryDelaysGrowToThreeSecondsAndHonourRetryAfter) {
  // Measures the real wait in milliseconds, so this test sleeps for several seconds. The lower
  // bounds are the rule; the upper ones leave 700 ms of slack.
  auto timed = [](int n, std::exception_ptr cause, const Context& ctx = Context()) {
    auto t0 = Clock::now();
    waitReconnectDelay(ctx, n, cause);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  };
  auto ms = timed(1, nullptr);
  EXPECT_GE(ms, 800);
  EXPECT_LT(ms, 1500);
  ms = timed(2, nullptr);
  EXPECT_GE(ms, 1600);
  EXPECT_LT(ms, 2300);
  // The status error with its two seconds sits inside a wrapper, so the wait has to look through
  // the nested causes. A first retry otherwise ends within 1500 ms, so reaching 2000 shows that
  // the provider's figure was used.
  auto limited = std::make_exception_ptr(WrapText(
      "agent stream error: openai http 429: x", std::make_exception_ptr(ProviderStatusError("openai http 429: x", 429,
                                                                                            std::chrono::seconds(2)))));
  ms = timed(1, limited);
  EXPECT_GE(ms, 2000) << "Retry-After waits at least that long";
  EXPECT_LT(ms, 2700);
  // Ending the context ends the wait at once with its error.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  // The second delay already takes at least 1600 ms, so a fifth one ending within 900 ms must have
  // been cut short by the 100 ms context.
  auto t0 = Clock::now();
  EXPECT_THROW(waitReconnectDelay(ctx, 5, nullptr), DeadlineExceededError);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
  cancel();
  // Only a count of seconds is understood, with spaces around it allowed. The date form of the
  // header and negative numbers yield no value, which leaves the normal delay in force.
  EXPECT_EQ(parseRetryAfter(" 7 "), std::chrono::seconds(7));
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parseRetryAfter("-1"), std::nullopt);
}

// Arguments need only parse as JSON: "null" and "[]" pass although they are not objects, and a
// missing id is no reason for rejection either. That leaves three bad calls out of five.
TEST(ChatTurnTest, ToolCallsWithoutANameOrValidArgumentsAreRejected) {
  std::vector<MessageToolCall> calls(5);
  calls[0] = {0, " call_1 ", "function", "", "{}", nullptr};
  calls[1] = {1, "call_2", "function", "read", "  ", nullptr};
  calls[2] = {2, "call_3", "function", "read", "{\"a\":", nullptr};
  calls[3] = {3, "call_4", "function", "read", "null", nullptr};
  calls[4] = {4, "", "function", "ls", "[]", nullptr};
  auto bad = collectInvalidToolCalls(calls);
  ASSERT_EQ(bad.size(), 3u);
  // The id is reported trimmed, although the call carried spaces around it.
  EXPECT_EQ(bad[0].CallID, "call_1");
  EXPECT_EQ(bad[0].Reason, "function name is empty");
  EXPECT_EQ(bad[1].Reason, "arguments are empty");
  // Compares only the start, since the parser's own wording follows the prefix.
  EXPECT_EQ(bad[2].Reason.rfind("arguments are not valid JSON: ", 0), 0u) << bad[2].Reason;
  EXPECT_EQ(bad[2].Arguments, "{\"a\":");
  // Covers each form of label: id alone, id/name, name alone, and a fixed word when both are
  // empty. An empty reason falls back to "invalid tool call".
  std::vector<invalidToolCallDetail> labels = {{"c1", "", "", "", "function name is empty"},
                                               {"c2", "read", "", "", ""},
                                               {"", "ls", "", "", "x"},
                                               {"", "", "", "", "y"}};
  EXPECT_STREQ(invalidToolCallsError(labels).what(),
               "invalid_tool_calls: c1 function name is empty; c2/read invalid tool call; ls x; unknown_tool_call y");

  ConversationMessage m;
  m.Role = "assistant";
  m.Content = "  ";
  EXPECT_FALSE(historyMessageForInvalidToolCalls(&m, bad)) << "a blank text adds nothing";
  EXPECT_FALSE(shouldAppendAssistantMessage(&m));
  // Extra data alone makes a message worth keeping, even with blank text.
  m.Extra = Json{{"k", 1}};
  EXPECT_TRUE(shouldAppendAssistantMessage(&m));
  m.Content = "I will";
  // The history copy carries the rejected calls as data under Extra, beside the keys already
  // there, and not as tool calls.
  auto h = historyMessageForInvalidToolCalls(&m, bad);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ToolCalls.empty());
  EXPECT_EQ(h->Extra["k"], 1);
  EXPECT_EQ(h->Extra["invalid_tool_calls"].size(), 3u);
  // Comparing the dump also pins the key order, which is the order of insertion and not
  // alphabetical.
  EXPECT_EQ(h->Extra["invalid_tool_calls"][0].dump(),
            R"({"id":"call_1","name":"","type":"function","arguments":"{}","reason":"function name is empty"})");
}

TEST(ChatTurnTest, UsageReportsFoldIntoTheSession) {
  // The arguments are prompt, completion and total. A positive prompt count is taken as it is;
  // without one the result is total minus completion, 900 - 100 = 800. Negative input counts as
  // zero.
  EXPECT_EQ(usedTokensOf(1200, 300, 1500), 1200);
  EXPECT_EQ(usedTokensOf(0, 100, 900), 800);
  EXPECT_EQ(usedTokensOf(0, 0, 900), 900);
  EXPECT_EQ(usedTokensOf(-5, -1, 0), 0);
  std::vector<TurnUsage> seen;
  turnUsageCollector c([&](const TurnUsage& u) { seen.push_back(u); });
  c.applyUsage(0, -1, 0, -3);
  EXPECT_TRUE(seen.empty()) << "nothing for a report of zeros";
  c.applyUsage(1200, 10, 300, 1500);
  // With no prompt count this report works out at 800 and replaces the earlier 1200; reports
  // within a turn are not added up.
  c.applyUsage(0, 0, 100, 900);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].UsedTokens, 1200);
  EXPECT_EQ(seen[0].CacheTokens, 10);
  EXPECT_EQ(c.usage().UsedTokens, 800) << "the last report wins";

  auto s = AgentSession::NewAgentSession(nullptr);
  // The fields are used, prompt, cache, completion and total. Across turns the counts do add up:
  // 1200 + 100 prompt, 300 + 20 completion, 1500 + 120 total. A null usage adds nothing, and
  // clearing the history resets the window figure.
  TurnUsage big{1200, 1200, 0, 300, 1500}, small{0, 100, 0, 20, 120};
  SessionUsage u = s->ApplyModelUsage(&big);
  EXPECT_EQ(u.WindowUsedTokens, 1200);
  u = s->ApplyModelUsage(&small);
  EXPECT_EQ(u.WindowUsedTokens, 1200) << "the window figure never shrinks";
  EXPECT_EQ(u.SessionPromptTokens, 1300);
  EXPECT_EQ(u.SessionCompletionTokens, 320);
  EXPECT_EQ(u.SessionTotalTokens, 1620);
  EXPECT_EQ(s->ApplyModelUsage(nullptr).SessionTotalTokens, 1620);
  s->ClearHistory();
  EXPECT_EQ(s->SessionUsageSnapshot().WindowUsedTokens, 0);
}

// Records the pushes (the cards) the session sends.
class PushConn : public tools::testdata::RecordingConn {
 public:
  // Parses the bytes at once, so the recorded card does not depend on the packet value after the
  // call. Other methods are dropped.
  uint32_t Send(std::string_view method, const packet::Value& v) override {
    std::lock_guard l(mu);
    if (method == "msgCard") cards.push_back(nlohmann::json::parse(v.Bytes()));
    return 0;
  }
  // Returns a copy made under the lock, so a list taken earlier stays as it was while further
  // cards arrive.
  std::vector<nlohmann::json> Cards() {
    std::lock_guard l(mu);
    return cards;
  }
  std::mutex mu;
  std::vector<nlohmann::json> cards;
};

ConversationMessage Reasoning(const std::string& r) {
  ConversationMessage m;
  m.Role = "assistant";
  m.ReasoningContent = r;
  return m;
}

TEST(ChatTurnTest, ThinkingCardsKeepPaceAndFoldAtTheEnd) {
  auto conn = std::make_shared<PushConn>();
  auto s = AgentSession::NewAgentSession(conn);
  s->beginQuestion("q1");
  // Text for a question that is not current must be ignored. The exact byte count checked further
  // down would be off if it were merged.
  auto other = Reasoning("not ours");
  s->emitThinkingFromMessage("other", &other);
  for (int i = 0; i < 2000; i++) {
    char piece[32];
    // Six bytes of tag and nineteen digits make 25. The unique tag keeps the merge from taking a
    // piece for a repeat or an overlap and dropping bytes.
    snprintf(piece, sizeof piece, "<%04d>%019d", i, 0);  // 25 bytes, each unique
    auto m = Reasoning(piece);
    s->emitThinkingFromMessage(" q1 ", &m);
  }
  auto cards = conn->Cards();
  ASSERT_GE(cards.size(), 1u);
  EXPECT_LT(cards.size(), 50u) << "a burst of pieces is not a card each";
  EXPECT_EQ(cards[0]["id"], "q1-thinking");
  EXPECT_EQ(cards[0]["data"]["collapsed"], false);
  // Sleeps past the pacing interval so that the next message may send a card at once.
  std::this_thread::sleep_for(kThinkingCardInterval + std::chrono::milliseconds(20));
  ConversationMessage plain;
  plain.Content = "x";
  s->emitThinkingFromMessage("q1", &plain);  // a text chunk brings the held-back text out
  cards = conn->Cards();
  // 2000 pieces of 25 bytes: the pacing delays text but loses none.
  EXPECT_EQ(cards.back()["data"]["content"].get<std::string>().size(), 50000u);
  // The opening card says it is unfolded and the closing one that it is folded; an update in
  // between leaves the flag out.
  EXPECT_FALSE(cards.back()["data"].contains("collapsed"));
  size_t n = cards.size();
  s->emitThinkingFromMessage("q1", &plain);
  EXPECT_EQ(conn->Cards().size(), n) << "nothing new, no card";
  s->finalizeThinkingCard(1);
  cards = conn->Cards();
  ASSERT_EQ(cards.size(), n + 1);
  EXPECT_EQ(cards.back()["status"], 1);
  EXPECT_EQ(cards.back()["data"]["collapsed"], true);
  EXPECT_EQ(cards.back()["questionId"], "q1");
  s->endQuestion();
  s->finalizeThinkingCard(2);
  EXPECT_EQ(conn->Cards().size(), n + 1) << "no question, no card";

  // Status 2 stands for no error or a cancellation, known by its type or, in any case and either
  // spelling, by its text. A deadline counts as a failure, status 1.
  EXPECT_EQ(thinkingCardFinalStatus(nullptr), 2);
  EXPECT_EQ(thinkingCardFinalStatus(std::make_exception_ptr(CanceledError())), 2);
  EXPECT_EQ(thinkingCardFinalStatus(E("x: Context Cancelled")), 2);
  EXPECT_EQ(thinkingCardFinalStatus(std::make_exception_ptr(DeadlineExceededError())), 1);
  EXPECT_EQ(thinkingCardFinalStatus(E("boom")), 1);
  EXPECT_TRUE(isAbortStreamError(" Operation was canceled "));
  EXPECT_TRUE(isAbortStreamError("agent stream error: context canceled"));
  EXPECT_FALSE(isAbortStreamError("context deadline exceeded"));
  EXPECT_FALSE(isAbortStreamError(""));
  ConversationMessage m;
  // Blank reasoning text counts as absent, so the value is looked up in Extra instead.
  m.ReasoningContent = " ";
  m.Extra = Json{{"reasoning-content", "from extra"}};
  EXPECT_EQ(reasoningContentFromMessage(&m), "from extra");
  EXPECT_EQ(reasoningContentFromMessage(nullptr), "");
}

}  // namespace
}  // namespace tolvan::repository::agent
