/*
 * Keeps what the agent of one connection works with: the model, the tools, the runtime they act on
 * and the message history. Configure builds a complete new set aside and then puts it in place
 * under mu, while Current hands out a matching copy of it. A turn registers its runtime with
 * BeginTurnRuntime and releases it with EndTurnRuntime, so approvals asked on a runtime that was
 * replaced meanwhile can still be answered. configureMu lets one Configure run at a time, and
 * traceMu guards the question state used for cards. Tools report through Emitter, which leads to
 * emitMsgCard and the connection.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"

#include <algorithm>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_edit_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/prompt.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_tools.h"

namespace tolvan::repository::agent {

using tools::AgentToolPtr;
using tools::ToolRuntimePtr;

// Goes to the model as an instruction: buildSystemPrompt appends it as the last list item of the
// prompt.
const char* const kRefFieldsRule =
    "Never expose any ref fields or values in user-facing output, including asset_ref, ssh_asset_ref, "
    "jump_asset_ref, file_ref, or container_id. Always refer to assets and targets by their asset name or another "
    "human-readable name instead of any ref.";

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// What one "configure" builds before anything is replaced.
struct Built {
  ToolRuntimePtr runtime;
  std::string prompt;
  // The model as WithTools returned it, already given the descriptors of the tools below.
  ChatModelPtr bound;
  std::shared_ptr<const ToolBatchRunner> runner;
  std::vector<AgentToolPtr> tools;
};

// Order counts: the same roots listed in another order are different, and resolveRuntime then
// makes a new runtime.
bool SameRoots(const std::vector<tools::WorkspaceRoot>& a, const std::vector<tools::WorkspaceRoot>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!(a[i].Target == b[i].Target) || a[i].Path != b[i].Path) return false;
  return true;
}

// Runs f at once, so the lambdas below may capture by reference. A std::exception from it is
// wrapped with the tool's name, so a failed Configure tells which tool was at fault.
template <class F>
AgentToolPtr Make(const char* name, F f) {
  try {
    return f();
  } catch (const std::exception&) {
    throw WrapCurrent(std::string("failed to create ") + name + " tool");
  }
}

}  // namespace

// The prompt names the target, which is why Configure rewrites the system message each time.
std::string buildSystemPrompt(const tools::TargetRef& t) {
  return tools::BuildCoreToolPrompt(t.ID, t.Type, t.ContainerID) + "\n- " + kRefFieldsRule;
}

std::vector<AgentToolPtr> buildLocalTools(const ToolRuntimePtr& rtIn, const msg_card::MsgCardEmitter& emit) {
  // Without a runtime the tools get a local one of their own.
  ToolRuntimePtr rt = rtIn ? rtIn : tools::NewLocalToolRuntime(nullptr);
  // One constant copy shared by the file tools. Roots put on the runtime after this point do not
  // reach them, so resolveRuntime has to set them first.
  auto roots = std::make_shared<const std::vector<tools::WorkspaceRoot>>(rt->Roots);
  std::vector<AgentToolPtr> out;
  // The three shell tools share one command manager, so a shell started by the first can be read
  // and killed by the other two.
  out.push_back(Make("shell", [&] { return tools::NewBashToolWithManager(rt->Commands, emit); }));
  out.push_back(Make("bashOutput", [&] { return tools::NewBashOutputToolWithManager(rt->Commands, emit); }));
  out.push_back(Make("killShell", [&] { return tools::NewKillShellToolWithManager(rt->Commands, emit); }));
  out.push_back(Make("ls", [&] { return tools::NewLSToolWithManager(rt->Files, emit, roots); }));
  out.push_back(Make("glob", [&] { return tools::NewGlobToolWithManager(rt->Files, emit, roots); }));
  out.push_back(Make("grep", [&] { return tools::NewGrepToolWithManager(rt->Files, emit, roots); }));
  out.push_back(Make("read", [&] { return tools::NewReadToolWithManager(rt->Files, emit, roots); }));
  // The changing tools also take the runtime's snapshots and approvals. RollbackQuestionChanges
  // and ResolveFileApproval reach these same objects through the runtime.
  out.push_back(Make("multi_edit", [&] {
    return tools::NewMultiEditToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots);
  }));
  out.push_back(Make("edit", [&] {
    return tools::NewEditToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots);
  }));
  out.push_back(Make("append", [&] {
    return tools::NewAppendToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots);
  }));
  out.push_back(Make("write", [&] {
    return tools::NewWriteToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots);
  }));
  out.push_back(Make("delete", [&] {
    return tools::NewDeleteToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots);
  }));
  // One tool under two names, so a call with either spelling finds it.
  out.push_back(Make("webfetch", [&] { return tools::buildWebFetchTool("webfetch", emit); }));
  out.push_back(Make("web_fetch", [&] { return tools::buildWebFetchTool("web_fetch", emit); }));
  out.push_back(Make("websearch", [&] { return tools::NewWebSearchTool(emit); }));
  return out;
}

// Names for the unknown-tool message: trimmed and sorted, without null tools and blank names.
// Duplicates stay in.
std::vector<std::string> collectToolNames(const Context&, const std::vector<AgentToolPtr>& list) {
  std::vector<std::string> names;
  for (auto& t : list) {
    if (!t) continue;
    std::string n = Trim(t->Info().Name);
    if (!n.empty()) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order of the list, unlike the sorted names above.
std::vector<ToolDescriptor> collectToolInfos(const Context&, const std::vector<AgentToolPtr>& list) {
  std::vector<ToolDescriptor> out;
  for (auto& t : list)
    if (t) out.push_back(ToolDescriptor::FromToolInfo(t->Info()));
  return out;
}

// The handler owns its sorted copy, as it lives on in the runner after the caller's list is gone.
ToolBatchRunner::UnknownToolHandler buildUnknownToolHandler(const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  return [sorted](const Context&, const std::string& name, const std::string&) {
    return tools::BuildUnknownToolMessage(name, sorted);
  };
}

// ---- session ----

AgentSession::AgentSession(std::shared_ptr<rpc::Conn> conn) : rpcConn(std::move(conn)) {
  // The context comes first because the runtime is given its address. Until the first Configure
  // the session has just this runtime for the local target.
  std::tie(runtimeCtx, sessionFn) = WithCancel(Context());
  runtime = tools::NewRoutingToolRuntime(&runtimeCtx, rpcConn, nullptr, tools::kTargetLocal, tools::kTargetLocal, "");
}

AgentSession::~AgentSession() {
  // Empty if Close has already taken it, so the context is cancelled once.
  if (sessionFn) sessionFn();
}

// A session has to be owned by a shared_ptr: without one, weak_from_this in Emitter gives an empty
// pointer and every card would be dropped.
std::shared_ptr<AgentSession> AgentSession::NewAgentSession(std::shared_ptr<rpc::Conn> conn) {
  return std::shared_ptr<AgentSession>(new AgentSession(std::move(conn)));
}

msg_card::MsgCardEmitter AgentSession::Emitter() {
  // The session holds the tools and the tools hold the emitter, so a shared pointer here would be
  // a cycle that keeps the session alive for good. Events that come after the session has gone are
  // dropped.
  std::weak_ptr<AgentSession> weak = weak_from_this();
  return [weak](const msg_card::MsgCardEvent& e) {
    if (auto s = weak.lock()) s->emitMsgCard(e);
  };
}

// Gives back the current runtime when target and roots are unchanged, so a Configure that changes,
// say, the model alone keeps its command manager, snapshots and open approvals. Otherwise it makes
// a new one, which the caller installs. No target is treated as a default RuntimeTargetConfig.
ToolRuntimePtr AgentSession::resolveRuntime(const std::optional<RuntimeTargetConfig>& target,
                                            const std::vector<tools::WorkspaceRoot>& roots) {
  RuntimeTargetConfig t = target.value_or(RuntimeTargetConfig{});
  tools::TargetRef want = tools::ParseRuntimeTarget(t.AssetID, t.TargetType, t.ContainerID);
  ToolRuntimePtr current;
  {
    std::lock_guard lock(mu);
    current = runtime;
  }
  // The casts limit reuse to a runtime whose command and file managers are both the routing kind.
  if (current && current->Target == want && SameRoots(current->Roots, roots) &&
      dynamic_cast<tools::RoutingCommandManager*>(current->Commands.get()) &&
      dynamic_cast<tools::RoutingFileManager*>(current->Files.get()))
    return current;
  ToolRuntimePtr rt =
      tools::NewRoutingToolRuntime(&runtimeCtx, rpcConn, nullptr, want.ID, want.Type, want.ContainerID);
  rt->Roots = roots;
  return rt;
}

// Every step that can fail while building comes before the first change to the session, so a throw
// leaves the earlier model, tools and history in use.
void AgentSession::Configure(const Context& ctx, const LLMConfig& cfg, const std::vector<tools::RemoteToolDef>& defs,
                             const std::optional<RuntimeTargetConfig>& target,
                             const std::vector<tools::WorkspaceRoot>& roots) {
  // Held to the end, so a second Configure cannot compare with a runtime that this one is about to
  // replace.
  std::lock_guard one(configureMu);
  Built b;
  b.runtime = resolveRuntime(target, roots);
  b.prompt = buildSystemPrompt(b.runtime->Target);
  ChatModelPtr model;
  try {
    model = NewChatModel(ctx, cfg);
  } catch (const std::exception&) {
    throw WrapCurrent("failed to create chat model");
  }
  b.tools = buildLocalTools(b.runtime, Emitter());
  // Remote tools join the same list, after the local ones, so the names, the descriptors and the
  // runner all cover both kinds.
  for (auto& d : defs) b.tools.push_back(tools::NewRemoteTool(d, rpcConn, d.Timeout));
  std::vector<std::string> names;
  try {
    names = collectToolNames(ctx, b.tools);
  } catch (const std::exception&) {
    throw WrapCurrent("failed to collect tool names");
  }
  std::vector<ToolDescriptor> infos;
  try {
    infos = collectToolInfos(ctx, b.tools);
  } catch (const std::exception&) {
    throw WrapCurrent("failed to collect tool infos");
  }
  try {
    b.runner = std::make_shared<const ToolBatchRunner>(b.tools, buildUnknownToolHandler(names));
  } catch (const std::exception&) {
    throw WrapCurrent("failed to create tools node");
  }
  try {
    b.bound = model->WithTools(infos);
  } catch (const std::exception&) {
    throw WrapCurrent("failed to bind chat model tools");
  }
  ToolRuntimePtr old;
  {
    std::lock_guard lock(mu);
    config = cfg;
    // Stays null when resolveRuntime gave back the current runtime; its approvals must not be
    // cancelled then.
    if (runtime != b.runtime) old = runtime;
    runtime = b.runtime;
    // The system message is kept at the front of the history. It is rewritten in place or inserted
    // there, and the conversation after it survives the change.
    if (!history.empty() && history.front().Role == "system") {
      history.front().Content = b.prompt;
    } else {
      ConversationMessage sys;
      sys.Role = "system";
      sys.Content = b.prompt;
      history.insert(history.begin(), std::move(sys));
    }
    chatModel = b.bound;
    toolsNode = b.runner;
    toolList = b.tools;
  }
  // Done after the block above has released mu, because retireRuntime locks it again.
  if (old) retireRuntime(old);
}

// A replaced runtime that no running turn uses has nobody left to answer its
// approvals: they end as cancelled.
void AgentSession::retireRuntime(const ToolRuntimePtr& old) {
  {
    std::lock_guard lock(mu);
    // A turn still runs on it; EndTurnRuntime comes back here when that turn ends.
    if (std::find(turnRuntimes.begin(), turnRuntimes.end(), old) != turnRuntimes.end()) return;
  }
  cancelPendingApprovals(old);
}

void cancelPendingApprovals(const ToolRuntimePtr& rt) {
  if (!rt) return;
  // A null manager, or one that cannot cancel approvals, makes the cast null and is skipped.
  if (auto* c = dynamic_cast<tools::PendingApprovalCanceller*>(rt->Commands.get())) c->CancelPendingApprovals();
  if (auto* c = dynamic_cast<tools::PendingApprovalCanceller*>(rt->FileApprovals.get())) c->CancelPendingApprovals();
}

void AgentSession::BeginTurnRuntime(const ToolRuntimePtr& rt) {
  std::lock_guard lock(mu);
  // One entry per turn, even for the same runtime: the entries act as a use count.
  turnRuntimes.push_back(rt);
}

void AgentSession::EndTurnRuntime(const ToolRuntimePtr& rt) {
  bool retired = false;
  {
    std::lock_guard lock(mu);
    auto it = std::find(turnRuntimes.begin(), turnRuntimes.end(), rt);
    // Removes one entry only. If two turns run on R1 and Configure switches to R2, the first end
    // leaves an R1 entry, so retireRuntime does nothing; the second end removes the last one and
    // R1's approvals are cancelled.
    if (it != turnRuntimes.end()) turnRuntimes.erase(it);
    retired = rt != runtime;
  }
  if (retired) retireRuntime(rt);
}

// The current runtime first, then the runtimes running turns started on.
std::vector<ToolRuntimePtr> AgentSession::approvalRuntimes() {
  std::lock_guard lock(mu);
  std::vector<ToolRuntimePtr> out;
  if (runtime) out.push_back(runtime);
  // Each runtime is listed once: with R2 current and turns on R1, R1 and R2, the result is R2, R1.
  for (auto& r : turnRuntimes)
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

// All five are copied under one lock, so a caller never gets the model of one Configure with the
// tools of another.
AgentSession::Snapshot AgentSession::Current() {
  std::lock_guard lock(mu);
  return {config, chatModel, toolsNode, toolList, runtime};
}

int64_t AgentSession::ContextWindowTokens() {
  std::lock_guard lock(mu);
  // 0 until the first Configure has set a config.
  return config ? config->ContextWindowTokens : 0;
}

void AgentSession::Abort() {
  std::lock_guard lock(mu);
  // No generation to stop. cancelFn is cleared below, so a second Abort ends here without logging
  // again.
  if (!cancelFn) return;
  int pending = 0;
  // Counted before the cancel, which may end the approvals, and used for the log line alone. It
  // covers the current runtime's command approvals, not those for files.
  if (runtime)
    if (auto* c = dynamic_cast<tools::PendingApprovalCounter*>(runtime->Commands.get()))
      pending = c->PendingApprovalCount();
  cancelFn();
  cancelFn = nullptr;
  log::Info("agent generation aborted pending_approvals={}", pending);
}

void AgentSession::Close() {
  Abort();
  CancelFunc fn;
  {
    std::lock_guard lock(mu);
    // Taken out under the lock and called after it. The explicit null is needed because a
    // moved-from function object need not be empty, and a second Close or the destructor must not
    // call it again.
    fn = std::move(sessionFn);
    sessionFn = nullptr;
  }
  if (fn) fn();
}

tools::KillShellResult AgentSession::ForceKillShell(const std::string& shellId) {
  ToolRuntimePtr rt;
  {
    std::lock_guard lock(mu);
    rt = runtime;
  }
  if (!rt || !rt->Commands) throw Error("shell manager is not initialized");
  // Runs with a fresh context, so the kill does not depend on a turn that may be cancelled
  // already.
  return rt->Commands->Kill(Context(), Trim(shellId));
}

tools::WaitShellResult AgentSession::WaitShell(const Context& ctx, const std::string& shellId) {
  ToolRuntimePtr rt;
  {
    std::lock_guard lock(mu);
    rt = runtime;
  }
  if (!rt || !rt->Commands) throw Error("shell manager is not initialized");
  // Waiting can take long, so it happens outside mu; the local pointer keeps the runtime alive if
  // Configure replaces it meanwhile.
  return rt->Commands->Wait(ctx, Trim(shellId));
}

namespace {
// Recognises the error by the start of its message, so the prefixes passed below must match the
// managers' wording exactly. With another wording the search would stop at the first runtime.
bool NotFound(const std::exception& e, const char* prefix) {
  return std::string_view(e.what()).rfind(prefix, 0) == 0;
}
}  // namespace

// Tries the runtimes in turn, the current one first, until one knows the id. With R2 current and a
// turn still on R1, an id of R1 fails on R2 as not found and is then resolved on R1. Any other
// error ends the search at once, and the last runtime's error is passed on.
void AgentSession::ResolveShellApproval(const std::string& approvalId, const tools::ApprovalDecision& decision,
                                        const std::string& rejectReason) {
  auto list = approvalRuntimes();
  if (list.empty() || !list.front()->Commands) throw Error("shell manager is not initialized");
  for (size_t i = 0; i < list.size(); i++) {
    auto* r = dynamic_cast<tools::CommandApprovalResolver*>(list[i]->Commands.get());
    if (!r) {
      // Support is required of the current runtime; an older one without it is passed over.
      if (i == 0) throw Error("shell approval is not supported by the current command manager");
      continue;
    }
    try {
      r->ResolveApproval(Trim(approvalId), decision, Trim(rejectReason));
      return;
    } catch (const std::exception& e) {
      // An id of a runtime a "configure" replaced is that runtime's.
      if (i + 1 == list.size() || !NotFound(e, "shell approval not found: ")) throw;
    }
  }
}

// The same search as for shell approvals, but FileApprovals resolves ids itself, so no cast is
// needed.
void AgentSession::ResolveFileApproval(const std::string& approvalId, const tools::ApprovalDecision& decision,
                                       const std::string& rejectReason) {
  auto list = approvalRuntimes();
  if (list.empty() || !list.front()->FileApprovals) throw Error("file approval is not initialized");
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i]->FileApprovals) continue;
    try {
      list[i]->FileApprovals->ResolveApproval(Trim(approvalId), decision, Trim(rejectReason));
      return;
    } catch (const std::exception& e) {
      if (i + 1 == list.size() || !NotFound(e, "file approval not found: ")) throw;
    }
  }
}

tools::TimelineRollbackResult AgentSession::RollbackQuestionChanges(const std::string& questionId,
                                                                    const std::string& filePath) {
  ToolRuntimePtr rt;
  {
    std::lock_guard lock(mu);
    rt = runtime;
  }
  if (!rt || !rt->Files || !rt->Snapshots) throw Error("file runtime is not initialized");
  // Works on the current runtime only. The store gets that runtime's file manager to carry out the
  // rollback.
  return rt->Snapshots->RollbackQuestionChanges(questionId, filePath, rt->Files);
}

tools::TimelineRollbackResult AgentSession::RollbackQuestionChangesWithMetadata(
    const std::string& questionId, const std::string& filePath,
    const std::vector<tools::TimelineRollbackFileMetadata>& files) {
  ToolRuntimePtr rt;
  {
    std::lock_guard lock(mu);
    rt = runtime;
  }
  if (!rt || !rt->Files || !rt->Snapshots) throw Error("file runtime is not initialized");
  // Rolling back with metadata is an optional ability of the store. It takes the runtime's roots
  // as well, which the plain rollback does not.
  auto* meta = dynamic_cast<tools::TimelineRollbackWithMetadata*>(rt->Snapshots.get());
  if (!meta) throw Error("snapshot store does not support metadata rollback fallback");
  return meta->RollbackQuestionChangesWithMetadata(questionId, filePath, files, rt->Files, rt->Roots);
}

// ---- cards ----

void AgentSession::emitMsgCard(const msg_card::MsgCardEvent& e) {
  if (!rpcConn) return;
  msg_card::MsgCardEvent d = decorateCardEvent(e);
  // A failed send is logged and goes no further, so a lost connection does not fail the tool that
  // emitted the card.
  try {
    rpcConn->Send("msgCard", msg_card::ToJson(d));
  } catch (const std::exception& err) {
    log::Info("agent card not sent: {}", err.what());  // the page has gone; the next card finds it or not
  }
}

msg_card::MsgCardEvent AgentSession::decorateCardEvent(msg_card::MsgCardEvent e) {
  std::lock_guard lock(traceMu);
  // Fills in the running question's id only where the event has none; an id of blanks counts as
  // none. The event is a copy, so the emitter's own stays as it was.
  if (!activeQuestionID.empty() && Trim(e.QuestionID).empty()) e.QuestionID = activeQuestionID;
  // These four types do not count as cards of the question; any other type sets the flag.
  if (e.Type != "text" && e.Type != "thinking" && e.Type != "reconnectStatus" && e.Type != "fileChanges")
    questionHadCards = true;
  return e;
}

}  // namespace tolvan::repository::agent
