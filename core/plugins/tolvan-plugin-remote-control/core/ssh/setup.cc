// The set-up every SSH socket runs, and the background connection.
#include <atomic>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// Turns an accepted WebSocket into a logged-in SSH client and serves the connection that has no
// terminal. serveSsh opens the socket, registers the "init" handler, starts the reader and leaves
// the rest to a task of its own. There initSsh waits for the settings, dials and fills the session
// map, from which the request handlers and the hidden shell later read. The order is part of the
// contract: the "init" handler comes before the reader, and the client is in the map before
// anything that opens a session. A failure in that task goes to runGuarded, and the connection's
// context ends the keep-alive loops.
constexpr int64_t kReadLimit = 52428800;
constexpr const char* kShellSession = "shellSession";
constexpr auto kProtocolKeepAliveEvery = std::chrono::seconds(30);

// The registry holds the connection weakly, as the other terminal sockets do.
using SessionRef = std::weak_ptr<rpc::Conn>;

std::string TerminalType(const SshConfig& c) { return c.TerminalType.empty() ? "xterm-256color" : c.TerminalType; }

// A size that was not stored reads as 0.
int SessionInt(const rpc::ConnPtr& conn, const char* key) {
  auto v = common::SessionGet<int>(conn, key);
  return v ? *v : 0;
}

// Heartbeat of 1 s or more: a hidden shell that gets a line feed per beat,
// so that servers and firewalls that only count channel traffic keep it.
void HiddenShellKeepAlive(const rpc::ConnPtr& conn, int heartbeat) {
  // The heartbeat loop, the pump and the exit task share this buffer; closing it ends the pump.
  auto buf = byteutil::NewBlockReadWriterBuf("", -1);
  SessionPtr s;
  try {
    s = getSshSession(true, kShellSession, conn, [conn, buf](const SessionPtr& sess, const ClientPtr& client) {
      sess->input = buf;
      auto conf = common::SessionGet<SshConfig>(conn, common::kSshConfig);
      auto stdinPipe = sess->session->StdinPipe();
      // SSH applies environment requests to a program started later, so they must go out before
      // Shell().
      initEnv(sess, client, conf ? *conf : SshConfig{});
      sess->session->RequestPty(TerminalType(conf ? *conf : SshConfig{}), SessionInt(conn, common::kWidth),
                                SessionInt(conn, common::kHeight));
      sess->session->Shell();
      Go("ssh-hidden-shell-input", [buf, stdinPipe] { pumpInput(buf, stdinPipe); });
      // Waiting for the shell may outlast the page, so the exit task must not keep the connection
      // alive. If the connection is gone there is no map left to clear, and the session is closed
      // directly.
      std::weak_ptr<rpc::Conn> weak = conn;
      Go("ssh-hidden-shell-exit", [weak, sess, buf] {
        try {
          try {
            sess->session->Wait();
          } catch (const std::exception&) {
            // The shell ended either way; what follows reports it.
          }
          std::this_thread::sleep_for(std::chrono::seconds(1));
          buf->Close();
          if (auto c = weak.lock()) closeSshSession(nullptr, sess, c->Session(), kShellSession);
          else sess->session->Close();
        } catch (...) {
          log::Error("ssh: hidden shell exit task: {}", CurrentExceptionMessage());
        }
      });
    });
  } catch (...) {
    log::Error("ssh: background shell not opened: {}", CurrentExceptionMessage());
    buf->Close();
    return;
  }
  Context ctx = conn->Ctx();
  // The wait comes first: with a heartbeat of 45 the line feeds go out after 45 s, 90 s and so on,
  // and the end of the context stops the loop without waiting for the next beat.
  while (!ctx.WaitFor(std::chrono::seconds(heartbeat))) {
    try {
      // pumpInput closes the reading side when it cannot write to the shell, so a dead channel
      // shows up here as a failed write on a later beat.
      buf->Write("\n", 1);
    } catch (...) {
      log::Warn("ssh: heartbeat not written: {}", CurrentExceptionMessage());
      break;
    }
  }
  closeSshSession(nullptr, s, conn->Session(), kShellSession);
  buf->Close();
}

