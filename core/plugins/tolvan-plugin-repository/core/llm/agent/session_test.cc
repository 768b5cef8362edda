// The agent session in-process: configuration all or nothing, the system
// message, the tool set, history conversions and restore, clear.
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::agent {
namespace {

// The window is the value the configurations here differ in, so ContextWindowTokens() tells which
// one is in force: 4096 must survive an attempt made with 1.
LLMConfig OpenAI(int64_t window) {
  LLMConfig c;
  c.Protocol = "openai";
  c.BaseURL = "http://127.0.0.1:9/v1";  // never called: configure makes no request
  c.APIKey = "sk-test";
  c.Model = "m1";
  c.ContextWindowTokens = window;
  return c;
}

// A call that throws nothing yields "(no error)", so a comparison with an expected message fails
// instead of passing unnoticed.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Takes one good configuration as the baseline, runs failing ones against it, then changes target
// and roots one at a time to see when the runtime is replaced.
TEST(AgentSessionTest, ConfigureIsAllOrNothing) {
  auto s = AgentSession::NewAgentSession(nullptr);
  auto initial = s->Current().runtime;
  tools::RemoteToolDef page{"list_assets", "Lists.", 1000, R"({"kind":{"type":"string"}})"};
  s->Configure(Context(), OpenAI(4096), {page}, std::nullopt, {});
  auto before = s->Current();
  EXPECT_EQ(before.runtime, initial) << "no target keeps the first local runtime";
  // Fifteen local tools plus the page's one, which comes last. The loop below indexes up to 15, so
  // a wrong count has to stop the test here.
  ASSERT_EQ(before.tools.size(), 16u);
  const char* order[] = {"shell", "bashOutput", "killShell", "ls",      "glob",      "grep",      "read",      "multi_edit",
                         "edit",  "append",     "write",     "delete",  "webfetch",  "web_fetch", "websearch", "list_assets"};
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(before.tools[i]->Info().Name, order[i]);
  EXPECT_EQ(s->ContextWindowTokens(), 4096);

  // " SSH " reaches the assetId check, so the type is trimmed and matched without regard to case.
  // The last case pairs a valid target with an empty configuration: a failure at the model must
  // leave the runtime alone too.
  struct Case {
    LLMConfig cfg;
    std::optional<RuntimeTargetConfig> target;
    std::string want;
  } cases[] = {
      {OpenAI(1), RuntimeTargetConfig{"", " SSH ", "", ""}, "ssh runtime target requires assetId"},
      {OpenAI(1), RuntimeTargetConfig{"A", "docker", "", ""}, "unsupported runtime target type: docker"},
      {OpenAI(1), RuntimeTargetConfig{"A", "container", "", ""},
       "container runtime target requires containerId (container name)"},
      {LLMConfig{}, RuntimeTargetConfig{"A", "ssh", "", ""}, "failed to create chat model: baseUrl is required"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { s->Configure(Context(), c.cfg, {}, c.target, {}); }), c.want);
    auto now = s->Current();
    // Comparing pointers shows that the same model and runner are still in place, not equal ones
    // built anew.
    EXPECT_EQ(now.chatModel, before.chatModel);
    EXPECT_EQ(now.toolsNode, before.toolsNode);
    EXPECT_EQ(now.tools.size(), 16u);
    EXPECT_EQ(now.runtime, initial);
    EXPECT_EQ(s->ContextWindowTokens(), 4096);
  }
  // Another target is another runtime; the same target and roots keep it.
  s->Configure(Context(), OpenAI(8), {}, RuntimeTargetConfig{"A", "ssh", "", "web"}, {});
  auto ssh = s->Current().runtime;
  EXPECT_NE(ssh, initial);
  EXPECT_EQ(ssh->Target, (tools::TargetRef{"A", "ssh", ""}));
  // The padded " A " and the missing name "web" make no difference: the id is trimmed and the name
  // is no part of the target's identity.
  s->Configure(Context(), OpenAI(8), {}, RuntimeTargetConfig{" A ", "ssh", "", ""}, {});
  EXPECT_EQ(s->Current().runtime, ssh);
  // Same target as before, but with /srv where there were no roots; that alone calls for a new
  // runtime.
  std::vector<tools::WorkspaceRoot> roots{{{"A", "ssh", ""}, "/srv"}};
  s->Configure(Context(), OpenAI(8), {}, RuntimeTargetConfig{"A", "ssh", "", ""}, roots);
  EXPECT_NE(s->Current().runtime, ssh) << "other roots, another runtime";
  // The system message follows the target and carries the rule.
  auto h = s->snapshotHistory();
  // Several configurations have succeeded by now, yet there is one system message: each replaces
  // it rather than adding another.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Role, "system");
  EXPECT_EQ(h[0].Content, buildSystemPrompt({"A", "ssh", ""}));
  EXPECT_EQ(std::string(kRefFieldsRule).size(), 245u);
  EXPECT_TRUE(h[0].Content.ends_with(std::string("\n- ") + kRefFieldsRule));
}

TEST(AgentSessionTest, UnknownToolsGetTheListAndCloseEndsTheRuntime) {
  // The list comes out sorted and without duplicates (write, read, read becomes "read, write"),
  // and the called name is trimmed.
  auto handler = buildUnknownToolHandler({"write", "read", "read"});
  EXPECT_EQ(handler(Context(), " bash ", "{}"),
            "Tool execution failed: bash\nReason: Unknown tool.\nAvailable tools: read, write\nNext step: Choose one "
            "available tool and retry with valid JSON arguments.");
  auto s = AgentSession::NewAgentSession(nullptr);
  // Taken before Close so that the test sees this very context end.
  Context rt = s->RuntimeContext();
  EXPECT_FALSE(rt.Done());
  s->Close();
  EXPECT_TRUE(rt.Done());
  s->Close();  // a second close does nothing more
}

TEST(AgentSessionTest, RestoreAndClearKeepTheSystemMessage) {
  auto s = AgentSession::NewAgentSession(nullptr);
  s->Configure(Context(), OpenAI(1), {}, std::nullopt, {});
  // The padded, capitalised role is accepted as a user message.
  RestoreMessage user{" User ", "hi", "q1", {}, "", "", {}, nullptr};
  // The "reasoning-content" entry of Extra must come back trimmed as ReasoningContent.
  RestoreMessage reasoned{"assistant", "x", "", {}, "", "", {}, Json{{"reasoning-content", " why "}}};
  // Blank text and an image without a MIME type leave nothing to send, so three records become two
  // messages, three with the system one.
  RestoreMessage noImage{"user", " ", "", {ImageAttachment{"i", "", "AAAA", 0, 0, 0, ""}}, "", "", {}, nullptr};
  s->Restore({user, reasoned, noImage}, RestoreUsage{});
  auto h = s->snapshotHistory();
  ASSERT_EQ(h.size(), 3u) << "the image without a type is no message";
  EXPECT_EQ(h[0].Role, "system");
  EXPECT_EQ(questionIDFromMessage(h[1]), "q1");
  EXPECT_EQ(h[2].ReasoningContent, "why");
  // A conversation cannot bring its own system message; the refusal must leave the three messages
  // in place.
  EXPECT_EQ(ErrorOf([&] { s->Restore({RestoreMessage{"system", "", "", {}, "", "", {}, nullptr}}, {}); }),
            "unsupported restore role: system");
  EXPECT_EQ(s->snapshotHistory().size(), 3u);
  s->ClearHistory();
  h = s->snapshotHistory();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Role, "system");
}

