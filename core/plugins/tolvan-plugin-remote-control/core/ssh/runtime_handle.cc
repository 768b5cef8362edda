// The assistant's runtime requests on a terminal connection: each request
// runs in a task of its own and is answered once, {"ok", "error"} and the
// result's fields.
#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/file_api.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/errors.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace fb = common_file_browser;
using jsonrecord::LenientObject;
using jsonrecord::OJson;

namespace {

// Session key of the command manager. The session stores it as a
// shared_ptr<runtimeCommandManager>, and the any_cast in releaseRuntimeResources has to name
// exactly that type to find it again.
constexpr const char* kRuntimeCommandManager = "runtimeCommandManager";
// Bit 31 of the mode in a stat reply. statHandle sets it on folders beside the permission bits, so
// a folder with 0755 goes out as 0x800001ED.
constexpr uint32_t kDirBit = 0x80000000u;

// One lock for the whole process, shared by all connections. It makes looking up and storing a
// session's command manager one step, and so it must not be held during slow work.
std::mutex& managerLock() {
  static std::mutex mu;
  return mu;
}

// A reply that cannot be sent is logged and dropped. There is nobody left to tell, and the
// exception would otherwise leave the handler.
void runtimeReply(const rpc::ConnPtr& conn, const packet::Packet& req, const OJson& reply) {
  try {
    conn->Reply(req.Method(), reply, req);
  } catch (const std::exception& e) {
    log::Info("runtime: reply {}: {}", req.Method(), e.what());
  }
}

OJson okReply() { return OJson{{"ok", true}}; }

// An empty err leaves the "error" key out altogether. Callers that want the page to see a reason
// have to put one in first.
OJson failReply(const std::string& err) {
  OJson j{{"ok", false}};
  if (!err.empty()) j["error"] = err;
  return j;
}

OJson parse(const packet::Packet& req) { return jsonrecord::ParsePayload(req.Bytes()); }

// --- command requests ---

OJson commandReply(const runtimeCommandResult& r, const std::string& err) {
  // An empty err alone decides that the command went well. The result goes along on a failure too,
  // default-constructed when the run ended before it had one.
  OJson j = err.empty() ? okReply() : failReply(err);
  j["result"] = runtimecore::ResultJson(r);
  return j;
}

// Turns whatever run does into exactly one reply: its result on return, the error on a throw.
// Handlers therefore do their parsing and manager lookup inside run, so that a bad payload or a
// missing ssh client is answered as well.
template <class F>
void commandRequest(const rpc::ConnPtr& conn, const packet::Packet& req, F&& run) {
  runtimeCommandResult res;
  std::string err;
  try {
    res = run();
  } catch (const runtimeCommandError& e) {
    // This error carries the result reached so far. Its handler stands before the general one,
    // which would keep the message and lose the result.
    res = e.result;
    err = e.what();
  } catch (const std::exception& e) {
    err = e.what();
    // commandReply reads an empty err as success, so an exception without a message needs some
    // text here.
    if (err.empty()) err = "unknown error";
  }
  runtimeReply(conn, req, commandReply(res, err));
}

void commandExecHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  commandRequest(conn, req, [&] {
    OJson j = parse(req);
    std::optional<runtimeCommandExecRequest> r;
    // A null payload leaves r unset, and Execute is then handed a null pointer instead of a
    // request with empty fields.
    if (!j.is_null()) {
      LenientObject o(j, "runtimeCommandExecRequest");
      r.emplace();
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
    // The pointer refers to the local r, which lives only until this call returns. The
    // connection's context is passed so that a command can end with its connection.
    return getRuntimeCommandManager(conn)->Execute(conn->Ctx(), r ? &*r : nullptr);
  });
}

// The shared path of the requests that name a running command. It reads the id and the filter,
// finds the connection's manager and lets op choose the call; only the output request uses the
// filter.
template <class F>
void shellIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req, const char* record, F&& op) {
  commandRequest(conn, req, [&] {
    OJson j = parse(req);
    LenientObject o(j, record);
    auto id = o.Get<std::string>("shellId");
    auto filter = o.Get<std::string>("filter");
    // The id is trimmed, so " 7 " finds the command "7". The filter is passed as it came, since
    // spaces may be part of what it looks for.
    return op(*getRuntimeCommandManager(conn), std::string(strutil::TrimSpace(id)), filter);
  });
}

void commandOutputHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandOutputRequest",
                [](runtimeCommandManager& m, const std::string& id, const std::string& filter) {
                  return m.Output(id, filter);
                });
}

void commandWaitHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandWaitRequest",
                [&](runtimeCommandManager& m, const std::string& id, const std::string&) {
                  // The wait takes the connection's context, so it does not outlast the connection
                  // when the command keeps running.
                  return m.Wait(conn->Ctx(), id);
                });
}

void commandKillHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  shellIdHandle(conn, req, "runtimeCommandKillRequest",
                [](runtimeCommandManager& m, const std::string& id, const std::string&) { return m.Kill(id); });
}

// --- file requests ---

// Runs one file request: op fills the reply's result fields.
template <class F>
void fileRequest(const rpc::ConnPtr& conn, const packet::Packet& req, bool decode, const char* record, F&& op) {
  // The reply starts as a success and op adds its fields to it. Building it outside the try keeps
  // those fields at hand for the failure branch.
  OJson reply = okReply();
  try {
    // Without decode the payload is not parsed at all, so its content cannot fail the request. The
    // working directory request uses this, having no arguments.
    OJson j = decode ? parse(req) : OJson();
    LenientObject o(j, record);
    auto client = getRuntimeRemoteFileClient(conn);
    op(o, client, reply);
  } catch (const std::exception& e) {
    std::string err = e.what();
    if (err.empty()) err = "unknown error";
    OJson failed = failReply(err);
    // Fields that op had set before it threw are kept. A "path" set before the failure gives
    // {"ok": false, "error": ..., "path": ...}; "ok" and "error" are skipped so the failure's own
    // values stand.
    for (auto it = reply.begin(); it != reply.end(); ++it)
      if (it.key() != "ok" && it.key() != "error") failed[it.key()] = it.value();
    reply = std::move(failed);
  }
  runtimeReply(conn, req, reply);
}

// The request has failed already; the close's own error would only hide why.
void closeAfterFailure(fb::File& f) {
  try {
    f.Close();
  } catch (const std::exception& e) {
    log::Info("runtime: close after a failure: {}", e.what());
  }
}

// Each handler that takes a single path goes through here, so a blank path fails with "path is
// required" before the host is asked to do anything with it.
std::string pathOf(const LenientObject& o, fb::FileClient& c) {
  return resolveRuntimeRemotePath(c, o.Get<std::string>("path"));
}

void workingDirHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, false, "", [](const LenientObject&, const runtimeRemoteFileClientAdapter& c, OJson& r) {
    std::string wd = c->Getwd();
    // An unknown working directory is left out of the reply rather than sent as an empty string.
    if (!wd.empty()) r["workingDir"] = wd;
  });
}

void absPathHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFilePathRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                r["path"] = pathOf(o, *c);
              });
}

void statHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFilePathRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                std::string path = pathOf(o, *c);
                // Only the lookup is inside this try. A path that cannot be resolved still fails
                // the request, while a path with nothing behind it is a valid answer.
                try {
                  fb::FileInfo fi = c->Stat(path);
                  r["info"] = runtimecore::runtimeFileInfoJson(path, true, fi.IsDir, fi.Perm | (fi.IsDir ? kDirBit : 0),
                                                               fi.Size, fi.UpdatedTime);
                } catch (const std::exception& e) {
                  // A missing file gives ok with an info record that says it does not exist. Other
                  // errors, such as a refused permission, must not look like that and are thrown
                  // on.
                  if (!FindError<sftp::NotExistError>(e)) throw;
                  r["info"] = runtimecore::runtimeFileInfoJson(path, false, false, 0, 0, 0);
                }
              });
}

void readHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFilePathRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                std::string path = pathOf(o, *c);
                auto tooLarge = [](int64_t n) {
                  return Error("file too large: " + std::to_string(n) + " bytes (limit " +
                               std::to_string(kRuntimeReadLimit) + ")");
                };
                auto f = c->OpenFile(path, fb::kOpenRead);
                std::string data;
                try {
                  // The reported size is checked first, so a file known to be too large is refused
                  // before any of its bytes travel.
                  int64_t size = f->Stat().Size;
                  if (size > kRuntimeReadLimit) throw tooLarge(size);
                  // A negative size would become a huge number as size_t and make reserve throw,
                  // so it is raised to 0.
                  data.reserve(static_cast<size_t>(std::max<int64_t>(size, 0)));
                  char buf[32 * 1024];
                  // The size is checked again as the bytes come: the file may grow.
                  for (size_t n; (n = f->Read(buf, sizeof buf)) > 0;) {
                    data.append(buf, n);
                    // The check follows each piece of at most 32 KiB, so no more than one piece
                    // beyond the limit is ever held in memory.
                    if (static_cast<int64_t>(data.size()) > kRuntimeReadLimit) throw tooLarge(data.size());
                  }
                } catch (...) {
                  closeAfterFailure(*f);
                  throw;
                }
                // The close stands outside the try: if it throws, the request fails with that
                // error and the file is not closed a second time.
                f->Close();
                // An empty file is answered with ok and no "contentBase64". The page has to read
                // the missing field as no content.
                if (!data.empty()) r["contentBase64"] = util::Base64StdEncode(data);
              });
}

void writeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFileWriteRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson&) {
                auto mode = o.Get<uint32_t>("mode");
                // Decoding comes before the open, so content that cannot be decoded fails the
                // request while the target is still untouched.
                std::string data = util::Base64StdDecode(o.Get<std::string>("contentBase64"));
                std::string path = pathOf(o, *c);
                auto f = c->OpenFile(path, fb::kOpenWriteNew);
                try {
                  f->Write(data.data(), data.size());
                  // A mode of 0 means the request asks for none, and the file keeps the bits it
                  // has.
                  if (mode) c->Chmod(path, mode);
                } catch (...) {
                  closeAfterFailure(*f);
                  throw;
                }
                // The shell client reports its upload's status here; a
                // failure must not pass for a write.
                f->Close();
                // The size is read back from the host after the close and compared with what was
                // sent. Ten bytes sent and four found give "short write: 4 of 10 bytes".
                int64_t size = c->Stat(path).Size;
                if (size != static_cast<int64_t>(data.size()))
                  throw Error("short write: " + std::to_string(size) + " of " + std::to_string(data.size()) +
                              " bytes");
              });
}

void removeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFilePathRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson&) {
                std::string path = pathOf(o, *c);
                // Stat picks the call, since folders and files are removed by different ones. When
                // Stat throws, as for a missing path, nothing is removed and the request fails.
                if (c->Stat(path).IsDir) c->RemoveDir(path);
                else c->Remove(path);
              });
}

void mkdirAllHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFileMkdirAllRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson&) {
                auto perm = o.Get<uint32_t>("perm");
                std::string path = pathOf(o, *c);
                c->MkdirAll(path);
                // The bits go to the last folder only; parents made on the way keep what MkdirAll
                // gave them. A perm of 0 changes nothing.
                if (perm) c->Chmod(path, perm);
              });
}

void readDirHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFilePathRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                std::string path = pathOf(o, *c);
                OJson entries = OJson::array();
                for (const auto& fi : c->ReadDir(path)) {
                  // False and empty values are left out: a file has no "isDir", and an empty
                  // folder's reply has no "entries" at all.
                  OJson e = OJson::object();
                  if (!fi.Name.empty()) e["name"] = fi.Name;
                  e["path"] = c->Join({path, fi.Name});
                  if (fi.IsDir) e["isDir"] = true;
                  entries.push_back(std::move(e));
                }
                if (!entries.empty()) r["entries"] = std::move(entries);
              });
}

void globHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFileGlobRequest",
              [](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                auto matches = runtimeGlob(c, o.Get<std::string>("base"), o.Get<std::string>("pattern"));
                // No match is a success without "matches", not an error.
                if (!matches.empty()) r["matches"] = matches;
              });
}

void grepHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  fileRequest(conn, req, true, "runtimeFileGrepRequest",
              [&conn](const LenientObject& o, const runtimeRemoteFileClientAdapter& c, OJson& r) {
                auto q = runtimecore::decodeRuntimeGrepQuery(o.Find("query"));
                // A missing query becomes a null pointer, which runtimeGrep refuses with its own
                // message. The connection is passed as well, because grep runs in a session of its
                // own instead of through the file client.
                std::string out = runtimeGrep(conn, *c, q ? &*q : nullptr);
                if (!out.empty()) r["output"] = out;
              });
}

}  // namespace

// Makes an absolute path from what the page sent. With the working directory /home/u, " logs/a "
// becomes /home/u/logs/a, while a path that begins with "/" needs no question to the host. A
// leading "~" gets no special treatment here and counts as a relative name.
std::string resolveRuntimeRemotePath(fb::FileClient& client, const std::string& path) {
  std::string p(strutil::TrimSpace(path));
  if (p.empty()) throw Error("path is required");
  if (p[0] == '/') return cleanRuntimePath(p);
  return cleanRuntimePath(client.Join({client.Getwd(), p}));
}

// Gives the file client that requests on this connection share. The SFTP part of the adapter may
// be unset when the host offers none; runtimeRemoteFileClientAdapter::Glob then falls back on a
// shell command.
runtimeRemoteFileClientAdapter getRuntimeRemoteFileClient(const rpc::ConnPtr& conn) {
  auto ssh = common::SessionGet<ClientPtr>(conn, common::kSshClient);
  if (!ssh || !*ssh) throw Error("ssh client is unavailable");
  std::string charset, password;
  if (auto conf = common::SessionGet<SshConfig>(conn, common::kSshConfig)) {
    charset = conf->Charset;
    // The first entry of type 0 supplies the password. Without one the password stays empty and
    // the client is still asked for.
    for (const auto& a : conf->Auths)
      if (a.Type == 0) {
        password = a.Password;
        break;
      }
  }
  auto shared = ftputil::GetOrCreateSharedSSHFileClient(&conn->Session(), *ssh, charset, "", password);
  return runtimeRemoteFileClientAdapter(shared.client, shared.sftp);
}

// Gives the connection's one command manager, making it on first use. A command started by one
// request can only be found by a later one because both get the same object here.
std::shared_ptr<runtimeCommandManager> getRuntimeCommandManager(const rpc::ConnPtr& conn) {
  // Held from the lookup to the store. Two first requests arriving together would otherwise each
  // make a manager, and commands known to the replaced one could no longer be found.
  std::lock_guard lock(managerLock());
  if (auto m = common::SessionGet<std::shared_ptr<runtimeCommandManager>>(conn, kRuntimeCommandManager); m && *m)
    return *m;
  auto ssh = common::SessionGet<ClientPtr>(conn, common::kSshClient);
  // Nothing has been stored at this point, so a later request can try again once the session has a
  // client.
  if (!ssh || !*ssh) throw Error("ssh client is unavailable");
  auto m = std::make_shared<runtimeCommandManager>(conn->Ctx(), std::make_shared<runtimeSSHClientAdapter>(*ssh));
  conn->Session().Store(kRuntimeCommandManager, m);
  return m;
}

// Each request has to be handled asynchronously: a wait may last as long as its command, and an
// output or kill request for the same command must get through meanwhile.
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
  registerRuntimeTransferHandle(conn);
}

// Gives up what the runtime keeps in a session: the file clients, the command manager and the
// transfers, in this order. What is already gone from the session is skipped.
void releaseRuntimeResources(rpc::SessionMap& session) {
  // A failing close is only logged, because the manager and the transfers below still have to be
  // released.
  try {
    ftputil::CloseCommonFileApi(session);
  } catch (const std::exception& e) {
    log::Info("runtime: closing file clients: {}", e.what());
  }
  std::shared_ptr<runtimeCommandManager> m;
  {
    // The manager is taken out of the session under the lock but closed after it. The lock serves
    // all connections, and a slow close would hold up the requests of the others.
    std::lock_guard lock(managerLock());
    if (auto v = session.LoadAndDelete(kRuntimeCommandManager))
      if (auto* p = std::any_cast<std::shared_ptr<runtimeCommandManager>>(&*v)) m = *p;
  }
  if (m) m->Close();
  releaseRuntimeTransferResources(session);
}

}  // namespace tolvan::remotecontrol::ssh
