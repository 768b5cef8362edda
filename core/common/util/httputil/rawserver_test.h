// A loopback HTTP server for tests that writes its answers by hand, so a
// test can drop a connection, cut a body short or leave out its length.
// Header-only; give it any listener (plain TCP, or TLS around it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/tls/testserver.h"

namespace tolvan::httputil::testing {

class RawServer {
 public:
  // Called per request with the request target ("/a?b=1"), the whole head
  // and the connection; the connection is closed after it returns.
  using Handler = std::function<void(const std::string& target, const std::string& head, net::Conn& c)>;

  RawServer(std::unique_ptr<net::Listener> ln, Handler h)
      : server_(std::move(ln), [h = std::move(h)](net::ConnPtr c) { Serve(*c, h); }) {}
  uint16_t Port() const { return server_.Port(); }

  // Writes a whole answer with its length.
  static void Answer(net::Conn& c, int status, const std::string& reason, const std::string& body,
                     const std::string& contentType = "application/octet-stream") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    c.Write(head + body);
  }

 private:
  static void Serve(net::Conn& c, const Handler& h) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (c.Read(&ch, 1) == 0) return;
      head += ch;
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    h(sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1), head, c);
  }

  tls::testserver::Server server_;
};

}  // namespace tolvan::httputil::testing
