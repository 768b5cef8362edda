// The pieces of the file-changing tools that need no page: the edit steps,
// the append skip test, the approval manager and the timeline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/common/runtime/fs.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_approval.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_edit_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

// Gives the message of the std::exception that f throws, or "" when f returns normally, so one
// EXPECT_EQ can check either outcome.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Matches do not overlap, so "aaa" with "aa" gives one replacement and "Xa". "three two" is found
// only because the step before it turned "one" into "three". Replacing a text by itself still
// counts as 1.
TEST(FileEditSteps, ReplacementsAndTheirFailures) {
  struct Case {
    std::string text;
    std::vector<MultiEditOperation> ops;
    std::string want;  // the new text, or the failure
    // A negative count marks a row that must throw; want then holds the message instead of the new
    // text.
    int count;
  } cases[] = {
      {"aaa", {{"aa", "X", true}}, "Xa", 1},
      {"x y x", {{"x", "z", false}}, "edits[0].old_string is not unique (2 matches); provide more context or set "
                                     "replace_all=true", -1},
      {"x y x", {{"x", "z", true}}, "z y z", 2},
      {"one two", {{"one", "three", false}, {"three two", "done", false}}, "done", 2},
      {"abc", {{"a", "A", false}, {"b", "B", false}, {"q", "Q", false}}, "edits[2].old_string not found in file", -1},
      {"abc", {{"", "A", false}}, "edits[0].old_string is required", -1},
      {"same", {{"same", "same", false}}, "same", 1},
  };
  for (auto& c : cases) {
    if (c.count < 0) {
      // The throw discards the whole batch: in the "abc" row two steps have matched before
      // edits[2] fails, and no partly edited text comes back.
      EXPECT_EQ(Thrown([&] { applyMultiEditOperations(c.text, c.ops); }), c.want) << c.text;
      continue;
    }
    auto [out, n] = applyMultiEditOperations(c.text, c.ops);
    EXPECT_EQ(out, c.want) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
  }
}

TEST(FileEditSteps, AppendSkipReasons) {
  EXPECT_EQ(evaluateAppendSkipReason("a\nb\n", "b\n", true, ""), "content already exists as file suffix");
  // The same suffix is no reason to skip while the flag is off.
  EXPECT_EQ(evaluateAppendSkipReason("a\nb\n", "b\n", false, ""), "");
  // The forbidden text may stand anywhere in the file, here at its start.
  EXPECT_EQ(evaluateAppendSkipReason("a\nb\n", "x", true, "a\n"), "expected_not_contains matched existing content");
  // Content longer than the file cannot be its suffix, even though "ab" ends with "b".
  EXPECT_EQ(evaluateAppendSkipReason("b", "ab", true, ""), "");
}

