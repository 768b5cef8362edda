// "/tunnel": one page of the tunnel manager.
#include <atomic>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/handover/handover.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/tunnel/tunnel.h"

namespace tolvan::remotecontrol::tunnel {

namespace {

// Runs one websocket page from accept to close. The reader takes a single "init" message and hands
// it through a one-slot channel to a set-up task, which finds or makes the SSH client, joins the
// asset's shared state and starts the forwardings not marked disabled. After that the request
// handlers are registered, "initialized" is sent and a second task pushes status events from the
// page's queue. Handlers keep no state pointer: each request looks up the settings in the session
// and then the state by its ConfId, so both must be in place before the handlers are.
constexpr int64_t kReadLimit = 131072;
constexpr const char* kTunnelConfig = "tunnelConfig";

using Object = jsonrecord::BasicObject<nlohmann::json>;


// The host-key check of the other SSH users, without a question for a key
// known already: an unknown or changed key goes to the page and must be
// allowed; an allowed one with persist is remembered.
sshutil::HostKeyCallback HostKeyCheck(const rpc::ConnPtr& conn) {
  // Two question objects are needed because each has one job: the check fills outer and reads its
  // answer, while inner is the one wired to the page. The handler below carries the question from
  // outer to inner and the answer back.
  auto outer = std::make_shared<sshutil::KnownHostConfirm>();
  auto inner = std::make_shared<sshutil::KnownHostConfirm>();
  ssh::HandleHostKeyConfirm(conn, inner);
  // The page's answer fills the outer question that the check reads.
  outer->HandleFunc([outer, inner] {
    // A check that needs no answer ends here, so the page sees no question and Allow and Persist
    // stay as they were.
    if (!outer->WantConfirm) return;
    inner->PublicKey = outer->PublicKey;
    inner->Hostname = outer->Hostname;
    inner->Remote = outer->Remote;
    inner->WantConfirm = true;
    inner->KeyChanged = outer->KeyChanged;
    inner->KnownKeyType = outer->KnownKeyType;
    inner->KnownFingerprint = outer->KnownFingerprint;
    // The question has to be complete in inner before this call, and the answer is read from inner
    // only once it has returned. Copying Allow or Persist earlier would hand the check the values
    // from before the question.
    inner->NotifyHandle();
    outer->Allow = inner->Allow;
    outer->Persist = inner->Persist;
  });
  auto check = sshutil::WaitConfirmHostKeyCallback(std::nullopt, outer);
  // The callback holds both questions for the client's life.
  return [check, outer, inner](const std::string& h, const std::string& r, const sshutil::SshPublicKey& k) {
    check(h, r, k);
  };
}

// Checks the settings before anything is dialled, so a missing host or user gives a plain text
// instead of a network error. The caller, initTunnel, puts "Failed to create SSH connection: " in
// front of whatever is thrown here.
ClientPtr createSshClient(const rpc::ConnPtr& conn, const std::optional<SshConnectionConfig>& conf) {
  if (!conf) throw Error("ssh connection config is nil");
  if (conf->Host.empty()) throw Error("ssh host is empty");
  if (conf->User.empty()) throw Error("ssh user is empty");
  // Port 0 stands for a port left out and becomes 22; another value is used as it is.
  uint16_t port = conf->Port ? conf->Port : 22;
  ssh::CreateSshClientOptions opt;
  // The page's sshAuth and the SSH layer's type of the same name are separate structs, so a field
  // added to one must be copied here too.
  for (const auto& a : conf->Auths) {
    ssh::sshAuth x;
    x.Type = a.Type;
    x.Password = a.Password;
    x.PrivateKey = a.PrivateKey;
    x.AgentSocketPath = a.AgentSocketPath;
    opt.Auths.push_back(std::move(x));
  }
  opt.Proxy = conf->Proxy;
  opt.HostKeyCallback = HostKeyCheck(conn);
  // Every keyboard-interactive prompt gets the login's password.
  opt.Relay = [](const std::string&, const std::string&, const std::vector<std::string>& questions,
                 const std::string& saved, const std::vector<bool>&) {
    // Keyboard-interactive login needs exactly one answer for each prompt: three questions give
    // three copies of the password, and a round with no questions gives an empty list.
    return std::vector<std::string>(questions.size(), saved);
  };
  return ssh::CreateSshClient(conn->Ctx(), conf->Host, port, conf->User, conf->Timeout, conf->EnableCompression, opt);
}

// Looks a client up in the handover registry and gives null for an empty key, an absent entry or
// an entry of another type. The pointer form of any_cast yields null on a wrong type instead of
// throwing, so initTunnel can simply try the next source.
ClientPtr registryClient(const std::string& key) {
  if (key.empty()) return nullptr;
  auto v = handover::Load(key);
  if (!v) return nullptr;
  auto* c = std::any_cast<ClientPtr>(&*v);
  return c ? *c : nullptr;
}

void startStatusBroadcast(const rpc::ConnPtr& conn, const StatePtr& state, const EventQueuePtr& q) {
  // The task holds the connection weakly, so waiting for an event does not keep a closed page's
  // connection alive. State and queue are held strongly, since both are needed for the removal at
  // the end.
  std::weak_ptr<rpc::Conn> weak = conn;
  Context ctx = conn->Ctx();
  Go("tunnel-status", [weak, state, q, ctx] {
    for (;;) {
      auto ev = q->Recv(ctx);
      // No event means that the queue was closed, by the state's clean-up for instance, or that
      // the page's context ended.
      if (!ev) break;
      auto c = weak.lock();
      if (!c) break;
      try {
        // The encoder returns JSON text while Send is given a JSON value, so the text is parsed
        // again; ordered_json keeps the fields in the encoder's order.
        c->Send("tunnelStatusChange", nlohmann::ordered_json::parse(EncodeTunnelStatusEvent(*ev)));
      } catch (const std::exception& e) {
        log::Error("Failed to send tunnel status change: {}", e.what());
        break;
      }
    }
    // Every way out of the loop leads here. A queue left in the list without a reader would fill
    // up and then hold back each broadcast for a second.
    state->RemoveListener(q);
  });
}

// What the set-up hands the page's requests.
StatePtr initTunnel(const rpc::ConnPtr& conn, const TunnelConfig& conf, EventQueuePtr* queue) {
  ClientPtr client;
  bool owns = false;
  if ((client = registryClient(conf.SshConnToken))) {
    log::Info("Reusing SSH connection via token for tunnel: {}", conf.ConfId);
  } else if ((client = registryClient(conf.SshId))) {
    log::Info("Reusing existing SSH connection by SshId for tunnel: {}", conf.ConfId);
  } else {
    // Without a registered client the settings are the last source, so a missing sshConf ends the
    // set-up before a state is made.
    if (!conf.SshConf) throw Error("SSH connection not found and no SSH configuration provided");
    log::Info("Creating new SSH connection for tunnel: {}", conf.ConfId);
    try {
      client = createSshClient(conn, conf.SshConf);
    } catch (const std::exception& e) {
      throw Error(std::string("Failed to create SSH connection: ") + e.what());
    }
    owns = true;
  }
  auto state = GetOrCreateSharedState(conf.ConfId, conf.SshId, client, owns, conn->Ctx());
  if (owns && state->SshClient != client) {
    client->Close();  // an earlier page's state keeps its own
  } else if (owns && !conf.SshId.empty()) {
    // A later page of the host finds it while the state lives.
    handover::StoreByKey(conf.SshId, client, state->Ctx);
  }
  // The page's queue first, so it gets the events of the starts below.
  *queue = state->AddListener();
  for (const auto& item : conf.Tunnels) {
    // An id that an earlier page added keeps its entry and settings. The start below does nothing
    // when that forwarding runs already, but it does start one that was stopped in the meantime.
    state->AddTunnel(item);
    if (item.Disabled) continue;
    // A failed start is logged and the loop goes on, so one port in use does not keep the other
    // forwardings or the page from coming up. The page learns of the failure from the event in its
    // queue.
    try {
      state->StartTunnel(item.Id);
    } catch (const std::exception& e) {
      log::Error("tunnel {}: start {}: {}", conf.ConfId, item.Id, e.what());
    }
  }
  return state;
}

// The lookups every request makes: the page's settings, then its state.
StatePtr requestState(const rpc::ConnPtr& conn) {
  auto conf = common::SessionGet<TunnelConfig>(conn, kTunnelConfig);
  if (!conf) throw Error("tunnel config not found in session");
  auto s = FindSharedState(conf->ConfId);
  if (!s) throw Error("shared state not found");
  return s;
}

using Job = std::function<std::string(const StatePtr&, const packet::Packet&)>;

// Wraps a job so that each request ends in one of two replies: the job's string, or the text of
// the exception thrown by the lookup, the decoding or the job itself.
void Register(const rpc::ConnPtr& conn, const std::string& method, Job job) {
  conn->HandleFuncAsync(method, [method, job](const rpc::ConnPtr& c, const packet::Packet& req) {
    try {
      std::string out = job(requestState(c), req);
      c->Reply(method, out, req);
    } catch (const std::exception& e) {
      rpc::ReplyError(c, req, e.what());
    }
  });
}

// Shared by startTunnel and stopTunnel. Malformed JSON throws here and reaches the page as an
// error reply through Register.
std::string TunnelIdOf(const packet::Packet& req) {
  auto j = nlohmann::json::parse(req.Bytes());
  Object o(j, "StartTunnelRequest");
  return o.Get<std::string>("tunnelId");
}

}  // namespace

TunnelConfig DecodeTunnelConfig(std::string_view json) {
  auto j = nlohmann::json::parse(json);
  TunnelConfig c;
  Object o(j, "TunnelConfig");
  o.Read("confId", c.ConfId);
  o.Read("sshId", c.SshId);
  o.Read("sshConnToken", c.SshConnToken);
  o.ForEachObject("tunnels", "[]tunnel.TunnelConfigItem", [&](const Object& t) {
    TunnelConfigItem x;
    t.Read("id", x.Id);
    t.Read("name", x.Name);
    t.Read("type", x.Type);
    t.Read("bindIp", x.BindIp);
    t.Read("bindPort", x.BindPort);
    t.Read("srcIp", x.SrcIp);
    t.Read("srcPort", x.SrcPort);
    t.Read("disabled", x.Disabled);
    t.Read("socksUser", x.SocksUser);
    t.Read("socksPassword", x.SocksPassword);
    c.Tunnels.push_back(std::move(x));
  });
  const nlohmann::json* sc = o.Find("sshConf");
  // An absent and a null sshConf both leave SshConf empty, which initTunnel reads as "no settings
  // to connect with". An empty object does set it, and createSshClient then refuses the empty
  // host.
  if (sc && !sc->is_null()) {
    Object s(*sc, "SshConnectionConfig");
    SshConnectionConfig x;
    s.Read("host", x.Host);
    s.Read("port", x.Port);
    s.Read("user", x.User);
    s.ForEachObject("auths", "[]tunnel.sshAuth", [&](const Object& a) {
      sshAuth y;
      a.Read("type", y.Type);
      a.Read("password", y.Password);
      a.Read("privateKey", y.PrivateKey);
      a.Read("agentSocketPath", y.AgentSocketPath);
      x.Auths.push_back(std::move(y));
    });
    s.Read("timeout", x.Timeout);
    s.Read("enableCompression", x.EnableCompression);
    // A missing or null proxy keeps the default ProxyConf, which means a direct connection.
    if (const nlohmann::json* p = s.Find("proxy"); p && !p->is_null()) x.Proxy = p->get<netproxy::ProxyConf>();
    c.SshConf = std::move(x);
  }
  return c;
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context(), kReadLimit);
  } catch (...) {
    log::Error("tunnel: accept failed: {}", CurrentExceptionMessage());
    return;
  }
  // One slot is enough: the taken flag lets a single message through, so TrySend finds room
  // without blocking the reader.
  auto got = std::make_shared<Chan<std::pair<TunnelConfig, std::string>>>(1);
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // Registered before startReader, so an "init" that arrives at once already has its handler.
  conn->HandleFunc("init", [got, taken](const rpc::ConnPtr& c, const packet::Packet& p) {
    // The exchange sets and tests the flag in one step. A second "init" is refused even when the
    // first could not be decoded.
    if (taken->exchange(true)) {
      rpc::ReplyError(c, p, "already initialised");
      return;
    }
    std::pair<TunnelConfig, std::string> v;
    try {
      v.first = DecodeTunnelConfig(p.Bytes());
    } catch (const std::exception& e) {
      v.second = e.what();
      // The set-up task takes an empty text for success, so an exception without a message needs
      // one of its own.
      if (v.second.empty()) v.second = "invalid init payload";
    }
    got->TrySend(std::move(v));
  });
  ssh::startReader(conn, "tunnel");
  try {
    common::InjectPageData(conn, r);
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    log::Error("tunnel: {}", text);
    common::CloseWithError(conn, text);
    return;
  }
  common::SetHttpReq(conn, r);
  // The set-up waits for the page's message and may dial a host, so it runs as its own task and
  // the request handler returns meanwhile.
  Go("tunnel-setup", [conn, got] {
    ssh::runGuarded(conn, "tunnel", [&] {
      auto init = got->Recv(conn->Ctx());
      // The page ended before it sent "init"; no state exists yet, so there is nothing to undo.
      if (!init) return;
      if (!init->second.empty()) throw Error(init->second);
      TunnelConfig conf = std::move(init->first);
      // Stored ahead of the handlers below, since requestState reads the settings from the session
      // on each request.
      conn->Session().Store(kTunnelConfig, conf);
      EventQueuePtr queue;
      StatePtr state = initTunnel(conn, conf, &queue);
      Register(conn, "startTunnel", [](const StatePtr& s, const packet::Packet& req) {
        s->StartTunnel(TunnelIdOf(req));
        return std::string();
      });
      Register(conn, "stopTunnel", [](const StatePtr& s, const packet::Packet& req) {
        s->StopTunnel(TunnelIdOf(req));
        return std::string();
      });
      Register(conn, "startAllTunnels", [](const StatePtr& s, const packet::Packet&) {
        s->StartAllTunnels();
        return std::string();
      });
      Register(conn, "stopAllTunnels", [](const StatePtr& s, const packet::Packet&) {
        s->StopAllTunnels();
        return std::string();
      });
      Register(conn, "getTunnelStatus", [](const StatePtr& s, const packet::Packet&) {
        // The items are JSON text already and are joined by hand: two forwardings give
        // {"tunnels":[{...},{...}]}, none gives {"tunnels":[]}.
        std::string out = "{\"tunnels\":[";
        bool first = true;
        for (const auto& t : s->GetTunnelStatus()) {
          if (!first) out += ",";
          first = false;
          out += EncodeTunnelInfo(t);
        }
        return out + "]}";
      });
      // The close action keeps just the id and looks the state up again, so it does not prolong
      // the state's life and finds null once the state is gone.
      std::string confId = conf.ConfId;
      common::AddCloseAction(conn, [confId](const rpc::ConnPtr&, std::exception_ptr) {
        // The last page of the asset stops its forwardings (with their events).
        auto s = FindSharedState(confId);
        if (s && s->ListenerCount() <= 1) s->StopAllTunnels();
      });
      // Sent after the handlers are in place, so the page may make requests as soon as it arrives,
      // and before the broadcast task starts, so the events of the first starts follow it. Until
      // then they wait in the queue, whose 100 slots hold 50 starts at two events each.
      conn->Send("initialized", handover::Store(conf.ConfId, conn->Ctx()));
      startStatusBroadcast(conn, state, queue);
    });
  });
}

}  // namespace tolvan::remotecontrol::tunnel
