// The proxy dialers behind ProxyConf::Dial.
#pragma once

#include <string>

#include "core/common/util/netproxy/netproxy.h"

namespace tolvan::netproxy::detail {

// RFC 1928 CONNECT through conf.Host:conf.Port, with RFC 1929 login when a
// user or password is set; the proxy resolves host names.
net::ConnPtr DialSocks5(const Context& ctx, const ProxyConf& conf, const std::string& network,
                        const std::string& address);

// HTTP CONNECT through conf.Host:conf.Port, over TLS to the proxy when
// tlsToProxy, with Basic authorization when a user or password is set.
net::ConnPtr DialHttpConnect(const Context& ctx, const ProxyConf& conf, bool tlsToProxy, const std::string& network,
                             const std::string& address);

// Runs fn with the connection closed when the context ends, so a blocked
// proxy exchange returns; the context's error replaces the close's.
template <typename Fn>
auto WithContext(const Context& ctx, const net::ConnPtr& conn, Fn&& fn) {
  CancelScope scope(ctx, [conn] { conn->Close(); });
  try {
    return fn();
  } catch (...) {
    ctx.ThrowIfDone();
    throw;
  }
}

}  // namespace tolvan::netproxy::detail
