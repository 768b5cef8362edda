// The session's spine: accept, the init exchange, the dispatch tables and
// the release at close.
#include <map>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/handover/handover.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ftp {

namespace {

constexpr int64_t kReadLimit = 52428800;  // one message: 50 MiB

using ftputil::SshClientPtr;

// What createRemoteFileClient made or borrowed.
struct RemoteClient {
  // Filled in by createRemoteFileClient and held by runSession across the whole init, so a failure
  // at any later step still knows what there is to release. Both pointers stay empty when the
  // connection itself failed.
  FileClientPtr client;
  // The kind of client that was really obtained. InitFileClient writes it over conf.Type before
  // the configuration is stored.
  int kind = 0;
  SshClientPtr ssh;
  // True when client and ssh belong to a terminal session. releaseOwn then closes neither, because
  // the terminal goes on using them.
  bool borrowed = false;
};

// The password of a terminal's first password login, for a sudo prompt of
// a custom SFTP server command.
std::string passwordFromSSHSession(const rpc::ConnPtr& terminal) {
  auto conf = common::SessionGet<ssh::SshConfig>(terminal, common::kSshConfig);
  if (!conf) return "";
  // Only entries of Type 0 count and the first one wins: with types 1, 0, 0 the second entry's
  // password is returned. No configuration or no such entry gives "".
  for (const auto& a : conf->Auths)
    if (a.Type == 0) return a.Password;
  return "";
}

// Takes one of two routes. Type 0 with an SshConnId borrows the SSH client of that open terminal
// and fails if the terminal or its client is gone. Any other configuration opens a connection of
// its own, which may have to wait for the page to answer a host-key question.
RemoteClient createRemoteFileClient(const rpc::ConnPtr& conn, const FtpConfig& conf) {
  if (conf.Type == 0 && !conf.SshConnId.empty()) {
    auto terminal = common::LookupSession(conf.SshConnId);
    if (!terminal) throw Error("ssh connection closed");
    auto client = common::SessionGet<ssh::ClientPtr>(terminal, common::kSshClient);
    if (!client || !*client) throw Error("ssh client is unavailable");
    // The terminal's session map is passed in, not this connection's, so the shared file client is
    // looked up where the terminal keeps its state.
    auto shared = ftputil::GetOrCreateSharedSSHFileClient(&terminal->Session(), *client, conf.Charset,
                                                          conf.CustomCmd, passwordFromSSHSession(terminal));
    return {shared.client, shared.kind, *client, true};
  }
  // The terminal's own question: pushed for every key, awaited for an
  // unknown or changed one, refused when the page says no, answers what
  // does not decode, or leaves.
  auto question = std::make_shared<sshutil::KnownHostConfirm>();
  // The answer handler has to be in place before the connect below, since the callback built from
  // the same question object waits for what that handler receives.
  ssh::HandleHostKeyConfirm(conn, question);
  auto own = ftputil::CreateOwnedFileClient(sshutil::WaitConfirmHostKeyCallback(std::nullopt, question), conf);
  return {own.client, own.kind, own.ssh, false};
}

// Cleanup for a failed init only; after a successful one closeHook does this work. The file client
// is closed before the SSH connection it was made with, and each close has its own try so that a
// failing first one does not skip the second.
void releaseOwn(const RemoteClient& made) {
  if (made.borrowed) return;
  try {
    if (made.client) made.client->Close();
  } catch (...) {
    log::Warn("ftp: file client close: {}", CurrentExceptionMessage());
  }
  try {
    if (made.ssh) made.ssh->Close();
  } catch (...) {
    log::Warn("ftp: ssh client close: {}", CurrentExceptionMessage());
  }
}

// Runs when an initialized session closes; a null err is logged as "closed". A borrowed file
// client ends the hook early, leaving the terminal's clients open. Otherwise the file clients are
// closed before the SSH client.
void closeHook(const rpc::ConnPtr& conn, std::exception_ptr err) {
  log::Info("ftp: session closed: {}", err ? ExceptionMessage(err) : std::string("closed"));
  auto& m = conn->Session();
  if (ftputil::IsBorrowedFileClient(m)) return;
  try {
    ftputil::CloseCommonFileApi(m);
  } catch (...) {
    log::Warn("ftp: file clients close: {}", CurrentExceptionMessage());
  }
  if (common::SessionGet<bool>(conn, kIsSshTerm).value_or(false)) return;
  // Taking the entry out while reading it means a second run would find nothing to close. The
  // pointer form of any_cast yields null on another type instead of throwing.
  if (auto v = m.LoadAndDelete(common::kSshClient))
    if (auto* c = std::any_cast<SshClientPtr>(&*v); c && *c) {
      try {
        (*c)->Close();
      } catch (...) {
        log::Warn("ftp: ssh client close: {}", CurrentExceptionMessage());
      }
    }
}

// Reads the first packet, which must be "init" with the configuration.
FtpConfig initMix(const rpc::ConnPtr& conn, packet::Packet& first) {
  // Read directly from the connection, so this must happen before startDispatcher hands reading
  // over to its own task.
  first = conn->Read();
  if (first.Method() != "init") throw Error("ftp init config error");
  return ftputil::ParseFtpConfig(jsonrecord::DecodeObject(first.Bytes()));
}

void startDispatcher(const rpc::ConnPtr& conn) {
  // The task holds its own reference to conn, so the connection object outlives the reading loop
  // even if the other holders let go.
  Go("ftp-reader", [conn] {
    try {
      if (auto err = conn->StartHandler()) log::Info("ftp: connection ended: {}", ExceptionMessage(err));
    } catch (...) {
      log::Error("ftp: reader failed: {}", CurrentExceptionMessage());
    }
  });
}

// Steps after the first packet; throws what fails the init. made receives
// the remote client as soon as it exists, for the failure path's release.
void InitFileClient(const rpc::ConnPtr& conn, const packet::Packet& initPacket, FtpConfig conf,
                    RemoteClient& made) {
  auto& m = conn->Session();
  // Assigned to the caller's object before anything else can throw; a later exception, say from
  // Getwd, then still reaches releaseOwn with the client set.
  made = createRemoteFileClient(conn, conf);
  auto pd = common::GetPageData(conn);
  if ((made.kind == ftputil::kKindShell || made.kind == ftputil::kKindContainer) && pd && pd->FileQueue)
    pd->FileQueue->SetMaxProcessingForConfId(conf.Id, 2);
  std::string remoteRootDir = made.client->Getwd();
  std::string listErr;
  std::string localRootDir = fileutil::GetDownloadDir(&listErr);
  if (!listErr.empty()) log::Warn("ftp: download folder: {}", listErr);

  std::string rootsErr;
  auto localRoots = ftputil::GetLocalRoots(&rootsErr);
  if (!rootsErr.empty()) log::Warn("ftp: local roots: {}", rootsErr);
  std::vector<ftputil::RootDir> remoteRoots;
  // Tells a failed listing from an empty one: after a failure RootDirsJson gets a null pointer,
  // otherwise the list, even if it has no entries. Neither case fails the init.
  bool haveRemoteRoots = true;
  try {
    remoteRoots = ftputil::GetRemoteRoots(*made.client);
  } catch (...) {
    haveRemoteRoots = false;
    log::Warn("ftp: remote roots: {}", CurrentExceptionMessage());
  }

  std::string token = handover::Store(ConnRef{conn}, conn->Ctx());
  conf.Type = made.kind;
  // The handlers find their configuration and clients through these session entries, so they are
  // stored before registerHandle makes the handlers reachable.
  m.Store(kConfig, conf);
  m.Store(kIsSshTerm, !conf.SshConnId.empty());
  m.Store(ftputil::kFileClient, made.client);
  m.Store(ftputil::kFileClientBorrowed, made.borrowed);
  ftputil::EnsureLocalFileClient(m);
  if (made.ssh) m.Store(common::kSshClient, made.ssh);

  // Comes before the init reply, because the page may send its first request as soon as it has the
  // reply.
  registerHandle(conn);

  nlohmann::ordered_json reply;
  reply["token"] = token;
  reply["localRoots"] = ftputil::RootDirsJson(&localRoots);
  reply["localSeparator"] = "/";
  reply["localRootDir"] = localRootDir;
  reply["remoteSeparator"] = "/";
  reply["remoteRootDir"] = remoteRootDir;
  reply["remoteRoots"] = ftputil::RootDirsJson(haveRemoteRoots ? &remoteRoots : nullptr);
  conn->Reply("init", reply, initPacket);
}

// The order matters: first packet, page data, charset, dispatcher, clients. Page data goes in
// before InitFileClient asks for it.
void runSession(const rpc::ConnPtr& conn, http::Request& r) {
  RemoteClient made;
  try {
    packet::Packet first;
    FtpConfig conf = initMix(conn, first);
    common::InjectPageData(conn, r);
    conn->Session().Store(kCharsetKey, conf.Charset.empty() ? std::string("UTF-8") : conf.Charset);
    // From here the dispatcher reads the socket, so that the page's answer
    // to a host-key question reaches the waiting init.
    startDispatcher(conn);
    InitFileClient(conn, first, std::move(conf), made);
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    if (text.empty()) text = "unknown error";
    log::Error("ftp: init failed: {}", text);
    // The entries leave the session before the objects are closed, so the session no longer hands
    // out a client that is being released. For a borrowed client this is all that happens, as
    // releaseOwn returns at once.
    conn->Session().LoadAndDelete(ftputil::kFileClient);
    conn->Session().LoadAndDelete(common::kSshClient);
    releaseOwn(made);
    common::CloseWithError(conn, text);
    return;
  }
  // A second key beside the init token: this one resolves through LookupFtpSession, the token
  // through LookupFtpConn, and each lookup asks for its own reference type.
  std::string key = handover::Store(SessionRef{conn}, conn->Ctx());
  conn->Session().Store(common::kGlobalDataId, key);
  try {
    conn->Send("initialized", key);
  } catch (const std::exception& e) {
    // A failed send does not undo the init; the close hook is still added below, so the clients
    // are released when the session closes.
    log::Info("ftp: initialized not sent: {}", e.what());
  }
  // Added only after success. A failed init has already released its clients through releaseOwn
  // and returns before this point.
  common::AddCloseAction(conn, closeHook);
}

}  // namespace

