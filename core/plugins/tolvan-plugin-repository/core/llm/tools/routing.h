// The runtime of an assistant that acts on this machine, an SSH host or a
// container within one conversation: routers that hand each call to the
// local managers or to a new frontend manager for the call's target, and the
// constructors that assemble a runtime with its one approval queue.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/frontend_runtime.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

// Commands by the call's target; a background shell started on a remote
// target is remembered by its id, so that its output, wait and kill reach
// the same target whatever the later call names. Approvals are always asked
// and answered by the local manager.
class RoutingCommandManager : public CommandManager,
                              public RuntimeTargetValidator,
                              public CommandApprovalRequester,
                              public CommandApprovalResolver,
                              public executionContextProvider,
                              public PendingApprovalCounter,
                              public PendingApprovalCanceller {
 public:
  RoutingCommandManager(std::shared_ptr<CommandManager> local, std::shared_ptr<rpc::Conn> rpc,
                        int64_t frontendTimeoutMs = kFrontendRuntimeTimeoutMs);

  BashResult Execute(const Context& ctx, const CommandRequest& req) override;
  KillShellResult Kill(const Context& ctx, const std::string& shellId) override;
  BashOutputResult Output(const Context& ctx, const std::string& shellId, const std::string& filter) override;
  WaitShellResult Wait(const Context& ctx, const std::string& shellId) override;
  void ValidateTarget(const Context& ctx) override;
  void WaitForApproval(const Context& ctx, CommandRequest& req) override;
  void ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                       const std::string& rejectReason) override;
  Context ExecutionContext(const Context& ctx) override;
  int PendingApprovalCount() override;
  void CancelPendingApprovals() override;

  const std::shared_ptr<CommandManager>& Local() const { return local; }

 private:
  std::pair<std::shared_ptr<CommandManager>, TargetRef> managerForContext(const Context& ctx);
  std::pair<std::shared_ptr<CommandManager>, TargetRef> managerForShell(const Context& ctx, const std::string& id);
  std::shared_ptr<CommandManager> resolveCommandManager(const TargetRef& t);
  void trackShellTarget(const std::string& shellId, bool running, const TargetRef& t);
  std::string routeLabel(const std::shared_ptr<CommandManager>& m) const;

  std::shared_ptr<CommandManager> local;
  std::shared_ptr<rpc::Conn> rpc;
  std::shared_mutex mu;
  std::map<std::string, TargetRef> shellTarget;
  int64_t frontendTimeout;
};

// Files by the call's target; nothing is logged or remembered.
class RoutingFileManager : public FileManager, public RuntimeTargetValidator {
 public:
  RoutingFileManager(FileManagerPtr local, std::shared_ptr<rpc::Conn> rpc,
                     int64_t frontendTimeoutMs = kFrontendRuntimeTimeoutMs);

  std::string AbsPath(const Context& ctx, const std::string& path) override;
  std::vector<std::string> Glob(const Context& ctx, const std::string& baseDir, const std::string& pattern) override;
  std::string Grep(const Context& ctx, const GrepQuery& q) override;
  void MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) override;
  std::vector<FileEntry> ReadDir(const Context& ctx, const std::string& path) override;
  std::string ReadFile(const Context& ctx, const std::string& path) override;
  void RemoveFile(const Context& ctx, const std::string& path) override;
  FileInfo Stat(const Context& ctx, const std::string& path) override;
  std::string WorkingDir(const Context& ctx) override;
  void WriteFile(const Context& ctx, const std::string& path, const std::string& data, uint32_t mode) override;
  void ValidateTarget(const Context& ctx) override;

  // The manager a call on this context goes to (throws as the operations do).
  FileManagerPtr resolveFileManager(const Context& ctx);

 private:
  FileManagerPtr local;
  std::shared_ptr<rpc::Conn> rpc;
  int64_t frontendTimeout;
};

// The manager files acts through for the call: a router's choice, else files.
FileManagerPtr fileManagerForCall(const Context& ctx, const FileManagerPtr& files);

// What the three constructors may be told besides the Parts' arguments.
struct RuntimeOptions {
  // The frontend managers' reply time-out; tests shorten it.
  int64_t frontendTimeoutMs = kFrontendRuntimeTimeoutMs;
};

// The runtime of the given managers; without a file approval manager one of
// its own (background root, no time-out, a queue of its own).
ToolRuntimePtr NewToolRuntime(std::shared_ptr<CommandManager> commands, FileManagerPtr files,
                              std::shared_ptr<SnapshotStore> snapshots, std::shared_ptr<FileApprovalManager> approvals,
                              std::string_view targetId, std::string_view targetType, std::string_view containerId);
// This machine only: a BashSessionManager and a file approval manager over
// one approval queue with ctx as their lifetime (none: for ever), the local
// file manager and the process-wide file timeline. Throws the timeline's error.
ToolRuntimePtr NewLocalToolRuntime(const Context* ctx);
// As NewLocalToolRuntime behind routers that send calls for SSH hosts and
// containers over conn (may be null); no snapshot store: the process-wide one.
ToolRuntimePtr NewRoutingToolRuntime(const Context* ctx, std::shared_ptr<rpc::Conn> conn,
                                     std::shared_ptr<SnapshotStore> snapshots, std::string_view targetId,
                                     std::string_view targetType, std::string_view containerId,
                                     const RuntimeOptions& options = {});

}  // namespace tolvan::repository::tools
