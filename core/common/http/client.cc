/*
 * Performs one HTTP/1.1 exchange per connection: Do checks the request, dials, writes it and
 * parses the answer's head, then returns with the body still to be streamed. ClientState carries
 * the stream, the read buffer and the parser from the head read to the later body reads, so the
 * ResponseBody given to the caller keeps it alive. Two contexts guard the connection in turn: one
 * derived with the client's timeout until Do returns, the caller's own after that. The end of
 * either closes the connection, which makes a blocked read fail.
 */
#include "core/common/http/client.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/common/http/beast_stream.h"

namespace bhttp = boost::beast::http;

namespace tolvan::http {
namespace {

struct ClientState {
  explicit ClientState(net::ConnPtr c) : stream(std::move(c)) {}
  BeastStream stream;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // The caller's context: its end closes the connection under a body read.
  Context ctx;
  // Declared last, so it is destroyed first, while the stream and the context still exist.
  std::unique_ptr<CancelScope> closeOnEnd;
};

class ResponseBody : public BodyReader {
 public:
  explicit ResponseBody(std::shared_ptr<ClientState> st) : st_(std::move(st)) {}
  // The parser writes straight into the caller's memory through buffer_body and lowers size by
  // what it stored: with n = 4096 and 4094 left over, 2 bytes came. A return of 0 means the end to
  // callers, so a round that took in nothing but chunk framing loops again.
  size_t Read(void* p, size_t n) override {
    auto& st = *st_;
    if (n == 0 || st.parser.is_done()) return 0;
    for (;;) {
      auto& b = st.parser.get().body();
      b.data = p;
      b.size = n;
      boost::system::error_code ec;
      bhttp::read_some(st.stream, st.buffer, st.parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::end_of_stream) ec = {};
      if (ec) {
        // Checked before the stream's own error: a context that ended has closed the connection,
        // and the caller should get that reason, not the failed read it caused.
        st.ctx.ThrowIfDone();
        if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) throw net::UnexpectedEofError();
        throw Error(st.stream.last_error().empty() ? ec.message() : st.stream.last_error());
      }
      size_t got = n - st.parser.get().body().size;
      if (got > 0 || st.parser.is_done()) return got;
    }
  }

 private:
  std::shared_ptr<ClientState> st_;
};

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Control characters (a tab aside) would end the field line or the head early.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control character.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

// A read of 26 bytes goes out as the line "1a", the bytes and a line break; the final 0 gives the
// line "0" and an empty line, with no trailer fields between.
void WriteChunkedBody(net::Conn& conn, const std::function<size_t(void* p, size_t n)>& body) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    size_t k = body(chunk.data(), chunk.size());
    char size[24];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", k);
    conn.Write(size, size_t(len));
    if (k == 0) break;
    conn.Write(chunk.data(), k);
    conn.Write("\r\n", 2);
  }
  conn.Write("\r\n", 2);
}

std::string ClientResponse::ReadAll(size_t limit) { return ReadBodyUpTo(body.get(), limit, "response body"); }

void ClientResponse::Close() {
  if (conn) conn->Close();
}

ClientResponse Client::Do(const Context& ctx, const ClientRequest& req) const {
  auto u = ParseUrl(req.url);
  if (!u || u->scheme.empty() || u->host.empty()) throw Error("parse \"" + req.url + "\": invalid URL");
  bool https = EqualFold(u->scheme, "https");
  if (!https && !EqualFold(u->scheme, "http")) throw Error("unsupported protocol scheme \"" + u->scheme + "\"");
  uint16_t port = https ? 443 : 80;
  if (!u->port.empty()) {
    try {
      int p = std::stoi(u->port);
      if (p <= 0 || p > 65535) throw Error("");
      port = uint16_t(p);
    } catch (...) {
      throw Error("parse \"" + req.url + "\": invalid port");
    }
  }
  if (!IsToken(req.method)) throw Error("http: invalid method \"" + req.method + "\"");
  for (auto& [k, v] : req.header.Fields()) {
    if (!IsToken(k)) throw Error("http: invalid header field name \"" + k + "\"");
    if (!IsFieldValue(v)) throw Error("http: invalid header field value for \"" + k + "\"");
  }
  std::string what = req.method + " \"" + req.url + "\"";
  auto [opCtx, cancel] = timeout > Duration::zero() ? WithTimeout(ctx, timeout) : WithCancel(ctx);
  // Cancels opCtx on the way out of Do. closeOnEnd below is declared later and so is gone before
  // this runs; in the other order the cancel would close the connection of a response just
  // returned.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  net::ConnPtr conn;
  try {
    conn = dial ? dial(opCtx, u->host, port)
                : net::DialTcp(opCtx, u->host, port, net::DialOptions{std::chrono::seconds(10), true, true});
    if (https) {
      if (!tls) throw Error("https is not available");
      conn = tls(opCtx, conn, u->host);
    }
  } catch (const std::exception& e) {
    throw Error(what + ": " + e.what());
  }
  // The head must arrive within the limit; the body is bounded by the caller's context.
  CancelScope closeOnEnd(opCtx, [conn] { conn->Close(); });
  try {
    std::string path = u->rawPath.empty() ? "/" : u->rawPath;
    if (!u->rawQuery.empty()) path += "?" + u->rawQuery;
    std::string head = req.method + " " + path + " HTTP/1.1\r\n";
    if (!req.header.Has("Host")) head += "Host: " + u->hostPort + "\r\n";
    if (!req.header.Has("User-Agent")) head += "User-Agent: tolvan\r\n";
    for (auto& [k, v] : req.header.Fields()) head += k + ": " + v + "\r\n";
    if (req.bodyStream) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      // An empty POST, PUT or PATCH still announces a length of 0; a GET without a body sends no
      // length at all.
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (req.bodyStream) {
      conn->Write(head);
      WriteChunkedBody(*conn, req.bodyStream);
    } else {
      conn->Write(head + req.body);
    }

    auto st = std::make_shared<ClientState>(conn);
    st->parser.header_limit(1 << 20);
    // Lifts Beast's default body limit, since the body is streamed; ReadAll applies its own.
    st->parser.body_limit(boost::none);
    // An answer to HEAD may announce a length but carries no body; without the skip, a body read
    // would wait for bytes that do not come.
    if (req.method == "HEAD") st->parser.skip(true);
    boost::system::error_code ec;
    bhttp::read_header(st->stream, st->buffer, st->parser, ec);
    if (ec) {
      if (opCtx.Done()) opCtx.ThrowIfDone();
      if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) throw Error("EOF");
      throw Error(st->stream.last_error().empty() ? ec.message() : st->stream.last_error());
    }
    ClientResponse resp;
    auto& msg = st->parser.get();
    resp.status = int(msg.result_int());
    resp.statusText = std::to_string(resp.status) + " " + std::string(msg.reason());
    for (auto& f : msg) resp.header.Add(f.name_string(), f.value());
    if (auto len = st->parser.content_length()) resp.contentLength = int64_t(*len);
    st->ctx = ctx;
    // Registered while the scope on opCtx still stands, so there is no gap in which a context's
    // end would leave the connection open.
    st->closeOnEnd = std::make_unique<CancelScope>(ctx, [conn] { conn->Close(); });
    resp.body = std::make_shared<ResponseBody>(st);
    resp.conn = conn;
    return resp;
  } catch (const std::exception& e) {
    conn->Close();
    // The guard has not cancelled yet, so opCtx being done while ctx is not leaves the client's
    // timeout as the cause.
    if (opCtx.Done() && !ctx.Done()) throw Error(what + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    throw Error(what + ": " + e.what());
  }
}

}  // namespace tolvan::http