namespace {

// A closing session is closed already: its clients go before its entries.
rpc::ConnPtr Open(const std::weak_ptr<rpc::Conn>& weak) {
  // Gives null both for a connection that no longer exists and for one that is closed but still
  // referenced elsewhere.
  auto c = weak.lock();
  return c && !c->IsClosed() ? c : nullptr;
}

}  // namespace

rpc::ConnPtr LookupFtpSession(const std::string& globalDataId) {
  auto ref = handover::LoadAs<SessionRef>(globalDataId);
  return ref ? Open(ref->conn) : nullptr;
}

rpc::ConnPtr LookupFtpConn(const std::string& token) {
  auto ref = handover::LoadAs<ConnRef>(token);
  return ref ? Open(ref->conn) : nullptr;
}

FtpConfig SessionConfig(const rpc::ConnPtr& conn) {
  // Before InitFileClient has stored the configuration, callers get a default one instead of an
  // error.
  return common::SessionGet<FtpConfig>(conn, kConfig).value_or(FtpConfig{});
}

FileClientPtr ChosenClient(const rpc::ConnPtr& conn, bool remote) {
  return ftputil::GetCommonFileApi(conn->Session(), remote);
}

void fail(const rpc::ConnPtr& conn, const packet::Packet& req, std::string_view err) {
  rpc::ReplyError(conn, req, err);
}

