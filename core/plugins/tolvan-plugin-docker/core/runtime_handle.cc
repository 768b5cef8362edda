// The assistant's runtime requests on a Docker tab: each runs in a task of
// its own and is answered once, {"ok", "error"} and the request's field.
#include <nlohmann/json.hpp>

#include <any>
#include <functional>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-docker/core/runtime.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

using jsonrecord::LenientObject;
using jsonrecord::OJson;

namespace {

std::mutex& managerLock() {
  static std::mutex mu;
  return mu;
}

void runtimeReply(const rpc::ConnPtr& conn, const packet::Packet& req, const OJson& reply) {
  try {
    conn->Reply(req.Method(), reply, req);
  } catch (const std::exception& e) {
    log::Info("runtime: reply {}: {}", req.Method(), e.what());
  }
}

OJson failReply(const std::string& err) {
  OJson j{{"ok", false}};
  if (!err.empty()) j["error"] = err;
  return j;
}

// The head every request carries.
struct runtimeBaseRequest {
  std::string AssetID, TargetType, ContainerID, RequestID;
};

runtimeBaseRequest readHead(const LenientObject& o) {
  runtimeBaseRequest h;
  o.Read("assetId", h.AssetID);
  o.Read("targetType", h.TargetType);
  o.Read("containerId", h.ContainerID);
  o.Read("requestId", h.RequestID);
  return h;
}

void checkHead(const runtimeBaseRequest& h) {
  std::string err = validateRuntimeRequest(h.AssetID, h.TargetType, h.ContainerID, h.RequestID);
  if (!err.empty()) throw Error(err);
}

// --- command requests ---

template <class F>
void commandRequest(const rpc::ConnPtr& conn, const packet::Packet& req, F&& run) {
  runtimeCommandResult res;
  std::string err;
  bool failed = true;
  try {
    res = run();
    failed = false;
  } catch (const runtimeCommandFailure& e) {
    res = e.result;
    err = e.what();
  } catch (const std::exception& e) {
    err = e.what();
  }
  OJson j = failed ? failReply(err.empty() ? "unknown error" : err) : OJson{{"ok", true}};
  j["result"] = runtimecore::ResultJson(res);
  runtimeReply(conn, req, j);
}

void commandExecHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  commandRequest(conn, req, [&] {
    OJson j = jsonrecord::ParsePayload(req.Bytes());
    LenientObject o(j, "runtimeCommandExecRequest");
    checkHead(readHead(o));
    std::optional<runtimeCommandExecRequest> r;
    if (!j.is_null()) {
      r.emplace();
      o.Read("containerId", r->ContainerID);
      o.Read("command", r->Command);
      o.Read("shell", r->Shell);
      o.Read("timeout", r->Timeout);
      o.Read("description", r->Description);
      o.Read("runInBackground", r->RunInBackground);
      // Carried for the page's bookkeeping; checked for type only.
      o.Get<std::string>("questionId");
      o.Get<std::string>("toolCallId");
      o.Get<std::string>("cardId");
    }
    return getRuntimeCommandManager(conn)->Execute(conn->Ctx(), r ? &*r : nullptr);
  });
}

// The shell id requests; Wait is answered whatever its head says.
template <class F>
void shellIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const char* record, bool validate, F&& op) {
  commandRequest(conn, req, [&] {
    OJson j = jsonrecord::ParsePayload(req.Bytes());
    LenientObject o(j, record);
    auto head = readHead(o);
    if (validate) checkHead(head);
    auto id = o.Get<std::string>("shellId");
    auto filter = o.Get<std::string>("filter");
    return op(*getRuntimeCommandManager(conn), std::string(strutil::TrimSpace(id)), filter);
  });
}

void commandOutputHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandOutputRequest", true,
                [](runtimeCommandManager& m, const std::string& id, const std::string& filter) {
                  return m.Output(id, filter);
                });
}

void commandWaitHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandWaitRequest", false,
                [&](runtimeCommandManager& m, const std::string& id, const std::string&) {
                  return m.Wait(conn->Ctx(), id);
                });
}

void commandKillHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandKillRequest", true,
                [](runtimeCommandManager& m, const std::string& id, const std::string&) { return m.Kill(id); });
}

// --- file requests ---

// Decodes the record (an empty payload is the decoder's failure), checks its
// head, builds the request's file helper and runs op, which fills the
// reply's field.
template <class F>
void fileRequest(const rpc::ConnPtr& conn, const packet::Packet& req, const char* record, F&& op) {
  OJson reply{{"ok", true}};
  try {
    OJson j = OJson::parse(req.Bytes());
    LenientObject o(j, record);
    auto head = readHead(o);
    checkHead(head);
    op(o, [&] { return newRuntimeContainerFileHelper(conn, head.ContainerID); }, reply);
  } catch (const std::exception& e) {
    std::string err = e.what();
    reply = failReply(err.empty() ? "unknown error" : err);
  }
  runtimeReply(conn, req, reply);
}

using HelperFn = std::function<runtimeContainerFileHelper()>;

std::string pathOf(const LenientObject& o, runtimeContainerFileHelper& h) {
  return resolveRuntimeContainerPath(*h.client, o.Get<std::string>("path"));
}

void workingDirHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileWorkingDirRequest", [](const LenientObject&, const HelperFn& helper, OJson& r) {
    r["workingDir"] = helper().WorkingDir();
  });
}

void absPathHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileAbsPathRequest", [](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto h = helper();
    r["path"] = pathOf(o, h);
  });
}

void statHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileStatRequest", [](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto h = helper();
    r["info"] = runtimeStat(*h.client, pathOf(o, h));
  });
}

void readHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileReadRequest", [](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto h = helper();
    std::string data = runtimeReadFile(*h.client, pathOf(o, h));
    if (!data.empty()) r["contentBase64"] = util::Base64StdEncode(data);
  });
}

void writeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileWriteRequest", [](const LenientObject& o, const HelperFn& helper, OJson&) {
    auto mode = o.Get<uint32_t>("mode");
    // Decoded before anything runs in the container.
    std::string data = util::Base64StdDecode(o.Get<std::string>("contentBase64"));
    auto h = helper();
    if (h.executor->InputEndLost()) runtimeWriteFileCounted(h, pathOf(o, h), data, mode);
    else runtimeWriteFile(*h.client, pathOf(o, h), data, mode);
  });
}

void removeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileRemoveRequest", [](const LenientObject& o, const HelperFn& helper, OJson&) {
    auto h = helper();
    runtimeRemoveFile(*h.client, pathOf(o, h));
  });
}

void mkdirAllHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileMkdirAllRequest", [](const LenientObject& o, const HelperFn& helper, OJson&) {
    auto perm = o.Get<uint32_t>("perm");
    auto h = helper();
    runtimeMkdirAll(*h.client, pathOf(o, h), perm);
  });
}

void readDirHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileReadDirRequest", [](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto h = helper();
    auto entries = runtimeReadDir(*h.client, pathOf(o, h));
    if (!entries.empty()) r["entries"] = std::move(entries);
  });
}

void globHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileGlobRequest", [](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto h = helper();
    auto matches = h.Glob(o.Get<std::string>("base"), o.Get<std::string>("pattern"));
    if (!matches.empty()) r["matches"] = matches;
  });
}

void grepHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, "runtimeFileGrepRequest", [&conn](const LenientObject& o, const HelperFn& helper, OJson& r) {
    auto q = runtimecore::decodeRuntimeGrepQuery(o.Find("query"));
    auto h = helper();
    std::string out = h.Grep(conn->Ctx(), q ? &*q : nullptr);
    if (!out.empty()) r["output"] = out;
  });
}

}  // namespace

std::string validateRuntimeRequest(const std::string& assetId, const std::string& targetType,
                                   const std::string& containerId, const std::string&) {
  if (strutil::TrimSpace(assetId).empty()) return "runtime assetId is required";
  std::string_view type = strutil::TrimSpace(targetType);
  if (strutil::AsciiLower(type) != "container") return "unsupported runtime target type: " + std::string(type);
  if (strutil::TrimSpace(containerId).empty()) return "runtime containerId (container name) is required";
  return "";
}

std::shared_ptr<runtimeCommandManager> getRuntimeCommandManager(const rpc::ConnPtr& conn) {
  std::lock_guard lock(managerLock());
  if (auto v = conn->Session().Load(kRuntimeCommandManagerKey))
    if (auto* m = std::any_cast<std::shared_ptr<runtimeCommandManager>>(&*v); m && *m) return *m;
  auto client = std::make_shared<runtimeDockerClientAdapter>(getApiClient(conn), runtimeUsesNcRelay(conn));
  auto m = std::make_shared<runtimeCommandManager>(conn->Ctx(), client);
  conn->Session().Store(kRuntimeCommandManagerKey, m);
  return m;
}

void registerRuntimeHandle(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("runtimeCommandExec", commandExecHandle);
  conn->HandleFuncAsync("runtimeCommandWait", commandWaitHandle);
  conn->HandleFuncAsync("runtimeCommandOutput", commandOutputHandle);
  conn->HandleFuncAsync("runtimeCommandKill", commandKillHandle);
  conn->HandleFuncAsync("runtimeFileWorkingDir", workingDirHandle);
  conn->HandleFuncAsync("runtimeFileAbsPath", absPathHandle);
  conn->HandleFuncAsync("runtimeFileStat", statHandle);
  conn->HandleFuncAsync("runtimeFileRead", readHandle);
  conn->HandleFuncAsync("runtimeFileWrite", writeHandle);
  conn->HandleFuncAsync("runtimeFileRemove", removeHandle);
  conn->HandleFuncAsync("runtimeFileMkdirAll", mkdirAllHandle);
  conn->HandleFuncAsync("runtimeFileReadDir", readDirHandle);
  conn->HandleFuncAsync("runtimeFileGlob", globHandle);
  conn->HandleFuncAsync("runtimeFileGrep", grepHandle);
}

void releaseRuntimeResources(rpc::SessionMap& session) {
  std::shared_ptr<runtimeCommandManager> m;
  {
    std::lock_guard lock(managerLock());
    if (auto v = session.Load(kRuntimeCommandManagerKey))
      if (auto* p = std::any_cast<std::shared_ptr<runtimeCommandManager>>(&*v)) m = *p;
  }
  if (m) m->Close();
  session.Delete(kRuntimeCommandManagerKey);
}

}  // namespace tolvan::docker
