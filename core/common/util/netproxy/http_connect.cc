// HTTP CONNECT tunnels, to the proxy in plain TCP or in TLS.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/common/http/beast_stream.h"
#include "core/common/tls/tls.h"
#include "core/common/util/netproxy/dialers.h"
#include "core/common/util/util.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::netproxy::detail {

namespace {

namespace bhttp = boost::beast::http;

constexpr const char* kBasic = "Basic ";

std::string Lower(std::string_view s) { return strutil::AsciiLower(s); }

// "Basic " among the schemes a Proxy-Authenticate header offers.
bool OffersBasic(const std::string& header) {
  std::string h = Lower(header);
  return h.rfind("basic ", 0) == 0 || h.find(", basic ") != std::string::npos || h.find(",basic ") != std::string::npos;
}

// The bytes a Host header may carry (RFC 3986 reg-name, IP literals, a
// port). Anything else, a CR or LF above all, would let the caller's address
// add lines of its own to the request.
bool ValidHostHeader(const std::string& h) {
  for (unsigned char c : h) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

class Tunnel {
 public:
  Tunnel(net::ConnPtr conn, const std::string& address, std::string auth)
      : conn_(std::move(conn)), stream_(conn_), address_(address), auth_(std::move(auth)) {}

  net::ConnPtr Open() {
    for (int attempt = 1;; attempt++) {
      Send();
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(1 << 20);
      boost::system::error_code ec;
      bhttp::read_header(stream_, buffer_, parser, ec);
      if (ec) throw Error("http_tunnel: failed reading CONNECT response: " + Why(ec));
      auto& res = parser.get();
      int status = int(res.result_int());
      if (status == 200) {
        // Bytes the proxy sent after its answer already belong to the tunnel.
        std::string ahead(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (ahead.empty()) return conn_;
        return std::make_shared<http::PrefixConn>(conn_, std::move(ahead));
      }
      if (status == 407 && attempt == 1) {
        std::string offered;
        for (auto it = res.find(bhttp::field::proxy_authenticate); it != res.end() && it->name() == bhttp::field::proxy_authenticate; ++it)
          offered += (offered.empty() ? "" : ", ") + std::string(it->value());
        if (!OffersBasic(offered))
          throw Error(std::string("http_tunnel: expected '") + kBasic + "' Proxy authentication, got: '" + offered + "'");
        // Asked again on the same connection, when the proxy keeps it; one
        // that closes it would answer the same refusal.
        if (parser.keep_alive()) {
          bhttp::read(stream_, buffer_, parser, ec);
          if (!ec && parser.keep_alive()) continue;
        }
      }
      throw Error("http_tunnel: failed proxying " + std::to_string(status) + ": " + std::string(res.reason()));
    }
  }

 private:
  void Send() {
    if (!ValidHostHeader(address_)) throw Error("http_tunnel: failed writing CONNECT request: http: invalid Host header");
    std::string req = "CONNECT " + address_ + " HTTP/1.1\r\nHost: " + address_ + "\r\n";
    if (!auth_.empty()) req += "Proxy-Authorization: " + auth_ + "\r\n";
    req += "\r\n";
    try {
      conn_->Write(req);
    } catch (const std::exception& e) {
      throw Error(std::string("http_tunnel: failed writing CONNECT request: ") + e.what());
    }
  }

  std::string Why(const boost::system::error_code& ec) const {
    if (!stream_.last_error().empty()) return stream_.last_error();
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) return "unexpected EOF";
    return ec.message();
  }

  net::ConnPtr conn_;
  http::BeastStream stream_;
  boost::beast::flat_buffer buffer_;
  std::string address_;
  std::string auth_;
};

}  // namespace

net::ConnPtr DialHttpConnect(const Context& ctx, const ProxyConf& conf, bool tlsToProxy, const std::string& network,
                             const std::string& address) {
  if (network != "tcp") throw Error("network type '" + network + "' unsupported (only 'tcp')");
  net::ConnPtr conn;
  try {
    net::DialOptions opt;
    opt.timeout = Duration::zero();  // no limit of its own: the system's, or the context's
    conn = net::DialTcp(ctx, conf.Host, conf.Port, opt);
    if (tlsToProxy) {
      tls::ClientOptions topt;
      topt.serverName = conf.Host;
      conn = tls::Client(ctx, conn, topt);
    }
  } catch (const std::exception& e) {
    ctx.ThrowIfDone();
    throw Error(std::string("http_proxy: failed dialing to proxy: ") + e.what());
  }
  std::string auth;
  if (!conf.User.empty() || !conf.Password.empty()) auth = kBasic + util::Base64StdEncode(conf.User + ":" + conf.Password);
  try {
    return WithContext(ctx, conn, [&] { return Tunnel(conn, address, auth).Open(); });
  } catch (...) {
    conn->Close();
    throw;
  }
}

}  // namespace tolvan::netproxy::detail
