// The terminal's ad-hoc tunnels: "startTunnel" opens a listener on this
// machine's loopback whose connections are dialled through the terminal's
// SSH client, "stopTunnel" closes one. A connection's tunnels are kept by its
// background tunnel manager, which closes them all when the connection ends.
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/net/pump.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// Turns one accepted loopback connection into one dial through the SSH client. A start request
// opens a listener, registers its handle with the connection's manager and starts an accept task,
// which gives each accepted socket its own forwarding task. Those tasks and the manager share the
// handle, so closing it from a stop request, a replacement under the same id or the connection's
// end reaches both the listener and the tracked sockets. Locks cover only state changes; the
// closing itself runs after they are released.
constexpr const char* kBackgroundTunnels = "backgroundTunnels";

using Object = jsonrecord::BasicObject<nlohmann::json>;

// An empty TunnelId gets a generated one and an empty Protocol means tcp. Addr is host:port for
// tcp and the socket path for unix.
struct startTunnelReq {
  std::string TunnelId;
  std::string Protocol;
  std::string Addr;
  bool AutoClose = false;  // accepted, not used
};

struct stopTunnelReq {
  std::string TunnelId;
};

// One open tunnel: its loopback listener and the live connections of its
// pairs, both sides of each.
class backgroundTunnelHandle {
 public:
  backgroundTunnelHandle(std::string id, std::shared_ptr<net::Listener> l)
      : tunnelId(std::move(id)), listener(std::move(l)) {}

  // Keeps the connection until the returned action forgets and closes it. A
  // handle closed already closes it at once.
  std::function<void()> trackConn(const net::ConnPtr& c) {
    // The object's address serves as the key. It stays unique while stored, because the map and
    // the returned action both hold the connection alive.
    std::string key = std::to_string(reinterpret_cast<uintptr_t>(c.get()));
    {
      // The check and the store share one lock with Close's setting of closed_. A connection is
      // therefore either in the map before Close collects it, or sees closed_ and is closed below;
      // none slips between.
      std::lock_guard lock(mu_);
      if (!closed_) {
        conns.Store(key, c);
        return [this, key, c] {
          conns.Delete(key);
          c->Close();
        };
      }
    }
    c->Close();
    return [c] { c->Close(); };
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      // Set before the listener closes, so the accept loop can tell a wanted stop from a real
      // accept error and log only the latter.
      closed_ = true;
    }
    listener->Close();
    // Connections are gathered first and closed after the map walk. A forwarding task that wakes
    // and runs its forget action then merely deletes a key already gone.
    std::vector<net::ConnPtr> open;
    conns.Range([&](const std::string&, const net::ConnPtr& c) {
      open.push_back(c);
      return true;
    });
    conns.Clear();
    for (auto& c : open) c->Close();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  const std::string tunnelId;
  const std::shared_ptr<net::Listener> listener;
  SyncMap<std::string, net::ConnPtr> conns;

 private:
  std::mutex mu_;
  bool closed_ = false;
};
using HandlePtr = std::shared_ptr<backgroundTunnelHandle>;

class backgroundTunnelManager {
 public:
  // A second tunnel with the same id takes the slot, and the earlier one is closed once the lock
  // is released.
  void Register(const HandlePtr& h) {
    if (h->tunnelId.empty()) return;
    HandlePtr old;
    {
      std::lock_guard lock(mu);
      auto& slot = tunnels[h->tunnelId];
      old = std::move(slot);
      slot = h;
    }
    if (old) old->Close();
  }

  void Stop(const std::string& id) {
    std::string key(strutil::TrimSpace(id));
    if (key.empty()) throw Error("tunnelId is required");
    HandlePtr h;
    {
      std::lock_guard lock(mu);
      auto it = tunnels.find(key);
      if (it != tunnels.end()) {
        // Taken out of the map before closing, so a repeated stop of the same id reports "tunnel
        // not found".
        h = std::move(it->second);
        tunnels.erase(it);
      }
    }
    if (!h) throw Error("tunnel not found: " + key);
    h->Close();
  }

  void CloseAll() {
    std::map<std::string, HandlePtr> all;
    {
      std::lock_guard lock(mu);
      all.swap(tunnels);
    }
    for (auto& [id, h] : all) h->Close();
  }

 private:
  std::mutex mu;
  std::map<std::string, HandlePtr> tunnels;
};
using ManagerPtr = std::shared_ptr<backgroundTunnelManager>;

ManagerPtr getBackgroundTunnelManager(const rpc::ConnPtr& conn) {
  auto [v, loaded] = conn->Session().LoadOrStore(kBackgroundTunnels, std::make_shared<backgroundTunnelManager>());
  auto m = std::any_cast<ManagerPtr>(v);
  // Only the call that stored the manager adds the close action, so CloseAll is hooked up once per
  // stored manager however many tunnels start.
  if (!loaded) common::AddCloseAction(conn, [m](const rpc::ConnPtr&, std::exception_ptr) { m->CloseAll(); });
  return m;
}