// A shell approval asked on the session's current runtime; the card's id
// comes back through got.
std::thread AskApproval(const tools::ToolRuntimePtr& rt, std::string* err, std::promise<std::string>* got) {
  // WaitForApproval blocks until the approval is decided, hence the thread. The caller keeps err
  // and got alive until the join and reads err only after it.
  return std::thread([rt, err, got] {
    tools::CommandRequest req;
    req.Command = "touch /tmp/x";
    bool sent = false;
    req.Emitter = [got, &sent](const msg_card::MsgCardEvent& e) {
      // A promise takes one value and a second set_value throws, so only the first card's id is
      // passed on.
      if (!sent) got->set_value(e.ID);
      sent = true;
    };
    *err = ErrorOf([&] {
      dynamic_cast<tools::CommandApprovalRequester&>(*rt->Commands).WaitForApproval(Context(), req);
    });
  });
}

TEST(AgentSessionTest, ApprovalsOfAReplacedRuntime) {
  auto s = AgentSession::NewAgentSession(nullptr);
  s->Configure(Context(), OpenAI(1), {}, std::nullopt, {});
  // No turn uses the replaced runtime: its waiting approval ends as cancelled.
  std::string err;
  std::promise<std::string> card;
  std::thread t = AskApproval(s->Current().runtime, &err, &card);
  // The card shows that the approval has been asked, so the Configure below replaces a runtime
  // that has one waiting.
  ASSERT_EQ(card.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s->Configure(Context(), OpenAI(1), {}, RuntimeTargetConfig{"A", "ssh", "", ""}, {});
  t.join();
  EXPECT_NE(err.find("cancel"), std::string::npos) << err;
  // A turn that started on a runtime keeps its approvals answerable there.
  auto turn = s->Current().runtime;
  // Has to precede the replacing Configure: the registration is what spares this runtime's
  // approvals from being cancelled.
  s->BeginTurnRuntime(turn);
  std::promise<std::string> card2;
  std::thread t2 = AskApproval(turn, &err, &card2);
  // get_future may be called once per promise, so the future is kept for both the wait and the id.
  auto f = card2.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s->Configure(Context(), OpenAI(1), {}, std::nullopt, {});
  EXPECT_NE(s->Current().runtime, turn);
  // The current runtime is a different one by now; the id is still found through the runtime
  // registered for the turn.
  s->ResolveShellApproval(f.get(), tools::kDecisionApprove, "");
  t2.join();
  EXPECT_EQ(err, "(no error)");
  EXPECT_EQ(ErrorOf([&] { s->ResolveShellApproval("nope", tools::kDecisionApprove, ""); }),
            "shell approval not found: nope");
  s->EndTurnRuntime(turn);
}

TEST(AgentHistoryTest, UserMessagesWithImagesCarryTheTextInAPart) {
  // The second image has no data and is dropped, which leaves two parts: the text and one image.
  std::vector<ImageAttachment> imgs{{"a", " image/png ", " QUJD ", 3, 1, 1, "a.png"}, {"b", "image/png", "", 0, 0, 0, ""}};
  ConversationMessage m = buildUserMessage(" look ", imgs);
  // With images the text moves into the first part, and Content stays empty so that it isn't
  // carried twice.
  EXPECT_EQ(m.Content, "");
  ASSERT_EQ(m.MultiContent.size(), 2u);
  EXPECT_EQ(m.MultiContent[0].Text, "look");
  EXPECT_EQ(m.MultiContent[1].ImageData, "QUJD");
  EXPECT_EQ(m.MultiContent[1].MIMEType, "image/png");
  EXPECT_EQ(m.MultiContent[1].ImageDetail, "auto");
  auto r = messageToRestoreMessage(&m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "look");
  ASSERT_EQ(r->Images.size(), 1u);
  // The id, size and dimensions (3, 1, 1) don't survive the trip through a conversation message,
  // and the empty name is omitted.
  EXPECT_EQ(ToJson(r->Images[0]).dump(), R"({"id":"","mimeType":"image/png","base64":"QUJD","sizeBytes":0,"width":0,"height":0})");
  EXPECT_EQ(buildUserMessage(" plain ", {}).Content, "plain");
  ConversationMessage none;
  EXPECT_FALSE(messageToRestoreMessage(&none));
  attachQuestionID(none, " q ");
  // The first id attached stays; a later one doesn't overwrite it.
  attachQuestionID(none, "other");
  EXPECT_EQ(questionIDFromMessage(none), "q");
}

}  // namespace
}  // namespace tolvan::repository::agent
