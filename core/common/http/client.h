// A small blocking HTTP/1.1 client over net::Conn: one connection per
// request, streaming response bodies, pluggable dialing (proxies) and TLS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/http/http.h"

namespace tolvan::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
  // A body read to its end (0) and sent chunked, in place of body.
  std::function<size_t(void* p, size_t n)> bodyStream;
};

// Sends a request body read from body until it returns 0, in chunked
// transfer coding, with its last chunk.
void WriteChunkedBody(net::Conn& conn, const std::function<size_t(void* p, size_t n)>& body);

class ClientResponse {
 public:
  int status = 0;
  std::string statusText;  // "404 Not Found"
  Headers header;
  int64_t contentLength = -1;  // -1 when the answer announces none
  std::shared_ptr<BodyReader> body;
  net::ConnPtr conn;

  std::string ReadAll(size_t limit = 64u << 20);
  void Close();
};

class Client {
 public:
  // Opens the transport to host:port (direct by default; a proxy dialer can stand in).
  using DialFunc = std::function<net::ConnPtr(const Context&, const std::string& host, uint16_t port)>;
  // Wraps a connection in TLS for an https URL.
  using TlsFunc = std::function<net::ConnPtr(const Context&, net::ConnPtr raw, const std::string& serverName)>;

  DialFunc dial;
  TlsFunc tls;
  // A limit for connecting and reading the answer's head (zero: none of its own;
  // the context's deadline applies too). Reading the body is bounded by the context.
  Duration timeout = std::chrono::seconds(30);

  // Sends the request; throws on a transport failure, returns any status.
  ClientResponse Do(const Context& ctx, const ClientRequest& req) const;
};

}  // namespace tolvan::http
