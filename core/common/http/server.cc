#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/common/http/beast_stream.h"
#include "core/common/http/http.h"
#include "core/common/net/ready_waiter.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tolvan::http {
namespace {

// Small answers are held back until the handler returns, so they get a
// Content-Length; larger ones go out chunked.
constexpr size_t kBufferedBody = 4096;
// Unread request body drained after a handler before the connection is reused.
constexpr size_t kMaxDrain = 256 * 1024;

std::string HttpDate() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != last) {
    char buf[64];
    tm t;
    gmtime_r(&now, &t);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached = buf;
    last = now;
  }
  return cached;
}

// Header values never carry line breaks onto the wire.
void AppendSafe(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// One connection's reading state, shared by the loop and the request body.
struct ConnState {
  explicit ConnState(net::ConnPtr c) : conn(c), stream(std::move(c)) {}
  net::ConnPtr conn;
  BeastStream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool expectContinue = false;
  bool sentContinue = false;
  bool requestOver = false;  // the handler has returned
  // Body bytes still to come when the request gives a Content-Length: such a
  // body is read past the parser, straight into the reader's buffer, one
  // receive per read instead of a copy through `buffer`. Unset for a chunked
  // body, which the parser delimits.
  std::optional<uint64_t> bodyLeft;

  bool BodyOver() const { return bodyLeft ? *bodyLeft == 0 : !parser || parser->is_done(); }
};

// The most a body read asks of the connection at once.
constexpr size_t kBodyReadSize = 64 * 1024;

class RequestBody : public BodyReader {
 public:
  explicit RequestBody(std::shared_ptr<ConnState> st) : st_(std::move(st)) {}

  size_t Read(void* p, size_t n) override {
    auto& st = *st_;
    if (n == 0 || st.requestOver || !st.parser || st.BodyOver()) return 0;
    if (st.expectContinue && !st.sentContinue) {
      st.sentContinue = true;
      st.conn->Write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (st.bodyLeft) return ReadLength(st, p, n);
    // Beast sizes each read by the buffer's free room (512 bytes at least):
    // left as the head made it, a large body came in pieces of about 500
    // bytes, one receive and one hand-off each.
    if (size_t want = std::min(n, kBodyReadSize); st.buffer.capacity() < want) st.buffer.reserve(want);
    for (;;) {
      auto& b = st.parser->get().body();
      b.data = p;
      b.size = n;
      beast::error_code ec;
      // read_some: hand out what has arrived instead of waiting for a full buffer.
      bhttp::read_some(st.stream, st.buffer, *st.parser, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw BodyError(st, ec);
      size_t got = n - st.parser->get().body().size;
      if (got > 0 || st.parser->is_done()) return got;
    }
  }

  bool Done() const { return st_->BodyOver(); }

 private:
  static size_t ReadLength(ConnState& st, void* p, size_t n) {
    size_t want = size_t(std::min<uint64_t>(n, *st.bodyLeft));
    // What came in with the head (or a previous read) goes first.
    if (auto ahead = st.buffer.data(); ahead.size() > 0) {
      size_t k = std::min(want, ahead.size());
      std::memcpy(p, ahead.data(), k);
      st.buffer.consume(k);
      *st.bodyLeft -= k;
      return k;
    }
    beast::error_code ec;
    size_t got = st.stream.read_some(boost::asio::buffer(p, want), ec);
    if (ec) throw BodyError(st, ec);
    *st.bodyLeft -= got;
    return got;
  }

  static Error BodyError(const ConnState& st, const beast::error_code& ec) {
    std::string why = st.stream.last_error().empty() ? ec.message() : st.stream.last_error();
    if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) why = "unexpected EOF";
    return Error("read request body: " + why);
  }

  std::shared_ptr<ConnState> st_;
};

class Writer : public ResponseWriter {
 public:
  Writer(std::shared_ptr<ConnState> st, bool head, bool keepAlive, bool http11, std::function<bool()> shutting,
         std::function<void()> onHijack)
      : st_(std::move(st)),
        head_(head),
        keepAlive_(keepAlive),
        http11_(http11),
        shutting_(std::move(shutting)),
        onHijack_(std::move(onHijack)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  void Write(const void* p, size_t n) override {
    if (hijacked_) throw Error("http: response used after the connection was taken over");
    if (status_ == 0) WriteHeader(200);
    if (n == 0) return;
    if (!BodyAllowed(status_)) throw Error("http: request method or response status code does not allow body");
    written_ += n;
    if (head_) return;
    if (!committed_) {
      buf_.append(static_cast<const char*>(p), n);
      if (buf_.size() > kBufferedBody) Commit(false);
      return;
    }
    SendBody(p, n);
  }

  void Flush() override {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) Commit(false);
  }

  bool ClientGone() override {
    int fd = st_->conn->Fd();
    if (fd < 0 || hijacked_) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  net::ConnPtr Hijack() override {
    if (hijacked_) throw Error("http: connection already taken over");
    if (status_ != 0 && !committed_) Commit(false);
    hijacked_ = true;
    onHijack_();
    auto data = st_->buffer.data();
    std::string rest(static_cast<const char*>(data.data()), data.size());
    st_->buffer.consume(data.size());
    if (rest.empty()) return st_->conn;
    return std::make_shared<PrefixConn>(st_->conn, std::move(rest));
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_ ? status_ : 200; }
  bool Hijacked() const { return hijacked_; }
  bool KeepAlive() const { return keepAlive_; }

  // Ends the answer after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      Commit(true);
    } else if (chunked_) {
      st_->conn->Write("0\r\n\r\n");
    }
    if (!chunked_ && !head_ && BodyAllowed(status_) && declaredLength_ >= 0 && int64_t(written_) != declaredLength_)
      keepAlive_ = false;  // the peer cannot find the end of this answer
  }

 private:
  void Commit(bool final) {
    committed_ = true;
    bool body = BodyAllowed(status_);
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      try {
        declaredLength_ = std::stoll(cl);
      } catch (...) {
        header_.Del("Content-Length");
      }
    }
    if (body && !header_.Has("Content-Type") && (!buf_.empty() || written_ > 0) && !head_)
      header_.Set("Content-Type", DetectContentType(buf_));
    if (declaredLength_ < 0 && body) {
      if (final) {
        if (!head_ || written_ > 0) header_.Set("Content-Length", std::to_string(head_ ? written_ : buf_.size()));
      } else if (http11_) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;
      }
    }
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    if (shutting_()) keepAlive_ = false;  // a server that is stopping takes no further request here
    if (!keepAlive_) header_.Set("Connection", "close");
    std::string head;
    head.reserve(256 + buf_.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (auto& [k, v] : header_.Fields()) {
      AppendSafe(head, k);
      head += ": ";
      AppendSafe(head, v);
      head += "\r\n";
    }
    head += "\r\n";
    if (!buf_.empty() && !head_ && body) {
      if (chunked_) {
        char size[32];
        snprintf(size, sizeof(size), "%zx\r\n", buf_.size());
        head += size;
        head += buf_;
        head += "\r\n";
      } else {
        head += buf_;
      }
    }
    buf_.clear();
    st_->conn->Write(head);
  }

  void SendBody(const void* p, size_t n) {
    if (chunked_) {
      char size[32];
      int k = snprintf(size, sizeof(size), "%zx\r\n", n);
      st_->conn->Write(size, size_t(k));
      st_->conn->Write(p, n);
      st_->conn->Write("\r\n", 2);
    } else {
      st_->conn->Write(p, n);
    }
  }

  std::shared_ptr<ConnState> st_;
  Headers header_;
  int status_ = 0;
  bool head_;
  bool keepAlive_;
  bool http11_;
  std::function<bool()> shutting_;
  std::function<void()> onHijack_;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  int64_t declaredLength_ = -1;
  size_t written_ = 0;
  std::string buf_;
};

