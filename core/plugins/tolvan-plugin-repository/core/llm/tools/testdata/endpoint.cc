#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/endpoint.h"

#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_approval.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_edit_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_timeline.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/page_requests.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/remote_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/routing.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_tools.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::repository::tools {

// A test tool that answers the target its call acts on, with the card
// convention's cards.
struct EchoTargetParams : ToolTargetParams {};
TOLVAN_TOOL_PARAMS(EchoTargetParams, TOOL_TARGET_PARAMS)

namespace testendpoint {
namespace {

using OJson = nlohmann::ordered_json;

AgentToolPtr NewEchoTargetTool(const ToolRuntimePtr& rt, const MsgCardEmitter& emit) {
  return NewInvokableTool<EchoTargetParams>(
      "echo_target", "Answers the runtime target of the call.",
      [rt, emit](const Context& callCtx, const EchoTargetParams& p) -> OJson {
        OJson args = {{"asset_ref", p.AssetRef}, {"container_id", p.ContainerID}};
        Context ctx;
        try {
          ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
          if (rt) ValidateRuntimeToolTarget(ctx, rt->Commands, rt->Files);
        } catch (const std::exception&) {
          return {{"error", ToolFailure(callCtx, "echo_target", std::current_exception())}};
        }
        ToolCard card(emit, ctx, "echo_target");
        card.Start(args);
        TargetRef t = GetTargetRef(ctx);
        OJson out = {{"id", t.ID}, {"type", t.Type}};
        if (!t.ContainerID.empty()) out["containerId"] = t.ContainerID;
        card.Succeed(out);
        return out;
      });
}

// One connection: its runtime and tools, rebuilt by "configure".
struct Session {
  std::mutex mu;
  ToolRuntimePtr runtime;
  std::vector<AgentToolPtr> tools;
};

// The timeline every connection uses; "restartTimeline" replaces it with a
// new one, as a restarted backend would have.
std::mutex timelineMu;
std::shared_ptr<SnapshotStore> timeline;

std::shared_ptr<SnapshotStore> Timeline() {
  std::lock_guard lock(timelineMu);
  if (!timeline) timeline = getTimelineManager();
  return timeline;
}

// The frontend managers' reply time-out here: a silent page fails within
// seconds, not a minute.
constexpr int64_t kTestFrontendTimeoutMs = 2000;

ToolRuntimePtr MakeRuntime(const rpc::ConnPtr& conn, const TargetRef& target, std::vector<WorkspaceRoot> roots) {
  Context life = conn->Ctx();
  ToolRuntimePtr rt = NewRoutingToolRuntime(&life, conn, Timeline(), target.ID, target.Type, target.ContainerID,
                                            RuntimeOptions{kTestFrontendTimeoutMs});
  rt->Roots = std::move(roots);
  return rt;
}

std::vector<AgentToolPtr> BuildTools(const ToolRuntimePtr& rt, const MsgCardEmitter& emit) {
  std::vector<AgentToolPtr> tools;
  tools.push_back(NewBashToolWithManager(rt->Commands, emit));
  tools.push_back(NewBashOutputToolWithManager(rt->Commands, emit));
  tools.push_back(NewKillShellToolWithManager(rt->Commands, emit));
  auto roots = std::make_shared<const std::vector<WorkspaceRoot>>(rt->Roots);
  tools.push_back(NewLSToolWithManager(rt->Files, emit, roots));
  tools.push_back(NewGlobToolWithManager(rt->Files, emit, roots));
  tools.push_back(NewGrepToolWithManager(rt->Files, emit, roots));
  tools.push_back(NewReadToolWithManager(rt->Files, emit, roots));
  tools.push_back(NewMultiEditToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots));
  tools.push_back(NewEditToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots));
  tools.push_back(NewAppendToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots));
  tools.push_back(NewWriteToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots));
  tools.push_back(NewDeleteToolWithManagers(rt->Files, rt->Snapshots, rt->FileApprovals, emit, roots));
  tools.push_back(buildWebFetchTool("webfetch", emit));
  tools.push_back(buildWebFetchTool("web_fetch", emit));
  tools.push_back(NewWebSearchTool(emit));
  tools.push_back(NewEchoTargetTool(rt, emit));
  return tools;
}

