#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/common/http/beast_stream.h"
#include "core/common/http/client.h"
#include "core/common/http/url.h"
#include "core/common/util/myioutil/bounded.h"
#include "core/common/util/myioutil/mux.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"

namespace bhttp = boost::beast::http;

namespace tolvan::docker::engine {

struct PooledConn {
  explicit PooledConn(net::ConnPtr c) : conn(c), stream(std::move(c)) {}
  net::ConnPtr conn;
  http::BeastStream stream;
  boost::beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  TimePoint idleSince{};
  bool reused = false;
};

namespace {

// "1.41" as (1, 41); nullopt for anything else.
std::optional<std::pair<int, int>> ParseVersion(const std::string& v) {
  int major = 0, minor = 0;
  char tail = 0;
  if (std::sscanf(v.c_str(), "%d.%d%c", &major, &minor, &tail) != 2 || major < 0 || minor < 0) return std::nullopt;
  return std::make_pair(major, minor);
}

std::string StreamError(PooledConn& pc, const boost::system::error_code& ec) {
  return pc.stream.last_error().empty() ? ec.message() : pc.stream.last_error();
}

using myioutil::BoundedText;

// A request on its way, as a cancel sees it: while it is being written a
// goodbye would land inside it.
struct InFlight {
  std::mutex mu;
  bool writing = false;
  bool cancelled = false;
  bool ended = false;  // the connection was ended (or cut) already
};

// The room of a connection's buffer while a body is read.
constexpr size_t kBodyReadAhead = 64 * 1024;

// How long a request cut by a cancel may take to go out whole.
constexpr auto kRequestFinish = std::chrono::seconds(2);

bool IsRawStreamType(const std::string& contentType) {
  return contentType.rfind("application/vnd.docker.raw-stream", 0) == 0 ||
         contentType.rfind("application/vnd.docker.multiplexed-stream", 0) == 0;
}

}  // namespace

// ---- Response ----

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Close();
    status = o.status;
    header = std::move(o.header);
    contentLength = o.contentLength;
    client_ = std::move(o.client_);
    conn_ = std::move(o.conn_);
    rawBody_ = o.rawBody_;
    closeOnEnd_ = std::move(o.closeOnEnd_);
  }
  return *this;
}
Response::~Response() { Close(); }

size_t Response::Buffered() const { return conn_ ? conn_->buffer.size() : 0; }

size_t Response::Read(void* p, size_t n) {
  if (!conn_) return 0;
  auto& pc = *conn_;
  auto& parser = *pc.parser;
  if (n == 0) return 0;
  for (;;) {
    if (parser.is_done()) {
      bool reuse = parser.keep_alive() && !rawBody_;
      closeOnEnd_.reset();
      client_->Release(std::move(conn_), reuse);
      return 0;
    }
    auto& b = parser.get().body();
    b.data = p;
    b.size = n;
    // A read of the socket takes what the buffer has room for: with its
    // first small room a stream of short chunks (a log, a line each) that
    // has piled up would come in many small reads.
    if (pc.buffer.capacity() < kBodyReadAhead) pc.buffer.reserve(kBodyReadAhead);
    boost::system::error_code ec;
    bhttp::read_some(pc.stream, pc.buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::end_of_stream) ec = {};
    if (ec) {
      std::string why = StreamError(pc, ec);
      bool cut = ec == bhttp::error::partial_message || ec == boost::asio::error::eof;
      Close();
      if (cut) throw net::UnexpectedEofError();
      throw Error(why);
    }
    size_t got = n - parser.get().body().size;
    if (got > 0) return got;
  }
}

std::string Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t k = Read(buf, sizeof buf);
    if (k == 0) return out;
    if (out.size() + k > limit) {
      Close();
      throw Error("docker: answer larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, k);
  }
}