// The approval cards a manager sent, and a decision given once one shows.
struct Cards {
  // Guards got: cards are added by the thread that waits for the approval while the test thread
  // reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<msg_card::MsgCardEvent> got;
  // The emitter keeps a pointer to this object, so Cards must outlive each call that can still
  // send a card.
  MsgCardEmitter emitter() {
    return [this](const msg_card::MsgCardEvent& e) {
      std::lock_guard lock(mu);
      got.push_back(e);
      cv.notify_all();
    };
  }
  // n counts from 1. After ten seconds without the n-th card the test is marked failed and an
  // empty event comes back, so the caller goes on instead of hanging.
  msg_card::MsgCardEvent wait(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    return got.size() >= n ? got[n - 1] : msg_card::MsgCardEvent{};
  }
  size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// ApprovalMode is not set here, so when a delete is treated differently from a write below, the
// cause is Operation alone.
FileApprovalRequest Req(const std::string& path, const char* op, MsgCardEmitter emit, int64_t size = 0) {
  FileApprovalRequest r;
  r.FilePath = path;
  r.Operation = op;
  r.Size = size;
  r.Emitter = std::move(emit);
  return r;
}

// Runs the wait on a task; the decision answers the n-th card.
std::string Decide(FileApprovalSessionManager& m, Cards& cards, const Context& ctx, const FileApprovalRequest& r,
                   const std::string& decision, const std::string& reason = "") {
  // Counted before the thread starts, so that the next card sent is the n-th. A later count could
  // include that card already and wait for one that never comes.
  size_t n = cards.size() + 1;
  // Overwritten when the wait ends: "" then means approved, other text is the failure.
  std::string err = "pending";
  std::thread t([&] { err = Thrown([&] { m.WaitForApproval(ctx, r); }); });
  auto card = cards.wait(n);
  m.ResolveApproval(card.ID, decision, reason);
  // The join must come before err is read, since the thread writes it.
  t.join();
  return err;
}

TEST(FileApprovals, SessionAllowanceTargetsAndDeletes) {
  // The manager lives under this context; calling end() cancels it and with it the approvals still
  // waiting.
  auto [life, end] = WithCancel(Context());
  FileApprovalSessionManager m(life);
  Cards cards;
  Context local = WithTargetRef(Context(), "local", "local", "");
  Context ssh = WithTargetRef(Context(), "A", "ssh", "");

  // A plain approve covers one call only: the next line has to get a new card for the same file.
  EXPECT_EQ(Decide(m, cards, local, Req("/w/a.txt", "write", cards.emitter()), "approve"), "");
  // The decision is matched without regard to case or surrounding blanks.
  EXPECT_EQ(Decide(m, cards, local, Req("/w/a.txt", "write", cards.emitter()), " APPROVE_SESSION "), "");
  size_t before = cards.size();
  // These calls run on the test thread with nobody to answer, so they return only if the allowance
  // holds. It covers the cleaned path, and an edit as well as the write it was given for.
  for (const char* op : {"write", "edit"}) m.WaitForApproval(local, Req("/w/./a.txt", op, cards.emitter()));
  EXPECT_EQ(cards.size(), before) << "an allowed file asked again";
  // The emitter is demanded even for a file that is already allowed for the session.
  EXPECT_EQ(Thrown([&] { m.WaitForApproval(local, Req("/w/a.txt", "write", nullptr)); }),
            "file approval is required but no approval emitter is available");
  // Another target asks; a delete always asks and is never remembered.
  EXPECT_EQ(Decide(m, cards, ssh, Req("/w/a.txt", "write", cards.emitter()), "cancel"), "file approval cancelled by user");
  EXPECT_EQ(Decide(m, cards, local, Req("/w/a.txt", "delete", cards.emitter(), 12), "approve_session"), "");
  // Read without the lock, as Decide has already joined the thread that waited.
  auto del = cards.got.back();
  EXPECT_EQ(del.Type, "fileApproval");
  EXPECT_EQ(del.Data["dangerous"], true);
  EXPECT_EQ(del.Data["approval_mode"], "always");
  EXPECT_EQ(del.Data["approve_session_label"], "");
  // A size above 0 is named in the text; the delete with size 0 further down leaves that part out.
  EXPECT_EQ(del.Data["detail"], "文件 /w/a.txt，大小 12 bytes 将被永久删除。");
  EXPECT_EQ(del.Data["command_label"], "即将删除的文件");
  EXPECT_NE(del.Data["danger_text"], "");
  // A card appears again although the delete before it was answered with approve_session. The
  // blank reason adds nothing to the message.
  EXPECT_EQ(Decide(m, cards, local, Req("/w/a.txt", "delete", cards.emitter(), 0), "reject", "  "),
            "file approval rejected by user");
  EXPECT_EQ(cards.got.back().Data["detail"], "文件 /w/a.txt 将被永久删除。");
  EXPECT_EQ(Decide(m, cards, local, Req("/w/b.txt", "edit", cards.emitter()), "reject", " not now "),
            "file approval rejected by user: not now");
  EXPECT_EQ(cards.got.back().Data["detail"], "文件 /w/b.txt 将在当前会话中首次执行编辑操作。");

  EXPECT_EQ(Thrown([&] { m.ResolveApproval("nope", "approve", ""); }), "file approval not found: nope");
  // The decision is checked before the id is looked up, so an unknown id with a bad decision
  // reports the decision.
  EXPECT_EQ(Thrown([&] { m.ResolveApproval("nope", "maybe", ""); }), "approval decision is required");
  EXPECT_EQ(Thrown([&] { m.ResolveApproval(" ", "approve", ""); }), "approval id is required");
  EXPECT_EQ(buildFileApprovalDetail("write", "/x", 0, "why"), "文件 /x 将执行写入操作。why");
  EXPECT_EQ(buildFileApprovalDetail("delete", "/x", 3, "why"), "文件 /x，大小 3 bytes。why");

  // The session's end closes a pending approval with a closing card.
  size_t n = cards.size() + 1;
  std::string err;
  std::thread t([&] { err = Thrown([&] { m.WaitForApproval(local, Req("/w/c.txt", "write", cards.emitter())); }); });
  // Makes sure the request is pending before the session ends; otherwise the cancel could come
  // before there is anything to close.
  cards.wait(n);
  end();
  t.join();
  EXPECT_EQ(err, "context canceled");
  // Card n asked the question; card n + 1 marks it as resolved.
  auto closing = cards.wait(n + 1);
  EXPECT_EQ(closing.Status, 1);
  EXPECT_EQ(closing.Data["resolved"], true);
  EXPECT_EQ(m.PendingApprovalCount(), 0);
}

class TimelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = ::getenv("TMPDIR");
    // Stays empty when TMPDIR was not set, so that TearDown can tell "restore" from "unset".
    if (t) savedTmp_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    env_ = std::make_unique<plugin::ScopedEnvironment>([&](plugin::Environment& e) { e.RootDir = home_.path(); });
    // Must come after TMPDIR and the environment are replaced, so the manager works in the test's
    // own folders.
    tl_ = newTimelineManager();
    roots_ = {{TargetRef{"local", "local", ""}, work_.path()}};
  }
  void TearDown() override {
    env_.reset();
    if (savedTmp_) ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // One change as the tools make it: snapshot, write, commit.
  void Change(const std::string& q, const std::string& path, const std::optional<std::string>& data) {
    Context ctx = WithQuestionID(WithTargetRef(Context(), "local", "local", ""), q);
    auto h = tl_->BeginSnapshot(ctx, path, files_);
    if (data) files_->WriteFile(ctx, path, *data, 0644);
    else files_->RemoveFile(ctx, path);
    h->Commit();
  }
  std::string P(const std::string& name) { return work_.path() + "/" + name; }
  std::string Content(const std::string& name) {
    auto c = localfs::ReadFileIfExists(P(name));
    // Tells a missing file from an empty one.
    return c ? *c : "<none>";
  }

  testpeer::TempDir tmp_{"timeline-tmp-"}, home_{"timeline-home-"}, work_{"timeline-work-"};
  std::optional<std::string> savedTmp_;
  std::unique_ptr<plugin::ScopedEnvironment> env_;
  FileTimelineManagerPtr tl_;
  FileManagerPtr files_ = NewLocalFileManager();
  std::vector<WorkspaceRoot> roots_;
};

