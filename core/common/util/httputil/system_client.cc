/*
 * Builds an HTTP client by filling in its timeout, dial and TLS hooks; the proxy is looked up
 * once, for the given URL, and stays fixed for that client.
 */
#include "core/common/util/httputil/system_client.h"

#include "core/common/tls/tls.h"
#include "core/common/util/netproxy/netproxy.h"

namespace tolvan::httputil {

http::Client SystemProxyClient(const std::string& url, const SystemClientOptions& opt) {
  http::Client c;
  c.timeout = opt.timeout;
  netproxy::ProxyConf proxy = netproxy::SystemProxyForUrl(url);
  if (proxy.Method != netproxy::kMethodDirect) {
    c.dial = [proxy](const Context& ctx, const std::string& host, uint16_t port) {
      return proxy.Dial(ctx, "tcp", net::JoinHostPort(host, port));
    };
  }
  // Captured by value, since opt may be a temporary that is gone when the hook runs.
  std::string ca = opt.caPem;
  c.tls = [ca](const Context& ctx, net::ConnPtr raw, const std::string& serverName) {
    tls::ClientOptions o;
    o.serverName = serverName;
    o.caPem = ca;
    o.alpn = {"http/1.1"};
    return tls::Client(ctx, std::move(raw), o);
  };
  return c;
}

}  // namespace tolvan::httputil
