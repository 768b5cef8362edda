// The loopback tunnel routes other plugins call with an open terminal's
// "sshConnKey": "/ssh-tunnel" hands the caller a raw stream to an address or
// unix socket behind the SSH host; "/ssh-tunnel-forwarding-to-local" keeps a
// listener on the SSH host, dialled back to this machine, while its
// WebSocket stays open. No URL is logged here: its query holds the token.
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/common/net/pump.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/handover/handover.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"
#include "core/plugins/tolvan-agent-plugin/rpc/websocket.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// What the forwarding socket reads is thrown away: a small cap.
constexpr int64_t kForwardingReadLimit = 64 * 1024;

// host and port text of "host:port" or "[v6]:port", as the address is split
// for a dial; the port is not read here.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  auto missing = [&] { return Error("address " + addr + ": missing port in address"); };
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string::npos) throw Error("address " + addr + ": missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') throw missing();
    return {addr.substr(1, end - 1), addr.substr(end + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw missing();
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) throw Error("address " + addr + ": too many colons in address");
  return {host, addr.substr(colon + 1)};
}

uint16_t parsePort(const std::string& text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size())
    throw Error("parsing \"" + text + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range || v > 65535) throw Error("parsing \"" + text + "\": value out of range");
  return uint16_t(v);
}

// One packet as a binary message with the position transform.
void sendPacket(rpc::WebSocket& ws, const std::string& method, const std::string& payload) {
  ws.WriteMessage(packet::EncodeHead(method, 0, payload.size()), payload, true);
}

}  // namespace

net::ConnPtr upgradeToTcp(http::ResponseWriter& w, const char* who) {
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Upgrade", "tcp");
  w.WriteHeader(101);
  try {
    return w.Hijack();
  } catch (const std::exception& e) {
    log::Error("[{}] hijack error: {}", who, e.what());
    return nullptr;
  }
}

ClientPtr lookupTokenClient(http::ResponseWriter& w, const std::string& token, const char* who) {
  auto entry = handover::Load(token);
  if (!entry) {
    httputil::OutError(w, "ssh connection disconnected");
    return nullptr;
  }
  auto* c = std::any_cast<ClientPtr>(&*entry);
  if (!c || !*c) {
    log::Error("[{}] panic: the key names no SSH client", who);
    httputil::OutError(w, "unknown error");
    return nullptr;
  }
  return *c;
}

void TunnelHandle(http::ResponseWriter& w, http::Request& r) {
  std::string addr, protocol;
  ClientPtr client;
  try {
    addr = r.Query().Get("addr");
    protocol = r.Query().Get("protocol");
    client = lookupTokenClient(w, r.Query().Get("token"), "TunnelHandle");
  } catch (const std::exception& e) {
    log::Error("[TunnelHandle] panic: {}", e.what());
    httputil::OutError(w, "unknown error");
    return;
  }
  if (!client) return;
  net::ConnPtr channel;
  try {
    channel = dialThrough(client, protocol, addr, r.ctx);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // Bytes that came behind the request head are the stream's first.
  net::ConnPtr conn = upgradeToTcp(w, "TunnelHandle");
  if (!conn) {
    channel->Close();
    return;
  }
  // Each direction hands its end on: the caller's write shutdown is EOF on
  // the channel, the channel's EOF a write shutdown of the caller's socket,
  // so an answer still flows after the request ended.
  auto outDone = std::make_shared<Chan<bool>>(1);
  Go("ssh-tunnel-route-out", [conn, channel, outDone] {
    net::Pump(*conn, *channel);
    outDone->TrySend(true);
  });
  net::Pump(*channel, *conn);
  outDone->Recv();
  conn->Close();
  channel->Close();
}

void TunnelForwardingToLocalHandle(http::ResponseWriter& w, http::Request& r) {
  std::string bindAddr, srcAddr;
  ClientPtr client;
  try {
    bindAddr = r.Query().Get("bindAddr");
    srcAddr = r.Query().Get("srcAddr");
    client = lookupTokenClient(w, r.Query().Get("token"), "TunnelForwardingToLocalHandle");
  } catch (const std::exception& e) {
    log::Error("[TunnelForwardingToLocalHandle] panic: {}", e.what());
    httputil::OutError(w, "unknown error");
    return;
  }
  if (!client) return;
  std::unique_ptr<rpc::WebSocket> ws;
  try {
    ws = rpc::WebSocket::Upgrade(w, r, kForwardingReadLimit);
  } catch (const std::exception& e) {
    // The caller has its error status already.
    log::Error("ssh-tunnel-forwarding-to-local: upgrade: {}", e.what());
    return;
  }

  auto conf = std::make_shared<SshTunnelConfig>();
  conf->Type = tunnel::TcpRemote;
  tunnel::TunnelPtr t;
  auto fail = [&](const std::string& text) {
    try {
      sendPacket(*ws, "error", text);
      ws->WriteClose(1000, "");
    } catch (const std::exception& e) {
      log::Warn("ssh-tunnel-forwarding-to-local: error not sent: {}", e.what());
    }
    if (t) t->Close();
    ws->CloseTransport();
  };
  std::string step;
  try {
    step = "Invalid srcAddr format: ";
    auto [srcHost, srcPort] = splitHostPort(srcAddr);
    step = "Invalid port number: ";
    conf->SrcIp = srcHost;
    conf->SrcPort = parsePort(srcPort);
    step = "Invalid bindAddr format: ";
    auto [bindHost, bindPort] = splitHostPort(bindAddr);
    step = "Invalid bind port number: ";
    conf->BindIp = bindHost.empty() ? "127.0.0.1" : bindHost;
    conf->BindPort = parsePort(bindPort);
    step = "Failed to create tunnel: ";
    t = tunnel::NewTunnel(r.ctx, client, conf);
    step = "Failed to start tunnel: ";
    t->Start();
  } catch (const std::exception& e) {
    fail(step + e.what());
    return;
  }

  try {
    nlohmann::ordered_json j;
    j["bindHost"] = conf->BindIp;
    j["bindPort"] = conf->BindPort;
    j["srcIp"] = conf->SrcIp;
    j["srcPort"] = conf->SrcPort;
    sendPacket(*ws, "startTunnel", j.dump());
  } catch (const std::exception& e) {
    log::Warn("ssh-tunnel-forwarding-to-local: caller gone: {}", e.what());
    t->Close();
    ws->CloseTransport();
    return;
  }

  // The forwarding lives while the caller keeps the socket open.
  auto readerDone = std::make_shared<Chan<bool>>(1);
  rpc::WebSocket* raw = ws.get();
  Go("ssh-tunnel-forwarding-reader", [raw, readerDone] {
    std::string msg;
    try {
      for (;;) raw->ReadMessage(msg);
    } catch (const std::exception&) {
      // The caller closed the socket or it broke: the forwarding ends.
    }
    readerDone->TrySend(true);
  });
  readerDone->Recv(r.ctx);
  t->Close();
  ws->CloseTransport();
  readerDone->Recv();
}

}  // namespace tolvan::remotecontrol::ssh
