// The approval of the assistant's file changes: writes, appends and edits ask
// until the user allows that file on that target for the session; deletes ask
// every time. The question is an approval card showing the change; one
// approval of a runtime is open at a time (the slot shared with the shell).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

inline constexpr const char* kFileApprovalTimedOut = "file approval timed out";
inline constexpr const char* kApprovalModeSessionFile = "session_file";
inline constexpr const char* kApprovalModeAlways = "always";

class FileApprovalSessionManager : public FileApprovalManager,
                                   public executionContextProvider,
                                   public PendingApprovalCounter,
                                   public PendingApprovalCanceller {
 public:
  // rootCtx ends every wait (the session's life); approvalTTL 0 waits without
  // limit; queue is the runtime's approval slot (null: one of its own).
  explicit FileApprovalSessionManager(const Context& rootCtx, ApprovalQueuePtr queue = nullptr,
                                      Duration approvalTTL = Duration::zero());
  ~FileApprovalSessionManager() override;

  void WaitForApproval(const Context& ctx, const FileApprovalRequest& req) override;
  void ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                       const std::string& rejectReason) override;
  Context ExecutionContext(const Context& ctx) override;
  int PendingApprovalCount() override;
  void CancelPendingApprovals() override;

  struct pendingApproval;

 private:
  void deleteApproval(const std::string& id);
  void markApproved(const std::string& key);

  Context rootCtx_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pendingApproval>> pending_;
  std::set<std::string> approved_;
  Duration approvalTTL_;
  ApprovalQueuePtr approvalQueue_;
};

// "write", "delete", or "edit" for anything else (trimmed, any case).
std::string normalizeFileApprovalOperation(std::string_view op);
// The card's "detail": the standard text for a blank or standard reason,
// else the text with the reason.
std::string buildFileApprovalDetail(std::string_view operation, std::string_view path, int64_t size,
                                    std::string_view reason);

}  // namespace tolvan::repository::tools