void Response::Close() {
  closeOnEnd_.reset();
  if (!conn_) return;
  auto& pc = *conn_;
  // An answer read to its last byte whose final Read did not come yet.
  if (!rawBody_ && pc.parser && pc.parser->is_done() && pc.parser->keep_alive()) {
    client_->Release(std::move(conn_), true);
    return;
  }
  if (rawBody_) pc.conn->Close();
  else client_->Drop(*pc.conn);
  client_->Release(std::move(conn_), false);
}

namespace {

// A stream taken over from the pool that gives its place back once, when
// it is closed or dropped (the rest passes through as it is).
class TakenConn : public http::PrefixConn {
 public:
  TakenConn(net::ConnPtr inner, std::function<void()> release)
      : http::PrefixConn(std::move(inner), ""), release_(std::move(release)) {}
  ~TakenConn() override { GiveBack(); }
  void Close() override {
    http::PrefixConn::Close();
    GiveBack();
  }

 private:
  void GiveBack() { std::call_once(once_, release_); }
  std::function<void()> release_;
  std::once_flag once_;
};

}  // namespace

net::ConnPtr Response::TakeOver(bool keepPlace) {
  if (!conn_) throw Error("docker: the answer's connection is gone");
  closeOnEnd_.reset();
  auto& pc = *conn_;
  std::string ahead(static_cast<const char*>(pc.buffer.data().data()), pc.buffer.size());
  net::ConnPtr raw = pc.conn;
  conn_.reset();
  if (!ahead.empty()) raw = std::make_shared<http::PrefixConn>(raw, std::move(ahead));
  std::weak_ptr<Client> owner = client_;
  auto release = [owner] {
    auto c = owner.lock();
    if (!c) return;
    {
      std::lock_guard l(c->mu_);
      c->open_--;
    }
    c->cv_.notify_one();
  };
  if (!keepPlace) {
    release();
    return raw;
  }
  return std::make_shared<TakenConn>(raw, release);
}

// ---- Client ----

std::shared_ptr<Client> Client::New(Options opt) { return std::shared_ptr<Client>(new Client(std::move(opt))); }

Client::Client(Options opt) : opt_(std::move(opt)) {
  auto u = http::ParseUrl(opt_.baseUrl);
  if (!u || u->host.empty()) throw Error("unable to parse docker host `" + opt_.baseUrl + "`");
  scheme_ = strutil::AsciiLower(u->scheme);
  if (scheme_ != "http" && scheme_ != "https") throw Error("unsupported protocol scheme \"" + u->scheme + "\"");
  host_ = u->host;
  hostPort_ = u->hostPort;
  network_ = "tcp";
  address_ = u->port.empty() ? net::JoinHostPort(host_, scheme_ == "https" ? 443 : 80) : u->hostPort;
  if (!opt_.dial) throw Error("docker: no dialer");
  if (opt_.maxConnsPerHost == 0) opt_.maxConnsPerHost = 1;
}

Client::~Client() { CloseIdleConnections(); }

std::string Client::ApiVersion() const {
  std::lock_guard l(mu_);
  return version_;
}

void Client::NegotiateFrom(const std::string& version) {
  // An engine that names no version is taken at the oldest one we speak.
  std::string v = version.empty() ? kMinApiVersion : version;
  auto got = ParseVersion(v);
  auto min = ParseVersion(kMinApiVersion);
  auto max = ParseVersion(kMaxApiVersion);
  if (!got) throw Error("engine API version " + v + " is not a version");
  if (*got < *min) throw Error("engine API version " + v + " is older than " + kMinApiVersion);
  std::lock_guard l(mu_);
  version_ = *got > *max ? kMaxApiVersion : std::to_string(got->first) + "." + std::to_string(got->second);
}

void Client::Negotiate(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (!version_.empty()) return;
  }
  Ping(ctx);
}