void WriteRaw(net::Conn& c, int status, std::string_view body) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  try {
    c.Write(s);
  } catch (const std::exception&) {
    // The peer is gone; the connection closes after this answer anyway.
  }
}

// Answers a connection refused at accept and closes it, without waiting for
// anything: its peer may stay silent for good.
void RefuseAtOnce(net::Conn& c) {
  c.SetDeadline(Clock::now() + std::chrono::milliseconds(100));
  WriteRaw(c, 403, "forbidden");
  // What the peer has sent already is read away, so that the close does not
  // reset the connection before the answer is read.
  c.SetReadDeadline(Clock::now());
  char sink[4096];
  try {
    for (size_t drained = 0; drained < 64 * 1024;) {
      size_t n = c.Read(sink, sizeof(sink));
      if (n == 0) break;
      drained += n;
    }
  } catch (const net::TimeoutError&) {
    // nothing more has come
  } catch (const std::exception& e) {
    log::Info("http: refused connection: {}", e.what());
  }
  c.Close();
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opt;
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    net::ConnPtr conn;
    bool idle = true;
  };
  std::unordered_map<uint64_t, Entry> conns;
  uint64_t nextId = 0;
  size_t active = 0;
  bool shutting = false;
  net::Listener* listener = nullptr;
  Context rootCtx;
  CancelFunc cancelRoot;
  // Holds the connections that wait for a request; made by the first Serve.
  // None: each of them waits in its own thread.
  std::unique_ptr<net::ReadyWaiter> waiter;

  Impl() { std::tie(rootCtx, cancelRoot) = WithCancel(Context()); }

  void SetIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.idle == idle) return;
    it->second.idle = idle;
    if (idle) {
      active--;
      cv.notify_all();
    } else {
      active++;
    }
  }

  void Forget(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (!it->second.idle) active--;
    conns.erase(it);
    cv.notify_all();
  }

  bool Shutting() {
    std::lock_guard lock(mu);
    return shutting;
  }

  // Leaves a connection that has no request bytes yet to the waiting
  // thread: it comes back in a thread of its own once it has bytes (whose
  // head must then be whole by headBy, or, unset, within the head time), and
  // is closed when none came by the deadline. False when it cannot wait
  // there (no descriptor, or the server is stopping).
  bool Park(uint64_t id, const std::shared_ptr<ConnState>& st, TimePoint deadline, std::optional<TimePoint> headBy) {
    int fd = st->conn->Fd();
    net::ReadyWaiter* w;
    {
      std::lock_guard lock(mu);
      w = waiter.get();
    }
    if (fd < 0 || !w) return false;
    return w->Add(fd, deadline, [self = shared_from_this(), id, st, headBy](net::ReadyWaiter::Wake wake) {
      if (wake == net::ReadyWaiter::Wake::kReadable) {
        self->Start(id, st, headBy.value_or(Clock::now() + self->opt.headTimeout));
        return;
      }
      self->Forget(id);
      st->conn->Close();
    });
  }

  // Serves a connection in a thread of its own.
  void Start(uint64_t id, const std::shared_ptr<ConnState>& st, TimePoint headBy) {
    try {
      Go("http-conn", [self = shared_from_this(), id, st, headBy] { self->ServeConn(id, st, headBy); });
    } catch (const std::exception& e) {
      // Out of threads: refuse this connection, keep serving the others.
      log::Error("http: serve connection: {}", e.what());
      Forget(id);
      st->conn->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void ServeConn(uint64_t id, std::shared_ptr<ConnState> st, TimePoint headBy);
};

// For a stream the waiting thread cannot hold: waits here for the first
// bytes of the next request, at most the idle time. False when none came.
static bool WaitForRequest(ConnState& st, Duration idle) {
  st.conn->SetReadDeadline(Clock::now() + idle);
  try {
    auto room = st.buffer.prepare(4096);
    size_t n = st.conn->Read(room.data(), room.size());
    st.buffer.commit(n);
    return n > 0;
  } catch (const std::exception&) {
    return false;  // silent for too long, closed, or failed: the connection ends either way
  }
}

// Why a request's framing is refused (RFC 9112), or "" when it is sound: a
// body this server cannot delimit would be read as the next request.
static std::string FramingError(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  size_t hosts = 0;
  bool transferEncoding = false;
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) hosts++;
    if (f.name() != bhttp::field::transfer_encoding) continue;
    transferEncoding = true;
    std::string_view v(f.value().data(), f.value().size());
    size_t start = 0;
    while (start <= v.size()) {
      size_t end = v.find(',', start);
      if (end == std::string_view::npos) end = v.size();
      std::string_view c = v.substr(start, end - start);
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
      if (!c.empty()) codings.push_back(c);
      start = end + 1;
    }
  }
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && msg.version() >= 11) return "missing Host";
  if (transferEncoding) {
    // chunked is the one coding understood, and it must come last, once.
    if (codings.size() != 1 || !EqualFold(codings[0], "chunked")) return "unsupported transfer coding";
    if (msg.count(bhttp::field::content_length)) return "both Transfer-Encoding and Content-Length";
  }
  return "";
}

