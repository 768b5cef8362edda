/*
 * Pins the exact texts, limits and error decisions that the tools share, and then runs a sample
 * tool through NewInvokableTool to check its schema and its decoding of arguments. Errors are
 * built as exception pointers by Thrown and fed to the failure functions, both bare and wrapped,
 * because the wrapping must not hide a cancellation or a user's decision. The read tracker test
 * works on state that outlives it, while the others build their own contexts and values.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"

using namespace std::chrono_literals;

namespace tolvan::repository::tools {

struct SampleEdit {
  std::string Old;
  bool All = false;
};
struct SampleParams : ToolTargetParams {
  std::string Path;
  int Limit = 0;
  std::vector<SampleEdit> Edits;
  std::vector<std::string> Ignore;
};
// Maps members to JSON keys. The order given here is the order of the schema's properties, and
// kRequired puts a key in its "required" list.
TOLVAN_TOOL_PARAMS(SampleEdit, Param(&T::Old, "old_string", "The text to replace.", kRequired),
                   Param(&T::All, "replace_all", "Every occurrence."))
TOLVAN_TOOL_PARAMS(SampleParams, TOOL_TARGET_PARAMS, Param(&T::Path, "path", "The file.", kRequired),
                   Param(&T::Limit, "limit", "Lines to read."), Param(&T::Edits, "edits", "The edits."),
                   Param(&T::Ignore, "ignore", "Patterns to skip."))

namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(TruncateTest, CodePointLimitsAndMarkers) {
  std::string hundred = Repeat("x", 100);
  // The marker takes 23 of the 30 code points, which leaves 7 letters; the inline one has no line
  // feed, so 8 stay further down.
  EXPECT_EQ(truncateOutput(hundred, 30), Repeat("x", 7) + "\n... (output truncated)");
  EXPECT_EQ(runeCount(truncateOutput(hundred, 30)), 30u);
  // A limit below the marker's length leaves only the marker's first 10 code points, line feed
  // included.
  EXPECT_EQ(truncateOutput(hundred, 10), "\n... (outp");
  EXPECT_EQ(truncateInlineOutput(hundred, 30), Repeat("x", 8) + "... (output truncated)");
  EXPECT_EQ(truncateOutput("  fits \n", 30), "fits");
  EXPECT_EQ(truncateOutput("  " + hundred + " ", 0), hundred);
  // Three-byte characters are cut between characters.
  std::string han = Repeat("\xe6\xbc\xa2", 100);
  EXPECT_EQ(truncateOutput(han, 30), Repeat("\xe6\xbc\xa2", 7) + "\n... (output truncated)");
  // 25 - 22 leaves 3 characters of four bytes each, so a limit counted in bytes would fail here.
  EXPECT_EQ(truncateInlineOutput(Repeat("\xf0\x9f\x98\x80", 40), 25), Repeat("\xf0\x9f\x98\x80", 3) + kInlineTruncationMarker);
}

TEST(TruncateTest, ListsLeaveRoomForTheMarkerLine) {
  std::vector<std::string> items = {"alpha", "beta", "gamma"};
  EXPECT_EQ(truncateStringSliceOutput(items, 30), (std::vector<std::string>{"alpha", "... (output truncated)"}));
  // "gamma" is last and reserves nothing, so the whole list needs 10 + 6 = 16 of the 100.
  EXPECT_EQ(truncateStringSliceOutput(items, 100), items);
  // 16 is below the 28 that "alpha" needs with a marker line, so it goes through the inline cut,
  // which returns its 5 letters whole.
  EXPECT_EQ(truncateStringSliceOutput(items, 16), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(truncateStringSliceOutput(items, 3), (std::vector<std::string>{"..."}));
  EXPECT_EQ(truncateStringSliceOutput(items, 0), items);
  EXPECT_EQ(truncateStringSliceOutput({}, 10), std::vector<std::string>{});
}

template <class E>
std::exception_ptr Thrown(const E& e) {
  // make_exception_ptr copies e as the static type E, so an error must be passed in as its real
  // class and not through a base reference.
  return std::make_exception_ptr(e);
}

TEST(FailureTextTest, DecisionsStopOtherFailuresFail) {
  // The wrapper's text carries the user's reason while its cause keeps the decision type, so the
  // type check and the phrase check would both match.
  auto rejected = Thrown(WrapText(std::string(kShellApprovalRejected) + ": too risky",
                                  ApprovalDecisionError(kShellApprovalRejected)));
  EXPECT_EQ(buildToolFailureMessage(" shell ", rejected),
            "Tool execution stopped: shell\nReason: shell approval rejected by user: too risky\nNext step: Respect "
            "the user's instruction. Use the reason to decide whether to answer directly, choose a safer "
            "alternative, or ask a follow-up only if required. Do not retry the rejected action unchanged.");
  EXPECT_EQ(buildToolFailureMessage("", Thrown(Error("shell approval timed out"))),
            "Tool execution failed: unknown_tool\nReason: shell approval timed out\nNext step: Fix the tool name or "
            "arguments and try again. Do not repeat the same call unchanged.");
  // The user's decision is known by its text too (relayed from the page).
  EXPECT_TRUE(buildToolFailureMessage("write", Thrown(Error("x: File Approval Cancelled By User")))
                  .starts_with("Tool execution stopped: write\n"));
}

TEST(FailureTextTest, ReasonsBehindTheFrameworkPrefixes) {
  // The first three rows strip one prefix each. The next two have no usable reason after the
  // prefix, so the whole trimmed text stays. The last two have no prefix at all.
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"[LocalFunc] failed to invoke tool, toolName=x, err=boom", "boom"},
      {"[LocalFunc] failed to unmarshal arguments in json, toolName=x, err=a err= last ", "last"},
      {"[LocalFunc] failed to unmarshal arguments, toolName=x, err=bad", "bad"},
      {"[LocalFunc] failed to invoke tool, toolName=x", "[LocalFunc] failed to invoke tool, toolName=x"},
      {"[LocalFunc] failed to invoke tool, toolName=x, err=  ", "[LocalFunc] failed to invoke tool, toolName=x, err="},
      {"  plain failure ", "plain failure"},
      {"   ", "unknown error"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanToolError(Thrown(Error(c.text))), c.reason) << c.text;
  EXPECT_EQ(cleanToolError(nullptr), "unknown error");
}

TEST(FailureTextTest, WhichErrorsEndTheTurn) {
  // An hour is far longer than the test, so this turn stays alive while the errors are tried
  // against it.
  auto [turn, endTurn] = WithTimeout(Context(), 1h);
  auto deadline = Thrown(WrapText("wait: context deadline exceeded", DeadlineExceededError()));
  EXPECT_FALSE(shouldPropagateToolError(turn, deadline));  // the tool's own time-out
  EXPECT_FALSE(shouldPropagateToolError(turn, Thrown(Error("boom"))));
  EXPECT_FALSE(shouldPropagateToolError(turn, nullptr));
  EXPECT_TRUE(shouldPropagateToolError(turn, Thrown(WrapText("run: context canceled", CanceledError()))));
  EXPECT_TRUE(shouldPropagateToolError(turn, Thrown(InterruptRerunError())));
  auto [expired, endExpired] = WithTimeout(Context(), 1ms);
  // Waiting until the context has really ended keeps the check below from depending on timing.
  expired.Wait();
  EXPECT_TRUE(shouldPropagateToolError(expired, deadline));
  EXPECT_EQ(ToolFailure(turn, "grep", deadline).substr(0, 27), "Tool execution failed: grep");
  // The rethrown error keeps its WrappedError type; the same deadline gave a text result just
  // above, under the live turn.
  EXPECT_THROW(ToolFailure(expired, "grep", deadline), WrappedError);
  endTurn();
  endExpired();
}

TEST(FailureTextTest, UnknownToolListsTheRest) {
  EXPECT_EQ(BuildUnknownToolMessage("  ", {"ls", "read", "ls", ""}),
            "Tool execution failed: unknown_tool\nReason: Unknown tool.\nAvailable tools: ls, read\nNext step: "
            "Choose one available tool and retry with valid JSON arguments.");
  EXPECT_NE(BuildUnknownToolMessage("x", {}).find("Available tools: none\n"), std::string::npos);
  // " b" and "b " trim to the same name, the blank one goes, and "B" sorts before "a" by byte
  // value.
  EXPECT_EQ(uniqueSortedStrings({" b", "a", "B", "b ", " "}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ContextIdsTest, QuestionAndToolCallIds) {
  EXPECT_EQ(GetQuestionID(WithQuestionID(Context(), "   ")), "");
  Context q = WithQuestionID(Context(), "  q1 ");
  EXPECT_EQ(GetQuestionID(q), "q1");
  Context both = WithToolCallID(q, " t1 ");
  EXPECT_EQ(GetToolCallID(both), "t1");
  msg_card::MsgCardEvent e;
  e.ID = "c";
  e = EnrichCardEvent(both, e);
  EXPECT_EQ(e.QuestionID, "q1");
  EXPECT_EQ(e.ToolCallID, "t1");
  msg_card::MsgCardEvent own;
  own.QuestionID = " mine ";
  own.ToolCallID = "  ";
  own = EnrichCardEvent(both, own);
  EXPECT_EQ(own.QuestionID, " mine ");  // a set value stays untrimmed
  EXPECT_EQ(own.ToolCallID, "t1");
  EmitCard(nullptr, both, own);  // no emitter: nothing happens
}

TEST(ReadTrackerTest, PerTargetAndPathForTheWholeProcess) {
  Context local = WithTargetRef(Context(), "", "", "");
  Context ssh = WithTargetRef(Context(), "A", "ssh", "");
  // Nothing clears the tracker, so this check needs a path that no earlier test in the process has
  // marked.
  EXPECT_FALSE(HasReadUsedForFile(local, "/tracker/a.txt"));
  // Marked through a longer spelling, so the match below shows that the key uses the normalised
  // path: "x/.." and the double slash vanish.
  MarkReadUsedForFile(local, "/tracker//x/../a.txt");
  EXPECT_TRUE(HasReadUsed(Context()));
  EXPECT_TRUE(HasReadUsedForFile(local, "/tracker/a.txt"));
  EXPECT_FALSE(HasReadUsedForFile(ssh, "/tracker/a.txt"));
  EXPECT_FALSE(HasReadUsedForFile(local, " "));
  // Another session of the process sees it too.
  bool seen = false;
  // "local" spelled out must give the same key as the blank target above. The join comes before
  // seen is read, so the two threads do not race.
  std::thread([&] { seen = HasReadUsedForFile(WithTargetRef(Context(), "local", "local", ""), "/tracker/a.txt"); })
      .join();
  EXPECT_TRUE(seen);
}

// Overrides just the approval calls and offers no ExecutionContext, so the fallback that drops the
// cancellation is what gets tested.
class NoContextManager : public FileApprovalManager {
 public:
  void ResolveApproval(const std::string&, const ApprovalDecision&, const std::string&) override {}
  void WaitForApproval(const Context&, const FileApprovalRequest&) override {}
};

TEST(ExecutionContextTest, KeepsValuesDropsTheCancellation) {
  auto [turn, endTurn] = WithTimeout(WithQuestionID(Context(), "q"), 1h);
  Context run = executionContextForFileApproval(std::make_shared<NoContextManager>(), turn);
  // Ending the turn after run is derived from it shows that the cancellation does not carry over.
  endTurn();
  EXPECT_FALSE(run.Done());
  EXPECT_EQ(GetQuestionID(run), "q");
  EXPECT_FALSE(executionContextForCommand(nullptr, Context()).Done());
}

TEST(InvokableToolTest, SchemaFromTheParameterRecord) {
  auto tool = NewInvokableTool<SampleParams>("sample", "A sample.", [](const Context&, const SampleParams&) {
    return CardData::object();
  });
  ToolInfo info = tool->Info();
  EXPECT_EQ(info.Name, "sample");
  EXPECT_EQ(info.Desc, "A sample.");
  auto s = nlohmann::ordered_json::parse(info.ParamsSchema);
  EXPECT_EQ(s["type"], "object");
  // ordered_json keeps the keys as written, so this also pins their order: target keys first, then
  // the record's own.
  std::vector<std::string> keys;
  for (auto& [k, v] : s["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"asset_ref", "container_id", "path", "limit", "edits", "ignore"}));
  EXPECT_EQ(s["properties"]["asset_ref"]["description"], kAssetRefDescription);
  EXPECT_EQ(s["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(s["properties"]["ignore"]["items"]["type"], "string");
  EXPECT_EQ(s["properties"]["edits"]["items"]["properties"]["replace_all"]["type"], "boolean");
  EXPECT_EQ(s["properties"]["edits"]["items"]["required"], nlohmann::ordered_json::array({"old_string"}));
  EXPECT_EQ(s["required"], nlohmann::ordered_json::array({"path"}));
}

TEST(InvokableToolTest, ArgumentsDecodedLeniently) {
  SampleParams got;
  auto tool = NewInvokableTool<SampleParams>("sample", "", [&](const Context& ctx, const SampleParams& p) {
    got = p;
    if (p.Path == "cancel") {
      try {
        // A fresh context is not done, so this passes and the line below throws the cancellation
        // that Wrap then covers with "walk".
        Context().ThrowIfDone();
        throw CanceledError();
      } catch (const std::exception& e) {
        throw Wrap("walk", e);
      }
    }
    if (p.Path == "boom") throw Error("boom");
    return CardData{{"question", GetQuestionID(ctx)}};
  });
  Context ctx = WithQuestionID(Context(), "q9");
  // Keys match without regard to case, an unknown key such as "other" is ignored, and the exact
  // "path" beats "PATH" though it comes later.
  EXPECT_EQ(tool->InvokableRun(ctx, R"({"PATH":"/a","path":"/b","Limit":3,"edits":[{"OLD_STRING":"x","replace_all":true}],"other":1})"),
            R"({"question":"q9"})");
  EXPECT_EQ(got.Path, "/b");  // the exact key first
  EXPECT_EQ(got.Limit, 3);
  ASSERT_EQ(got.Edits.size(), 1u);
  EXPECT_EQ(got.Edits[0].Old, "x");
  EXPECT_TRUE(got.Edits[0].All);
  // Empty arguments count as a record with nothing set, and the call still runs without "path":
  // being required shows in the schema, not in the decoding.
  EXPECT_EQ(tool->InvokableRun(ctx, ""), R"({"question":"q9"})");

  // Only the start of each text is compared, as the JSON parser words the rest of the first one.
  struct Case {
    std::string args, error;
  } bad[] = {
      {"{", "[LocalFunc] failed to unmarshal arguments in json, toolName=sample, err="},
      {R"({"limit":"3"})",
       "[LocalFunc] failed to unmarshal arguments, toolName=sample, err=json: cannot unmarshal string into field "
       "SampleParams.limit of type int32"},
      {R"({"path":"boom"})", "[LocalFunc] failed to invoke tool, toolName=sample, err=boom"},
  };
  for (auto& c : bad) {
    try {
      tool->InvokableRun(ctx, c.args);
      ADD_FAILURE() << c.args << " passed";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }
  // The cause stays reachable under the prefix, so a cancellation ends the turn.
  try {
    tool->InvokableRun(ctx, R"({"path":"cancel"})");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[LocalFunc] failed to invoke tool, toolName=sample, err=walk: context canceled");
    EXPECT_TRUE(shouldPropagateToolError(ctx, std::current_exception()));
    EXPECT_EQ(cleanToolError(std::current_exception()), "walk: context canceled");
  }
}

}  // namespace
}  // namespace tolvan::repository::tools
