// The local command manager: runs the assistant's shell commands on this
// machine after the approval step, in the foreground (the call waits) or in
// the background (a session with captured output, read, waited for and
// killed by its shell id), and closes a background call's "shell" card when
// the session ends.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/util/strutil/limited_rune_buffer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::fileutil {
class ChildProcess;
}

namespace tolvan::repository::tools {

inline constexpr int kShellOutputLimit = 30000;
inline constexpr int64_t kDefaultShellTimeoutMs = 120000;
inline constexpr int64_t kMaxForegroundTimeoutMs = 600000;
// Finished background sessions kept per manager; beyond it the oldest whose
// output was read are dropped.
inline constexpr size_t kMaxFinishedShellSessions = 100;

inline constexpr const char* kShellApprovalReason = "非白名单命令需要确认后执行";
inline constexpr const char* kShellApprovalDetail = "non-whitelisted command requires confirmation";

// The one approval slot of a runtime, shared by its shell and file approvals,
// so the page shows one approval of a session at a time.
class ApprovalQueue {
 public:
  using Release = std::function<void()>;
  // Waits for the slot until waitCtx or lifeCtx ends (their error is thrown:
  // lifeCtx's end as the cancellation). The release gives the slot back once.
  Release Acquire(const Context& waitCtx, const Context& lifeCtx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};
using ApprovalQueuePtr = std::shared_ptr<ApprovalQueue>;
// Acquire on a null queue admits at once.
ApprovalQueue::Release AcquireSlot(const ApprovalQueuePtr& q, const Context& waitCtx, const Context& lifeCtx);

// The one decision an open approval waits for: given once by the page's
// reply, taken by the waiting task.
class ApprovalDecisionBox {
 public:
  enum class End { decided, timedOut, ended };
  // False, and nothing changed, when a decision is already there.
  bool Offer(const ApprovalDecision& decision, const std::string& reason);
  // Waits for the decision until ctx ends or, when ttl is above 0, ttl passes.
  End Wait(const Context& ctx, Duration ttl);
  // The decision and its reason, once Wait returned decided.
  std::pair<ApprovalDecision, std::string> Decision();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<ApprovalDecision, std::string>> result_;
};

// An approval card's event without its data: id, type, status, the call's
// ids and the time now.
msg_card::MsgCardEvent approvalCardEvent(const std::string& id, const char* type, int status,
                                         const std::string& toolCallId, const std::string& questionId);

// A capture that keeps the first maxRunes characters of a stream; writes
// never fail or block.
class safeLimitBuffer {
 public:
  explicit safeLimitBuffer(int maxRunes) : buf_(maxRunes <= 0 ? INT64_MAX : maxRunes) {}
  void Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    buf_.Write(bytes);
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_.String();
  }
  // Bytes past the cap were dropped.
  bool Truncated() const {
    std::lock_guard lock(mu_);
    return buf_.Truncated();
  }

 private:
  mutable std::mutex mu_;
  strutil::LimitedRuneBuffer buf_;
};

// A command's failure that still carries what the runner had (shell used,
// output so far): the shell tool keeps it and adds the failure text.
class BashResultError : public Error {
 public:
  BashResultError(const std::string& text, BashResult r) : Error(text), result(std::move(r)) {}
  BashResult result;
};

// What the approval step and the runners are given for one command.
struct shellExecParams {
  std::string Command;
  std::string Shell;
  std::optional<int64_t> Timeout;
  std::string Description;
  bool RunInBackground = false;
  std::string CardID;
  std::string QuestionID;
  std::string ToolCallID;
  MsgCardEmitter Emitter;
};

struct bashSession;

class BashSessionManager : public CommandManager,
                           public CommandApprovalRequester,
                           public CommandApprovalResolver,
                           public executionContextProvider,
                           public PendingApprovalCounter,
                           public PendingApprovalCanceller {
 public:
  // rootCtx is the manager's lifetime: its end kills the background commands
  // and ends the approval waits. queue may be shared with a file approval
  // manager; null gives the manager a slot of its own.
  explicit BashSessionManager(const Context& rootCtx, ApprovalQueuePtr queue = nullptr,
                              Duration approvalTTL = Duration::zero());
  ~BashSessionManager() override;

  BashResult Execute(const Context& ctx, const CommandRequest& req) override;
  KillShellResult Kill(const Context& ctx, const std::string& shellId) override;
  KillShellResult KillSession(const std::string& shellId);
  BashOutputResult Output(const Context& ctx, const std::string& shellId, const std::string& filter) override;
  WaitShellResult Wait(const Context& ctx, const std::string& shellId) override;
  Context ExecutionContext(const Context& ctx) override;

  void WaitForApproval(const Context& ctx, CommandRequest& req) override;
  void ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                       const std::string& rejectReason) override;
  int PendingApprovalCount() override;
  void CancelPendingApprovals() override;

  const ApprovalQueuePtr& Queue() const { return approvalQueue_; }

 private:
  struct pending;
  void waitForApproval(const Context& ctx, const shellExecParams& p);
  BashResult runForeground(const Context& execCtx, const shellExecParams& p);
  BashResult runBackground(const shellExecParams& p);
  std::shared_ptr<bashSession> find(const std::string& id);
  void dropOldFinished();

  Context rootCtx_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<bashSession>> sessions_;
  std::mutex approvalMu_;
  std::map<std::string, std::shared_ptr<pending>> pendingApproval_;
  Duration approvalTTL_;
  ApprovalQueuePtr approvalQueue_;
};

// The output a result carries: at most 30000 characters, ending in the
// truncation marker when the text was longer or a capture dropped its rest.
std::string limitShellOutput(std::string_view text, bool captureTruncated);
// "a" and "b" trimmed, joined by a line feed when both are non-empty.
std::string combineOutputs(std::string_view out, std::string_view err);
// The lines of text matching filter (RE2, unanchored), trimmed; text itself
// for an empty filter. Throws "invalid filter regex: ..." for a bad filter.
std::string applyOutputFilter(std::string_view text, std::string_view filter);

}  // namespace tolvan::repository::tools