void Configure(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req,
               const MsgCardEmitter& emit) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  OJson target = o.Get<OJson>("runtimeTarget");
  jsonrecord::LenientObject t(target, "runtimeTarget");
  TargetRef ref = ParseRuntimeTarget(t.Get<std::string>("assetId"), t.Get<std::string>("targetType"),
                                     t.Get<std::string>("containerId"));
  std::vector<WorkspaceRoot> roots = ReadWorkspaceRoots(o);
  ToolRuntimePtr rt = MakeRuntime(conn, ref, std::move(roots));
  auto tools = BuildTools(rt, emit);
  // The page's own tools, after the backend's.
  OJson defs = o.Get<OJson>("remoteToolDefs");
  if (!defs.is_null() && !defs.is_array()) jsonrecord::ThrowUnmarshal(defs, "remoteToolDefs", "array");
  for (auto& item : defs.is_array() ? defs : OJson::array()) {
    RemoteToolDef d = ParseRemoteToolDef(item.dump());
    int64_t timeout = d.Timeout;
    tools.push_back(NewRemoteTool(std::move(d), conn, timeout));
  }
  {
    std::lock_guard lock(s->mu);
    s->runtime = rt;
    s->tools = std::move(tools);
  }
  rpc::ReplyOk(conn, req, OJson{{"targetKey", targetKey(ref)}});
}

void InvokeTool(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  std::string name = o.Get<std::string>("name");
  ToolRuntimePtr rt;
  std::vector<AgentToolPtr> tools;
  {
    std::lock_guard lock(s->mu);
    rt = s->runtime;
    tools = s->tools;
  }
  Context ctx = WithToolCallID(WithQuestionID(conn->Ctx(), o.Get<std::string>("questionId")),
                               o.Get<std::string>("toolCallId"));
  if (rt) ctx = WithTargetRef(ctx, rt->Target);
  OJson out = {{"result", ""}, {"error", ""}};
  AgentToolPtr tool = FindTool(tools, name);
  if (!tool) {
    out["result"] = BuildUnknownToolMessage(name, ToolNames(tools));
  } else {
    // The arguments as the model sends them: a JSON text, or an object.
    const OJson* a = o.Find("arguments");
    std::string args = !a || a->is_null() ? "" : a->is_string() ? a->get<std::string>() : a->dump();
    try {
      out["result"] = tool->InvokableRun(ctx, args);
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
  }
  rpc::ReplyOk(conn, req, out);
}

ToolRuntimePtr RuntimeOf(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(s->mu);
  return s->runtime;
}

ApprovalReply ReadApproval(const packet::Packet& req) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  return ReadApprovalReply(jsonrecord::LenientObject(j, ""));
}

void ShellApprovalReply(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req) {
  auto [id, d, reason] = ReadApproval(req);
  ToolRuntimePtr rt = RuntimeOf(s);
  if (!rt || !rt->Commands) throw Error("shell manager is not initialized");
  auto* resolver = dynamic_cast<CommandApprovalResolver*>(rt->Commands.get());
  if (!resolver) throw Error("shell approval is not supported by the current command manager");
  resolver->ResolveApproval(id, d, reason);
  OJson out = {{"approvalId", id}, {"approved", d == kDecisionApprove}, {"decision", d}};
  if (!reason.empty()) out["rejectReason"] = reason;
  rpc::ReplyOk(conn, req, out);
}

void FileApprovalReply(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req) {
  auto [id, d, reason] = ReadApproval(req);
  ToolRuntimePtr rt = RuntimeOf(s);
  if (!rt || !rt->FileApprovals) throw Error("file approval is not initialized");
  rt->FileApprovals->ResolveApproval(id, d, reason);
  rpc::ReplyOk(conn, req,
               OJson{{"approvalId", id},
                     {"approved", d == kDecisionApprove || d == kDecisionApproveSession},
                     {"decision", d},
                     {"rejectReason", reason}});
}

// "rollback": by the timeline's records, or, with "files", by the metadata
// the page kept from the "fileChanges" card.
void Rollback(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  std::string q(strutil::TrimSpace(o.Get<std::string>("questionId")));
  if (q.empty()) throw Error("questionId is required");
  std::string filePath = o.Get<std::string>("filePath");
  std::vector<TimelineRollbackFileMetadata> files = ReadRollbackFiles(o);
  ToolRuntimePtr rt = RuntimeOf(s);
  if (!rt || !rt->Files || !rt->Snapshots) throw Error("file runtime is not initialized");
  TimelineRollbackResult r;
  if (!files.empty()) {
    auto* meta = dynamic_cast<TimelineRollbackWithMetadata*>(rt->Snapshots.get());
    if (!meta) throw Error("snapshot store does not support metadata rollback fallback");
    r = meta->RollbackQuestionChangesWithMetadata(q, filePath, files, rt->Files, rt->Roots);
  } else {
    r = rt->Snapshots->RollbackQuestionChanges(q, filePath, rt->Files);
  }
  rpc::ReplyOk(conn, req, RollbackResponse(r));
}

// The end of a question, as the agent ends a chat turn: its "fileChanges" card.
void EndQuestion(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req,
                 const MsgCardEmitter& emit) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  std::string q(strutil::TrimSpace(o.Get<std::string>("questionId")));
  if (q.empty()) throw Error("questionId is required");
  ToolRuntimePtr rt = RuntimeOf(s);
  if (rt) emitQuestionFileChanges(rt->Snapshots, rt->Files, q, emit);
  rpc::ReplyOk(conn, req, OJson::object());
}

