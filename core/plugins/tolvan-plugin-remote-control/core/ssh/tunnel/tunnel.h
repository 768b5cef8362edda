// The forwarding engine: one local, remote or SOCKS5 forwarding over an SSH
// client that exists already. It owns its listeners, the connections it
// accepts and dials, and the tasks that copy between them; it never closes
// the SSH client.
//
// The type is a bit field. Bits 0-3, the network: 1 udp, 2 unix, anything
// else tcp. Bits 4-7, the direction: 0x00 local (this machine listens, the
// server dials), 0x10 remote (the server listens, this machine dials).
// Types below 0x200 forward ports; bits 8-11 equal to 2 make a SOCKS5
// forwarding. Types 2 and 274 take bindIp as a whole unix-socket path; the
// unix types dial srcIp as a whole path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel_config.h"

namespace tolvan::remotecontrol::ssh::tunnel {

using ClientPtr = std::shared_ptr<sshclient::Client>;
using ConfigPtr = std::shared_ptr<SshTunnelConfig>;

// The four types the page offers.
inline constexpr int TcpLocal = 0;
inline constexpr int TcpRemote = 272;
inline constexpr int Socks5Local = 512;
inline constexpr int Socks5Remote = 528;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  int Type = 0;
  ConfigPtr Conf;           // shared with the caller; Start writes bound ports back
  std::string BindAddress;  // host:port of the listening side, or a socket path
  std::string SrcAddress;   // srcIp:srcPort
  ClientPtr Ssh;            // borrowed
  Context Ctx;              // bounds the tunnel's accept loop

  // Opens the listening side and starts accepting; throws the failure.
  void Start();
  // Ends the forwarding: listener and every open pair. A second call does nothing.
  void Close();
  bool IsOpen() const;
  // Closing actions held now (one per listener and per open pair).
  size_t ClosingActions() const;

 private:
  void handleConn(int t);
  void handleSocks5(int t);
  void acceptLoop(std::shared_ptr<net::Listener> l, int t);
  void servePair(net::ConnPtr accepted, int t);
  net::ConnPtr dial(int t);
  // 0 when the tunnel is no longer open (the action is not kept).
  uint64_t addClose(std::function<void()> fn);
  void dropClose(uint64_t id);

  mutable std::mutex mu_;
  bool isOpen_ = false;
  std::map<uint64_t, std::function<void()>> closes_;  // in the order added
  uint64_t nextClose_ = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Fills the tunnel from the config; opens nothing. An empty bindIp means
// 127.0.0.1.
TunnelPtr NewTunnel(const Context& ctx, const ClientPtr& client, const ConfigPtr& conf);

// The forwardings of one SSH client, closed together when Ctx ends.
struct Tunnels {
  std::vector<TunnelPtr> tunnels;
  ClientPtr Ssh;
  Context Ctx;
  // Starts each tunnel in order (a failure is logged and the others go on).
  void Start();
};

// No set for an empty list.
std::shared_ptr<Tunnels> NewTunnels(const Context& ctx, const ClientPtr& client,
                                    const std::vector<SshTunnelConfig>& confs);

// True for 127.0.0.0/8, ::1 (IPv4-mapped loopback too) and "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace tolvan::remotecontrol::ssh::tunnel