// Returns at once; the work runs in a task. A heartbeat of 0 or less selects the protocol's own
// keep-alive every 30 s, while 1 or more opens the hidden shell with that many seconds between
// beats.
void startBackgroundKeepAlive(const rpc::ConnPtr& conn, const ClientPtr& client, int heartbeat) {
  if (heartbeat < 1) {
    Context ctx = conn->Ctx();
    Go("ssh-background-keepalive", [client, ctx] {
      while (!ctx.WaitFor(kProtocolKeepAliveEvery)) {
        try {
          client->SendKeepalive(ctx);
        } catch (...) {
          // A send that fails because the connection is ending is expected and not logged; after
          // another failure the loop tries again 30 s later.
          if (ctx.Done()) return;
          log::Warn("Failed to send keepalive: {}", CurrentExceptionMessage());
        }
      }
    });
    return;
  }
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("ssh-background-heartbeat", [weak, heartbeat] {
    // The lock holds the connection for as long as the heartbeat loop runs, so that loop has to
    // end through the context.
    if (auto c = weak.lock()) HiddenShellKeepAlive(c, heartbeat);
  });
}

// Answers "" until storeSession has run, which is after initSsh has registered this handler.
void getConnIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto v = common::SessionGet<std::string>(conn, common::kGlobalDataId);
  conn->Reply("getConnId", v ? *v : std::string(), req);
}

void getConnTokenHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto v = common::SessionGet<std::string>(conn, common::kSshConnKey);
  conn->Reply("getConnToken", v ? *v : std::string(), req);
}

}  // namespace

// Carries the decoded settings from the reader's task to the set-up task. The single slot lets the
// handler leave its result and return even if initSsh is not waiting yet.
struct InitWaiter {
  Chan<std::pair<SshConfig, std::string>> got{1};  // settings, decoding error
};

std::shared_ptr<InitWaiter> registerInit(const rpc::ConnPtr& conn) {
  auto waiter = std::make_shared<InitWaiter>();
  auto taken = std::make_shared<std::atomic<bool>>(false);
  conn->HandleFunc("init", [waiter, taken](const rpc::ConnPtr& c, const packet::Packet& p) {
    // exchange lets exactly one "init" through, even a malformed one; a second gets an error and
    // cannot change the settings.
    if (taken->exchange(true)) {
      c->Reply("error", "already initialised", p);
      return;
    }
    std::pair<SshConfig, std::string> r;
    try {
      r.first = DecodeSshConfig(p.Bytes());
    } catch (const std::exception& e) {
      r.second = e.what();
      // initSsh takes an empty text for success, so an exception without a message needs one here.
      if (r.second.empty()) r.second = "invalid init payload";
    }
    // The receipt is acknowledged even when decoding failed; the page learns of the failure when
    // initSsh throws and the connection is closed with the text.
    c->Reply("init", "", p);
    waiter->got.TrySend(std::move(r));
  });
  return waiter;
}

ClientPtr initSsh(const rpc::ConnPtr& conn, bool background, const std::shared_ptr<InitWaiter>& init) {
  // Nothing is received when the connection ends before the page has sent its settings.
  auto got = init->got.Recv(conn->Ctx());
  if (!got) throw Error("connection closed before init");
  if (!got->second.empty()) throw Error(got->second);
  SshConfig conf = std::move(got->first);
  auto& m = conn->Session();
  m.Store(common::kWidth, conf.Width);
  m.Store(common::kHeight, conf.Height);
  m.Store(common::kSshConfig, conf);

  auto question = std::make_shared<sshutil::KnownHostConfirm>();
  // The hook has to be on the question before the dial, because the host-key callback shares this
  // object and runs during the handshake.
  HandleHostKeyConfirm(conn, question);
  CreateSshClientOptions opt;
  opt.Auths = conf.Auths;
  opt.Legacy = conf.EnabledPureTerm;
  opt.Proxy = conf.Proxy;
  opt.HostKeyCallback = sshutil::WaitConfirmHostKeyCallback(std::nullopt, question);
  opt.Relay = HandleKeyboardInteractive(conn);
  ClientPtr client =
      CreateSshClient(conn->Ctx(), conf.Host, conf.Port, conf.User, conf.Timeout, conf.EnableCompression, opt);

  // Registered straight after the dial, ahead of the steps that may still throw. Each half has its
  // own catch, so a failed release does not keep the client from being closed.
  common::AddCloseAction(conn, [client](const rpc::ConnPtr& c, std::exception_ptr) {
    // The file clients and the assistant's commands go first, then the
    // client, which ends every session on it.
    try {
      releaseRuntimeResources(c->Session());
    } catch (...) {
      log::Error("ssh: releasing the runtime: {}", CurrentExceptionMessage());
    }
    try {
      client->Close();
    } catch (...) {
      log::Error("ssh: client close: {}", CurrentExceptionMessage());
    }
  });
  m.Store(common::kCharset, conf.Charset.empty() ? std::string("UTF-8") : conf.Charset);
  m.Store(common::kSshClient, client);
  // The hidden shell opens its session through the client in the map: it
  // starts only once the client is there, or a quick thread finds none.
  if (background) startBackgroundKeepAlive(conn, client, conf.Heartbeat);
  // The saved forwardings listen from here until the connection ends.
  if (auto set = tunnel::NewTunnels(conn->Ctx(), client, conf.Tunnels)) set->Start();
  // A request that arrives before this has no handler and is dropped; from here on the handlers
  // find the client in the map.
  registerHandle(conn);
  // The token routes such as "/ssh-exec" find the client under this key, which the page gets from
  // "getConnToken".
  m.Store(common::kSshConnKey, handover::Store(client, conn->Ctx()));
  return client;
}

