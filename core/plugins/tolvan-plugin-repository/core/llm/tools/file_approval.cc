/*
 * Holds a file change back until the user answers an approval card. The calling thread checks
 * whether the file is already allowed, takes the shared slot, registers a record, sends the card
 * and blocks on the record's decision box; another thread finds the record by its id and puts the
 * answer in that box. One mutex guards both the open records and the allowed keys, and it is not
 * held while waiting, sending a card or offering an answer. Approval is a normal return, and every
 * other outcome is an exception, so callers must make the change only after the wait returns.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_approval.h"

#include <condition_variable>
#include <optional>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// These two texts double as markers: buildFileApprovalDetail compares against them to pick its
// standard wording, so the caller and the comparison must use the same constants.
constexpr const char* kDeleteReason = "delete requires confirmation";
constexpr const char* kFirstMutationReason = "first file mutation requires confirmation";

}  // namespace

// One open question, shared by the waiting thread and whoever resolves it. The fields are filled
// in before the record enters pending_ and are not written afterwards; only the box changes.
struct FileApprovalSessionManager::pendingApproval {
  std::string ID, FilePath;
  int64_t Size = 0;
  std::string Operation, ApprovalMode;
  TargetRef Target;
  std::string QuestionID, ToolCallID, CardID;
  MsgCardEmitter Emitter;
  std::string Key;
  std::string Diff;
  int Additions = 0, Deletions = 0;
  ApprovalDecisionBox box;
};

// Unknown or empty operations become "edit", so later code has three values to handle: " WRITE "
// gives "write", "append" gives "edit".
std::string normalizeFileApprovalOperation(std::string_view op) {
  std::string o = strutil::AsciiLower(strutil::TrimSpace(op));
  if (o == "write" || o == "delete") return o;
  return "edit";
}

std::string buildFileApprovalDetail(std::string_view operation, std::string_view path, int64_t size,
                                    std::string_view reason) {
  std::string op = normalizeFileApprovalOperation(operation);
  // Only the delete texts use the size, and a size of zero or less is left out. Size 12 adds "，大小
  // 12 bytes" after the path.
  std::string sizePart = size > 0 ? fmt::format("，大小 {} bytes", size) : "";
  std::string r = Trimmed(reason);
  if (r.empty() || r == kDeleteReason || r == kFirstMutationReason) {
    if (op == "write") return fmt::format("文件 {} 将在当前会话中首次执行写入操作。", path);
    if (op == "delete") return fmt::format("文件 {}{} 将被永久删除。", path, sizePart);
    return fmt::format("文件 {} 将在当前会话中首次执行编辑操作。", path);
  }
  if (op == "write") return fmt::format("文件 {} 将执行写入操作。{}", path, r);
  if (op == "delete") return fmt::format("文件 {}{}。{}", path, sizePart, r);
  return fmt::format("文件 {} 将执行编辑操作。{}", path, r);
}

FileApprovalSessionManager::FileApprovalSessionManager(const Context& rootCtx, ApprovalQueuePtr queue,
                                                       Duration approvalTTL)
    : rootCtx_(rootCtx),
      approvalTTL_(approvalTTL),
      approvalQueue_(queue ? std::move(queue) : std::make_shared<ApprovalQueue>()) {}

FileApprovalSessionManager::~FileApprovalSessionManager() = default;

// Strips the call's own cancellation and ties the result to the root context, the same combination
// WaitForApproval uses for its wait.
Context FileApprovalSessionManager::ExecutionContext(const Context& ctx) {
  return ValueAwareContext(rootCtx_, WithoutCancel(ctx));
}

// Callers still queued for the slot are not counted, since a record is registered only once the
// slot is held.
int FileApprovalSessionManager::PendingApprovalCount() {
  std::lock_guard lock(mu_);
  return int(pending_.size());
}

void FileApprovalSessionManager::deleteApproval(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

// Takes mu_ itself, so it must not be called with the lock held; std::mutex is not recursive.
void FileApprovalSessionManager::markApproved(const std::string& key) {
  std::string k = Trimmed(key);
  if (k.empty()) return;
  std::lock_guard lock(mu_);
  approved_.insert(k);
}

// Returns when the change may go ahead and throws otherwise. The emitter and the path are checked
// before the session's allowed files, so a request without an emitter fails even for a file
// already allowed.
void FileApprovalSessionManager::WaitForApproval(const Context& ctx, const FileApprovalRequest& req) {
  if (!req.Emitter) throw Error("file approval is required but no approval emitter is available");
  std::string path = Trimmed(req.FilePath);
  if (path.empty()) throw Error("file_path is required");
  std::string op = normalizeFileApprovalOperation(req.Operation);
  // A known mode in the request wins over the operation. Any other value, blank included, falls
  // back to asking each time for a delete and once per session for the rest.
  std::string mode = req.ApprovalMode == kApprovalModeAlways || req.ApprovalMode == kApprovalModeSessionFile
                         ? req.ApprovalMode
                         : (op == "delete" ? kApprovalModeAlways : kApprovalModeSessionFile);
  TargetRef target = GetTargetRef(ctx);
  std::string key;
  if (mode == kApprovalModeSessionFile) {
    // The key is made of target and path without the operation, so allowing an edit for the
    // session also covers a later write to that file on the same target.
    key = targetPathKey(target, path);
    if (key.empty()) throw Error("file_path is required");
    std::lock_guard lock(mu_);
    if (approved_.count(key)) return;
  }

  auto rec = std::make_shared<pendingApproval>();
  rec->ID = msg_card::GenCardId();
  rec->FilePath = path;
  rec->Size = req.Size;
  rec->Operation = op;
  rec->ApprovalMode = mode;
  rec->Target = target;
  rec->QuestionID = Trimmed(req.QuestionID);
  rec->ToolCallID = Trimmed(req.ToolCallID);
  rec->CardID = Trimmed(req.CardID);
  rec->Emitter = req.Emitter;
  rec->Key = key;
  rec->Diff = req.Diff;
  rec->Additions = req.Additions;
  rec->Deletions = req.Deletions;

  // The call's own cancellation (an aborted turn) leaves the question open:
  // only the session's end closes it.
  Context waitCtx = ValueAwareContext(rootCtx_, WithoutCancel(ctx));
  // Taken before the record is registered and the card sent, so a question becomes visible only
  // when its turn comes.
  ApprovalQueue::Release release = AcquireSlot(approvalQueue_, waitCtx, rootCtx_);
  struct Releaser {
    ApprovalQueue::Release& r;
    ~Releaser() { r(); }
  } releaser{release};

  {
    // Registered before the card goes out, so that an answer sent as soon as the card appears
    // finds its record.
    std::lock_guard lock(mu_);
    pending_[rec->ID] = rec;
  }
  // Declared after the releaser and therefore destroyed first: the record leaves pending_ before
  // the slot passes on, on return and on throw alike.
  struct Remover {
    FileApprovalSessionManager* m;
    std::string id;
    ~Remover() { m->deleteApproval(id); }
  } remover{this, rec->ID};

  // Sends the card for this approval id: status 0 when the question opens, status 1 with resolved
  // set when the wait ends without an answer. The reason ends up in the detail text.
  auto card = [&](int status, bool resolved, const std::string& reason) {
    msg_card::MsgCardEvent e = approvalCardEvent(rec->ID, "fileApproval", status, rec->ToolCallID, rec->QuestionID);
    bool del = rec->Operation == "delete";
    const char* label = rec->Operation == "write" ? "即将写入的文件" : del ? "即将删除的文件" : "即将修改的文件";
    const char* desc = del ? "删除文件前需要用户确认。"
                       : rec->Operation == "write" ? "本会话首次写入该文件前需要确认。"
                                                   : "本会话首次编辑该文件前需要确认。";
    CardData d = {
        {"approval_id", rec->ID},
        {"command", rec->FilePath},
        {"command_label", label},
        {"description", desc},
        {"detail", buildFileApprovalDetail(rec->Operation, rec->FilePath, rec->Size, reason)},
        {"danger_text",
         del ? "该文件会被立即删除。虽然当前问答支持回滚，但删除操作本身仍应视为高风险操作。" : ""},
        {"shell", rec->Operation},
        {"background", false},
        {"resolved", resolved},
        {"approved", false},
        {"dangerous", del},
        {"operation", rec->Operation},
        {"approval_mode", rec->ApprovalMode},
        {"approve_session_label", rec->ApprovalMode == kApprovalModeSessionFile ? "允许当前会话自动修改此文件" : ""},
        {"card_id", rec->CardID},
        {"diff", rec->Diff},
        {"additions", rec->Additions},
        {"deletions", rec->Deletions},
        {"target_type", rec->Target.Type},
        {"asset_id", rec->Target.ID}};
    if (!rec->Target.ContainerID.empty()) d["container_id"] = rec->Target.ContainerID;
    e.Data = std::move(d);
    rec->Emitter(e);
  };
  log::Info("llm file approval queued approval_id={} question_id={} tool_call_id={} operation={} mode={} {}", rec->ID,
            rec->QuestionID, rec->ToolCallID, rec->Operation, rec->ApprovalMode, formatTargetRef(rec->Target));
  card(0, false, rec->Operation == "delete" ? kDeleteReason : kFirstMutationReason);

  // The time limit starts here, after the slot was obtained, so time spent queueing does not use
  // it up.
  ApprovalDecisionBox::End end = rec->box.Wait(waitCtx, approvalTTL_);
  if (end == ApprovalDecisionBox::End::timedOut) {
    log::Warn("llm file approval timed out approval_id={}", rec->ID);
    card(1, true, kFileApprovalTimedOut);
    throw Error(kFileApprovalTimedOut);
  }
  if (end == ApprovalDecisionBox::End::ended) {
    std::string why = waitCtx.Err().empty() ? kContextCanceled : waitCtx.Err();
    log::Warn("llm file approval context canceled approval_id={} err={}", rec->ID, why);
    card(1, true, why);
    // Throws the context's own error if it has one; the generic cancellation below covers the case
    // where this call returns.
    waitCtx.ThrowIfDone();
    throw CanceledError();
  }
  auto [decision, reason] = rec->box.Decision();
  log::Info("llm file approval resolved approval_id={} decision={}", rec->ID, decision);
  // A plain approval is not remembered, so the next change to the same file asks again.
  if (decision == kDecisionApprove) return;
  if (decision == kDecisionApproveSession) {
    // In the always mode a session approval counts for this one change only, as there is no key to
    // remember.
    if (rec->ApprovalMode == kApprovalModeSessionFile) markApproved(rec->Key);
    return;
  }
  if (decision == kDecisionReject) {
    // A blank reason gives the bare rejection, without a dangling ": " at the end.
    if (!strutil::TrimSpace(reason).empty())
      throw WrapText(std::string(kFileApprovalRejected) + ": " + Trimmed(reason),
                     ApprovalDecisionError(kFileApprovalRejected));
    throw ApprovalDecisionError(kFileApprovalRejected);
  }
  // Whatever is neither an approval nor a rejection ends here, including the cancel decision from
  // CancelPendingApprovals.
  throw ApprovalDecisionError(kFileApprovalCancelled);
}

// Delivers the user's answer from another thread. It throws for a blank id, an empty decision, an
// id no longer pending, and a question that already has its answer.
void FileApprovalSessionManager::ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                                                 const std::string& rejectReason) {
  std::string id = Trimmed(approvalId);
  if (id.empty()) throw Error("approval id is required");
  ApprovalDecision d = NormalizeApprovalDecision(decision);
  if (d.empty()) throw Error("approval decision is required");
  std::shared_ptr<pendingApproval> rec;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // The copied pointer keeps the record alive after the lock is dropped, even if the waiter
    // removes it from the map in the meantime.
    if (it != pending_.end()) rec = it->second;
  }
  if (!rec) throw Error("file approval not found: " + id);
  if (!rec->box.Offer(d, Trimmed(rejectReason))) throw Error("file approval already resolved: " + id);
}

void FileApprovalSessionManager::CancelPendingApprovals() {
  std::vector<std::shared_ptr<pendingApproval>> all;
  {
    // Copies the records first, so the offers run without the lock that woken waiters need to
    // remove themselves.
    std::lock_guard lock(mu_);
    for (auto& [id, rec] : pending_) all.push_back(rec);
  }
  for (auto& rec : all) rec->box.Offer(kDecisionCancel, "");  // one answered meanwhile keeps its answer
}

}  // namespace tolvan::repository::tools
