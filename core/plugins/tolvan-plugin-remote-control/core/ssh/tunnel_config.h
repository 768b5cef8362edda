// One forwarding as the page stores and sends it: an element of a terminal's
// "tunnels" and of the tunnel page's list. The forwarding engine writes the
// bound port (and a remote SOCKS5 forwarding's loopback target) back into it.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan::remotecontrol::ssh {

struct SshTunnelConfig {
  int Type = 0;        // the type bit field (tunnel.h)
  std::string BindIp;  // host of the listening side; a unix socket's whole path
  uint16_t BindPort = 0;
  std::string SrcIp;  // host of the target; a unix socket's whole path
  uint16_t SrcPort = 0;
  // The SOCKS5 forwardings' login; with it, user name and password is the
  // only method. Never logged.
  std::string SocksUser;
  std::string SocksPassword;
};

}  // namespace tolvan::remotecontrol::ssh
