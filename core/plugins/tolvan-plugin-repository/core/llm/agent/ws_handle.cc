/*
 * Serves one agent socket: it accepts the connection, makes an AgentSession, keeps it in the
 * connection's session map and runs the reader in a task of its own. A request handler parses its
 * whole payload first, then finds the session through getAgentSession, calls it and replies.
 * "chat" has no such reply on success; its outcome reaches the page as "message", "usage", "error"
 * and "done" pushes made from the turn's signals. Guarded turns an exception of a handler into an
 * error reply. When the connection closes, the session leaves the map and is closed.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/ws_handle.h"

#include <any>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/page_requests.h"

namespace tolvan::repository::agent {
namespace {

using Obj = jsonrecord::LenientObject;
using tools::ApprovalDecision;

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

Json Payload(const packet::Packet& req) { return jsonrecord::ParsePayload(req.Bytes()); }

// For handlers that cannot work without a session; the exception becomes the error reply through
// Guarded.
AgentSessionPtr SessionOrFail(const rpc::ConnPtr& conn) {
  AgentSessionPtr s = getAgentSession(conn);
  if (!s) throw Error("agent session not initialized");
  return s;
}

// The whole request is parsed before the session is touched, so a malformed part leaves the former
// configuration in place.
void Configure(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Json j = Payload(req);
  Obj o(j, "ConfigureRequest");
  LLMConfig cfg = LLMConfig::FromJSON(o.Get<Json>("llmConfig"));
  std::vector<tools::RemoteToolDef> defs;
  Json list = o.Get<Json>("remoteToolDefs");
  // Null counts as an empty list; another value that is not an array is refused.
  if (!list.is_null() && !list.is_array())
    jsonrecord::ThrowUnmarshal(list, "ConfigureRequest.remoteToolDefs", "[]tools.RemoteToolDef");
  for (auto& d : list.is_array() ? list : Json::array()) defs.push_back(tools::ParseRemoteToolDef(d.dump()));
  std::optional<RuntimeTargetConfig> target;
  Json t = o.Get<Json>("runtimeTarget");
  // A null target reaches the session as an empty optional, not as a target made of empty strings.
  if (!t.is_null()) {
    Obj to(t, "ConfigureRequest.runtimeTarget");
    target = RuntimeTargetConfig{to.Get<std::string>("assetId"), to.Get<std::string>("targetType"),
                                 to.Get<std::string>("containerId"), to.Get<std::string>("targetName")};
  }
  std::vector<tools::WorkspaceRoot> roots = tools::ReadWorkspaceRoots(o);
  AgentSessionPtr s = SessionOrFail(conn);
  s->Configure(conn->Ctx(), cfg, defs, target, roots);
  rpc::ReplyOk(conn, req, "ok");
}

// The figures of one "chat": the reply so far, the six usage numbers and the
// last "usage" pushed, under one lock.
struct chatTracking {
  // Guards the fields below. figures() and apply() do not lock it themselves, so once the turn has
  // started their caller must hold it.
  std::mutex mu;
  std::string reply;
  int64_t usedTokens = 0, maxTokens = 0, sessionTotalTokens = 0;
  int64_t promptTokens = 0, cacheTokens = 0, completionTokens = 0;
  Json lastUsage = Json::object();

  // Zero figures are left out, so for the page a missing key means 0.
  Json figures() const {
    Json j = Json::object();
    auto put = [&](const char* k, int64_t v) {
      if (v != 0) j[k] = v;
    };
    put("usedTokens", usedTokens);
    put("maxTokens", maxTokens);
    put("sessionTotalTokens", sessionTotalTokens);
    put("promptTokens", promptTokens);
    put("cacheTokens", cacheTokens);
    put("completionTokens", completionTokens);
    return j;
  }

  // The "usage" push a report makes, if any.
  std::optional<Json> apply(AgentSession& s, const TurnUsage& u) {
    int64_t prompt = std::max<int64_t>(u.PromptTokens, 0), completion = std::max<int64_t>(u.CompletionTokens, 0);
    int64_t total = std::max<int64_t>(u.TotalTokens, 0), cache = std::max<int64_t>(u.CacheTokens, 0);
    // A report that names its used tokens is believed; otherwise they are worked out as in
    // usedTokensOf.
    int64_t used = u.UsedTokens > 0 ? u.UsedTokens : usedTokensOf(prompt, completion, total);
    if (used <= 0 && prompt <= 0 && completion <= 0 && total <= 0 && cache <= 0) return std::nullopt;
    TurnUsage report{used, prompt, cache, completion, total};
    // Takes the session's lock while mu is held. Code that needs both must lock in this order.
    SessionUsage now = s.ApplyModelUsage(&report);
    Json before = figures();
    // The window fill and the session total come from the session's sums, while prompt, cache and
    // completion are those of this report alone.
    usedTokens = now.WindowUsedTokens;
    sessionTotalTokens = now.SessionTotalTokens;
    promptTokens = prompt;
    cacheTokens = cache;
    completionTokens = completion;
    Json after = figures();
    // Only a change is worth a push. Two reports with prompt 100 and no other figure give the same
    // record, so the second sends nothing; one with a positive total raises sessionTotalTokens and
    // is pushed.
    if (after == before || after == lastUsage) return std::nullopt;
    lastUsage = after;
    return after;
  }
};

// A failed send is logged and goes no further, so a lost connection does not throw into the turn
// that is signalling.
void Send(const rpc::ConnPtr& conn, const char* method, const packet::Value& payload, const char* failure) {
  try {
    conn->Send(method, payload);
  } catch (const std::exception& e) {
    log::Error("{}{}", failure, e.what());
  }
}

void Chat(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Json j = Payload(req);
  Obj o(j, "ChatRequest");
  std::string questionId = o.Get<std::string>("questionId");
  std::string message = o.Get<std::string>("message");
  std::string display = o.Get<std::string>("displayMessage");
  std::vector<ImageAttachment> images;
  Json list = o.Get<Json>("images");
  if (!list.is_null() && !list.is_array())
    jsonrecord::ThrowUnmarshal(list, "ChatRequest.images", "[]agent.ImageAttachment");
  for (auto& i : list.is_array() ? list : Json::array()) images.push_back(ImageAttachmentFromJson(i));
  // Images alone are enough. Blank text counts as none, but text that passes is handed on
  // untrimmed.
  if (strutil::TrimSpace(message).empty() && images.empty()) throw Error("message or images is required");
  AgentSessionPtr s = SessionOrFail(conn);

  // Shared with the callback, so the figures live for as long as the callback does.
  auto t = std::make_shared<chatTracking>();
  t->maxTokens = s->ContextWindowTokens();
  // Starting from the session's sums lets "done" carry the window fill and session total even when
  // the turn reports no usage.
  SessionUsage start = s->SessionUsageSnapshot();
  t->usedTokens = start.WindowUsedTokens;
  t->sessionTotalTokens = start.SessionTotalTokens;
  // The callback must not prolong the session's life. Once the session is gone, a usage report is
  // skipped.
  std::weak_ptr<AgentSession> weak = s;
  s->Chat(conn->Ctx(), questionId, message, display, images, [conn, t, weak](const TurnSignal& sig) {
    std::optional<Json> usage, done;
    std::string err, chunk;
    {
      // State changes and the pushes are prepared under the lock; the sending comes after it, so a
      // slow socket does not hold the lock.
      std::lock_guard lock(t->mu);
      if (sig.Usage)
        if (auto sess = weak.lock()) usage = t->apply(*sess, *sig.Usage);
      // Usage was applied just above, so the closing figures include a report that came with the
      // end. End goes before Err and Chunk: text in the same signal is not added to the reply.
      if (sig.End) {
        done = Json{{"fullContent", t->reply}};
        done->update(t->figures());
      } else if (sig.Err) {
        err = ExceptionMessage(sig.Err);
      } else if (sig.Chunk && !sig.Chunk->Content.empty()) {
        t->reply += sig.Chunk->Content;
        chunk = sig.Chunk->Content;
      }
    }
    // Sent before "done", so the page has the last usage when the turn closes.
    if (usage) Send(conn, "usage", *usage, "failed to send usage: ");
    if (done) {
      Send(conn, "done", *done, "failed to send done: ");
    } else if (!err.empty()) {
      // An aborted stream is expected after a stop, so it is logged and not shown as an error.
      if (isAbortStreamError(err)) log::Info("suppress aborted stream error: {}", err);
      else Send(conn, "error", err, "failed to send error: ");
    } else if (!chunk.empty()) {
      Send(conn, "message", Json{{"content", chunk}}, "failed to send message chunk: ");
    }
  });
}

void Restore(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Json j = Payload(req);
  Obj o(j, "RestoreRequest");
  std::vector<RestoreMessage> messages;
  Json list = o.Get<Json>("messages");
  if (!list.is_null() && !list.is_array())
    jsonrecord::ThrowUnmarshal(list, "RestoreRequest.messages", "[]agent.RestoreMessage");
  for (auto& m : list.is_array() ? list : Json::array()) messages.push_back(RestoreMessageFromJson(m));
  RestoreUsage usage = RestoreUsageFromJson(o.Get<Json>("usage"));
  AgentSessionPtr s = SessionOrFail(conn);
  int users = 0, assistants = 0;
  std::string others;
  for (auto& m : messages) {
    // The roles are normalised for the log line only; the session gets the messages as they came.
    // Roles " User", "tool" and "system" give one user and "tool,system" as the others.
    std::string role = strutil::AsciiLower(strutil::TrimSpace(m.Role));
    if (role == "user") {
      users++;
    } else if (role == "assistant") {
      assistants++;
    } else if (!role.empty()) {
      others += (others.empty() ? "" : ",") + role;
    }
  }
  log::Info("agent restore request messages={} user={} assistant={} other_roles={} usage_window={} session_total={}",
            messages.size(), users, assistants, others, usage.WindowUsedTokens, usage.SessionTotalTokens);
  s->Restore(messages, usage);
  rpc::ReplyOk(conn, req, "ok");
}

void Rollback(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Json j = Payload(req);
  Obj o(j, "RollbackRequest");
  std::string q = Trim(o.Get<std::string>("questionId"));
  std::string filePath = o.Get<std::string>("filePath");
  std::vector<tools::TimelineRollbackFileMetadata> files = tools::ReadRollbackFiles(o);
  if (q.empty()) throw Error("questionId is required");
  AgentSessionPtr s = SessionOrFail(conn);
  // File metadata sent by the page selects the variant that works with it; without any, the
  // session goes by question and path alone.
  tools::TimelineRollbackResult r = files.empty() ? s->RollbackQuestionChanges(q, filePath)
                                                  : s->RollbackQuestionChangesWithMetadata(q, filePath, files);
  rpc::ReplyOk(conn, req, tools::RollbackResponse(r));
}

// Serves both "forceKillShell" and "waitShell". The flag selects the session call, the record name
// used in parse errors and the form of the reply; only a kill echoes cardId.
void ShellRequest(const rpc::ConnPtr& conn, const packet::Packet& req, bool kill) {
  Json j = Payload(req);
  Obj o(j, kill ? "ForceKillShellRequest" : "WaitShellRequest");
  std::string cardId = o.Get<std::string>("cardId");
  std::string shellId = o.Get<std::string>("shellId");
  if (strutil::TrimSpace(shellId).empty()) throw Error("shellId is required");
  AgentSessionPtr s = SessionOrFail(conn);
  Json out = Json::object();
  if (kill) {
    tools::KillShellResult r = s->ForceKillShell(shellId);
    out = {{"cardId", Trim(cardId)}, {"shellId", r.ShellID}, {"killed", r.Killed}, {"running", r.Running}};
    // Without an exit code the key is absent, not null.
    if (r.ExitCode) out["exitCode"] = *r.ExitCode;
    if (!r.ShellUsed.empty()) out["shellUsed"] = r.ShellUsed;
  } else {
    // The wait is bound to the connection's context, so it does not outlast the connection.
    tools::WaitShellResult r = s->WaitShell(conn->Ctx(), shellId);
    out = {{"shellId", r.ShellID}, {"running", r.Running}};
    if (r.ExitCode) out["exitCode"] = *r.ExitCode;
    if (!r.ShellUsed.empty()) out["shellUsed"] = r.ShellUsed;
  }
  rpc::ReplyOk(conn, req, out);
}

// Hands the page's answer to the session and echoes it. If the session refuses it, for example
// because the approval is already resolved, the exception skips the echo and becomes the error
// reply.
void ApprovalReply(const rpc::ConnPtr& conn, const packet::Packet& req, bool file) {
  Json j = Payload(req);
  Obj o(j, file ? "FileApprovalReplyRequest" : "ShellApprovalReplyRequest");
  auto [id, d, reason] = tools::ReadApprovalReply(o);
  AgentSessionPtr s = SessionOrFail(conn);
  if (file)
    s->ResolveFileApproval(id, d, reason);
  else
    s->ResolveShellApproval(id, d, reason);
  // Approval for the whole session counts as a yes for files only; a shell command needs
  // kDecisionApprove itself.
  bool yes = d == tools::kDecisionApprove || (file && d == tools::kDecisionApproveSession);
  Json out = {{"approvalId", id}, {"approved", yes}, {"decision", d}};
  if (!reason.empty()) out["rejectReason"] = reason;
  rpc::ReplyOk(conn, req, out);
}

// A failure of the request is its "error" reply; the session goes on.
rpc::Handler Guarded(void (*fn)(const rpc::ConnPtr&, const packet::Packet&)) {
  // fn is a plain function pointer, so a lambda given to Guarded must not capture. That is why the
  // registrations below pass their flag as a literal.
  return [fn](const rpc::ConnPtr& c, const packet::Packet& req) {
    try {
      fn(c, req);
    } catch (const std::exception& e) {
      rpc::ReplyError(c, req, e.what());
    }
  };
}

}  // namespace

// Gives null for a null connection, a missing entry and an entry of another type. The pointer form
// of any_cast returns null on a type mismatch where the reference form would throw.
AgentSessionPtr getAgentSession(const rpc::ConnPtr& conn) {
  if (!conn) return nullptr;
  auto v = conn->Session().Load(kAgentSessionKey);
  if (!v) return nullptr;
  auto* s = std::any_cast<AgentSessionPtr>(&*v);
  return s ? *s : nullptr;
}

void registerHandlers(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("configure", Guarded(Configure));
  conn->HandleFuncAsync("chat", Guarded(Chat));
  // "abort" and "clear" send no reply and do nothing once the session has left the map.
  conn->HandleFunc("abort", [](const rpc::ConnPtr& c, const packet::Packet&) {
    if (auto s = getAgentSession(c)) s->Abort();
  });
  conn->HandleFunc("clear", [](const rpc::ConnPtr& c, const packet::Packet&) {
    if (auto s = getAgentSession(c)) s->ClearHistory();
  });
  conn->HandleFuncAsync("restore", Guarded(Restore));
  conn->HandleFuncAsync("rollback", Guarded(Rollback));
  conn->HandleFuncAsync("forceKillShell",
                        Guarded([](const rpc::ConnPtr& c, const packet::Packet& r) { ShellRequest(c, r, true); }));
  conn->HandleFuncAsync("waitShell",
                        Guarded([](const rpc::ConnPtr& c, const packet::Packet& r) { ShellRequest(c, r, false); }));
  conn->HandleFunc("shellApprovalReply",
                   Guarded([](const rpc::ConnPtr& c, const packet::Packet& r) { ApprovalReply(c, r, false); }));
  conn->HandleFunc("fileApprovalReply",
                   Guarded([](const rpc::ConnPtr& c, const packet::Packet& r) { ApprovalReply(c, r, true); }));
}

// Works in two stages: without an accepted connection there is nothing to undo, so the failure is
// only logged; after that a failed set-up must close the connection.
void serveAgentConnection(http::ResponseWriter& w, http::Request& r,
                          const std::function<void(const AgentSessionPtr&)>& created) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context(), kAgentReadLimit, rpc::ConnOptions{false});
  } catch (const std::exception& e) {
    log::Error("llm agent: upgrade failed: {}", e.what());
    return;
  }
  try {
    AgentSessionPtr s = AgentSession::NewAgentSession(conn);
    // Stored before the handlers are registered and the reader starts, so the first request
    // already finds its session.
    conn->Session().Store(kAgentSessionKey, std::any(s));
    registerHandlers(conn);
    conn->OnClose([](const rpc::ConnPtr& c, std::exception_ptr) {
      // The map held the session and the session the connection: let both go.
      auto v = c->Session().LoadAndDelete(kAgentSessionKey);
      if (v)
        if (auto* s = std::any_cast<AgentSessionPtr>(&*v)) (*s)->Close();
      log::Info("llm agent connection closed");
    });
    // Called before the reader starts, so the watcher knows the session before its first request
    // is read.
    if (created) created(s);
    // The task holds its own pointer to the connection, which therefore outlives this function.
    Go("llm-agent", [conn] {
      try {
        // The reader may end with a returned error or by throwing; both are logged here so that
        // nothing escapes the task.
        if (auto err = conn->StartHandler()) log::Error("llm agent: connection ended: {}", ExceptionMessage(err));
      } catch (const std::exception& e) {
        log::Error("llm agent: reader failed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    log::Error("llm agent: session set-up failed: {}", e.what());
    // Closing can fail as well, and that exception must not leave the HTTP handler.
    try {
      conn->Close(std::current_exception());
    } catch (const std::exception& closeErr) {
      log::Error("llm agent: close failed: {}", closeErr.what());
    }
  }
}

void WsHandle(http::ResponseWriter& w, http::Request& r) { serveAgentConnection(w, r, nullptr); }

}  // namespace tolvan::repository::agent