void registerHandle(const rpc::ConnPtr& conn) {
  conn->HandleFunc("getConnId", getConnIdHandle);
  conn->HandleFunc("getConnToken", getConnTokenHandle);
  conn->HandleFunc("shellReady", shellReadyHandle);
  conn->HandleFunc("shell", shellHandle);
  conn->HandleFunc("changeSize", changeSizeHandle);
  conn->HandleFunc("startTunnel", startTunnelHandle);
  conn->HandleFunc("stopTunnel", stopTunnelHandle);
  conn->HandleFunc("startTunnelForWebBrowser", startTunnelForWebBrowser);
  // The async handlers run in tasks of their own, so a slow command or transfer does not hold up
  // the keyboard input.
  conn->HandleFuncAsync("cmd", cmdHandle);
  conn->HandleFuncAsync("queryHistory", QueryHistoryHandle);
  conn->HandleFuncAsync("appendHistory", AppendHistoryHandle);
  conn->HandleFuncAsync("clearHistory", ClearHistoryHandle);
  conn->HandleFuncAsync("copyId", CopyIdHandle);
  conn->HandleFuncAsync("scpUpload", scpUploadHandle);
  conn->HandleFuncAsync("scpDownload", scpDownloadHandle);
  conn->HandleFuncAsync("serverInfo", serverInfoHandle);
  conn->HandleFuncAsync("serverInfoSummary", ServerInfoSummaryHandle);
  registerRuntimeHandle(conn);
}

void startReader(const rpc::ConnPtr& conn, const std::string& name) {
  // The task's copy keeps the connection object alive while it is being read.
  Go(name + "-reader", [conn, name] {
    try {
      if (auto err = conn->StartHandler())
        log::Info("{}: connection ended: {}", name, ExceptionMessage(err));
    } catch (...) {
      log::Error("{}: reader failed: {}", name, CurrentExceptionMessage());
    }
  });
}

void runGuarded(const rpc::ConnPtr& conn, const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const rpc::ConnClosedError&) {
    // The page went away.
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    if (text.empty()) text = "unknown error";
    log::Error("{}: set-up failed: {}", name, text);
    try {
      common::CloseWithError(conn, text);
    } catch (const std::exception&) {
      // The page went away; the failure is logged above.
    }
  }
}

std::string storeSession(const rpc::ConnPtr& conn) {
  std::string key = handover::Store(SessionRef(conn), conn->Ctx());
  conn->Session().Store(common::kGlobalDataId, key);
  return key;
}

void serveSsh(http::ResponseWriter& w, http::Request& r, const std::string& name,
              std::function<void(const rpc::ConnPtr&, const std::shared_ptr<InitWaiter>&)> run) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context(), kReadLimit);
  } catch (...) {
    log::Error("{}: accept failed: {}", name, CurrentExceptionMessage());
    return;
  }
  auto init = registerInit(conn);
  startReader(conn, name);
  try {
    common::InjectPageData(conn, r);
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    log::Error("{}: {}", name, text);
    // The reader already holds the connection, so returning alone would leave the socket open.
    common::CloseWithError(conn, text);
    return;
  }
  common::SetHttpReq(conn, r);
  common::StartChannelRefuser(conn);
  Go(name, [conn, init, name, run = std::move(run)] { runGuarded(conn, name, [&] { run(conn, init); }); });
}

void BackgroundHandle(http::ResponseWriter& w, http::Request& r) {
  serveSsh(w, r, "ssh-background", [](const rpc::ConnPtr& conn, const std::shared_ptr<InitWaiter>& init) {
    initSsh(conn, true, init);
    // The key is stored before the message goes out, so "getConnId" already has its answer when
    // the page hears of it.
    conn->Send("initialized", storeSession(conn));
  });
}

}  // namespace tolvan::remotecontrol::ssh
