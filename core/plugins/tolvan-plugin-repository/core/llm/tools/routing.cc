/*
 * Sends each command or file operation to the manager that serves its runtime target: the local
 * one, or a page-backed one made for the call. The target comes from the call's context, except
 * that a shell still known to be running keeps the target it was started on. That table of shells
 * is the one piece of state that changes between calls, and a lock guards it. Approvals are
 * resolved, counted and cancelled through the local manager. The functions at the end assemble
 * runtimes, giving shell and file approvals one common queue.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"

#include <mutex>
#include <typeinfo>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_approval.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"

namespace tolvan::repository::tools {
namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string Q(std::string_view s) { return strutil::QuoteLiteral(s); }

// Whether a remote target can be served: the type's own failure otherwise.
void CheckRemote(const TargetRef& t, bool hasConn) {
  // Callers deal with the local type first, so arriving here means the target is remote or
  // unknown. An unknown type fails with its own message whether or not there is a connection.
  if (t.Type == kTargetSsh || t.Type == kTargetContainer) {
    if (!hasConn) throw Error(t.Type + " runtime target requires frontend rpc connection");
    return;
  }
  throw Error("unsupported runtime target type: " + t.Type);
}

}  // namespace

// ---- commands ----

RoutingCommandManager::RoutingCommandManager(std::shared_ptr<CommandManager> l, std::shared_ptr<rpc::Conn> c,
                                             int64_t frontendTimeoutMs)
    : local(std::move(l)), rpc(std::move(c)), frontendTimeout(frontendTimeoutMs) {}

std::shared_ptr<CommandManager> RoutingCommandManager::resolveCommandManager(const TargetRef& t) {
  if (t.Type == kTargetLocal) return local;
  CheckRemote(t, rpc != nullptr);
  // A fresh manager for each call, bound to this target. What must outlast the call, such as a
  // shell's target, therefore belongs in the routing manager.
  return std::make_shared<FrontendCommandManager>(rpc, t, frontendTimeout);
}

// Returns the target along with the manager, so that the caller can log it and record it for the
// shell without reading the context again.
std::pair<std::shared_ptr<CommandManager>, TargetRef> RoutingCommandManager::managerForContext(const Context& ctx) {
  TargetRef t = GetTargetRef(ctx);
  return {resolveCommandManager(t), t};
}

// A tracked shell goes back to where it was started, even if another target has been selected
// since. For example, shell "b1" started in a container is still polled there while the context
// says local. An empty or untracked id falls back to the context's target.
std::pair<std::shared_ptr<CommandManager>, TargetRef> RoutingCommandManager::managerForShell(const Context& ctx,
                                                                                             const std::string& id) {
  std::string key = Trim(id);
  if (!key.empty()) {
    std::optional<TargetRef> t;
    {
      // The lock covers only the lookup. The target is copied out, so no lock is held while the
      // manager is made or a slow remote call runs.
      std::shared_lock lock(mu);
      auto it = shellTarget.find(key);
      if (it != shellTarget.end()) t = it->second;
    }
    if (t) return {resolveCommandManager(*t), *t};
  }
  return managerForContext(ctx);
}

// Keeps an entry only while the shell is reported as running. Once a result says it has ended, the
// entry goes, and a later call with that id is routed by the context. The key is trimmed here as
// in managerForShell, so both find the same entry.
void RoutingCommandManager::trackShellTarget(const std::string& shellId, bool running, const TargetRef& t) {
  std::string key = Trim(shellId);
  // A result without a shell id has nothing to track.
  if (key.empty()) return;
  std::unique_lock lock(mu);
  if (running)
    shellTarget[key] = t;
  else
    shellTarget.erase(key);
}

// For log lines only: compares with the local manager first, then tests for the page-backed class,
// and otherwise names the dynamic type.
std::string RoutingCommandManager::routeLabel(const std::shared_ptr<CommandManager>& m) const {
  if (m == local) return "local";
  if (dynamic_cast<FrontendCommandManager*>(m.get())) return "frontend";
  return m ? typeid(*m).name() : "none";
}

BashResult RoutingCommandManager::Execute(const Context& ctx, const CommandRequest& req) {
  auto [m, t] = managerForContext(ctx);
  log::Info("llm command routing route={} {} background={} command={}", routeLabel(m), formatTargetRef(t),
            req.RunInBackground, Q(summarizeCommandForLog(req.Command)));
  BashResult r = m->Execute(ctx, req);
  // Recorded only after the manager returns, since the shell id comes from the result. If the call
  // throws, the table stays as it was.
  trackShellTarget(r.ShellID, r.Running, t);
  return r;
}

BashOutputResult RoutingCommandManager::Output(const Context& ctx, const std::string& shellId,
                                               const std::string& filter) {
  auto [m, t] = managerForShell(ctx, shellId);
  log::Info("llm command output route={} {} shell_id={} filter={}", routeLabel(m), formatTargetRef(t), Trim(shellId),
            Q(filter));
  BashOutputResult r = m->Output(ctx, shellId, filter);
  // Renews or drops the entry by what the manager just reported, so polling alone is enough to
  // clear shells that have ended.
  trackShellTarget(r.ShellID, r.Running, t);
  return r;
}

WaitShellResult RoutingCommandManager::Wait(const Context& ctx, const std::string& shellId) {
  auto [m, t] = managerForShell(ctx, shellId);
  log::Info("llm command wait route={} {} shell_id={}", routeLabel(m), formatTargetRef(t), Trim(shellId));
  WaitShellResult r = m->Wait(ctx, shellId);
  trackShellTarget(r.ShellID, r.Running, t);
  return r;
}

KillShellResult RoutingCommandManager::Kill(const Context& ctx, const std::string& shellId) {
  // Routed by the shell, not by the current selection, so the kill reaches the runtime that owns
  // the process.
  auto [m, t] = managerForShell(ctx, shellId);
  log::Info("llm command kill route={} {} shell_id={}", routeLabel(m), formatTargetRef(t), Trim(shellId));
  KillShellResult r = m->Kill(ctx, shellId);
  // If the result still says running, the entry stays and another kill finds the same target.
  trackShellTarget(r.ShellID, r.Running, t);
  return r;
}

void RoutingCommandManager::ValidateTarget(const Context& ctx) {
  auto [m, t] = managerForContext(ctx);
  // Checking is optional for a manager. Resolving it above already throws for an unsupported type
  // or a remote target without a connection, so those cases fail even when the manager has no
  // check of its own.
  if (auto* v = dynamic_cast<RuntimeTargetValidator*>(m.get())) v->ValidateTarget(ctx);
}

// Asks the target's own manager first, and falls back to the local one when that manager does not
// handle approvals. Returning without an exception lets the caller go on.
void RoutingCommandManager::WaitForApproval(const Context& ctx, CommandRequest& req) {
  auto [m, t] = managerForContext(ctx);
  std::string q = Trim(req.QuestionID), call = Trim(req.ToolCallID);
  std::string cmd = Q(summarizeCommandForLog(req.Command));
  if (auto* a = dynamic_cast<CommandApprovalRequester*>(m.get())) {
    log::Info("llm command approval route={} {} question_id={} tool_call_id={} command={}", routeLabel(m),
              formatTargetRef(t), q, call, cmd);
    a->WaitForApproval(ctx, req);
    return;
  }
  auto* a = dynamic_cast<CommandApprovalRequester*>(local.get());
  if (!a) return;  // a local manager without approvals asks nothing
  log::Info("llm command approval fallback route=local delegated_from={} {} question_id={} tool_call_id={} command={}",
            routeLabel(m), formatTargetRef(t), q, call, cmd);
  a->WaitForApproval(ctx, req);
}

// Has no context and so no target to route by: the reply goes to the local manager, whichever
// target the command was meant for. The id and the reason are trimmed first, and an id of blanks
// only is rejected.
void RoutingCommandManager::ResolveApproval(const std::string& approvalId, const ApprovalDecision& decision,
                                            const std::string& rejectReason) {
  std::string id = Trim(approvalId);
  if (id.empty()) throw Error("approval id is required");
  auto* r = dynamic_cast<CommandApprovalResolver*>(local.get());
  if (!r) throw Error("shell approval is not supported by the current command manager");
  log::Info("llm command approval resolve route=local approval_id={} decision={}", id, decision);
  r->ResolveApproval(id, decision, Trim(rejectReason));
}

// The local manager may supply the context that commands run under. Otherwise the call's context
// is used with its cancellation detached.
Context RoutingCommandManager::ExecutionContext(const Context& ctx) {
  if (auto* p = dynamic_cast<executionContextProvider*>(local.get())) return p->ExecutionContext(ctx);
  return WithoutCancel(ctx);
}

int RoutingCommandManager::PendingApprovalCount() {
  if (auto* p = dynamic_cast<PendingApprovalCounter*>(local.get())) return p->PendingApprovalCount();
  // A local manager that cannot count approvals is reported as having none.
  return 0;
}

void RoutingCommandManager::CancelPendingApprovals() {
  if (auto* p = dynamic_cast<PendingApprovalCanceller*>(local.get())) p->CancelPendingApprovals();
}

// ---- files ----

RoutingFileManager::RoutingFileManager(FileManagerPtr l, std::shared_ptr<rpc::Conn> c, int64_t frontendTimeoutMs)
    : local(std::move(l)), rpc(std::move(c)), frontendTimeout(frontendTimeoutMs) {}

// Resolved from the context on every operation, so one routing manager can serve calls with
// different targets. A remote target needs the connection, while local work goes on without one.
FileManagerPtr RoutingFileManager::resolveFileManager(const Context& ctx) {
  TargetRef t = GetTargetRef(ctx);
  if (t.Type == kTargetLocal) return local;
  CheckRemote(t, rpc != nullptr);
  return std::make_shared<FrontendFileManager>(rpc, t, frontendTimeout);
}

// This and the operations below only forward. The path is passed on as given, to be interpreted by
// the manager of the chosen target.
std::string RoutingFileManager::AbsPath(const Context& ctx, const std::string& path) {
  return resolveFileManager(ctx)->AbsPath(ctx, path);
}
std::vector<std::string> RoutingFileManager::Glob(const Context& ctx, const std::string& baseDir,
                                                  const std::string& pattern) {
  return resolveFileManager(ctx)->Glob(ctx, baseDir, pattern);
}
std::string RoutingFileManager::Grep(const Context& ctx, const GrepQuery& q) {
  return resolveFileManager(ctx)->Grep(ctx, q);
}
void RoutingFileManager::MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) {
  resolveFileManager(ctx)->MkdirAll(ctx, path, mode);
}
std::vector<FileEntry> RoutingFileManager::ReadDir(const Context& ctx, const std::string& path) {
  return resolveFileManager(ctx)->ReadDir(ctx, path);
}
std::string RoutingFileManager::ReadFile(const Context& ctx, const std::string& path) {
  return resolveFileManager(ctx)->ReadFile(ctx, path);
}
void RoutingFileManager::RemoveFile(const Context& ctx, const std::string& path) {
  resolveFileManager(ctx)->RemoveFile(ctx, path);
}
FileInfo RoutingFileManager::Stat(const Context& ctx, const std::string& path) {
  return resolveFileManager(ctx)->Stat(ctx, path);
}
std::string RoutingFileManager::WorkingDir(const Context& ctx) { return resolveFileManager(ctx)->WorkingDir(ctx); }
void RoutingFileManager::WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                   uint32_t mode) {
  resolveFileManager(ctx)->WriteFile(ctx, path, data, mode);
}
void RoutingFileManager::ValidateTarget(const Context& ctx) {
  // The pointer is held in a local variable because a remote manager exists only for this call and
  // would otherwise be destroyed before the check ran.
  FileManagerPtr m = resolveFileManager(ctx);
  if (auto* v = dynamic_cast<RuntimeTargetValidator*>(m.get())) v->ValidateTarget(ctx);
}

// Takes off the routing layer, giving the caller the manager that really serves this context. A
// manager that does not route is returned as it is.
FileManagerPtr fileManagerForCall(const Context& ctx, const FileManagerPtr& files) {
  if (auto* r = dynamic_cast<RoutingFileManager*>(files.get())) return r->resolveFileManager(ctx);
  return files;
}

// ---- assembly ----

ToolRuntimePtr NewToolRuntime(std::shared_ptr<CommandManager> commands, FileManagerPtr files,
                              std::shared_ptr<SnapshotStore> snapshots, std::shared_ptr<FileApprovalManager> approvals,
                              std::string_view targetId, std::string_view targetType, std::string_view containerId) {
  // The fallback has a default context and a queue of its own, so its approvals are not in the
  // queue of the command manager passed in. Callers that want one queue must pass approvals built
  // on it, as both functions below do.
  if (!approvals) approvals = std::make_shared<FileApprovalSessionManager>(Context(), std::make_shared<ApprovalQueue>());
  auto rt = std::make_shared<ToolRuntime>();
  rt->Commands = std::move(commands);
  rt->Files = std::move(files);
  rt->Snapshots = std::move(snapshots);
  rt->FileApprovals = std::move(approvals);
  // Normalized once here, so the runtime holds the target in the same form that the routing
  // compares.
  rt->Target = normalizeTargetRef(targetId, targetType, containerId);
  return rt;
}

// A null context pointer stands for a default context. Commands and files are used directly,
// without a routing layer.
ToolRuntimePtr NewLocalToolRuntime(const Context* ctxIn) {
  Context ctx = ctxIn ? *ctxIn : Context();
  // Shared by the shell and the file approvals, so that both kinds wait in the same queue.
  auto queue = std::make_shared<ApprovalQueue>();
  auto bash = std::make_shared<BashSessionManager>(ctx, queue);
  auto approvals = std::make_shared<FileApprovalSessionManager>(ctx, queue);
  return NewToolRuntime(bash, NewLocalFileManager(), getTimelineManager(), approvals, kTargetLocal, kTargetLocal, "");
}

// The shell manager is wrapped as the routing manager's local side, and both routing managers
// share the connection and its time-out. The connection may be null: the runtime is still built,
// and only a call to a remote target fails.
ToolRuntimePtr NewRoutingToolRuntime(const Context* ctxIn, std::shared_ptr<rpc::Conn> conn,
                                     std::shared_ptr<SnapshotStore> snapshots, std::string_view targetId,
                                     std::string_view targetType, std::string_view containerId,
                                     const RuntimeOptions& options) {
  // Without a store of the caller's own, snapshots go to the same timeline manager that the local
  // runtime uses.
  if (!snapshots) snapshots = getTimelineManager();
  Context ctx = ctxIn ? *ctxIn : Context();
  auto queue = std::make_shared<ApprovalQueue>();
  auto bash = std::make_shared<BashSessionManager>(ctx, queue);
  auto commands = std::make_shared<RoutingCommandManager>(bash, conn, options.frontendTimeoutMs);
  auto files = std::make_shared<RoutingFileManager>(NewLocalFileManager(), conn, options.frontendTimeoutMs);
  auto approvals = std::make_shared<FileApprovalSessionManager>(ctx, queue);
  return NewToolRuntime(commands, files, snapshots, approvals, targetId, targetType, containerId);
}

}  // namespace tolvan::repository::tools