std::string Client::Ping(const Context& ctx) {
  Request req;
  req.path = "/_ping";
  req.unversioned = true;
  Response resp = Do(ctx, req);
  std::string body = resp.ReadAll(64 * 1024);
  if (resp.status >= 400) {
    std::string msg;
    try {
      auto j = nlohmann::json::parse(body);
      if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"];
    } catch (const nlohmann::json::exception&) {
      // not a JSON answer: the body's text below
    }
    if (msg.empty()) msg = "error response from daemon: " + std::to_string(resp.status) + " " + std::string(strutil::TrimSpace(body));
    throw ApiError(resp.status, msg);
  }
  NegotiateFrom(resp.header.Get("API-Version"));
  return ApiVersion();
}

namespace {

// An idle pooled connection's end: the caller's goodbye first, when it has one.
void EndIdle(const Options& o, net::Conn& c) {
  if (o.closeIdle) {
    try {
      o.closeIdle(c);
    } catch (const std::exception&) {
      // The connection is going anyway.
    }
  }
  c.Close();
}

// Ends the connections it holds once the pool's lock is let go.
struct EndLater {
  const Options& o;
  std::vector<std::unique_ptr<PooledConn>> conns;
  ~EndLater() {
    for (auto& c : conns) EndIdle(o, *c->conn);
  }
};

}  // namespace

std::unique_ptr<PooledConn> Client::Acquire(const Context& ctx) {
  EndLater expired{opt_, {}};
  std::unique_lock l(mu_);
  for (;;) {
    if (closed_) throw Error("docker: client closed");
    if (ctx.Err() == kContextDeadlineExceeded && idle_.empty() && open_ >= opt_.maxConnsPerHost) throw BusyError();
    ctx.ThrowIfDone();
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idleSince > opt_.idleConnTimeout) {
      expired.conns.push_back(std::move(idle_.front()));
      idle_.pop_front();
      open_--;
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      c->reused = true;
      return c;
    }
    if (open_ < opt_.maxConnsPerHost) break;
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  open_++;
  l.unlock();
  try {
    // A relay cut while it is being set up may already run on its host
    // with no one to end it: with a goodbye to say, a cancel does not cut
    // the dial (its deadline still bounds it), and a connection that comes
    // too late says goodbye.
    Context dctx = ctx;
    CancelFunc dcancel = [] {};
    if (opt_.closeIdle)
      std::tie(dctx, dcancel) = WithDeadline(Context::Background(), ctx.Deadline().value_or(Clock::now() + opt_.headTimeout));
    net::ConnPtr c;
    try {
      c = opt_.dial(dctx, network_, address_);
    } catch (...) {
      dcancel();
      throw;
    }
    dcancel();
    if (opt_.closeIdle && ctx.Done()) {
      EndIdle(opt_, *c);
      ctx.ThrowIfDone();
    }
    if (scheme_ == "https") {
      tls::ClientOptions o = opt_.tls;
      if (o.serverName.empty()) o.serverName = host_;
      c = tls::Client(ctx, c, o);
    }
    return std::make_unique<PooledConn>(c);
  } catch (...) {
    {
      std::lock_guard g(mu_);
      open_--;
    }
    cv_.notify_one();
    throw;
  }
}

void Client::Release(std::unique_ptr<PooledConn> c, bool reuse) {
  if (!c) return;
  std::unique_ptr<PooledConn> drop;
  {
    std::lock_guard l(mu_);
    if (reuse && !closed_ && idle_.size() < std::min(opt_.maxIdleConnsPerHost, opt_.maxIdleConns)) {
      c->parser.reset();
      c->idleSince = Clock::now();
      c->conn->SetDeadline(std::nullopt);
      idle_.push_back(std::move(c));
    } else {
      drop = std::move(c);
      open_--;
    }
  }
  if (drop && reuse) EndIdle(opt_, *drop->conn);
  else if (drop) drop->conn->Close();
  cv_.notify_one();
}

void Client::Drop(net::Conn& c) const { EndIdle(opt_, c); }

void Client::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  CloseIdleConnections();
}