void success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v) {
  rpc::ReplyOk(conn, req, v);
}

void registerHandle(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("browserDownload", browserDownloadHandle);
  conn->HandleFuncAsync("browserUpload", browserUploadHandle);
  conn->HandleFuncAsync("edit", editHandle);
  conn->HandleFuncAsync("readDir", readDirHandler);
  conn->HandleFuncAsync("rename", renameHandler);
  conn->HandleFuncAsync("mkdir", mkdirHandler);
  conn->HandleFuncAsync("newFile", newFileHandler);
  conn->HandleFuncAsync("getFile", getFileHandler);
  conn->HandleFuncAsync("openFile", openFileHandler);
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("ftp-channels", [weak] {
    auto c = weak.lock();
    if (!c) return;
    using Handler = void (*)(const rpc::ConnPtr&, const rpc::ChannelPtr&, const packet::Packet&);
    // Built once and shared by all sessions; being static, it can be used by the inner lambda
    // without a capture.
    static const std::map<std::string, Handler> kChannels = {
        {"download", channelDownloadHandler},
        {"upload", channelUploadHandler},
        {"scpDownload", channelScpDownloadHandler},
        {"scpUpload", channelScpUploadHandler},
        {"crossServerDownload", channelCrossServerDownloadHandler},
        {"delete", channelDeleteHandler},
        {"chmod", channelChmodHandler},
        {"move", channelMoveHandler},
        {"copy", channelCopyHandler},
    };
    // The jobs keep only this weak reference, so a stored job does not hold the connection alive.
    // Each one locks it when it runs and does nothing if the connection is gone.
    std::weak_ptr<rpc::Conn> session = c;
    rpc::ServeChannels(c, [session](const std::string& kind) -> rpc::ChannelJob {
      auto it = kChannels.find(kind);
      // An unknown kind yields an empty job, leaving the refusal to ServeChannels.
      if (it == kChannels.end()) return {};
      Handler h = it->second;
      return [session, h](const rpc::ChannelPtr& ch, const packet::Packet& req) {
        if (auto conn = session.lock()) h(conn, ch, req);
      };
    });
  });
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context(), kReadLimit);
  } catch (...) {
    log::Error("ftp: accept failed: {}", CurrentExceptionMessage());
    return;
  }
  common::SetHttpReq(conn, r);
  // The init runs in this handler's task: it reads the first packet itself
  // and needs the upgrade request for the page id.
  runSession(conn, r);
}

}  // namespace tolvan::remotecontrol::ftp
