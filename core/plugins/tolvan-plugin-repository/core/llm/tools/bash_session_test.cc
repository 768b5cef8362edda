/*
 * Runs real bash commands through a BashSessionManager and checks results, output limits,
 * time-outs, kills and approvals. The first fixture's tests call Execute directly with requests
 * already marked approved; the second fixture's go through the shell tool on a separate thread,
 * because a call that needs approval blocks until the test answers its card. Cards links the two
 * sides: emitters append events under a lock and the test thread waits for the n-th card of a type
 * before its next step. An approval test therefore starts the tool, waits for the card, resolves
 * it by the card's id, joins the thread and only then reads the result.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/process.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/quiet_home.h"

using namespace std::chrono_literals;

namespace tolvan::repository::tools {
namespace {

// Cards an emitter received, for the tests to wait on.
struct Cards {
  // Guards all, which emitters fill from tool threads while the test thread searches it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<msg_card::MsgCardEvent> all;
  // The returned function holds a bare this, so a Cards object must outlive whatever may still
  // emit to it. The tests declare it before the manager, which destroys it after the manager.
  MsgCardEmitter Emitter() {
    return [this](const msg_card::MsgCardEvent& e) {
      std::lock_guard lock(mu);
      all.push_back(e);
      cv.notify_all();
    };
  }
  // The n-th card of the type (0-based), waiting up to 10 s.
  msg_card::MsgCardEvent Nth(const std::string& type, size_t n) {
    std::unique_lock lock(mu);
    msg_card::MsgCardEvent out;
    bool ok = cv.wait_for(lock, 10s, [&] {
      // Counting starts from zero on each wake-up because the whole list is scanned again. Only
      // cards of the wanted type advance seen: with n = 1 the first match compares 0 with 1 and
      // goes on, the second compares 1 with 1 and is returned.
      size_t seen = 0;
      for (auto& e : all)
        if (e.Type == type && seen++ == n) {
          out = e;
          return true;
        }
      return false;
    });
    // A non-fatal failure: the caller gets an empty event and carries on.
    if (!ok) ADD_FAILURE() << "no " << type << " card " << n;
    return out;
  }
  size_t Count(const std::string& type) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& e : all) n += e.Type == type;
    return n;
  }
};

class BashSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseQuietHome(); }
};

// Approved is preset because these tests have nobody to answer an approval card. Leaving timeout
// as nullopt passes no value at all, which differs from passing 0.
CommandRequest Req(const std::string& cmd, std::optional<int64_t> timeout = std::nullopt, bool bg = false) {
  CommandRequest r;
  r.Command = cmd;
  r.Timeout = timeout;
  r.RunInBackground = bg;
  r.Approved = true;
  return r;
}

TEST_F(BashSessionTest, ForegroundOutputExitCodeAndErrorText) {
  BashSessionManager m{Context()};
  BashResult r = m.Execute(Context(), Req("printf a; printf b >&2; exit 3"));
  // Neither printf writes a line feed, so the one between a and b comes from joining stdout and
  // stderr.
  EXPECT_EQ(r.Output, "a\nb");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Error, "b");
  EXPECT_EQ(r.ShellUsed, "bash");
  EXPECT_FALSE(r.Running);
  // With nothing on stderr, the error text falls back to the exit status; above, stderr's "b" took
  // its place.
  r = m.Execute(Context(), Req("exit 3"));
  EXPECT_EQ(r.Error, "exit status 3");
  r = m.Execute(Context(), Req("echo ok"));
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  // The backend's own token never reaches the command.
  setenv("TOLVAN_DEBUG_TOKEN", "secret-token-1", 1);
  // The brackets make an empty expansion visible as "[]". The variable is set in the test process
  // itself, so a child that simply inherited the environment would print the value.
  r = m.Execute(Context(), Req("echo \"[${TOLVAN_DEBUG_TOKEN}]\""));
  unsetenv("TOLVAN_DEBUG_TOKEN");
  EXPECT_EQ(r.Output, "[]");
}

TEST_F(BashSessionTest, UnsupportedShell) {
  BashSessionManager m{Context()};
  // The explicit length of 7 keeps the NUL byte and the text after it; built from the bare
  // literal, the string would end at "ls" and be an ordinary command.
  EXPECT_THROW(m.Execute(Context(), Req(std::string("ls\0 -la", 7))), BashResultError);
  CommandRequest r = Req("ls");
  r.Shell = "zsh";
  try {
    m.Execute(Context(), r);
    FAIL() << "ran";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unsupported shell \"zsh\" on unix; only bash is supported");
  }
}

TEST_F(BashSessionTest, ForegroundTimeOutKillsTheGroup) {
  BashSessionManager m{Context()};
  auto start = Clock::now();
  try {
    // The command would need 5 s, so returning within the 3 s checked below shows that the call
    // did not wait for the sleep. What was printed before the time-out travels in the exception's
    // result, with no exit code.
    m.Execute(Context(), Req("echo before; sleep 5; echo x", 1000));
    FAIL() << "no time-out";
  } catch (const BashResultError& e) {
    EXPECT_STREQ(e.what(), "command timed out after 1000ms");
    EXPECT_FALSE(e.result.ExitCode);
    EXPECT_EQ(e.result.Output, "before");
  }
  EXPECT_LT(Clock::now() - start, 3s);
  start = Clock::now();
  // One sleep is put in the background and one stays in the foreground, so ending bash alone would
  // leave children behind. The unusual durations let the search below find just these two.
  EXPECT_THROW(m.Execute(Context(), Req("sleep 3071 & sleep 3072", 1000)), BashResultError);
  EXPECT_LT(Clock::now() - start, 3500ms);
  // The group's kill is sent when the time-out ends the call; the kernel
  // may take a moment to remove the processes on a loaded machine.
  int status = 0;
  for (auto until = Clock::now() + 3s; status == 0 && Clock::now() < until;) {
    fileutil::ChildSetup pg;
    // The bracket matches 3071 and 3072 but not the pattern's own text, where "[" follows 307.
    // pgrep exits with 0 while it finds a match, so the loop runs until a non-zero status or 3 s
    // have passed.
    pg.argv = {"pgrep", "-f", "sleep 307[12]"};
    fileutil::RunCapture(pg, false, &status);
    if (status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(status, 0) << "a sleep of the command still runs";
}

TEST_F(BashSessionTest, CancelledTurnDoesNotStopAForegroundCommand) {
  auto [life, endLife] = WithCancel(Context());
  BashSessionManager m(life);
  auto [turn, endTurn] = WithCancel(Context());
  // Cancels the turn 200 ms into a command of about 1 s; the output "done" can only appear if the
  // command outlived its caller's context. The manager's lifetime stays open until the end of the
  // test.
  std::thread t([&, end = endTurn] {
    std::this_thread::sleep_for(200ms);
    end();
  });
  BashResult r = m.Execute(turn, Req("sleep 1; echo done"));
  t.join();
  EXPECT_EQ(r.Output, "done");
  endLife();
}

TEST_F(BashSessionTest, BackgroundOutputFilterAndLifecycleCard) {
  Cards cards;
  BashSessionManager m{Context()};
  // Prints a line about every second, so the session is still running when line2 has been read.
  CommandRequest req = Req("for i in 1 2 3; do echo line$i; sleep 1; done", std::nullopt, true);
  req.CardID = "card-1";
  req.Emitter = cards.Emitter();
  BashResult r = m.Execute(Context(), req);
  ASSERT_EQ(r.ShellID.size(), 36u);
  EXPECT_TRUE(r.Running);
  // Each read takes the new output; under load the second line may come late.
  BashOutputResult o;
  for (int i = 0; i < 40 && o.Output.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    // Reading consumes output even when the filter hides it: line1 is taken by one of these reads
    // and, as checked further down, does not come back in a later unfiltered read.
    o = m.Output(Context(), r.ShellID, "line2");
  }
  EXPECT_EQ(o.Output, "line2");
  EXPECT_TRUE(o.Running);
  try {
    m.Output(Context(), r.ShellID, "(");
    ADD_FAILURE() << "bad filter passed";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid filter regex: ")) << e.what();
  }
  WaitShellResult w = m.Wait(Context(), r.ShellID);
  EXPECT_FALSE(w.Running);
  EXPECT_EQ(w.ExitCode, 0);
  // The blanks around the id check that it is trimmed before the lookup.
  o = m.Output(Context(), " " + r.ShellID + " ", "");
  EXPECT_EQ(o.Output.find("line1"), std::string::npos);
  EXPECT_EQ(o.Output.find("line2"), std::string::npos);
  // A finished session can still be read; with its output already taken, it returns empty text
  // instead of throwing.
  o = m.Output(Context(), r.ShellID, "");
  EXPECT_EQ(o.Output, "");
  EXPECT_FALSE(o.Running);
  // Nth waits for the card, so the check does not depend on it having arrived before Wait
  // returned.
  auto closing = cards.Nth("shell", 0);
  EXPECT_EQ(closing.ID, "card-1");
  EXPECT_EQ(closing.Status, 2);
  EXPECT_EQ(closing.Data["summary"], "Shell completed");
  EXPECT_EQ(closing.Data["exit_code"], 0);
  EXPECT_EQ(closing.Data["background"], true);
  EXPECT_THROW(m.Output(Context(), "nope", ""), Error);
}

TEST_F(BashSessionTest, KillOnceAndWaitEndsWithItsContext) {
  Cards cards;
  BashSessionManager m{Context()};
  CommandRequest req = Req("sleep 100", 0, true);
  req.CardID = "card-2";
  req.Emitter = cards.Emitter();
  BashResult r = m.Execute(Context(), req);
  auto [short_, end] = WithTimeout(Context(), 200ms);
  // The deadline ends only this wait, not the session: the Kill that follows still finds it
  // running and reports Killed as true.
  EXPECT_THROW(m.Wait(short_, r.ShellID), DeadlineExceededError);
  end();
  KillShellResult k = m.Kill(Context(), r.ShellID);
  EXPECT_TRUE(k.Killed);
  EXPECT_FALSE(k.Running);
  EXPECT_EQ(k.ExitCode, -1);
  EXPECT_EQ(cards.Nth("shell", 0).Data["summary"], "Shell terminated");
  EXPECT_EQ(cards.Nth("shell", 0).Data["killed"], true);
  m.Wait(Context(), r.ShellID);
  // Killing a session that has already ended is no error, it just reports Killed as false. An
  // unknown id does throw, as checked below.
  k = m.Kill(Context(), r.ShellID);
  EXPECT_FALSE(k.Killed);
  // Leaves time for a second closing card to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cards.Count("shell"), 1u);
  try {
    m.Kill(Context(), "missing-id");
    ADD_FAILURE() << "killed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "shell session not found: missing-id");
  }
}

TEST_F(BashSessionTest, LifetimeEndStopsBackgroundSessions) {
  Cards cards;
  auto [life, endLife] = WithCancel(Context());
  BashSessionManager m(life);
  CommandRequest req = Req("sleep 100", 0, true);
  req.CardID = "card-3";
  req.Emitter = cards.Emitter();
  BashResult r = m.Execute(Context(), req);
  endLife();
  // Waits with a context of its own, so the return comes from the session ending and not from the
  // cancelled lifetime. The card then says "stopped", where Kill gives "terminated" and a normal
  // end "completed".
  WaitShellResult w = m.Wait(Context(), r.ShellID);
  EXPECT_FALSE(w.Running);
  EXPECT_EQ(w.ExitCode, -1);
  EXPECT_EQ(cards.Nth("shell", 0).Data["summary"], "Shell stopped");
}

TEST_F(BashSessionTest, EndlessOutputStaysBounded) {
  BashSessionManager m{Context()};
  size_t before = testpeer::ResidentBytes();
  BashResult r = m.Execute(Context(), Req("yes | head -c 1G"));
  // Compares as signed numbers, since memory use may also shrink and an unsigned difference would
  // wrap to a huge value. The bound is 16 MiB against 1 GiB of output, so the surplus must be
  // dropped while it streams.
  EXPECT_LT(int64_t(testpeer::ResidentBytes()) - int64_t(before), 16 << 20);
  // The limit includes the marker: its 23 characters, line feed included, leave 29977 for the
  // command's own output.
  EXPECT_EQ(runeCount(r.Output), 30000u);
  EXPECT_TRUE(r.Output.ends_with("\n... (output truncated)"));
  BashResult b = m.Execute(Context(), Req("yes | head -c 1G", 0, true));
  m.Wait(Context(), b.ShellID);
  // Measured from the same starting point, so the foreground and background runs together must
  // stay within the 16 MiB.
  EXPECT_LT(int64_t(testpeer::ResidentBytes()) - int64_t(before), 16 << 20);
  EXPECT_EQ(runeCount(m.Output(Context(), b.ShellID, "").Output), 30000u);
}

TEST_F(BashSessionTest, OutputHelpers) {
  EXPECT_EQ(combineOutputs(" a ", ""), "a");
  EXPECT_EQ(combineOutputs("", " b"), "b");
  EXPECT_EQ(combineOutputs("a", "b"), "a\nb");
  EXPECT_EQ(applyOutputFilter("x ERROR 1\nok\nERROR 2\n", "ERROR"), "x ERROR 1\nERROR 2");
  // A filter of blanks counts as empty. Taken as a pattern, a single space would match nothing in
  // "abc" and return no text.
  EXPECT_EQ(applyOutputFilter("abc", " "), "abc");
  EXPECT_THROW(applyOutputFilter("abc", "("), Error);
}

// ---- approvals ----

class ApprovalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseQuietHome(); }
  ApprovalTest() {
    auto [c, cancel] = WithCancel(Context());
    life = c;
    end = cancel;
    m = std::make_shared<BashSessionManager>(life);
  }
  // Ends the lifetime before the members are destroyed, which releases approval waits and
  // background commands. One test has already called end by then, so the cancel function must
  // accept a second call.
  ~ApprovalTest() override { end(); }
  // Runs the tool "shell" on its own task.
  std::thread Run(const std::string& cmd, std::string* result) {
    // The thread keeps its own copies of the tool and the command, but writes through result, so
    // the caller must keep that string alive and join before reading it. Failures arrive as JSON
    // in the same string.
    auto tool = NewBashToolWithManager(m, cards.Emitter());
    return std::thread([tool, cmd, result] {
      *result = tool->InvokableRun(WithQuestionID(Context(), "q1"), nlohmann::json{{"command", cmd}}.dump());
    });
  }
  // Members are destroyed in reverse order, so m must stay declared after cards, which its
  // emitters point to.
  Context life;
  CancelFunc end;
  Cards cards;
  std::shared_ptr<BashSessionManager> m;
};

TEST_F(ApprovalTest, ApprovedRunsAfterTheCard) {
  std::string result;
  std::thread t = Run("printf a; printf b >&2; exit 3", &result);
  auto card = cards.Nth("shellApproval", 0);
  EXPECT_EQ(card.Status, 0);
  EXPECT_EQ(card.QuestionID, "q1");
  EXPECT_EQ(card.Data["command"], "printf a; printf b >&2; exit 3");
  EXPECT_EQ(card.Data["read_only"], false);
  EXPECT_EQ(card.Data["reason"], kShellApprovalReason);
  EXPECT_EQ(card.Data["detail"], kShellApprovalDetail);
  EXPECT_EQ(card.Data["target_type"], "local");
  // The "shell" card belongs to the run itself, so none may exist while the approval is open.
  EXPECT_EQ(cards.Count("shell"), 0u);
  // The approval has to be registered by the time its card is seen, because the page, like this
  // test, may answer at once.
  EXPECT_EQ(m->PendingApprovalCount(), 1);
  // The blanks and the capital check that a decision is trimmed and compared without regard to
  // case.
  m->ResolveApproval(card.ID, " Approve ", "");
  t.join();
  auto r = nlohmann::json::parse(result);
  EXPECT_EQ(r["output"], "a\nb");
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["error"], "b");
  // Start and end are two events with one id, so they describe the same card.
  auto start = cards.Nth("shell", 0), done = cards.Nth("shell", 1);
  EXPECT_EQ(start.ID, done.ID);
  EXPECT_EQ(done.Status, 2);
  try {
    // An answered approval is no longer pending, so its id is now unknown.
    m->ResolveApproval(card.ID, "approve", "");
    ADD_FAILURE() << "resolved twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), "shell approval not found: " + card.ID);
  }
}

TEST_F(ApprovalTest, RejectionsAndUnsupportedDecisions) {
  testpeer::TempDir dir("shell-approval-");
  std::string marker = dir.path() + "/made";
  // want is only the beginning of the error text. approve_session is accepted as a decision by
  // ResolveApproval, but the waiting call then fails on it, so the command does not run.
  struct Case {
    std::string decision, reason, want;
  } cases[] = {
      {"reject", " too risky ",
       "Tool execution stopped: shell\nReason: shell approval rejected by user: too risky\nNext step:"},
      {"reject", "", "Tool execution stopped: shell\nReason: shell approval rejected by user\nNext step:"},
      {"cancel", "", "Tool execution stopped: shell\nReason: shell approval cancelled by user\n"},
      {"approve_session", "",
       "Tool execution failed: shell\nReason: shell approval resolved with unsupported decision: approve_session\n"},
  };
  for (auto& c : cases) {
    std::string result;
    // Cards of earlier cases stay in the list, so the count taken before the call starts is the
    // index of the next one.
    size_t n = cards.Count("shellApproval");
    std::thread t = Run("touch " + marker, &result);
    auto card = cards.Nth("shellApproval", n);
    m->ResolveApproval(card.ID, c.decision, c.reason);
    t.join();
    std::string err = nlohmann::json::parse(result)["error"];
    EXPECT_TRUE(err.starts_with(c.want)) << err;
    // The command would have created the marker file, so its absence shows that nothing ran.
    EXPECT_FALSE(localfs::ReadFileIfExists(marker)) << c.decision;
  }
  EXPECT_EQ(cards.Count("shell"), 0u);
  try {
    m->ResolveApproval(" ", "approve", "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "approval id is required");
  }
  try {
    // The decision word is checked before the id is looked up: "x" is unknown too, yet the error
    // is about the decision.
    m->ResolveApproval("x", "approved", "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "approval decision is required");
  }
}

TEST_F(ApprovalTest, OneApprovalOnScreenAtATime) {
  std::string r1, r2;
  std::thread t1 = Run("echo one; true", &r1);
  auto first = cards.Nth("shellApproval", 0);
  std::thread t2 = Run("echo two; true", &r2);
  // Gives the second call time to reach the approval slot, which the first still holds; its card
  // must not appear until the first is answered.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cards.Count("shellApproval"), 1u);
  m->ResolveApproval(first.ID, "approve", "");
  auto second = cards.Nth("shellApproval", 1);
  EXPECT_EQ(second.Data["command"], "echo two; true");
  m->ResolveApproval(second.ID, "approve", "");
  t1.join();
  t2.join();
  EXPECT_EQ(nlohmann::json::parse(r2)["output"], "two");
}

TEST_F(ApprovalTest, LifetimeEndClosesTheCard) {
  std::string result;
  auto tool = NewBashToolWithManager(m, cards.Emitter());
  std::exception_ptr thrown;
  // Run is not used here because this call ends in an exception, and one that leaves a thread's
  // function terminates the process. It is caught on the thread and examined after the join.
  std::thread t([&] {
    try {
      tool->InvokableRun(Context(), R"({"command":"rm -f /tmp/none"})");
    } catch (const std::exception&) {
      thrown = std::current_exception();
    }
  });
  // The lifetime may end only once the card is open, otherwise there might be no card to close.
  cards.Nth("shellApproval", 0);
  end();
  t.join();
  // The closing event has the same type as the opening one, so it is the second "shellApproval"
  // card.
  auto closing = cards.Nth("shellApproval", 1);
  EXPECT_EQ(closing.Status, 1);
  EXPECT_EQ(closing.Data["resolved"], true);
  EXPECT_EQ(closing.Data["detail"], "context canceled");
  EXPECT_TRUE(IsError<CanceledError>(thrown));  // the turn ends
}

TEST_F(ApprovalTest, SecretsInTheCommandStayOutOfTheLog) {
  testpeer::TempDir dir("shell-log-");
  log::SetFile(dir.path() + "/backend.log");
  std::string result;
  std::thread t = Run("export TOKEN=S3cretTok; echo -H 'Authorization: Bearer S3cretTok' >/dev/null", &result);
  auto card = cards.Nth("shellApproval", 0);
  m->ResolveApproval(card.ID, "approve", "");
  t.join();
  // Written entries may still be buffered, so they are flushed before the file is read.
  log::Flush();
  std::string text = localfs::ReadFile(dir.path() + "/backend.log");
  // The log keeps the first word, an ellipsis (the three escaped bytes in UTF-8) and the length of
  // the whole command, here 76 bytes.
  EXPECT_NE(text.find("export \xe2\x80\xa6 (76 bytes)"), std::string::npos) << text;
  EXPECT_EQ(text.find("S3cretTok"), std::string::npos) << text;
}

TEST_F(ApprovalTest, ReadOnlyRunsUnaskedAndNoEmitterFails) {
  std::string result;
  // Not /tmp: other tests add and remove entries there, which ls reports.
  std::thread t = Run("ls -la /", &result);
  t.join();
  EXPECT_EQ(cards.Count("shellApproval"), 0u);
  EXPECT_EQ(nlohmann::json::parse(result)["exit_code"], 0);
  // Without an emitter nobody could be asked, so a command that needs approval fails at once
  // instead of waiting.
  auto silent = NewBashToolWithManager(m, nullptr);
  auto r = nlohmann::json::parse(silent->InvokableRun(Context(), R"({"command":"rm -f /tmp/none"})"));
  EXPECT_NE(r["error"].get<std::string>().find("shell approval is required but no approval emitter is available"),
            std::string::npos);
  // A blank command is reported as missing, ahead of any complaint about the absent emitter.
  r = nlohmann::json::parse(silent->InvokableRun(Context(), R"({"command":"  "})"));
  EXPECT_NE(r["error"].get<std::string>().find("Reason: command is required"), std::string::npos);
  r = nlohmann::json::parse(silent->InvokableRun(Context(), R"({"command":"ls","container_id":"web"})"));
  EXPECT_NE(r["error"].get<std::string>().find("Reason: container_id requires asset_ref"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::repository::tools