void Client::CloseIdleConnections() {
  std::deque<std::unique_ptr<PooledConn>> drop;
  {
    std::lock_guard l(mu_);
    drop.swap(idle_);
    open_ -= drop.size();
  }
  for (auto& c : drop) EndIdle(opt_, *c->conn);
  cv_.notify_all();
}

Response Client::Do(const Context& ctx, const Request& req) {
  if (!req.unversioned) Negotiate(ctx);
  std::string path = req.unversioned ? req.path : "/v" + ApiVersion() + req.path;
  std::string head = req.method + " " + path + " HTTP/1.1\r\nHost: " + hostPort_ + "\r\nUser-Agent: tolvan\r\n";
  for (auto& [k, v] : req.header.Fields()) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      throw Error("docker: invalid header field \"" + k + "\"");
    head += k + ": " + v + "\r\n";
  }
  if (req.bodyStream) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";

  // A pooled connection the engine closed while it was idle fails at once:
  // such a request is sent again on a new one (a streamed body only when
  // nothing of it was taken yet).
  for (int attempt = 0;; attempt++) {
    // Connecting and the answer's head are bounded; sending a streamed body
    // (an upload of any length) only by the caller's context.
    Context hctx;
    CancelFunc hcancel;
    std::tie(hctx, hcancel) = WithTimeout(ctx, opt_.headTimeout);
    struct Cancel {
      CancelFunc& f;
      ~Cancel() { f(); }
    } guard{hcancel};
    std::unique_ptr<PooledConn> pc = Acquire(hctx);
    bool reused = pc->reused;
    bool bodyTaken = false, bodySent = false;
    net::ConnPtr conn = pc->conn;
    std::unique_ptr<CancelScope> scope;
    auto flight = std::make_shared<InFlight>();
    try {
      if (req.bodyStream) {
        scope = std::make_unique<CancelScope>(ctx, [conn] { conn->Close(); });
        conn->Write(head);
        bodyTaken = true;
        http::WriteChunkedBody(*conn, req.bodyStream);
        bodySent = true;
        scope.reset();
        hcancel();
        std::tie(hctx, hcancel) = WithTimeout(ctx, opt_.headTimeout);
      }
      // Until the answer's head: nothing or the whole request is out, so a
      // cancel says goodbye (a relay that already passed the answer on, or
      // one the request never reached, ends only so); a cancel in the middle
      // of the request lets it finish first, within a bound.
      scope = std::make_unique<CancelScope>(hctx, [self = shared_from_this(), conn, flight] {
        std::unique_lock l(flight->mu);
        flight->cancelled = true;
        if (flight->writing) {
          conn->SetWriteDeadline(Clock::now() + kRequestFinish);
          return;
        }
        if (flight->ended) return;
        flight->ended = true;
        l.unlock();
        self->Drop(*conn);
      });
      if (!req.bodyStream) {
        {
          std::lock_guard l(flight->mu);
          flight->writing = !flight->ended;
        }
        if (flight->writing) {
          try {
            conn->Write(head + req.body);
          } catch (...) {
            std::lock_guard l(flight->mu);
            flight->writing = false;
            flight->ended = true;  // cut in the middle: no goodbye after it
            conn->Close();
            throw;
          }
          std::unique_lock l(flight->mu);
          flight->writing = false;
          if (flight->cancelled && !flight->ended) {
            flight->ended = true;
            l.unlock();
            Drop(*conn);
          }
        }
      }
      pc->parser.emplace();
      pc->parser->header_limit(1 << 20);
      pc->parser->body_limit(boost::none);
      if (req.method == "HEAD") pc->parser->skip(true);
      boost::system::error_code ec;
      bhttp::read_header(pc->stream, pc->buffer, *pc->parser, ec);
      if (ec) {
        bool nothing = ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof;
        if (hctx.Done() && !ctx.Done()) throw Error("docker: no answer within " +
                                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opt_.headTimeout).count()) + " s");
        ctx.ThrowIfDone();
        throw Error(nothing ? std::string("EOF") : StreamError(*pc, ec));
      }
    } catch (const std::exception& e) {
      scope.reset();
      bool cut;
      {
        std::lock_guard l(flight->mu);
        cut = flight->ended;
        flight->ended = true;
      }
      // A goodbye in the middle of a streamed body would be read as its data.
      if (cut || (bodyTaken && !bodySent)) conn->Close();
      else Drop(*conn);
      Release(std::move(pc), false);
      if (reused && attempt == 0 && !bodyTaken && !ctx.Done() && !hctx.Done()) continue;
      // Under TLS 1.3 the engine checks the client certificate after the
      // client's side of the handshake is done: its refusal can reach the
      // first request as a reset or an end before the alert is read.
      if (scheme_ == "https" && !reused && !ctx.Done() && !hctx.Done()) {
        std::string what = e.what();
        if (what == "EOF" || what.find("connection reset by peer") != std::string::npos ||
            what.find("broken pipe") != std::string::npos)
          throw Error("tls: the engine ended the connection after the handshake (does it accept the client "
                      "certificate?): " + what);
      }
      throw;
    }
    scope.reset();
    Response resp;
    auto& msg = pc->parser->get();
    resp.status = int(msg.result_int());
    for (auto& f : msg) resp.header.Add(f.name_string(), f.value());
    if (auto len = pc->parser->content_length()) resp.contentLength = int64_t(*len);
    resp.rawBody_ = resp.status == 101 ||
                    (resp.status == 200 && IsRawStreamType(resp.header.Get("Content-Type")) && !pc->parser->chunked() &&
                     !pc->parser->content_length());
    // The request is out whole and nothing else writes to an answer's
    // connection until it is upgraded: a cancel may say goodbye first (the
    // engine may have sent all of its answer, leaving the host's relay idle).
    if (resp.rawBody_)
      resp.closeOnEnd_ = std::make_unique<CancelScope>(ctx, [conn] { conn->Close(); });
    else
      resp.closeOnEnd_ =
          std::make_unique<CancelScope>(ctx, [client = shared_from_this(), conn] { client->Drop(*conn); });
    resp.client_ = shared_from_this();
    resp.conn_ = std::move(pc);
    return resp;
  }
}