void Server::Impl::ServeConn(uint64_t id, std::shared_ptr<ConnState> st, TimePoint headBy) {
  net::ConnPtr conn = st->conn;
  bool hijacked = false, parked = false;
  // Every way out (a parser that throws included) forgets the connection
  // and closes it, so no descriptor is left behind, unless it went on to
  // its new owner or back to the waiting thread.
  struct CleanUp {
    Impl* impl;
    uint64_t id;
    net::ConnPtr conn;
    bool* hijacked;
    bool* parked;
    ~CleanUp() {
      if (*parked) return;
      impl->Forget(id);
      if (!*hijacked) conn->Close();
    }
  } cleanUp{this, id, conn, &hijacked, &parked};
  for (bool first = true;; first = false) {
    SetIdle(id, true);
    if (Shutting()) break;
    if (!first) {
      // Between two requests. Bytes read ahead are the next request already.
      if (st->buffer.size() == 0) {
        if (Park(id, st, Clock::now() + opt.idleTimeout, std::nullopt)) {
          parked = true;  // another thread may own it from here on
          return;
        }
        if (!WaitForRequest(*st, opt.idleTimeout)) break;
      }
      headBy = Clock::now() + opt.headTimeout;
    }
    conn->SetReadDeadline(headBy);
    st->parser.emplace();
    st->parser->header_limit(uint32_t(opt.maxHeaderBytes));
    st->parser->body_limit(boost::none);
    st->expectContinue = st->sentContinue = st->requestOver = false;
    st->bodyLeft.reset();
    beast::error_code ec;
    try {
      bhttp::read_header(st->stream, st->buffer, *st->parser, ec);
    } catch (const std::length_error&) {
      // A name or value too long for Beast's field table.
      ec = bhttp::error::header_limit;
    } catch (const std::exception& e) {
      log::Warn("http: read request head: {}", e.what());
      ec = bhttp::error::bad_value;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteRaw(*conn, 431, "431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::operation_aborted && ec != boost::asio::error::connection_reset &&
                 ec != boost::asio::error::timed_out && ec != bhttp::error::partial_message) {
        WriteRaw(*conn, 400, "400 Bad Request");
      }
      break;
    }
    // The handler (and whoever takes the connection over) sets its own limits.
    conn->SetReadDeadline(std::nullopt);
    if (std::string why = FramingError(st->parser->get()); !why.empty()) {
      WriteRaw(*conn, 400, "400 Bad Request: " + why);
      break;
    }
    SetIdle(id, false);
    auto& msg = st->parser->get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.versionMajor = int(msg.version() / 10);
    req.versionMinor = int(msg.version() % 10);
    for (auto& f : msg) req.header.Add(f.name_string(), f.value());
    req.host = req.header.Get("Host");
    req.remoteAddr = conn->RemoteAddr();
    req.tls = conn->IsTls();
    std::string_view target = req.target;
    if (!target.empty() && target[0] != '/' && target != "*") {
      auto u = ParseUrl(target);
      if (!u || u->scheme.empty()) {
        WriteRaw(*conn, 400, "400 Bad Request: malformed request URI");
        break;
      }
      req.scheme = u->scheme;
      if (req.host.empty()) req.host = u->hostPort;
      req.rawPath = u->rawPath.empty() ? "/" : u->rawPath;
      req.rawQuery = u->rawQuery;
    } else {
      auto q = target.find('?');
      req.rawPath = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    }
    auto decoded = PercentDecode(req.rawPath);
    if (!decoded) {
      WriteRaw(*conn, 400, "400 Bad Request: invalid URL escape");
      break;
    }
    req.path = std::move(*decoded);
    if (auto len = msg.payload_size()) req.contentLength = int64_t(*len);
    if (!msg.chunked() && !msg.has_content_length()) req.contentLength = 0;
    if (auto left = st->parser->content_length(); left && !msg.chunked()) st->bodyLeft = *left;
    st->expectContinue = EqualFold(req.header.Get("Expect"), "100-continue") && !st->parser->is_done();
    auto body = std::make_shared<RequestBody>(st);
    req.body = body;
    auto [reqCtx, cancelReq] = WithCancel(rootCtx);
    req.ctx = reqCtx;

    bool keepAlive = st->parser->keep_alive() && !Shutting();
    // A connection taken over is no longer an HTTP request of this server:
    // shutdown neither waits for it nor closes it, as with a WebSocket session
    // that runs in its handler for as long as the page keeps it open.
    Writer w(st, req.method == "HEAD", keepAlive, msg.version() >= 11, [this] { return Shutting(); },
             [this, id] { Forget(id); });
    bool ok = true;
    try {
      handler(w, req);
    } catch (...) {
      ok = false;
      if (!w.Hijacked()) log::Error("http: handler for {} {} failed: {}", req.method, req.path, CurrentExceptionMessage());
    }
    st->requestOver = true;
    cancelReq();
    if (w.Hijacked()) {
      hijacked = true;
      break;
    }
    if (!ok) break;
    try {
      w.Finish();
    } catch (...) {
      break;
    }
    if (!w.KeepAlive()) break;
    if (!body->Done()) {
      // A client still waiting for "100 Continue" would never send the body: close instead.
      if (st->expectContinue && !st->sentContinue) break;
      // Drain a small leftover body so the connection can carry the next request.
      st->requestOver = false;
      st->expectContinue = false;
      size_t drained = 0;
      char sink[16384];
      try {
        while (!body->Done() && drained < kMaxDrain) {
          size_t n = body->Read(sink, sizeof(sink));
          if (n == 0) break;
          drained += n;
        }
      } catch (...) {
        break;
      }
      st->requestOver = true;
      if (!body->Done()) break;
    }
  }
}