void ShellRequest(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req, bool kill) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  std::string id(strutil::TrimSpace(o.Get<std::string>("shellId")));
  if (id.empty()) throw Error("shellId is required");
  ToolRuntimePtr rt = RuntimeOf(s);
  if (!rt || !rt->Commands) throw Error("shell manager is not initialized");
  OJson out = OJson::object();
  if (kill) {
    out["cardId"] = std::string(strutil::TrimSpace(o.Get<std::string>("cardId")));
    KillShellResult r = rt->Commands->Kill(Context(), id);
    out["shellId"] = id;
    out["killed"] = r.Killed;
    out["running"] = r.Running;
    if (r.ExitCode) out["exitCode"] = *r.ExitCode;
    if (!r.ShellUsed.empty()) out["shellUsed"] = r.ShellUsed;
  } else {
    WaitShellResult r = rt->Commands->Wait(conn->Ctx(), id);
    out["shellId"] = id;
    out["running"] = r.Running;
    if (r.ExitCode) out["exitCode"] = *r.ExitCode;
    if (!r.ShellUsed.empty()) out["shellUsed"] = r.ShellUsed;
  }
  rpc::ReplyOk(conn, req, out);
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  auto [life, cancel] = WithCancel(Context());
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, life, 52428800, rpc::ConnOptions{false});  // as "/llm": 50 MiB a message
  } catch (const std::exception& e) {
    log::Error("llm tools test: upgrade failed: {}", e.what());
    cancel();
    return;
  }
  auto s = std::make_shared<Session>();
  std::weak_ptr<rpc::Conn> weak = conn;
  MsgCardEmitter emit = [weak](const msg_card::MsgCardEvent& e) {
    auto c = weak.lock();
    if (!c || c->IsClosed()) return;
    try {
      c->Send("msgCard", msg_card::ToJson(e));
    } catch (const std::exception& err) {
      log::Warn("llm tools test: card not sent: {}", err.what());
    }
  };
  auto guarded = [](auto fn) {
    return [fn](const rpc::ConnPtr& c, const packet::Packet& req) {
      try {
        fn(c, req);
      } catch (const std::exception& e) {
        rpc::ReplyError(c, req, e.what());
      }
    };
  };
  conn->HandleFunc("configure", guarded([s, emit](const rpc::ConnPtr& c, const packet::Packet& req) {
                     Configure(c, s, req, emit);
                   }));
  conn->HandleFuncAsync("invokeTool", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          InvokeTool(c, s, req);
                        }));
  conn->HandleFunc("shellApprovalReply", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                     ShellApprovalReply(c, s, req);
                   }));
  conn->HandleFunc("fileApprovalReply", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                     FileApprovalReply(c, s, req);
                   }));
  conn->HandleFuncAsync("rollback", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          Rollback(c, s, req);
                        }));
  conn->HandleFuncAsync("endQuestion", guarded([s, emit](const rpc::ConnPtr& c, const packet::Packet& req) {
                          EndQuestion(c, s, req, emit);
                        }));
  // Test only: a new timeline, as after a restart (configure again to use it).
  conn->HandleFunc("restartTimeline", guarded([](const rpc::ConnPtr& c, const packet::Packet& req) {
                     {
                       std::lock_guard lock(timelineMu);
                       timeline = newTimelineManager();
                     }
                     rpc::ReplyOk(c, req, OJson::object());
                   }));
  conn->HandleFuncAsync("forceKillShell", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          ShellRequest(c, s, req, true);
                        }));
  conn->HandleFuncAsync("waitShell", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          ShellRequest(c, s, req, false);
                        }));
  // Test only: what the model would be offered.
  conn->HandleFunc("toolInfos", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                     std::vector<AgentToolPtr> tools;
                     {
                       std::lock_guard lock(s->mu);
                       tools = s->tools;
                     }
                     OJson out = OJson::array();
                     for (auto& t : tools) {
                       ToolInfo info = t->Info();
                       out.push_back({{"name", info.Name},
                                      {"desc", info.Desc},
                                      {"parameters", OJson::parse(info.ParamsSchema)}});
                     }
                     rpc::ReplyOk(c, req, out);
                   }));
  CancelFunc end = cancel;
  conn->OnClose([end](const rpc::ConnPtr&, std::exception_ptr) { end(); });
  Go("llm-tools-test", [conn] {
    if (auto err = conn->StartHandler()) log::Info("llm tools test: connection ended: {}", ExceptionMessage(err));
  });
}

}  // namespace

void RegisterOnce() {
  static bool done = [] {
    pageclient::Backend::Shared().Register("repository", [](const http::RegisterFunc& reg) {
      reg("/llm-tools-test", WsHandle);
    });
    return true;
  }();
  (void)done;
}

}  // namespace testendpoint
}  // namespace tolvan::repository::tools