Response Client::DoOk(const Context& ctx, const Request& req) {
  Response resp = Do(ctx, req);
  if (resp.status < 400) return resp;
  std::string body;
  try {
    body = resp.ReadAll(1 << 20);
  } catch (const std::exception& e) {
    body = e.what();
  }
  std::string msg;
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"];
  } catch (const nlohmann::json::exception&) {
    // not a JSON answer: its text below
  }
  if (msg.empty())
    msg = "error response from daemon: " + std::to_string(resp.status) + " " + std::string(strutil::TrimSpace(body));
  throw ApiError(resp.status, msg);
}

std::string Client::DoRead(const Context& ctx, const Request& req, size_t limit) {
  Response resp = DoOk(ctx, req);
  return resp.ReadAll(limit);
}

namespace {
Request Get(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}
}  // namespace

std::string Client::ServerVersion(const Context& ctx) { return DoRead(ctx, Get("/version")); }
std::string Client::Info(const Context& ctx) { return DoRead(ctx, Get("/info")); }
std::string Client::ContainerList(const Context& ctx, bool all) {
  return DoRead(ctx, Get(all ? "/containers/json?all=1" : "/containers/json"));
}
std::string Client::ContainerStatsOneShot(const Context& ctx, const std::string& id) {
  return DoRead(ctx, Get("/containers/" + http::PathSegmentEscape(id) + "/stats?stream=0&one-shot=1"), 16u << 20);
}

std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  if (ref.find('@') != std::string::npos) return {ref, ""};
  size_t colon = ref.rfind(':');
  size_t slash = ref.rfind('/');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {ref, ""};
  return {ref.substr(0, colon), ref.substr(colon + 1)};
}

