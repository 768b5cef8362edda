/*
 * Serves SOCKS5 clients and relays their connect requests to the targets. Serve accepts
 * connections and runs ServeConn for each in a task of its own; that negotiates a login, reads the
 * request and passes it to handleRequest, which resolves names, applies a rewriter and picks the
 * handler for the command. The lock mu guards the listener, the closed flag, the open connections
 * and the handler count wg, which Close uses to end the work and wait for it. Client bytes are
 * read through one BufferedConn, while replies go to the raw connection.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/socks5/socks5.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstring>

#include "core/common/net/pump.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::remotecontrol::socks5 {

namespace {

// One deadline for the whole exchange up to the destination address, not per read: a client
// sending a byte now and then gains no time.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// The client's bytes through a read-ahead of 4096 bytes: the greeting, the
// request and whatever the client sent right behind them come from one read.
class BufferedConn : public net::Conn {
 public:
  explicit BufferedConn(net::ConnPtr inner) : inner_(std::move(inner)), buf_(4096, '\0') {}
  size_t Read(void* p, size_t n) override {
    // The bytes from pos_ to end_ are still unread. The inner connection is read just when none
    // are left, so a large direct read cannot overtake buffered bytes.
    if (pos_ == end_) {
      // A large read goes straight through; a small one fills the buffer.
      if (n >= buf_.size()) return inner_->Read(p, n);
      end_ = inner_->Read(buf_.data(), buf_.size());
      pos_ = 0;
      if (end_ == 0) return 0;
    }
    // May give fewer bytes than asked for, which is why ReadN loops.
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Write(const void* p, size_t n) override { inner_->Write(p, n); }
  void Close() override { inner_->Close(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  net::ConnPtr inner_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

// Exactly n bytes; "EOF" when the stream had ended before the first one.
std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    size_t k = c.Read(out.data() + got, n - got);
    if (k == 0) {
      if (got == 0) throw Error("EOF");
      // An end in the middle of a field is told apart from a stream that ended between fields.
      throw net::UnexpectedEofError();
    }
    got += k;
  }
  return out;
}

uint8_t ReadByte(net::Conn& c) { return uint8_t(ReadN(c, 1)[0]); }

void WriteBytes(net::Conn& c, std::initializer_list<uint8_t> bytes) {
  std::string s(bytes.begin(), bytes.end());
  c.Write(s.data(), s.size());
}

// The message of what is being handled, for the wrapping texts.
std::string What() { return CurrentExceptionMessage(); }

AddrSpec readAddrSpec(net::Conn& r) {
  AddrSpec d;
  uint8_t type = ReadByte(r);
  switch (type) {
    case ipv4Address:
      d.IP = ReadN(r, 4);
      break;
    case ipv6Address:
      d.IP = ReadN(r, 16);
      break;
    case fqdnAddress: {
      // A name is sent as one length byte and then its bytes, so it has at most 255 and no
      // terminator.
      uint8_t len = ReadByte(r);
      d.FQDN = len ? ReadN(r, len) : std::string();
      break;
    }
    default:
      // The length of an unknown type is unknown too, so reading cannot go on. ServeConn compares
      // this exact text to choose its reply.
      throw Error(unrecognizedAddrType);
  }
  std::string port = ReadN(r, 2);
  // The high byte comes first: 0x01 0xBB is port 443. The casts keep bytes from 0x80 up from
  // turning negative.
  d.Port = (uint8_t(port[0]) << 8) | uint8_t(port[1]);
  return d;
}

// The address a dialled connection reports, as a reply's address; none when
// it reports no IP address and port (an SSH channel, a unix socket).
std::optional<AddrSpec> LocalTcpAddr(const net::Conn& c) {
  try {
    auto [host, port] = net::SplitHostPort(c.LocalAddr());
    AddrSpec a;
    a.IP = ParseIP(host);
    a.Port = port;
    // A host that is a name and not an IP address gives no bytes, and a reply needs an IP.
    if (a.IP.empty()) return std::nullopt;
    return a;
  } catch (const std::exception&) {
    return std::nullopt;  // not a host:port address
  }
}

// "30 s" or "250 ms": the limit as an error names it.
std::string LimitText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 30000 ms reads "30 s", while 1500 ms stays "1500 ms" so that nothing is rounded away.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool IsTcpAddr(const std::string& addr) {
  try {
    return !ParseIP(net::SplitHostPort(addr).first).empty();
  } catch (const std::exception&) {
    return false;  // a unix socket's path or nothing
  }
}

}  // namespace

// Returns the raw address in network byte order, 4 bytes for IPv4 and 16 for IPv6, or an empty
// string for other text. The length is what the callers use to tell the families apart.
std::string ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

std::string AddrSpec::IPString() const {
  char out[INET6_ADDRSTRLEN] = {0};
  if (IP.size() == 4) inet_ntop(AF_INET, IP.data(), out, sizeof(out));
  else if (IP.size() == 16) inet_ntop(AF_INET6, IP.data(), out, sizeof(out));
  else return "";
  // An IPv4-mapped address reads as the IPv4 address.
  std::string s = out;
  if (IP.size() == 16 && s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
  return s;
}

std::string AddrSpec::String() const {
  if (!FQDN.empty()) return FQDN + " (" + IPString() + "):" + std::to_string(Port);
  return IPString() + ":" + std::to_string(Port);
}

std::string AddrSpec::Address() const {
  // A known IP wins over the name, so a resolved destination is not looked up again when dialling.
  // A rewriter that sets just a name passes that name to the dial.
  std::string host = IP.empty() ? FQDN : IPString();
  return net::JoinHostPort(host, uint16_t(Port));
}

bool StaticCredentials::Valid(const std::string& user, const std::string& password) const {
  // Both compared whole, so the time says nothing about which one differed.
  bool u = user.size() == user_.size() && CRYPTO_memcmp(user.data(), user_.data(), user.size()) == 0;
  // Kept in a variable of its own: in a single && chain a wrong user name would skip this
  // comparison. CRYPTO_memcmp takes one length for both sides, so the sizes must match first.
  bool p = password.size() == password_.size() && CRYPTO_memcmp(password.data(), password_.data(), password.size()) == 0;
  return u && p;
}

AuthContext NoAuthAuthenticator::Authenticate(net::Conn&, net::Conn& writer) {
  // This method has no exchange of its own, so the client's next bytes are already the request.
  WriteBytes(writer, {socks5Version, NoAuth});
  return AuthContext{NoAuth, {}};
}

AuthContext UserPassAuthenticator::Authenticate(net::Conn& reader, net::Conn& writer) {
  // The choice must be sent before reading, since the client waits for it before it sends the name
  // and password.
  WriteBytes(writer, {socks5Version, UserPassAuth});
  std::string head = ReadN(reader, 2);
  if (uint8_t(head[0]) != userAuthVersion) throw Error("Unsupported auth version: " + std::to_string(uint8_t(head[0])));
  size_t userLen = uint8_t(head[1]);
  // A length of zero is accepted and gives an empty name; whether that is valid is left to the
  // credentials.
  std::string user = userLen ? ReadN(reader, userLen) : std::string();
  size_t passLen = ReadByte(reader);
  std::string pass = passLen ? ReadN(reader, passLen) : std::string();
  // Without a credentials object every login fails.
  if (Credentials && Credentials->Valid(user, pass)) {
    WriteBytes(writer, {userAuthVersion, authSuccess});
    return AuthContext{UserPassAuth, {{"Username", user}}};
  }
  // The client is told before the throw, because ServeConn closes the connection as the error
  // passes through it.
  WriteBytes(writer, {userAuthVersion, authFailure});
  throw Error(UserAuthFailed);
}

std::pair<Context, std::string> DNSResolver::Resolve(const Context& ctx, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Error("lookup " + name + ": " + AddrInfoText(rc));
  // Keeps the first address of each family. IPv4 is returned when there is one, whatever the order
  // of the results, so a name with both kinds is reached over IPv4.
  std::string v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && v4.empty())
      v4.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr), 4);
    if (a->ai_family == AF_INET6 && v6.empty())
      v6.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr), 16);
  }
  // The addresses have been copied out by now, so the list can be freed ahead of the returns and
  // the throw.
  freeaddrinfo(res);
  if (!v4.empty()) return {ctx, v4};
  if (!v6.empty()) return {ctx, v6};
  throw Error("lookup " + name + ": no such host");
}

std::pair<Context, bool> PermitCommand::Allow(const Context& ctx, const Request& req) {
  switch (req.Command) {
    case ConnectCommand:
      return {ctx, EnableConnect};
    case BindCommand:
      return {ctx, EnableBind};
    case AssociateCommand:
      return {ctx, EnableAssociate};
  }
  // A command other than the three is refused.
  return {ctx, false};
}

void sendReply(net::Conn& w, uint8_t resp, const AddrSpec* addr) {
  std::string msg{char(socks5Version), char(resp), 0};
  if (!addr) {
    msg += char(ipv4Address);
    // Four zero bytes of address and two of port: a reply has these fields even when there is
    // nothing to report.
    msg.append(6, '\0');
  } else {
    std::string ip = addr->IP;
    // The first 12 bytes mark an IPv4-mapped address; the last four are then sent as plain IPv4.
    if (ip.size() == 16 && std::memcmp(ip.data(), "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) == 0) ip = ip.substr(12);
    if (!addr->FQDN.empty()) {
      // The length has to fit in one byte.
      if (addr->FQDN.size() > 255) throw Error("Failed to format address: name too long");
      msg += char(fqdnAddress);
      msg += char(addr->FQDN.size());
      msg += addr->FQDN;
    } else if (ip.size() == 4) {
      msg += char(ipv4Address);
      msg += ip;
    } else if (ip.size() == 16) {
      msg += char(ipv6Address);
      msg += ip;
    } else {
      // An address with neither a name nor 4 or 16 IP bytes ends here, so a caller with nothing to
      // report passes null or a zero address.
      throw Error("Failed to format address: " + addr->String());
    }
    // High byte first, the reverse of readAddrSpec: 443 becomes 0x01 0xBB.
    msg += char((addr->Port >> 8) & 0xFF);
    msg += char(addr->Port & 0xFF);
  }
  w.Write(msg.data(), msg.size());
}

namespace {

void Reply(net::Conn& w, uint8_t resp, const AddrSpec* addr = nullptr) {
  try {
    sendReply(w, resp, addr);
  } catch (...) {
    throw Error("Failed to send reply: " + What());
  }
}

}  // namespace

// Each resolve and dial gets a context derived from serverCtx, so one cancel reaches all of them.
Server::Server(Config conf) : config(std::move(conf)) { std::tie(serverCtx, cancel) = WithCancel(Context()); }

Server::~Server() { cancel(); }

std::shared_ptr<Server> Server::New(Config conf) {
  // The credentials count just when no methods are given. With credentials the password method is
  // the sole one, so a client offering no login is turned away.
  if (conf.AuthMethods.empty()) {
    if (conf.Credentials) conf.AuthMethods.push_back(std::make_shared<UserPassAuthenticator>(conf.Credentials));
    else conf.AuthMethods.push_back(std::make_shared<NoAuthAuthenticator>());
  }
  if (!conf.Resolver) conf.Resolver = std::make_shared<DNSResolver>();
  if (!conf.Rules) conf.Rules = std::make_shared<PermitCommand>(true, true, true);
  std::shared_ptr<Server> s(new Server(std::move(conf)));
  // Keyed by method code: of two methods with the same code the later one stays.
  for (const auto& a : s->config.AuthMethods) s->authMethods[a->GetCode()] = a;
  return s;
}

void Server::ListenAndServe(const std::string& network, const std::string& addr) {
  std::shared_ptr<net::Listener> l;
  // Any other network value is taken as TCP.
  if (network == "unix") {
    l = net::ListenUnix(addr);
  } else {
    auto [host, port] = net::SplitHostPort(addr);
    l = net::ListenTcp(host, port);
  }
  Serve(l);
}

void Server::Serve(std::shared_ptr<net::Listener> l) {
  {
    // Storing the listener and checking the flag under one lock leaves no gap: either Close finds
    // the listener here, or this call sees that the server is closed.
    std::lock_guard lock(mu);
    listener = l;
    if (closed) {
      l->Close();
      return;
    }
  }
  for (;;) {
    net::ConnPtr conn;
    try {
      conn = l->Accept();
    } catch (const std::exception&) {
      // Accept also fails because Close closed the listener, which is a normal end; any other
      // failure goes to the caller.
      std::lock_guard lock(mu);
      if (closed) {
        log::Info("closing server");
        return;
      }
      throw;
    }
    {
      std::lock_guard lock(mu);
      // This connection came too late for the set Close has copied, so it is closed here.
      if (closed) {
        conn->Close();
        continue;  // the listener is being closed: Accept fails next
      }
      // Added and counted under the same lock as the check above, so Close waits for each handler
      // that gets started.
      conns.insert(conn);
      wg++;
    }
    // Each handler holds the server, which may be dropped while it runs.
    Go("socks5-conn", [self = shared_from_this(), conn] {
      // Nothing may escape before the count is lowered, or Close would wait forever.
      try {
        self->ServeConn(conn);
      } catch (const std::exception&) {
        // Logged where it arose, as each failure's kind wants.
      }
      std::lock_guard lock(self->mu);
      self->conns.erase(conn);
      self->wg--;
      self->cv.notify_all();
    });
  }
}

void Server::Close() {
  log::Info("server was asked to close");
  std::shared_ptr<net::Listener> l;
  std::set<net::ConnPtr> open;
  {
    std::lock_guard lock(mu);
    closed = true;
    l = listener;
    // Copied because the handlers remove their entries from conns while Close walks the list.
    open = conns;
  }
  // Comes before the wait, so a handler whose resolver or dial heeds its context can give up
  // early.
  cancel();
  // Closed outside the lock: the handlers take it to leave. A closed client
  // fails its copy, which closes the target, so both directions end.
  if (l) l->Close();
  for (const auto& c : open) c->Close();
  // Returns once the last handler has left. Calling Close from within a handler, for example from
  // a custom Dial, would make it wait for itself.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return wg == 0; });
}

// Adds a dialled target to the connections Close will close. False means the server was closed
// during the dial; the target is then already closed and must not be used.
bool Server::track(const net::ConnPtr& c) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      conns.insert(c);
      return true;
    }
  }
  c->Close();
  return false;
}

void Server::untrack(const net::ConnPtr& c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

// Both arguments are the same client: bufConn is read, conn is written.
AuthContext Server::authenticate(net::Conn& conn, net::Conn& bufConn) {
  std::string methods;
  try {
    size_t n = ReadByte(bufConn);
    methods = n ? ReadN(bufConn, n) : std::string();
  } catch (...) {
    throw Error("Failed to get auth methods: " + What());
  }
  // The client's order decides. If it offers no-login and then password to a server that knows
  // just passwords, the first is passed over and the second used.
  for (char m : methods) {
    auto it = authMethods.find(uint8_t(m));
    if (it != authMethods.end()) return it->second->Authenticate(bufConn, conn);
  }
  // Tells the client that none of its methods will do before the connection closes.
  WriteBytes(conn, {socks5Version, noAcceptable});
  throw Error(NoSupportedAuth);
}

void Server::ServeConn(net::ConnPtr conn) {
  // Closes the client on each way out, including the throws below.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};
  auto bufConn = std::make_shared<BufferedConn>(conn);
  // A client that goes silent before its request is complete is dropped;
  // once connected, the pair may idle as long as its ends like.
  conn->SetReadDeadline(Clock::now() + kHandshakeLimit);

  uint8_t version = 0;
  try {
    version = ReadByte(*bufConn);
  } catch (...) {
    // The text is taken inside the catch, where the exception is still the current one.
    std::string text = What();
    log::Error("[ERR] socks: Failed to get version byte: {}", text);
    throw Error("Failed to get version byte: " + text);
  }
  if (version != socks5Version) {
    std::string text = "Unsupported SOCKS version: [" + std::to_string(version) + "]";
    log::Error("[ERR] socks: {}", text);
    throw Error(text);
  }

  AuthContext auth;
  try {
    auth = authenticate(*conn, *bufConn);
  } catch (...) {
    std::string text = "Failed to authenticate: " + What();
    log::Error("[ERR] socks: {}", text);
    throw Error(text);
  }

  Request req;
  try {
    // Version, command and a reserved byte; the last is read to get past it and is not checked.
    std::string head = ReadN(*bufConn, 3);
    req.Version = uint8_t(head[0]);
    req.Command = uint8_t(head[1]);
  } catch (...) {
    std::string text = "Failed to get command version: " + What();
    log::Error("[ERR] socks: {}", text);
    throw Error(text);
  }
  if (req.Version != socks5Version) {
    std::string text = "Unsupported command version: " + std::to_string(req.Version);
    log::Error("[ERR] socks: {}", text);
    throw Error(text);
  }
  try {
    req.DestAddr = readAddrSpec(*bufConn);
  } catch (const std::exception& e) {
    // An unknown address type is answered, since the client is still there to read it; a stream
    // that broke off is just dropped.
    if (std::string(e.what()) == unrecognizedAddrType) Reply(*conn, addrTypeNotSupported);
    throw Error(std::string("Failed to read destination address: ") + e.what());
  }
  // Lifted before the request is handled, so a slow dial or a quiet connection does not run into
  // the handshake's limit.
  conn->SetReadDeadline(std::nullopt);
  req.authContext = std::move(auth);
  std::string remote = conn->RemoteAddr();
  if (IsTcpAddr(remote)) req.RemoteAddr = remote;
  // Passed along because it may already hold bytes the client sent right behind its request;
  // copying from the raw connection would lose them.
  req.bufConn = bufConn;

  try {
    handleRequest(req, *conn);
  } catch (...) {
    std::string text = "Failed to handle request: " + What();
    log::Error("[ERR] socks: {}", text);
    throw Error(text);
  }
}

void Server::handleRequest(Request& req, net::Conn& conn) {
  Context ctx = serverCtx;
  AddrSpec& dest = req.DestAddr;
  if (!dest.FQDN.empty()) {
    try {
      auto [rctx, stop] = WithTimeout(serverCtx, config.ResolveTimeout);
      // Ends the timeout's context on each way out of the block.
      struct Stop {
        CancelFunc f;
        ~Stop() { f(); }
      } stopper{stop};
      std::string ip;
      try {
        ip = config.Resolver->Resolve(rctx, dest.FQDN).second;
      } catch (...) {
        // An expired limit is reported by its length, because the resolver's own error may not
        // mention time at all.
        if (rctx.Err() == kContextDeadlineExceeded) throw Error("no answer within " + LimitText(config.ResolveTimeout));
        throw;
      }
      dest.IP = ip;
    } catch (...) {
      std::string text = What();
      Reply(conn, hostUnreachable);
      throw Error("Failed to resolve destination '" + dest.FQDN + "': " + text);
    }
  }
  // DestAddr stays what the client asked for and is what the messages name; realDestAddr is what
  // gets dialled, and a rewriter changes just that one.
  req.realDestAddr = dest;
  if (config.Rewriter) {
    auto [c, a] = config.Rewriter->Rewrite(ctx, req);
    ctx = c;
    req.realDestAddr = a;
  }
  switch (req.Command) {
    case ConnectCommand:
      return handleConnect(ctx, conn, req);
    case BindCommand:
      return handleBind(ctx, conn, req);
    case AssociateCommand:
      return handleAssociate(ctx, conn, req);
  }
  Reply(conn, commandNotSupported);
  throw Error("Unsupported command: " + std::to_string(req.Command));
}

void Server::handleConnect(const Context& ctx, net::Conn& conn, Request& req) {
  // Asked before dialling, so a blocked request opens no connection to the target.
  auto [c, ok] = config.Rules->Allow(ctx, req);
  if (!ok) {
    Reply(conn, ruleFailure);
    throw Error("Connect to " + req.DestAddr.String() + " blocked by rules");
  }
  net::ConnPtr target;
  try {
    auto [dctx, stop] = WithTimeout(c, config.DialTimeout);
    // Also runs after a successful dial, so a custom Dial must not tie the connection's life to
    // this context.
    struct Stop {
      CancelFunc f;
      ~Stop() { f(); }
    } stopper{stop};
    std::string addr = req.realDestAddr.Address();
    try {
      if (config.Dial) {
        target = config.Dial(dctx, "tcp", addr);
      } else {
        auto [host, port] = net::SplitHostPort(addr);
        target = net::DialTcp(dctx, host, port);
      }
    } catch (...) {
      if (dctx.Err() == kContextDeadlineExceeded) throw Error("no connection within " + LimitText(config.DialTimeout));
      throw;
    }
  } catch (...) {
    std::string text = What();
    // The reply code is picked from the error's text, so rewording a dial error can change it. A
    // timeout matches neither pattern and is answered as host unreachable.
    uint8_t resp = hostUnreachable;
    if (text.find("refused") != std::string::npos) resp = connectionRefused;
    else if (text.find("network is unreachable") != std::string::npos) resp = networkUnreachable;
    Reply(conn, resp);
    throw Error("Connect to " + req.DestAddr.String() + " failed: " + text);
  }
  if (!track(target)) throw Error("Connect to " + req.DestAddr.String() + " ended: server closed");
  // Declared after track has succeeded, so from here on each exit removes the target from conns
  // and closes it.
  struct Closer {
    Server* s;
    net::ConnPtr c;
    ~Closer() {
      s->untrack(c);
      c->Close();
    }
  } closer{this, target};

  auto local = LocalTcpAddr(*target);
  AddrSpec none;
  // Stands in when the target reports no IP address: four zero bytes pass as an IPv4 address in
  // sendReply.
  none.IP = std::string(4, '\0');
  // Must be written before the copies start, or the target's first bytes could reach the client
  // ahead of the reply.
  Reply(conn, successReply, local ? &*local : &none);

  // Each direction ends with a half-close of its destination, so the other
  // one can still finish; a failure on either ends both.
  auto results = std::make_shared<Chan<std::exception_ptr>>(2);
  net::ConnPtr client = req.bufConn;
  Go("socks5-copy-out", [client, target, results] {
    std::exception_ptr err;
    net::Pump(*client, *target, &err);
    results->TrySend(err);
  });
  Go("socks5-copy-in", [client, target, results] {
    std::exception_ptr err;
    net::Pump(*target, *client, &err);
    results->TrySend(err);
  });
  // Both directions are waited for: a failed one has closed both ends, so
  // the other ends at once, and no copy outlives its handler.
  std::exception_ptr first;
  for (int i = 0; i < 2; i++) {
    auto r = results->Recv();
    // Keeps the failure that arrived first; a second one is often just the result of the closing
    // it caused.
    if (r && *r && !first) first = *r;
  }
  // When both directions ended without an error the method returns normally and nothing is logged
  // as failed.
  if (first) std::rethrow_exception(first);
}

void Server::handleBind(const Context& ctx, net::Conn& conn, Request& req) {
  auto [c, ok] = config.Rules->Allow(ctx, req);
  if (!ok) {
    Reply(conn, ruleFailure);
    throw Error("Bind to " + req.DestAddr.String() + " blocked by rules");
  }
  Reply(conn, commandNotSupported);
}

void Server::handleAssociate(const Context& ctx, net::Conn& conn, Request& req) {
  auto [c, ok] = config.Rules->Allow(ctx, req);
  if (!ok) {
    Reply(conn, ruleFailure);
    throw Error("Associate to " + req.DestAddr.String() + " blocked by rules");
  }
  Reply(conn, commandNotSupported);
}

}  // namespace tolvan::remotecontrol::socks5
