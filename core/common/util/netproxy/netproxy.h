// Outgoing TCP connections, direct or through the proxy a connection setting
// names: the system proxy of the environment, SOCKS5, or HTTP / HTTPS
// CONNECT. What comes back is a plain net::Conn carrying the caller's bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "core/common/net/conn.h"

namespace tolvan::netproxy {

// Values of ProxyConf::Method.
inline constexpr int kMethodDirect = 0;
inline constexpr int kMethodSystem = 1;
inline constexpr int kMethodSocks5 = 2;
inline constexpr int kMethodHttp = 3;
inline constexpr int kMethodHttps = 4;

// The proxy setting of a connection record (JSON "method", "host", "port",
// "user", "password", "timeout").
struct ProxyConf {
  int Method = kMethodDirect;
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::string Password;
  // Seconds allowed for reaching a SOCKS5 proxy (connect and handshake); 0: no limit.
  int Timeout = 0;

  // Opens a connection to address ("host:port", "[v6]:port") on network
  // "tcp". The context ends a dial or a proxy exchange that still runs.
  net::ConnPtr Dial(const std::string& network, const std::string& address) const;
  net::ConnPtr Dial(const Context& ctx, const std::string& network, const std::string& address) const;

  bool operator==(const ProxyConf&) const = default;
};

// Dials through the proxy in a task of its own and waits at most limit (no
// wait for 0 or less). Throws "timeout" when the time passes first (a
// connection that still arrives is closed at once), else the dial's error.
net::ConnPtr DialTimeout(const ProxyConf& proxy, const std::string& network, const std::string& address,
                         Duration limit);

// A missing field reads as its zero value; a record that is null or absent
// is a direct connection.
void from_json(const nlohmann::json& j, ProxyConf& p);
void to_json(nlohmann::json& j, const ProxyConf& p);
void from_json(const nlohmann::ordered_json& j, ProxyConf& p);
void to_json(nlohmann::ordered_json& j, const ProxyConf& p);

// A direct TCP connection: 10 s to connect, keep-alive and no-delay on.
net::ConnPtr NetDial(const std::string& network, const std::string& address);
net::ConnPtr NetDial(const Context& ctx, const std::string& network, const std::string& address);

// The proxy the environment gives for reaching address, as Method 1 uses
// it: ALL_PROXY / all_proxy, then HTTPS_PROXY / https_proxy, then
// HTTP_PROXY / http_proxy, unless NO_PROXY / no_proxy lists the host. Each
// value's scheme says the kind (socks5:// or socks5h://, http://, https://;
// without one, the kind of its variable) and gives the default port (1080,
// 80, 443). The URL's user information replaces user and password. Method 0
// when none applies. Throws on a value that is not a usable proxy URL.
ProxyConf ProxyFromEnvironment(const std::string& address, const std::string& user = "",
                               const std::string& password = "");

// The system proxy for a URL, for HTTP clients (downloads, the vendor API):
// the HTTPS variables, then the HTTP ones, NO_PROXY applied to the URL's
// host. Method 0 when none applies. Dial the URL's host:port through it.
ProxyConf SystemProxyForUrl(const std::string& url);

// True when a NO_PROXY list (comma-separated shell patterns; an entry not
// starting with "*" also covers the names below it; "<local>" the loopback
// names) covers host.
bool NoProxyMatches(const std::string& list, const std::string& host);

}  // namespace tolvan::netproxy