Server::Server(Handler handler, ServerOptions opt) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = opt;
}

Server::~Server() { Close(); }

void Server::Serve(net::Listener& listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting) return;
    impl_->listener = &listener;
    if (!impl_->waiter) {
      try {
        impl_->waiter = std::make_unique<net::ReadyWaiter>();
      } catch (const std::exception& e) {
        log::Warn("http: connections wait for requests in their own threads: {}", e.what());
      }
    }
  }
  struct Unset {
    Impl* impl;
    ~Unset() {
      std::lock_guard lock(impl->mu);
      impl->listener = nullptr;
    }
  } unset{impl_.get()};
  for (;;) {
    net::ConnPtr c;
    try {
      c = listener.Accept();
    } catch (const net::ClosedError&) {
      if (impl_->Shutting()) return;
      throw;
    }
    if (impl_->opt.admit) {
      bool admitted = false;
      try {
        admitted = impl_->opt.admit(*c);
      } catch (const std::exception& e) {
        log::Error("http: admit connection: {}", e.what());
      }
      if (!admitted) {
        RefuseAtOnce(*c);
        continue;
      }
    }
    uint64_t id;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->shutting) {
        c->Close();
        return;
      }
      id = ++impl_->nextId;
      impl_->conns.emplace(id, Impl::Entry{c, true});
    }
    auto st = std::make_shared<ConnState>(c);
    TimePoint headBy = Clock::now() + impl_->opt.headTimeout;
    if (!impl_->Park(id, st, headBy, headBy)) impl_->Start(id, st, headBy);
  }
}

void Server::Shutdown(const Context& ctx) {
  // Made before the lock is taken and removed after it is released: the
  // callback takes the lock itself, at once when the context has ended.
  CancelScope wake(ctx, [impl = impl_.get()] {
    std::lock_guard l(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->shutting = true;
  if (impl_->listener) impl_->listener->Close();
  // The connections waiting there are idle: they are closed.
  if (impl_->waiter) impl_->waiter->Stop();
  for (;;) {
    for (auto& [id, e] : impl_->conns)
      if (e.idle) e.conn->Close();
    if (impl_->active == 0) return;
    if (ctx.Done()) {
      lock.unlock();
      ctx.ThrowIfDone();
    }
    impl_->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting = true;
    if (impl_->listener) impl_->listener->Close();
    if (impl_->waiter) impl_->waiter->Stop();
    for (auto& [id, e] : impl_->conns) e.conn->Close();
  }
  impl_->cancelRoot();
}

bool Server::ShuttingDown() const { return impl_->Shutting(); }

}  // namespace tolvan::http
