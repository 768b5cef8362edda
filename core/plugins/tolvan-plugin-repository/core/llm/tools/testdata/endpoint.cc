#include "core/plugins/tolvan-plugin-repository/core/llm/tools/testdata/endpoint.h"

#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"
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

ToolRuntimePtr MakeRuntime(const Context& life, const TargetRef& target, std::vector<WorkspaceRoot> roots) {
  auto rt = std::make_shared<ToolRuntime>();
  rt->Commands = std::make_shared<BashSessionManager>(life);
  rt->Files = NewLocalFileManager();
  rt->Target = target;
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
  std::vector<WorkspaceRoot> roots;
  OJson list = o.Get<OJson>("workspaceRoots");
  if (!list.is_null() && !list.is_array()) jsonrecord::ThrowUnmarshal(list, "workspaceRoots", "array");
  for (auto& item : list.is_array() ? list : OJson::array()) {
    jsonrecord::LenientObject r(item, "workspaceRoots");
    std::string path = normalizePathKey(r.Get<std::string>("path"));
    if (path.empty() || path[0] != '/') throw Error("workspace root must be an absolute path: " + path);
    roots.push_back({ParseRuntimeTarget(r.Get<std::string>("assetId"), r.Get<std::string>("targetType"),
                                        r.Get<std::string>("containerId")),
                     path});
  }
  ToolRuntimePtr rt = MakeRuntime(conn->Ctx(), ref, std::move(roots));
  auto tools = BuildTools(rt, emit);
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

// The page's answer to an approval card: the decision named, else approve or
// cancel by "approved".
void ShellApprovalReply(const rpc::ConnPtr& conn, const std::shared_ptr<Session>& s, const packet::Packet& req) {
  OJson j = jsonrecord::ParsePayload(req.Bytes());
  jsonrecord::LenientObject o(j, "");
  std::string id(strutil::TrimSpace(o.Get<std::string>("approvalId")));
  if (id.empty()) throw Error("approvalId is required");
  ApprovalDecision d = NormalizeApprovalDecision(o.Get<std::string>("decision"));
  if (d.empty()) d = o.Get<bool>("approved") ? kDecisionApprove : kDecisionCancel;
  std::string reason(strutil::TrimSpace(o.Get<std::string>("rejectReason")));
  ToolRuntimePtr rt = RuntimeOf(s);
  if (!rt || !rt->Commands) throw Error("shell manager is not initialized");
  auto* resolver = dynamic_cast<CommandApprovalResolver*>(rt->Commands.get());
  if (!resolver) throw Error("shell approval is not supported by the current command manager");
  resolver->ResolveApproval(id, d, reason);
  OJson out = {{"approvalId", id}, {"approved", d == kDecisionApprove}, {"decision", d}};
  if (!reason.empty()) out["rejectReason"] = reason;
  rpc::ReplyOk(conn, req, out);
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
    conn = rpc::Accept(w, r, life, 64 << 20, rpc::ConnOptions{false});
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
  conn->HandleFuncAsync("forceKillShell", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          ShellRequest(c, s, req, true);
                        }));
  conn->HandleFuncAsync("waitShell", guarded([s](const rpc::ConnPtr& c, const packet::Packet& req) {
                          ShellRequest(c, s, req, false);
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