TEST_F(TimelineTest, QuestionsListAndRollBack) {
  struct stat st;
  ASSERT_EQ(::stat(tl_->TempDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  localfs::WriteFileAtomic(P("f.txt"), "one\n", 0644);
  localfs::WriteFileAtomic(P("g.txt"), "g\n", 0644);
  Change("Q", P("f.txt"), "two\n");
  // The other spelling of the path joins the same file entry, hence one file with two changes
  // below.
  Change("Q", P("./f.txt"), "three\n");
  auto c = tl_->ListQuestionChanges(" Q ", files_);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Files.size(), 1u);
  EXPECT_EQ(c->Files[0].ChangeCount, 2);
  // The diff runs from the state before the first change to the present one, "one" to "three", so
  // the step through "two" is not counted.
  EXPECT_EQ(c->Files[0].Additions, 1);
  EXPECT_EQ(c->Files[0].Deletions, 1);
  EXPECT_NE(c->Files[0].Diff.find("-one"), std::string::npos);
  EXPECT_EQ(c->Files[0].SnapshotMD5, md5Hex("one\n"));
  EXPECT_EQ(c->Files[0].RollbackToken.size(), 64u);
  ASSERT_EQ(::stat(c->Files[0].SnapshotPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tl_->ListQuestionChanges("none", files_));

  // A changes f and g, B changes f again: rolling A back restores f before A
  // and drops B's record of f too; one of A's files at a time.
  Change("A", P("f.txt"), "a\n");
  Change("A", P("g.txt"), "ga\n");
  Change("B", P("f.txt"), "b\n");
  Change("B", P("new.txt"), "n\n");
  auto r = tl_->RollbackQuestionChanges("A", P("f.txt"), files_);
  EXPECT_EQ(Content("f.txt"), "three\n");
  // A's record of f.txt and B's later one. B's had to go too, because its snapshot holds A's text,
  // which no longer applies.
  EXPECT_EQ(r.RemovedRecordCount, 2);
  EXPECT_EQ(r.RemainingFiles, std::vector<std::string>{P("g.txt")});
  EXPECT_EQ(Content("g.txt"), "ga\n");
  // A created file goes, and is gone without fault the second time.
  auto rb = tl_->RollbackQuestionChanges("B", "", files_);
  // Only new.txt is left for B, since its record of f.txt went with A's rollback. The file did not
  // exist before B, so undoing means removing it.
  EXPECT_EQ(rb.RolledBackFiles, std::vector<std::string>{P("new.txt")});
  EXPECT_EQ(Content("new.txt"), "<none>");
  EXPECT_EQ(Thrown([&] { tl_->RollbackQuestionChanges("B", "", files_); }), "question_id not found in timeline: B");
  // Question A is still known through g.txt, so here the path is what fails.
  EXPECT_EQ(Thrown([&] { tl_->RollbackQuestionChanges("A", P("x"), files_); }),
            "file_path not found in question timeline: " + P("x"));
  EXPECT_EQ(Thrown([&] { tl_->RollbackQuestionChanges(" ", "", files_); }), "question_id is required");
}

TEST_F(TimelineTest, RollbackAfterAQuestionAndChangesWithoutOne) {
  localfs::WriteFileAtomic(P("h.txt"), "h0\n", 0644);
  Change("A", P("h.txt"), "hA\n");
  Change("B", P("h.txt"), "hB\n");
  Change("C", P("made.txt"), "c\n");
  Change("C", P("made.txt"), std::nullopt);  // made and removed again
  auto r = tl_->RollbackAfterQuestionID("A", files_);
  // Counts changes and not files: one by B and two by C, over two files.
  EXPECT_EQ(r.RolledBackCount, 3);
  EXPECT_EQ(Content("h.txt"), "hA\n");
  EXPECT_EQ(Content("made.txt"), "<none>");
  EXPECT_FALSE(tl_->ListQuestionChanges("B", files_));
  // The question named in the call keeps its own record and its result on disk.
  ASSERT_TRUE(tl_->ListQuestionChanges("A", files_));

  Change("", P("anon.txt"), "x\n");
  Change("", P("anon.txt"), std::nullopt);
  // Changes made without a question id are collected under this name.
  auto c = tl_->ListQuestionChanges(kUnknownQuestion, files_);
  ASSERT_TRUE(c);
  const auto& f = c->Files.at(0);
  EXPECT_EQ(f.ChangeCount, 2);
  // The file was missing before and is missing now, so the diff is empty in spite of two changes.
  EXPECT_EQ(f.Additions + f.Deletions, 0);
  EXPECT_FALSE(f.CurrentExists);
  // A missing file has the hash of empty content, on the snapshot side too.
  EXPECT_EQ(f.CurrentMD5, md5Hex(""));
  EXPECT_EQ(f.SnapshotMD5, md5Hex(""));
}

// Filled by position: the order must follow the fields of TimelineRollbackFileMetadata. Two
// swapped strings would still compile, but the rollback would work on wrong values.
TimelineRollbackFileMetadata Meta(const TimelineChangedFile& f) {
  return {f.FileKey,     f.FilePath,     f.TargetType,    f.AssetID,    f.ContainerID, f.SnapshotPath,
          f.BeforeExisted, f.FileMode,   f.CurrentExists, f.CurrentMD5, f.SnapshotMD5, f.RollbackToken};
}

TEST_F(TimelineTest, MetadataRollbackAfterARestartNeedsItsToken) {
  // Mode 0640 differs from the 0644 that Change writes with, so the mode check at the end can tell
  // whether the old mode came back.
  localfs::WriteFileAtomic(P("m.txt"), "before\n", 0640);
  Change("M", P("m.txt"), "after\n");
  Change("M", P("made.txt"), "new\n");
  auto c = tl_->ListQuestionChanges("M", files_);
  ASSERT_TRUE(c);
  std::vector<TimelineRollbackFileMetadata> meta;
  for (auto& f : c->Files) meta.push_back(Meta(f));
  auto restarted = newTimelineManager();  // a new process: no records, the same key
  ASSERT_NE(restarted->TempDir(), tl_->TempDir());

  // Takes a copy of the list and returns the failure text; each case below alters one field of the
  // first entry.
  auto refused = [&](std::vector<TimelineRollbackFileMetadata> m) {
    return Thrown([&] { restarted->RollbackQuestionChangesWithMetadata("M", "", m, files_, roots_); });
  };
  const std::string bad = "rollback metadata is not valid for " + P("m.txt");
  auto tampered = meta;
  tampered[0].SnapshotPath = "/etc/passwd";
  EXPECT_EQ(refused(tampered), bad);
  tampered = meta;
  tampered[0].RollbackToken = "";
  EXPECT_EQ(refused(tampered), bad);
  tampered = meta;
  tampered[0].BeforeExisted = false;  // would remove the file instead
  EXPECT_EQ(refused(tampered), bad);
  // Unaltered metadata is refused as well when no workspace root is given for its target.
  EXPECT_EQ(Thrown([&] { restarted->RollbackQuestionChangesWithMetadata("M", "", meta, files_, {}); }), bad);
  // No refused call touched a file. made.txt had a valid entry in the altered lists, so one bad
  // entry must stop the whole batch before the first change.
  EXPECT_EQ(Content("m.txt"), "after\n");
  EXPECT_EQ(Content("made.txt"), "new\n");

  auto r = restarted->RollbackQuestionChangesWithMetadata("M", "", meta, files_, roots_);
  EXPECT_EQ(r.RolledBackCount, 2);
  EXPECT_EQ(Content("m.txt"), "before\n");
  EXPECT_EQ(Content("made.txt"), "<none>");
  struct stat st;
  ASSERT_EQ(::stat(P("m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Thrown([&] { restarted->RollbackQuestionChangesWithMetadata("M", "", {}, files_, roots_); }),
            "rollback metadata is required");
}

TEST_F(TimelineTest, OldTimelineFoldersGo) {
  std::string old = tmp_.path() + "/" + kTimelineDirPrefix + "old";
  std::string fresh = tmp_.path() + "/" + kTimelineDirPrefix + "fresh";
  ::mkdir(old.c_str(), 0700);
  ::mkdir(fresh.c_str(), 0700);
  // Only the old folder gets a time eight days back; the fresh one keeps the present time.
  struct timespec times[2] = {{::time(nullptr) - 8 * 86400, 0}, {::time(nullptr) - 8 * 86400, 0}};
  ::utimensat(AT_FDCWD, old.c_str(), times, 0);
  // Creating a manager does the clean-up before it returns, as the checks follow at once.
  newTimelineManager();
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tolvan::repository::tools
