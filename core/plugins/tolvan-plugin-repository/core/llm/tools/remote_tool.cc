/*
 * Lets the model call tools that live on the page. A definition arrives as JSON and is parsed, and
 * its parameter map is turned into a JSON Schema that the tool keeps for Info. A call sends the
 * name and the raw argument text over the connection, then blocks on a one-slot hand-over that the
 * reply callback fills. The callback may run on after the call has returned, so it shares
 * ownership of all it touches. Failures become result text for the model, while ended contexts are
 * thrown.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/remote_tool.h"

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/reply_slot.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

using OJson = nlohmann::ordered_json;
using Obj = jsonrecord::LenientObject;

// The page's reply: "result" and "error" (empty on success).
struct ToolCallResponse {
  std::string Result;
  std::string Error;
};

// Declared ahead because the two builders call each other: an object's properties are parameters,
// and a parameter may itself be an object.
OJson ParamSchema(const OJson& desc, const std::string& field);

// A map of parameter descriptions as the properties of an object schema; the
// names sorted, as the model should see them each time alike.
OJson ObjectOf(const OJson& params, const std::string& field) {
  // Null is accepted and yields an object schema without properties. Any other non-object is a
  // decoding error that names the field's path.
  if (!params.is_null() && !params.is_object()) jsonrecord::ThrowUnmarshal(params, field, "map[string]*schema.ParameterInfo");
  // Holds pointers into params rather than copies, so params must stay unchanged while the map is
  // in use.
  std::map<std::string, const OJson*> sorted;
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) sorted[it.key()] = &it.value();
  OJson props = OJson::object();
  OJson required = OJson::array();
  for (auto& [name, d] : sorted) {
    props[name] = ParamSchema(*d, field + "." + name);
    // In the description "required" is a flag on the parameter, but in JSON Schema it is a list on
    // the enclosing object. So {"a":{"type":"string","required":true}} gives property a without
    // the flag and "required":["a"] beside the properties.
    if (d->is_object() && Obj(*d, field).Get<bool>("required")) required.push_back(name);
  }
  OJson o = {{"type", "object"}, {"properties", props}};
  if (!required.empty()) o["required"] = required;
  return o;
}

// The field path grows with each level, so an error deep in a nested description says where it is.
// An empty type is left out of the schema.
OJson ParamSchema(const OJson& d, const std::string& field) {
  Obj o(d, field);
  std::string type = o.Get<std::string>("type");
  OJson s = OJson::object();
  if (type == "object") {
    s = ObjectOf(o.Get<OJson>("subParams"), field + ".subParams");
  } else if (!type.empty()) {
    s["type"] = type;
  }
  std::string desc = o.Get<std::string>("desc");
  if (!desc.empty()) s["description"] = desc;
  auto e = o.Get<std::vector<std::string>>("enum");
  if (!e.empty()) s["enum"] = e;
  if (type == "array") {
    OJson elem = o.Get<OJson>("elemInfo");
    // A list without an element description gets an empty schema, which allows elements of every
    // kind.
    s["items"] = elem.is_null() ? OJson::object() : ParamSchema(elem, field + ".elemInfo");
  }
  return s;
}

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

std::string FailureText(const std::string& tool, const std::string& reason) {
  return buildToolFailureMessage(tool, std::make_exception_ptr(Error(reason)));
}

}  // namespace

RemoteToolDef ParseRemoteToolDef(const std::string& json) {
  OJson j = jsonrecord::ParsePayload(json);
  Obj o(j, "RemoteToolDef");
  RemoteToolDef d;
  d.Name = o.Get<std::string>("name");
  d.Desc = o.Get<std::string>("desc");
  d.Timeout = o.Get<int64_t>("timeout");
  OJson p = o.Get<OJson>("parameters");
  d.Parameters = p.is_null() ? "" : p.dump();
  remoteParamsSchema(d.Parameters);  // a description that does not read fails here, not at the first call
  return d;
}

std::string remoteParamsSchema(const std::string& parametersJson) {
  OJson p = jsonrecord::ParsePayload(parametersJson);
  return ObjectOf(p, "RemoteToolDef.parameters").dump();
}

// The schema is built from def, not from d, which has been moved from by then. This relies on def
// being declared before schema in the class, as members are initialized in declaration order.
RemoteTool::RemoteTool(RemoteToolDef d, std::shared_ptr<rpc::Conn> conn, int64_t timeoutMs)
    : def(std::move(d)), rpcConn(std::move(conn)), timeout(timeoutMs), schema(remoteParamsSchema(def.Parameters)) {}

std::shared_ptr<RemoteTool> NewRemoteTool(RemoteToolDef def, std::shared_ptr<rpc::Conn> conn, int64_t timeoutMs) {
  return std::make_shared<RemoteTool>(std::move(def), std::move(conn), timeoutMs);
}

ToolInfo RemoteTool::Info() const { return {def.Name, def.Desc, schema}; }

std::string RemoteTool::InvokableRun(const Context& ctx, const std::string& argumentsJson) {
  const std::string& name = def.Name;
  std::string q = Trim(GetQuestionID(ctx));
  std::string call = Trim(GetToolCallID(ctx));
  auto start = Clock::now();
  auto head = [&](const char* fragment) { return fmt::format("{}{} question_id={} tool_call_id={}", fragment, name, q, call); };
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  log::Info("{} timeout_ms={} args_len={}", head("llm remote tool send tool="), timeout, argumentsJson.size());

  auto slot = std::make_shared<ReplySlot<ToolCallResponse>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The callback gets a finished string, since the head lambda refers to locals that are gone once
  // this call returns.
  std::string logHead = head("");
  Context connCtx = rpcConn ? rpcConn->Ctx() : Context();
  rpc::ReplyFunc cb = [slot, done, logHead, start, connCtx](bool timedOut, const packet::Packet& reply) {
    // The RPC layer gives up on a closed connection as on a time-out; the
    // waiter tells the closed connection by its context.
    if (timedOut && connCtx.Done()) return;
    // Only the first callback run goes further, so an answer is logged and handed over once.
    if (done->exchange(true)) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (timedOut) {
      log::Warn("llm remote tool timeout tool={} elapsed={}ms", logHead, ms);
      // A time-out travels as an error in the slot, so the waiting side turns it into failure text
      // like an error the page reported.
      slot->Put({"", "tool execution timed out waiting for frontend response"});
      return;
    }
    try {
      OJson j = jsonrecord::ParsePayload(reply.Bytes());
      Obj o(j, "ToolCallResponse");
      ToolCallResponse r{o.Get<std::string>("result"), o.Get<std::string>("error")};
      log::Info("llm remote tool reply tool={} elapsed={}ms has_error={} result_len={}", logHead, ms,
                !strutil::TrimSpace(r.Error).empty(), r.Result.size());
      slot->Put(std::move(r));
    } catch (const std::exception& e) {
      log::Warn("llm remote tool decode error tool={} elapsed={}ms err={}", logHead, ms, e.what());
      slot->Put({"", std::string("failed to parse tool response: ") + e.what()});
    }
  };
  OJson request = {{"toolName", name}, {"arguments", argumentsJson}, {"options", nullptr}};
  if (!rpcConn) {
    log::Warn("{} elapsed={}ms err=conn is closed", head("llm remote tool send failed tool="), elapsed());
    return FailureText(name, "failed to send tool call to frontend: conn is closed");
  }
  try {
    // The limit is converted to whole seconds, rounded up: 1500 ms becomes 2 s, and 0 or less
    // means no limit.
    rpcConn->SendWaitReply("toolCall", request, replyTimeoutSeconds(timeout), cb);
  } catch (const std::exception& e) {
    log::Warn("{} elapsed={}ms err={}", head("llm remote tool send failed tool="), elapsed(), e.what());
    // Failures that must end the turn go on as exceptions. Others become a result the model can
    // read and react to.
    if (shouldPropagateToolError(ctx, std::current_exception())) throw;
    return FailureText(name, std::string("failed to send tool call to frontend: ") + e.what());
  }
  // Without a time-out the call still ends with its own context: an aborted
  // turn does not wait for a page that may never answer.
  auto out = slot->Wait({connCtx, ctx}, std::nullopt);
  // The indexes follow the order of the list given to Wait: 0 is the connection, 1 the call's own
  // context. If both have ended, the connection is reported, but a reply already in the slot comes
  // before either.
  if (out.endedContext == 0) {
    std::string err = connCtx.Err().empty() ? kContextCanceled : connCtx.Err();
    log::Warn("{} elapsed={}ms err={}", head("llm remote tool connection closed tool="), elapsed(), err);
    throw CanceledError(err);
  }
  if (out.endedContext == 1) {
    log::Warn("{} elapsed={}ms err={}", head("llm remote tool context done tool="), elapsed(), ctx.Err());
    ctx.ThrowIfDone();
  }
  // No deadline was given, so with neither context ended the outcome holds a value.
  ToolCallResponse& r = *out.value;
  if (!r.Error.empty()) {
    log::Warn("{} elapsed={}ms err={}", head("llm remote tool completed with error tool="), elapsed(), r.Error);
    return FailureText(name, r.Error);
  }
  log::Info("{} elapsed={}ms result_len={}", head("llm remote tool completed tool="), elapsed(), r.Result.size());
  return r.Result;
}

}  // namespace tolvan::repository::tools
