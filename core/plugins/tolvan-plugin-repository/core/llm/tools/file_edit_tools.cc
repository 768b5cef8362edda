/*
 * Changes files for a language model: full writes, appends, exact text replacements and deletes.
 * Each factory packs the shared managers into a lambda that hands the parsed parameters to a
 * runner. The runner sets the target context, resolves the path inside the session's folders,
 * checks the file and asks for approval; then Apply takes a snapshot and makes the change. Writes,
 * appends and edits build their new content and diff in memory before asking, and compare the file
 * again afterwards. Progress goes to the user as a card, the outcome to the model as JSON, with an
 * error field on failure.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_edit_tools.h"

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/diff.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_approval.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"

namespace tolvan::repository::tools {

struct WriteParams : ToolTargetParams {
  std::string FilePath;
  std::string Content;
};
struct AppendParams : ToolTargetParams {
  std::string FilePath;
  std::string Content;
  // Records whether the key was sent at all, because leaving it out means true here and a plain
  // bool could not tell that from false.
  PresentBool CreateIfMissing;
  bool SkipIfAlreadyHasSuffix = false;
  std::string ExpectedNotContains;
};
struct EditParams : ToolTargetParams {
  std::string FilePath;
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};
struct MultiEditParams : ToolTargetParams {
  std::string FilePath;
  // The order matters: each operation searches the text that the one before it left.
  std::vector<MultiEditOperation> Edits;
};
struct DeleteParams : ToolTargetParams {
  std::string FilePath;
};

TOLVAN_TOOL_PARAMS(WriteParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "Absolute or relative path to write.", kRequired),
                   Param(&T::Content, "content", "Full file content to write. Existing file will be overwritten.",
                         kRequired))
TOLVAN_TOOL_PARAMS(AppendParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "Absolute or relative path to append to.", kRequired),
                   Param(&T::Content, "content", "Text content to append to the end of the file.", kRequired),
                   Param(&T::CreateIfMissing, "create_if_missing",
                         "Create the file if it does not exist. Defaults to true."),
                   Param(&T::SkipIfAlreadyHasSuffix, "skip_if_already_has_suffix",
                         "Skip without error if the existing file already ends with content."),
                   Param(&T::ExpectedNotContains, "expected_not_contains",
                         "Skip without error if the existing file already contains this text anywhere."))
TOLVAN_TOOL_PARAMS(EditParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "Absolute or relative path to an existing file to edit.", kRequired),
                   Param(&T::OldString, "old_string", "Exact text to replace. Must match file content exactly.",
                         kRequired),
                   Param(&T::NewString, "new_string", "Replacement text.", kRequired),
                   Param(&T::ReplaceAll, "replace_all", "Set true to replace every occurrence of old_string."))
TOLVAN_TOOL_PARAMS(MultiEditOperation,
                   Param(&T::OldString, "old_string",
                         "Exact text to replace. Must match the current file content exactly at this step.", kRequired),
                   Param(&T::NewString, "new_string", "Replacement text for this step.", kRequired),
                   Param(&T::ReplaceAll, "replace_all",
                         "Set true to replace every occurrence of old_string for this step."))
TOLVAN_TOOL_PARAMS(MultiEditParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "Absolute or relative path to an existing file to edit.", kRequired),
                   Param(&T::Edits, "edits", "Sequential edit operations to apply to the same file in order.",
                         kRequired))
TOLVAN_TOOL_PARAMS(DeleteParams, TOOL_TARGET_PARAMS,
                   Param(&T::FilePath, "file_path", "Absolute or relative path to the file to delete.", kRequired))

namespace {

using OJson = nlohmann::ordered_json;

// Shared by all five descriptions, so a change here alters what the model reads about each tool.
constexpr const char* kRuntimeRule =
    "\n- Works on the local, SSH and Docker container runtimes through asset_ref and container_id (container_id is "
    "the container's name).";
constexpr const char* kNewFileRules =
    "\n- Prefer editing existing files; create new files only when required.\n- Do not create documentation or README "
    "files unless the user asks for them.\n- Do not add emojis unless the user asks for them.";

// The first piece is wrapped in std::string because two plain character pointers cannot be joined
// with +. The read-first rule stated here is enforced in RunWrite; keep the two in step.
const std::string kWriteDescription =
    std::string("A text writing tool. If the file already exists, it will be completely overwritten.\n\n- Writes a "
                "file; an existing file is overwritten.") +
    kRuntimeRule +
    "\n- Use it instead of shell commands (redirection, tee, heredocs, scripts, cp, mv) to create or rewrite files; "
    "shell-based writing is prohibited unless the user explicitly asks for it, and for Docker containers this tool is "
    "required.\n- An existing file must be read with the read tool first, or the tool fails." +
    kNewFileRules;
const std::string kAppendDescription =
    std::string("A text append tool for adding content to the end of a file.\n\n- Adds content at the end of a file.") +
    kRuntimeRule +
    "\n- Use it instead of shell redirection, tee, heredocs or scripts to append; shell-based writing is prohibited "
    "unless the user explicitly asks for it, and for Docker containers this tool is required.\n- A missing file is "
    "created by default; create_if_missing=false rejects it.\n- skip_if_already_has_suffix and expected_not_contains "
    "make retries safe against duplicate appends.\n- An existing file must be read with the read tool first." +
    kNewFileRules;
// The 512 KB here, like that in the error messages, is typed by hand, while the checks use
// kMaxDiffContentBytes. Change them together.
const std::string kEditDescription =
    std::string("A text replacement tool. It requires using the Read tool first to read the part that needs to be "
                "replaced.\n\n- Replaces one exact string in a file.\n- Read the file at least once before editing "
                "it.") +
    kRuntimeRule +
    "\n- Use it instead of sed, perl, scripts, awk, redirection or heredocs; shell editing is prohibited unless the "
    "user asks for it, and for container files this tool is mandatory.\n- Keep the indentation exactly and never "
    "include line-number prefixes in old_string or new_string.\n- Prefer multi_edit for several replacements in one "
    "file.\n- It fails when old_string is not unique unless replace_all=true; use replace_all for renames.\n- Binary "
    "files and files over 512 KB cannot be edited.";
const std::string kMultiEditDescription =
    std::string("A sequential text replacement tool for making multiple edits to the same file in one call. It "
                "requires using the Read tool first.\n\n- Applies several exact replacements to one file, in order.\n- "
                "Read the file at least once first.") +
    kRuntimeRule +
    "\n- Prefer it over repeated edit calls.\n- Each step runs on the content the previous step produced.\n- Keep the "
    "indentation exactly and never include line-number prefixes.\n- Each step fails when old_string is not unique "
    "unless replace_all=true.\n- Binary files and files over 512 KB cannot be edited.";
const std::string kDeleteDescription =
    std::string("Delete a single file from the local filesystem.") + kRuntimeRule +
    "\n- Use it instead of shell rm; shell deletion is prohibited unless the user asks for it, and container files are "
    "deleted only through this tool.\n- Only files, never directories.\n- It always asks for the user's explicit "
    "confirmation.\n- The deletion is recorded by the snapshot timeline and can be rolled back by question_id.";

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The diff shown for a write: none above the diff's size limit, so a large
// write never builds the line table.
UnifiedDiff WriteDiff(const std::string& path, const std::string& oldText, const std::string& newText) {
  // One side above the limit is enough to drop the diff. The card then shows empty text and zero
  // counts, and the write itself still goes ahead.
  if (oldText.size() > kMaxDiffContentBytes || newText.size() > kMaxDiffContentBytes) return {};
  return buildUnifiedDiff(path, oldText, newText);
}

// Takes the object by value and adds the three diff fields behind its own; ordered_json keeps that
// order. This goes to cards only, so the model's result stays short.
OJson DiffData(OJson d, const UnifiedDiff& diff) {
  d["diff"] = diff.text;
  d["additions"] = diff.additions;
  d["deletions"] = diff.deletions;
  return d;
}

// What one change needs once its new content is known.
struct Managers {
  FileManagerPtr files;
  SnapshotsPtr snapshots;
  ApprovalsPtr approvals;
  MsgCardEmitter emit;
  SessionRoots roots;
};

// The file must still be what the change was built on once the user allowed it.
void CheckUnchanged(const Context& ctx, const FileManagerPtr& files, const std::string& path, bool existed,
                    const std::string& old) {
  FileInfo fi = files->Stat(ctx, path);
  // A file that appeared or vanished during the wait counts as changed, just like one with new
  // text.
  bool same = fi.Exists == existed;
  // The size is compared first, so the content is read again only when the length still fits.
  // Equal length alone proves nothing, hence the full comparison.
  if (same && existed) same = !fi.IsDir && fi.Size == int64_t(old.size()) && files->ReadFile(ctx, path) == old;
  // Thrown before Apply runs, so there is no snapshot to drop and the file keeps what the other
  // writer put there.
  if (!same) throw Error("file changed while waiting for approval: " + path);
}

// Steps 10 to 13: snapshot, parent folder, the change, commit. A failed
// change puts the file back from its snapshot, or keeps the snapshot for a
// later rollback when even that fails.
void Apply(const Context& ctx, const Managers& m, const std::string& path, bool makeParent,
           const std::function<void()>& change) {
  // Taken before anything is touched, the parent folder included, so it holds the state to return
  // to. h stays null without a snapshot manager, and each use below checks for that.
  TimelineSnapshotHandlePtr h = m.snapshots ? m.snapshots->BeginSnapshot(ctx, path, m.files) : nullptr;
  try {
    // Write and append may create a file in a folder that does not exist yet; edit and delete pass
    // false because their file has to be there already.
    if (makeParent) {
      std::string dir = fileutil::internal::Dir(path);
      if (!strutil::TrimSpace(dir).empty()) m.files->MkdirAll(ctx, dir, 0755);
    }
  } catch (...) {
    // Only the folder step failed and the file is as it was, so the snapshot is dropped without a
    // restore.
    if (h) h->Abort();
    throw;
  }
  try {
    change();
  } catch (...) {
    if (h) {
      try {
        // A failed write may have left the file cut short or half written, so the old state is put
        // back first.
        h->Restore(ctx, m.files);
        // Must follow a successful Restore: dropping the snapshot earlier would lose the only copy
        // if the restore failed.
        h->Abort();
      } catch (const std::exception& e) {
        log::Warn("llm file change failed and the file could not be restored; snapshot kept for rollback: {}",
                  e.what());
        // The file is in an unknown state here, so the snapshot is recorded as if the change had
        // worked, which keeps it within reach of a rollback.
        h->Commit();
      }
    }
    // Rethrows the error of the change itself. A failed restore was handled by the inner catch and
    // shows up only in the log.
    throw;
  }
  // Reached only when the change succeeded; from here on the timeline lists it.
  if (h) h->Commit();
}

// Steps 1 and 2: the call's target; nullopt (and the error result) on failure.
std::optional<Context> Target(const Context& callCtx, const ToolTargetParams& p, const FileManagerPtr& files) {
  Context ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
  // Reports a bad target by throwing, so the runners call this inside their own try and use the
  // result directly.
  ValidateRuntimeToolTarget(ctx, files);
  return ctx;
}

// Expects ctx to carry the call's target and path to be resolved already, as the question and tool
// call ids are read from ctx and the path is shown as given.
FileApprovalRequest Request(const Context& ctx, const Managers& m, const std::string& path, const char* op,
                            const char* mode, int64_t size, const std::string& cardId, const UnifiedDiff& diff) {
  FileApprovalRequest r;
  r.FilePath = path;
  r.Size = size;
  r.Operation = op;
  r.ApprovalMode = mode;
  r.QuestionID = GetQuestionID(ctx);
  r.ToolCallID = GetToolCallID(ctx);
  // Links the approval to the tool's card. Delete passes "", because its card starts only after
  // the user agreed.
  r.CardID = cardId;
  r.Emitter = m.emit;
  r.Diff = diff.text;
  r.Additions = diff.additions;
  r.Deletions = diff.deletions;
  return r;
}

// The path made absolute and cleaned, inside the session's folders.
std::string Resolve(const Context& ctx, const Managers& m, const std::string& given) {
  // Checked on its own so that a blank path is reported by its parameter name and does not get
  // resolved as a relative path.
  if (strutil::TrimSpace(given).empty()) throw Error("file_path is required");
  std::string path = resolvePathWithManager(ctx, m.files, given);
  // Comes after resolving, so the check judges the place where a path with ".." really ends and
  // not its spelling.
  checkInSessionRoots(ctx, m.roots, path);
  return path;
}

OJson WriteResult(const std::string& path, bool overwritten, size_t bytes) {
  return {{"file_path", path}, {"overwritten", overwritten}, {"bytes_written", bytes}};
}
OJson AppendResult(const std::string& path, bool created, bool appended, bool skipped, const std::string& reason,
                   size_t bytes) {
  OJson r = {{"file_path", path}, {"created", created}, {"appended", appended}, {"skipped", skipped}};
  // The key is present only for a skipped append, whereas the card data carries it in both cases.
  if (!reason.empty()) r["skip_reason"] = reason;
  r["bytes_appended"] = bytes;
  return r;
}
OJson EditResult(const std::string& path, int n) { return {{"file_path", path}, {"replacements", n}}; }
OJson DeleteResult(const std::string& path, bool deleted) { return {{"file_path", path}, {"deleted", deleted}}; }

// Adds the error to the tool's normal result, so the model finds the same fields after a failure
// as after a success.
OJson WithError(const Context& ctx, const char* tool, OJson r, const std::exception_ptr& err) {
  r["error"] = ToolFailure(ctx, tool, err);
  return r;
}

// The error results of the four tools, for err (the error being handled
// when none is given).
OJson recoverWriteErrorResult(const Context& ctx, const std::string& path, bool overwritten, size_t bytes,
                              std::exception_ptr err = std::current_exception()) {
  // The default for err is evaluated at each call, so inside a catch block it picks up the
  // exception being handled. Outside one it would be null, which is why the refusal paths pass
  // theirs.
  return WithError(ctx, "write", WriteResult(path, overwritten, bytes), err);
}
OJson recoverAppendErrorResult(const Context& ctx, const std::string& path, bool created, size_t bytes,
                               std::exception_ptr err = std::current_exception()) {
  // Neither appended nor skipped: a skip is a success and never comes through here.
  return WithError(ctx, "append", AppendResult(path, created, false, false, "", bytes), err);
}
OJson recoverEditErrorResult(const Context& ctx, const std::string& path,
                             std::exception_ptr err = std::current_exception()) {
  return WithError(ctx, "edit", EditResult(path, 0), err);
}
OJson recoverDeleteErrorResult(const Context& ctx, const std::string& path,
                               std::exception_ptr err = std::current_exception()) {
  return WithError(ctx, "delete", DeleteResult(path, false), err);
}

// The approval step: the user's answer, or the execution context to go on in.
// A failure that must end the turn is rethrown; any other is left to the
// caller's error result (through the returned exception).
std::exception_ptr Ask(Context& ctx, const Managers& m, const FileApprovalRequest& req) {
  // With no approval manager the call goes on at once, and the runners leave out CheckUnchanged,
  // as there was no wait.
  if (!m.approvals) return nullptr;
  try {
    m.approvals->WaitForApproval(ctx, req);
  } catch (const std::exception&) {
    auto err = std::current_exception();
    // Rethrown from inside the handler, so the exception keeps its type on the way to the runner's
    // own catch.
    if (shouldPropagateToolError(ctx, err)) throw;
    return err;
  }
  // ctx refers to the runner's variable, so the comparison, the snapshot and the change that
  // follow all run in this context. It is replaced only after an approval.
  ctx = executionContextForFileApproval(m.approvals, ctx);
  return nullptr;
}

OJson RunWrite(const Managers& m, const Context& callCtx, const WriteParams& p) {
  // Used in results as long as no resolved path exists; the card's arguments show the path as the
  // model sent it.
  std::string given = Trimmed(p.FilePath);
  Context ctx;
  try {
    ctx = *Target(callCtx, p, m.files);
  } catch (const std::exception&) {
    // Uses callCtx because ctx was never assigned. No card exists yet either, so a bad target is
    // reported to the model alone.
    return recoverWriteErrorResult(callCtx, given, false, p.Content.size());
  }
  ToolCard card(m.emit, ctx, "write");
  OJson args = {{"file_path", p.FilePath}};
  card.Start(args);
  std::string path;
  // Declared outside the try, like path, so that the handler can report as much as was known when
  // the failure came.
  bool existed = false;
  try {
    path = Resolve(ctx, m, p.FilePath);
    FileInfo fi = m.files->Stat(ctx, path);
    if (fi.Exists && fi.IsDir) throw Error("file_path must be a file, got directory: " + path);
    existed = fi.Exists;
    std::string old;
    if (existed) {
      // Overwriting text the model has not seen could destroy it unnoticed; a new file needs no
      // such proof.
      if (!HasReadUsedForFile(ctx, path)) throw Error("write requires using read on this file before overwriting it");
      // Serves as the old side of the diff and as the reference for the comparison after the
      // approval. For a new file it stays empty.
      old = m.files->ReadFile(ctx, path);
    }
    UnifiedDiff diff = WriteDiff(path, old, p.Content);
    // The session mode lets one answer cover later changes to the same file. The diff goes along
    // so that the user sees what is being allowed.
    auto refused = Ask(ctx, m, Request(ctx, m, path, "write", kApprovalModeSessionFile, 0, card.ID(), diff));
    if (refused) {
      card.Fail(args, ExceptionMessage(refused));
      return recoverWriteErrorResult(ctx, path, existed, p.Content.size(), refused);
    }
    // The answer may take long, and the user agreed to a diff against old, so a file that differs
    // by now must not be overwritten.
    if (m.approvals) CheckUnchanged(ctx, m.files, path, existed, old);
    // Keeps the permission bits of an existing file, with setuid, setgid and sticky, and cuts off
    // anything above them: 0100640 becomes 0640. A new file gets 0644.
    uint32_t mode = existed ? (fi.Mode & 07777) : 0644;
    Apply(ctx, m, path, true, [&] { m.files->WriteFile(ctx, path, p.Content, mode); });
    card.Succeed(DiffData({{"file_path", path}, {"overwritten", existed}, {"bytes_written", p.Content.size()}}, diff));
    return WriteResult(path, existed, p.Content.size());
  } catch (const std::exception& e) {
    card.Fail(args, e.what());
    // An empty path means the failure came before or while resolving it, so the trimmed input is
    // named instead.
    return recoverWriteErrorResult(ctx, path.empty() ? given : path, existed, p.Content.size());
  }
}

// Appends by reading the whole file and writing it back longer, so it needs the same checks,
// snapshot and approval as a write.
OJson RunAppend(const Managers& m, const Context& callCtx, const AppendParams& p) {
  std::string given = Trimmed(p.FilePath);
  Context ctx;
  try {
    ctx = *Target(callCtx, p, m.files);
  } catch (const std::exception&) {
    return recoverAppendErrorResult(callCtx, given, false, p.Content.size());
  }
  // Creating is the default; only an explicit false forbids it.
  bool createIfMissing = p.CreateIfMissing.present ? p.CreateIfMissing.value : true;
  // The card and the approval request both say "write"; the error result is where "append" is
  // named.
  ToolCard card(m.emit, ctx, "write");
  OJson args = {{"file_path", p.FilePath}};
  card.Start(args);
  std::string path;
  try {
    if (strutil::TrimSpace(p.FilePath).empty()) throw Error("file_path is required");
    // Must precede the suffix test, since an empty text is a suffix of every file and would pass
    // as already there.
    if (p.Content.empty()) throw Error("content is required");
    path = Resolve(ctx, m, p.FilePath);
    FileInfo fi = m.files->Stat(ctx, path);
    if (fi.Exists && fi.IsDir) throw Error("file_path must be a file, got directory: " + path);
    bool existed = fi.Exists;
    std::string old;
    if (existed) {
      if (!HasReadUsedForFile(ctx, path)) throw Error("append requires using read on this file before appending to it");
      const std::string oversized = "append does not support binary or oversized files (>512 KB): " + path;
      // Looks at the size from Stat first, so that an oversized file is never loaded; the binary
      // test needs the content and follows the read.
      if (fi.Size > int64_t(kMaxDiffContentBytes)) throw Error(oversized);
      old = m.files->ReadFile(ctx, path);
      if (isBinaryDiffContent(old)) throw Error(oversized);
    } else if (!createIfMissing) {
      throw Error("file_path does not exist and create_if_missing is false: " + path);
    }
    std::string reason =
        existed ? evaluateAppendSkipReason(old, p.Content, p.SkipIfAlreadyHasSuffix, p.ExpectedNotContains) : "";
    // A skip ends the call as a success before the approval, so a repeated append that is already
    // in place does not bother the user.
    if (!reason.empty()) {
      card.Succeed(DiffData({{"file_path", path},
                             {"created", false},
                             {"appended", false},
                             {"skipped", true},
                             {"skip_reason", reason},
                             {"bytes_appended", 0}},
                            {}));
      return AppendResult(path, false, false, true, reason, 0);
    }
    // Nothing is put between the two parts: "a" and "b" give "ab", so a needed line break must be
    // in the content. For a missing file old is empty and next is just the content.
    std::string next = old + p.Content;
    // old is within the limit, but next may exceed it; then the card shows no diff and the append
    // still takes place.
    UnifiedDiff diff = WriteDiff(path, old, next);
    auto refused = Ask(ctx, m, Request(ctx, m, path, "write", kApprovalModeSessionFile, 0, card.ID(), diff));
    if (refused) {
      card.Fail(args, ExceptionMessage(refused));
      return recoverAppendErrorResult(ctx, path, !existed, p.Content.size(), refused);
    }
    if (m.approvals) CheckUnchanged(ctx, m.files, path, existed, old);
    uint32_t mode = existed ? (fi.Mode & 07777) : 0644;
    // Writes next and not just the addition. This relies on the comparison above: with text added
    // meanwhile, the full write would drop it.
    Apply(ctx, m, path, true, [&] { m.files->WriteFile(ctx, path, next, mode); });
    card.Succeed(DiffData({{"file_path", path},
                           {"created", !existed},
                           {"appended", true},
                           {"skipped", false},
                           {"skip_reason", ""},
                           {"bytes_appended", p.Content.size()}},
                          diff));
    return AppendResult(path, !existed, true, false, "", p.Content.size());
  } catch (const std::exception& e) {
    card.Fail(args, e.what());
    return recoverAppendErrorResult(ctx, path.empty() ? given : path, false, p.Content.size());
  }
}

// Serves both edit and multi_edit; a single edit arrives as a list of one operation, so both
// follow the same rules and give the same messages.
OJson RunEdit(const Managers& m, const Context& callCtx, const std::string& filePath,
              const std::vector<MultiEditOperation>& ops, const ToolTargetParams& target) {
  Context ctx;
  try {
    ctx = *Target(callCtx, target, m.files);
  } catch (const std::exception&) {
    return recoverEditErrorResult(callCtx, filePath);
  }
  int count = int(ops.size());
  ToolCard card(m.emit, ctx, "edit");
  // batch_edit turns true from two operations on, so a multi_edit with one step is shown like a
  // plain edit.
  card.Start({{"file_path", filePath}, {"edit_count", count}, {"batch_edit", count >= 2}});
  std::string path;
  // Holds path by reference, so it names the resolved file as soon as there is one. Refusals and
  // exceptions both end here, which keeps card and result in agreement.
  auto fail = [&](const std::exception_ptr& err) {
    card.Fail({{"file_path", path.empty() ? filePath : path}}, ExceptionMessage(err));
    return recoverEditErrorResult(ctx, path.empty() ? filePath : path, err);
  };
  try {
    // A first, coarse test that needs no path: some read must have happened. The test for this
    // very file follows once its path is resolved.
    if (!HasReadUsed(ctx)) throw Error("edit requires using read at least once before editing");
    if (strutil::TrimSpace(filePath).empty()) throw Error("file_path is required");
    if (ops.empty()) throw Error("edits must contain at least one edit operation");
    path = Resolve(ctx, m, filePath);
    FileInfo fi = m.files->Stat(ctx, path);
    if (!fi.Exists) throw Error("file_path does not exist: " + path);
    if (fi.IsDir) throw Error("file_path must be a file, got directory: " + path);
    if (!HasReadUsedForFile(ctx, path)) throw Error("edit requires using read on this file before editing it");
    const std::string oversized = "edit does not support binary or oversized files (>512 KB): " + path;
    if (fi.Size > int64_t(kMaxDiffContentBytes)) throw Error(oversized);
    std::string old = m.files->ReadFile(ctx, path);
    if (isBinaryDiffContent(old)) throw Error(oversized);
    // Runs in memory only. If a step fails, this throws before the user is asked, and the file
    // keeps its old text even when earlier steps matched.
    auto [next, replacements] = applyMultiEditOperations(old, ops);
    UnifiedDiff diff = buildUnifiedDiffFromBytes(path, old, next);
    auto refused = Ask(ctx, m, Request(ctx, m, path, "edit", kApprovalModeSessionFile, 0, card.ID(), diff));
    if (refused) return fail(refused);
    if (m.approvals) CheckUnchanged(ctx, m.files, path, true, old);
    uint32_t mode = fi.Mode & 07777;
    // next was built from old, so the write is right only while the file still equals old, which
    // the line before the mode has checked.
    Apply(ctx, m, path, false, [&] { m.files->WriteFile(ctx, path, next, mode); });
    card.Succeed(DiffData({{"file_path", path},
                           {"replacements", replacements},
                           {"edit_count", count},
                           {"batch_edit", count >= 2}},
                          diff));
    return EditResult(path, replacements);
  } catch (const std::exception&) {
    return fail(std::current_exception());
  }
}

OJson RunDelete(const Managers& m, const Context& callCtx, const DeleteParams& p) {
  std::string given = Trimmed(p.FilePath);
  Context ctx;
  try {
    ctx = *Target(callCtx, p, m.files);
  } catch (const std::exception&) {
    return recoverDeleteErrorResult(callCtx, given);
  }
  ToolCard card(m.emit, ctx, "delete");
  OJson args = {{"file_path", p.FilePath}};
  std::string path;
  try {
    path = Resolve(ctx, m, p.FilePath);
    FileInfo fi = m.files->Stat(ctx, path);
    if (!fi.Exists) throw Error("file_path does not exist: " + path);
    if (fi.IsDir) throw Error("delete only supports a single file, got directory: " + path);
    // Asks each time, whatever was allowed for the session, and passes the size because the user
    // sees it in place of a diff.
    auto refused = Ask(ctx, m, Request(ctx, m, path, "delete", kApprovalModeAlways, fi.Size, "", {}));
    // The card has not been started at this point, so a refusal is reported in the result alone.
    if (refused) return recoverDeleteErrorResult(ctx, path, refused);
    card.Start({{"file_path", path}});
    // Read after the approval, so the diff on the card shows the text that is there when the file
    // goes and not what was there when the question came up.
    std::string old = m.files->ReadFile(ctx, path);
    // Compared with empty text, so the whole content appears as deletions.
    UnifiedDiff diff = buildUnifiedDiffFromBytes(path, old, "");
    Apply(ctx, m, path, false, [&] { m.files->RemoveFile(ctx, path); });
    card.Succeed(DiffData({{"file_path", path}, {"deleted", true}}, diff));
    return DeleteResult(path, true);
  } catch (const std::exception& e) {
    card.Fail(args, e.what());
    return recoverDeleteErrorResult(ctx, path.empty() ? given : path);
  }
}

}  // namespace

// Works on its own copy of the text and feeds each step the result of the one before. Returns the
// final text with the number of replacements summed over all steps; an empty list gives the text
// back with 0.
std::pair<std::string, int> applyMultiEditOperations(std::string text, const std::vector<MultiEditOperation>& ops) {
  int total = 0;
  for (size_t i = 0; i < ops.size(); i++) {
    const auto& op = ops[i];
    // An empty search text matches everywhere and would move the search on by 0, so the loop below
    // would never end.
    if (op.OldString.empty()) throw Error(fmt::format("edits[{}].old_string is required", i));
    std::vector<size_t> at;
    // Collects the matches before anything is changed, so their number is known for the check and
    // the message. The search resumes behind each match: in "aaa", "aa" is found at 0 only.
    for (size_t pos = text.find(op.OldString); pos != std::string::npos;
         pos = text.find(op.OldString, pos + op.OldString.size()))
      at.push_back(pos);
    if (at.empty()) throw Error(fmt::format("edits[{}].old_string not found in file", i));
    // More than one match without replace_all is refused instead of taking the first: "x" in "x y
    // x" reports 2 matches.
    if (!op.ReplaceAll && at.size() != 1)
      throw Error(fmt::format(
          "edits[{}].old_string is not unique ({} matches); provide more context or set replace_all=true", i,
          at.size()));
    if (!op.ReplaceAll) at.resize(1);
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    // Copies the gap before each match, then the new text. For "x y x" with "z" the matches are 0
    // and 4: "z", then " y " and "z". Inserted text is not searched again in this step, so
    // replacing "a" by "aa" ends too.
    for (size_t pos : at) {
      out.append(text, from, pos - from);
      out += op.NewString;
      from = pos + op.OldString.size();
    }
    // Adds the rest behind the last match. from may equal the length of the text, which append
    // accepts and treats as nothing to add.
    out.append(text, from, std::string::npos);
    text = std::move(out);
    total += int(at.size());
  }
  return {std::move(text), total};
}

std::string evaluateAppendSkipReason(std::string_view oldContent, std::string_view content, bool skipIfSuffix,
                                     std::string_view expectedNotContains) {
  // An empty value switches this test off; without that check it would be found in every file and
  // block each append. This reason also wins when both apply.
  if (!expectedNotContains.empty() && oldContent.find(expectedNotContains) != std::string_view::npos)
    return "expected_not_contains matched existing content";
  // The length test must come first, as the subtraction in the next line would wrap around for
  // content longer than the file. With "a\nb\n" and "b\n" the comparison starts at 4 - 2 = 2.
  if (skipIfSuffix && oldContent.size() >= content.size() &&
      oldContent.compare(oldContent.size() - content.size(), content.size(), content) == 0)
    return "content already exists as file suffix";
  return "";
}

AgentToolPtr NewWriteToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                      MsgCardEmitter emit, SessionRoots roots) {
  Managers m{std::move(files), std::move(snapshots), std::move(approvals), std::move(emit), std::move(roots)};
  // The lambda holds its own copy of m, so the tool does not depend on this function's local
  // variable.
  return NewInvokableTool<WriteParams>("write", kWriteDescription,
                                       [m](const Context& ctx, const WriteParams& p) { return RunWrite(m, ctx, p); });
}

AgentToolPtr NewAppendToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                       MsgCardEmitter emit, SessionRoots roots) {
  Managers m{std::move(files), std::move(snapshots), std::move(approvals), std::move(emit), std::move(roots)};
  return NewInvokableTool<AppendParams>(
      "append", kAppendDescription, [m](const Context& ctx, const AppendParams& p) { return RunAppend(m, ctx, p); });
}

AgentToolPtr NewEditToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                     MsgCardEmitter emit, SessionRoots roots) {
  Managers m{std::move(files), std::move(snapshots), std::move(approvals), std::move(emit), std::move(roots)};
  return NewInvokableTool<EditParams>("edit", kEditDescription, [m](const Context& ctx, const EditParams& p) {
    // Wraps the three values in a list of one operation, so messages speak of edits[0] for a
    // single edit as well. p is passed again for its target fields.
    return RunEdit(m, ctx, p.FilePath, {{p.OldString, p.NewString, p.ReplaceAll}}, p);
  });
}

AgentToolPtr NewMultiEditToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                          MsgCardEmitter emit, SessionRoots roots) {
  Managers m{std::move(files), std::move(snapshots), std::move(approvals), std::move(emit), std::move(roots)};
  // Shares RunEdit with the edit tool, so error results of both carry the tool name "edit".
  return NewInvokableTool<MultiEditParams>(
      "multi_edit", kMultiEditDescription,
      [m](const Context& ctx, const MultiEditParams& p) { return RunEdit(m, ctx, p.FilePath, p.Edits, p); });
}

// roots limits deletes to the session's folders just as it does for the other tools, through
// Resolve.
AgentToolPtr NewDeleteToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                       MsgCardEmitter emit, SessionRoots roots) {
  Managers m{std::move(files), std::move(snapshots), std::move(approvals), std::move(emit), std::move(roots)};
  return NewInvokableTool<DeleteParams>(
      "delete", kDeleteDescription, [m](const Context& ctx, const DeleteParams& p) { return RunDelete(m, ctx, p); });
}

}  // namespace tolvan::repository::tools