std::string TarHeader(const std::string& name, uint64_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.substr(0, 99).c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

std::string TarOneFile(const std::string& name, const std::string& content) {
  std::string out = TarHeader(name, content.size());
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

namespace {
// An image name inside a path: the characters of references kept, anything
// else escaped, so no name reaches past its path segment.
std::string PathName(const std::string& name) { return strutil::PercentEncode(name, "/:@._-"); }

std::string Query(std::initializer_list<std::pair<const char*, std::string>> kv) {
  std::string q;
  for (auto& [k, v] : kv) {
    q += q.empty() ? "?" : "&";
    q += std::string(k) + "=" + http::QueryEscape(v);
  }
  return q;
}
}  // namespace

Response Client::ImageCreate(const Context& ctx, const std::string& ref, const std::string& auth) {
  auto [repo, tag] = SplitReference(ref);
  Request r;
  r.method = "POST";
  r.path = "/images/create" + (tag.empty() ? Query({{"fromImage", repo}}) : Query({{"fromImage", repo}, {"tag", tag}}));
  r.header.Set("X-Registry-Auth", auth);
  return DoOk(ctx, r);
}

Response Client::ImagePush(const Context& ctx, const std::string& image, const std::string& auth) {
  Request r;
  r.method = "POST";
  r.path = "/images/" + PathName(SplitReference(image).first) + "/push";
  r.header.Set("X-Registry-Auth", auth.empty() ? "e30=" : auth);
  return DoOk(ctx, r);
}

Response Client::ImageBuild(const Context& ctx, std::string contextTar, const std::string& tag, bool remove,
                            const std::string& dockerfile) {
  Request r;
  r.method = "POST";
  r.path = "/build" + Query({{"t", tag}, {"rm", remove ? "1" : "0"}, {"dockerfile", dockerfile}});
  r.header.Set("Content-Type", "application/x-tar");
  r.body = std::move(contextTar);
  return DoOk(ctx, r);
}

Response Client::ImageLoad(const Context& ctx, std::function<size_t(void*, size_t)> archive) {
  Request r;
  r.method = "POST";
  r.path = "/images/load?quiet=0";
  r.header.Set("Content-Type", "application/x-tar");
  r.bodyStream = std::move(archive);
  return DoOk(ctx, r);
}

std::string Client::ExecCreate(const Context& ctx, const std::string& container, const ExecConfig& c) {
  nlohmann::json body = {{"User", c.user},       {"Privileged", c.privileged}, {"Tty", c.tty},
                         {"AttachStdin", c.attachStdin}, {"AttachStdout", true}, {"AttachStderr", true},
                         {"Cmd", c.cmd}};
  if (c.tty) body["ConsoleSize"] = {c.height, c.width};
  Request r;
  r.method = "POST";
  r.path = "/containers/" + http::PathSegmentEscape(container) + "/exec";
  r.header.Set("Content-Type", "application/json");
  r.body = body.dump();
  auto j = nlohmann::json::parse(DoRead(ctx, r, 1 << 20), nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) throw Error("docker: exec create answered no id");
  return j["Id"].get<std::string>();
}

namespace {
Request ExecStartRequest(const std::string& id) {
  Request r;
  r.method = "POST";
  r.path = "/exec/" + http::PathSegmentEscape(id) + "/start";
  r.header.Set("Content-Type", "application/json");
  r.body = R"({"Detach":false,"Tty":false})";
  return r;
}
}  // namespace

Response Client::ExecStart(const Context& ctx, const std::string& id) { return DoOk(ctx, ExecStartRequest(id)); }

net::ConnPtr Client::ExecAttach(const Context& ctx, const std::string& id, bool keepPlace) {
  Request r = ExecStartRequest(id);
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "tcp");
  Response resp = DoOk(ctx, r);
  if (resp.status != 101 && resp.status != 200) throw Error("docker: exec start answered " + std::to_string(resp.status));
  return resp.TakeOver(keepPlace);
}

net::ConnPtr Client::ExecAttachTty(const Context& ctx, const std::string& id, unsigned height, unsigned width) {
  Request r = ExecStartRequest(id);
  r.body = nlohmann::json{{"Detach", false}, {"Tty", true}, {"ConsoleSize", {height, width}}}.dump();
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Upgrade", "tcp");
  Response resp = DoOk(ctx, r);
  if (resp.status != 101 && resp.status != 200) throw Error("docker: exec start answered " + std::to_string(resp.status));
  return resp.TakeOver();
}

void Client::ExecResize(const Context& ctx, const std::string& id, unsigned height, unsigned width) {
  Request r;
  r.method = "POST";
  r.path = "/exec/" + http::PathSegmentEscape(id) + "/resize?h=" + std::to_string(height) + "&w=" + std::to_string(width);
  DoRead(ctx, r, 1 << 20);
}

std::string Client::ExecInspect(const Context& ctx, const std::string& id) {
  return DoRead(ctx, Get("/exec/" + http::PathSegmentEscape(id) + "/json"), 1 << 20);
}

std::string Client::ImageInspect(const Context& ctx, const std::string& name) {
  return DoRead(ctx, Get("/images/" + PathName(name) + "/json"), 16u << 20);
}

Response Client::ImageSave(const Context& ctx, const std::vector<std::string>& names) {
  std::string q;
  for (auto& n : names) q += (q.empty() ? "?names=" : "&names=") + http::QueryEscape(n);
  return DoOk(ctx, Get("/images/get" + q));
}

void Client::ImageTag(const Context& ctx, const std::string& source, const std::string& target) {
  auto [repo, tag] = SplitReference(target);
  if (repo.empty()) throw Error("invalid reference format");
  Request r;
  r.method = "POST";
  r.path = "/images/" + PathName(source) + "/tag" + Query({{"repo", repo}, {"tag", tag.empty() ? "latest" : tag}});
  DoRead(ctx, r, 1 << 20);
}

void Client::ImageDelete(const Context& ctx, const std::string& name, bool force, bool pruneChildren) {
  Request r;
  r.method = "DELETE";
  r.path = "/images/" + PathName(name) + Query({{"force", force ? "1" : "0"}, {"noprune", pruneChildren ? "0" : "1"}});
  DoRead(ctx, r, 16u << 20);
}

namespace {
Request Post(std::string path, std::string body = {}) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  if (!body.empty()) r.header.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
std::string ContainerPath(const std::string& id) { return "/containers/" + http::PathSegmentEscape(id); }
std::string FiltersQuery(const std::string& filters) {
  return filters.empty() ? std::string() : "?filters=" + http::QueryEscape(filters);
}
}  // namespace

std::string Client::ContainerInspect(const Context& ctx, const std::string& id) {
  return DoRead(ctx, Get(ContainerPath(id) + "/json"), 16u << 20);
}

std::string Client::ContainerTop(const Context& ctx, const std::string& id) {
  return DoRead(ctx, Get(ContainerPath(id) + "/top"), 16u << 20);
}

std::string Client::ContainerCreate(const Context& ctx, const std::string& name, const std::string& body) {
  std::string path = "/containers/create";
  if (!name.empty()) path += Query({{"name", name}});
  auto j = nlohmann::json::parse(DoRead(ctx, Post(path, body), 1 << 20), nullptr, false);
  if (!j.is_object() || !j.contains("Id") || !j["Id"].is_string()) throw Error("docker: container create answered no id");
  return j["Id"].get<std::string>();
}

void Client::ContainerOp(const Context& ctx, const std::string& id, const std::string& op) {
  if (op != "start" && op != "stop" && op != "restart" && op != "pause" && op != "unpause")
    throw Error("docker: no container operation " + op);
  DoRead(ctx, Post(ContainerPath(id) + "/" + op), 1 << 20);
}

void Client::ContainerDelete(const Context& ctx, const std::string& id, bool removeVolumes, bool removeLinks, bool force) {
  Request r;
  r.method = "DELETE";
  r.path = ContainerPath(id) + Query({{"v", removeVolumes ? "1" : "0"}, {"link", removeLinks ? "1" : "0"},
                                      {"force", force ? "1" : "0"}});
  DoRead(ctx, r, 1 << 20);
}

Response Client::ContainerLogs(const Context& ctx, const std::string& id, const LogOptions& o) {
  std::string q = "?stdout=" + std::string(o.showStdout ? "1" : "0") + "&stderr=" + (o.showStderr ? "1" : "0") +
                  "&timestamps=" + (o.timestamps ? "1" : "0") + "&follow=" + (o.follow ? "1" : "0") +
                  "&tail=" + http::QueryEscape(o.tail);
  return DoOk(ctx, Get(ContainerPath(id) + "/logs" + q));
}

void Client::ContainerRename(const Context& ctx, const std::string& id, const std::string& name) {
  DoRead(ctx, Post(ContainerPath(id) + "/rename" + Query({{"name", name}})), 1 << 20);
}

std::string Client::ImageCommit(const Context& ctx, const std::string& container, const std::string& ref) {
  std::string path = "/commit" + Query({{"container", container}});
  if (!ref.empty()) {
    if (ref.find('@') != std::string::npos) throw Error("refusing to create a tag with a digest reference");
    auto [repo, tag] = SplitReference(ref);
    if (repo.empty()) throw Error("invalid reference format");
    path += "&repo=" + http::QueryEscape(repo) + "&tag=" + http::QueryEscape(tag.empty() ? "latest" : tag);
  }
  return DoRead(ctx, Post(path), 1 << 20);
}

std::string Client::ImageList(const Context& ctx, const ImageListOptions& o) {
  std::string q;
  auto add = [&](const std::string& kv) { q += (q.empty() ? "?" : "&") + kv; };
  if (o.all) add("all=1");
  if (!o.filters.empty()) add("filters=" + http::QueryEscape(o.filters));
  if (o.sharedSize) add("shared-size=1");
  if (o.manifests) add("manifests=1");
  return DoRead(ctx, Get("/images/json" + q));
}

std::string Client::ImageHistory(const Context& ctx, const std::string& name) {
  return DoRead(ctx, Get("/images/" + PathName(name) + "/history"), 16u << 20);
}

std::string Client::ImagePrune(const Context& ctx, const std::string& filters) {
  return DoRead(ctx, Post("/images/prune" + FiltersQuery(filters)));
}

std::string Client::VolumeList(const Context& ctx, const std::string& filters) {
  return DoRead(ctx, Get("/volumes" + FiltersQuery(filters)));
}

std::string Client::NetworkList(const Context& ctx, const std::string& filters) {
  return DoRead(ctx, Get("/networks" + FiltersQuery(filters)));
}

std::string Client::SystemAuth(const Context& ctx, const std::string& authJson) {
  return DoRead(ctx, Post("/auth", authJson), 1 << 20);
}

void StdCopy(myioutil::Reader& r, myioutil::Writer* out, myioutil::Writer* err) {
  uint8_t stream = 0;
  uint32_t length = 0;
  while (myioutil::ReadMuxHead(r, stream, length)) {
    if (stream > 3) throw Error("unrecognized stream: " + std::to_string(stream));
    if (stream == 3) {
      // The engine's own failure: its text is bounded, the rest dropped.
      BoundedText text(65536);
      myioutil::CopyMuxPayload(r, length, &text);
      throw Error("error from daemon in stream: " + text.str());
    }
    myioutil::CopyMuxPayload(r, length, stream == 2 ? err : out);
  }
}

}  // namespace tolvan::docker::engine