// One accepted connection: dialled through the client, then copied both
// ways. The client's end reaches the target as EOF; the target's end closes
// the pair.
void forward(const HandlePtr& h, const ClientPtr& client, net::ConnPtr accepted, const std::string& protocol,
             const std::string& addr, const Context& ctx) {
  net::ConnPtr dialled;
  try {
    dialled = dialThrough(client, protocol, addr, ctx);
  } catch (const std::exception& e) {
    log::Error("tunnelDialErr: {}", e.what());
    accepted->Close();
    return;
  }
  // If the tunnel was closed during the dial, these calls close both sockets at once and the
  // copying below has nothing left to carry.
  auto forgetAccepted = h->trackConn(accepted);
  auto forgetDialled = h->trackConn(dialled);
  Go("ssh-tunnel-out", [accepted, dialled] { net::Pump(*accepted, *dialled); });
  net::Pump(*dialled, *accepted);
  // Closing both sides here also ends the outgoing copy task, which may still be waiting for the
  // client to send.
  forgetDialled();
  forgetAccepted();
}

void acceptLoop(const HandlePtr& h, const ClientPtr& client, const std::string& protocol, const std::string& addr,
                const Context& ctx) {
  while (!ctx.Done()) {
    net::ConnPtr c;
    try {
      c = h->listener->Accept();
    } catch (const std::exception& e) {
      if (!ctx.Done() && !h->Closed()) log::Error("tunnelAcceptErr: {}", e.what());
      return;
    }
    // A task per connection keeps a slow dial from holding up the next accept.
    Go("ssh-tunnel-conn", [h, client, c, protocol, addr, ctx] { forward(h, client, c, protocol, addr, ctx); });
  }
}

std::string Response(const std::string& id, int port) {
  nlohmann::ordered_json j;
  j["tunnelId"] = id;
  j["port"] = port;
  return j.dump();
}

}  // namespace

net::ConnPtr dialThrough(const ClientPtr& client, const std::string& protocol, const std::string& addr,
                         const Context& ctx) {
  if (protocol == "unix") return client->DialUnix(addr, ctx);
  if (protocol == "tcp" || protocol.empty()) {
    auto [host, port] = net::SplitHostPort(addr);
    return client->DialTCP(host, port, ctx);
  }
  throw Error("unsupported protocol: " + protocol);
}

void startTunnelHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    startTunnelReq r;
    {
      auto j = nlohmann::json::parse(req.Bytes());
      Object o(j, "startTunnelReq");
      o.Read("tunnelId", r.TunnelId);
      o.Read("protocol", r.Protocol);
      o.Read("addr", r.Addr);
      o.Read("autoClose", r.AutoClose);
    }
    auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient);
    if (!client || !*client) throw Error("ssh connection disconnected");
    // Checked now because dialling waits for the first connection, where a bad protocol would
    // reach only the log and not the caller.
    if (!r.Protocol.empty() && r.Protocol != "tcp" && r.Protocol != "unix")
      throw Error("unsupported protocol: " + r.Protocol);
    std::string id(strutil::TrimSpace(r.TunnelId));
    if (id.empty())
      id = "ssh-tunnel-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    // Port 0 lets the system pick a free port; the reply carries the one it chose.
    std::shared_ptr<net::Listener> l = net::ListenTcp("127.0.0.1", 0);
    auto h = std::make_shared<backgroundTunnelHandle>(id, l);
    // Registered before accepting starts, so a stop or the connection's end can already find the
    // tunnel.
    getBackgroundTunnelManager(conn)->Register(h);
    Context ctx = conn->Ctx();
    Go("ssh-tunnel-accept", [h, client = *client, protocol = r.Protocol, addr = r.Addr, ctx] {
      acceptLoop(h, client, protocol, addr, ctx);
    });
    conn->Reply("startTunnel", Response(id, l->Port()), req);
  } catch (const std::exception& e) {
    rpc::ReplyError(conn, req, e.what());
  }
}

void stopTunnelHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    stopTunnelReq r;
    {
      auto j = nlohmann::json::parse(req.Bytes());
      Object o(j, "stopTunnelReq");
      o.Read("tunnelId", r.TunnelId);
    }
    getBackgroundTunnelManager(conn)->Stop(r.TunnelId);
    // Echoes the id trimmed as Stop looked it up: " a " is answered as "a", with port 0.
    conn->Reply("stopTunnel", Response(std::string(strutil::TrimSpace(r.TunnelId)), 0), req);
  } catch (const std::exception& e) {
    rpc::ReplyError(conn, req, e.what());
  }
}

}  // namespace tolvan::remotecontrol::ssh
