/*
 * Runs port, unix-socket and SOCKS5 forwardings over an SSH client that is already connected.
 * Start picks a path from the type bits: plain types open a listener, and a task accepts
 * connections, dials the opposite side for each and copies both ways; SOCKS5 types run a SOCKS5
 * server whose dial function decides which side makes the connections. Whatever must be shut is
 * registered as a closing action in a map guarded by the tunnel's mutex. Close takes that map and
 * marks the tunnel closed in one locked step, so a task that registers too late is refused and
 * must close its own resources.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"

#include "core/common/net/pump.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/iputil/iputil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/socks5/socks5.h"

namespace tolvan::remotecontrol::ssh::tunnel {

namespace {

constexpr auto kRemoteDialTimeout = std::chrono::seconds(5);
constexpr auto kSocksDialTimeout = std::chrono::seconds(10);
constexpr auto kRemoteListenTimeout = std::chrono::seconds(30);

// Looks at the low four bits alone: 272 is 0x110 and gives tcp, 274 is 0x112 and gives unix.
std::string networkOf(int t) {
  switch (t & 0xF) {
    case 1:
      return "udp";
    case 2:
      return "unix";
  }
  return "tcp";
}

// For example 528 is 0x210, so the shift leaves 0x21 and the mask gives 1, remote; 512 is 0x200
// and gives 0, local.
int directionOf(int t) { return (t >> 4) & 0xF; }

Error invalidType(int t) { return Error("invaild tunnel type :" + std::to_string(t)); }

// A channel through the SSH server has no local TCP address of its own: a
// SOCKS5 client is told 0.0.0.0:0.
class ChannelConn : public net::Conn {
 public:
  explicit ChannelConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  size_t Read(void* p, size_t n) override { return inner_->Read(p, n); }
  void Write(const void* p, size_t n) override { inner_->Write(p, n); }
  void Close() override { inner_->Close(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return "0.0.0.0:0"; }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  net::ConnPtr inner_;
};

std::string hostOf(const std::string& addr) {
  try {
    return net::SplitHostPort(addr).first;
  } catch (const std::exception&) {
    return addr;  // a socket path
  }
}

}  // namespace

// Names other than "localhost" are not resolved here: what does not parse to 4 or 16 address bytes
// counts as not loopback, and so needs a login for SOCKS5.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string ip = socks5::ParseIP(host);
  if (ip.size() == 4) return uint8_t(ip[0]) == 127;
  if (ip.size() == 16) {
    static const std::string v6loop = std::string(15, '\0') + '\1';
    // The explicit length is needed because the literal starts with zero bytes, which would
    // otherwise end the string at once.
    static const std::string mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
    return ip == v6loop || (ip.compare(0, 12, mapped) == 0 && uint8_t(ip[12]) == 127);
  }
  return false;
}

TunnelPtr NewTunnel(const Context& ctx, const ClientPtr& client, const ConfigPtr& conf) {
  auto t = std::make_shared<Tunnel>();
  t->Type = conf->Type;
  t->Conf = conf;
  if (conf->Type == 2 || conf->Type == 274) {
    t->BindAddress = conf->BindIp;
  } else {
    t->BindAddress = net::JoinHostPort(conf->BindIp.empty() ? "127.0.0.1" : conf->BindIp, conf->BindPort);
  }
  t->SrcAddress = net::JoinHostPort(conf->SrcIp, conf->SrcPort);
  t->Ssh = client;
  t->Ctx = ctx;
  return t;
}

bool Tunnel::IsOpen() const {
  std::lock_guard lock(mu_);
  return isOpen_;
}

size_t Tunnel::ClosingActions() const {
  std::lock_guard lock(mu_);
  return closes_.size();
}

// Ids start at 1, which leaves 0 free to mean refused. The open check and the insertion share one
// lock with the swap in Close, so an action is either run by Close or handed back to the caller to
// carry out.
uint64_t Tunnel::addClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!isOpen_) return 0;
  uint64_t id = ++nextClose_;
  closes_.emplace(id, std::move(fn));
  return id;
}

void Tunnel::dropClose(uint64_t id) {
  std::lock_guard lock(mu_);
  closes_.erase(id);
}

void Tunnel::Start() {
  {
    std::lock_guard lock(mu_);
    isOpen_ = true;
  }
  // 0 and 272 go to plain forwarding; 512, 528 and 544 have 2 in bits 8-11 and go to SOCKS5; 768
  // is 0x300 and is rejected.
  if (Type < 0x200) return handleConn(Type);
  if (((Type >> 8) & 0xF) == 0x2) return handleSocks5(Type);
  log::Error("tunnel {}: invaild tunnel type :{}", BindAddress, Type);
  throw invalidType(Type);
}

void Tunnel::Close() {
  std::map<uint64_t, std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    if (!isOpen_) return;
    // The actions are moved out and run without the lock, because closing a pair wakes its
    // servePair task, which calls dropClose and needs the same mutex.
    actions.swap(closes_);
    isOpen_ = false;
  }
  for (auto& [id, fn] : actions) {
    // Each action has its own try, so one that throws does not keep the later ones from running.
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("tunnel {}: close: {}", BindAddress, e.what());
    }
  }
}

void Tunnel::handleConn(int t) {
  std::string network = networkOf(t);
  std::shared_ptr<net::Listener> l;
  try {
    if (network == "udp") throw Error("listen udp " + BindAddress + ": only stream forwardings are supported");
    switch (directionOf(t)) {
      case 0x0:
        if (network == "unix") {
          l = net::ListenUnix(BindAddress);
        } else {
          auto [host, port] = net::SplitHostPort(BindAddress);
          l = net::ListenTcp(host, port);
        }
        break;
      case 0x1: {
        if (network == "unix") throw Error("remote unix-socket forwarding is not supported");
        auto [host, port] = net::SplitHostPort(BindAddress);
        // A silent server must not hold the start (and its caller's lock).
        auto [lctx, cancel] = WithTimeout(Ctx, kRemoteListenTimeout);
        try {
          l = std::shared_ptr<net::Listener>(Ssh->ListenTCP(host, port, lctx));
        } catch (const std::exception& e) {
          // Must be worked out before cancel(), which ends lctx itself. If lctx is done while Ctx
          // is not, the 30 s limit ran out; otherwise the original error is passed on.
          bool timedOut = !Ctx.Done() && lctx.Done();
          cancel();
          if (timedOut) throw Error("ssh: tcpip-forward: no answer within 30 s");
          throw;
        }
        cancel();
        break;
      }
      default:
        throw invalidType(t);
    }
    // A socket path has no port to report.
    if (Conf->BindPort == 0 && network != "unix") Conf->BindPort = uint16_t(iputil::GetAddressPort(l->Addr()));
  } catch (const std::exception& e) {
    if (l) l->Close();
    log::Error("tunnel {}: start: {}", BindAddress, e.what());
    throw;
  }
  {
    std::lock_guard lock(mu_);
    isOpen_ = true;
  }
  std::string addr = BindAddress;
  // Refused when Close ran after the listener was opened. Nobody else knows this listener then, so
  // it is closed here.
  if (!addClose([l, addr] { l->Close(); })) {
    l->Close();
    return;
  }
  // The task holds a shared pointer to the tunnel, which therefore outlives its accept loop. This
  // requires the Tunnel to be owned by a shared_ptr, as NewTunnel arranges.
  Go("tunnel-accept", [self = shared_from_this(), l, t] { self->acceptLoop(l, t); });
}

void Tunnel::acceptLoop(std::shared_ptr<net::Listener> l, int t) {
  while (!Ctx.Done()) {
    net::ConnPtr c;
    try {
      c = l->Accept();
    } catch (const std::exception& e) {
      // Closing the listener is how Close ends this loop.
      if (IsOpen() && !Ctx.Done()) log::Error("tunnel {}: accept: {}", BindAddress, e.what());
      return;
    }
    // Each connection gets its own task, so a slow dial does not hold up the next accept.
    Go("tunnel-pair", [self = shared_from_this(), c, t] { self->servePair(c, t); });
  }
}

// Connects on the side opposite the listener: a local forwarding dials from the SSH host, a remote
// one from this machine with a 5 s limit.
net::ConnPtr Tunnel::dial(int t) {
  std::string network = networkOf(t);
  if (directionOf(t) == 0x0) {
    if (network == "unix") return Ssh->DialUnix(Conf->SrcIp, Ctx);
    return Ssh->DialTCP(Conf->SrcIp, Conf->SrcPort, Ctx);
  }
  if (network == "unix") return net::DialUnix(Ctx, Conf->SrcIp);
  net::DialOptions opt;
  opt.timeout = kRemoteDialTimeout;
  auto [host, port] = net::SplitHostPort(SrcAddress);
  return net::DialTcp(Ctx, host, port, opt);
}

void Tunnel::servePair(net::ConnPtr accepted, int t) {
  net::ConnPtr dialled;
  try {
    dialled = dial(t);
  } catch (const std::exception& e) {
    log::Error("tunnel {}: dial {}: {}", BindAddress, networkOf(t) == "unix" ? Conf->SrcIp : SrcAddress, e.what());
    accepted->Close();
    return;
  }
  // Registered before copying starts, so that Close can end both copies by closing both ends under
  // them.
  uint64_t id = addClose([accepted, dialled] {
    accepted->Close();
    dialled->Close();
  });
  // The tunnel was closed while the dial was under way, so both ends are closed here.
  if (!id) {
    accepted->Close();
    dialled->Close();
    return;
  }
  // The client's end reaches the target as a write shutdown (EOF on a
  // channel) and the answer still flows; the target's end closes the pair.
  Go("tunnel-copy-out", [accepted, dialled] {
    std::exception_ptr err;
    net::Pump(*accepted, *dialled, &err);
    if (err) log::Debug("tunnel: copy to target ends: {}", ExceptionMessage(err));
  });
  std::exception_ptr err;
  net::Pump(*dialled, *accepted, &err);
  if (err) log::Debug("tunnel: copy from target ends: {}", ExceptionMessage(err));
  accepted->Close();
  dialled->Close();
  // Without this the map would keep an entry, and both connections, for each finished pair. If
  // Close has already taken the map, the erase finds nothing and does no harm.
  dropClose(id);
}

void Tunnel::handleSocks5(int t) {
  socks5::Config conf;
  ClientPtr ssh = Ssh;
  if (t == Socks5Remote) {
    conf.Dial = [](const Context& ctx, const std::string&, const std::string& address) {
      auto [host, port] = net::SplitHostPort(address);
      net::DialOptions opt;
      opt.timeout = kSocksDialTimeout;
      return net::DialTcp(ctx, host, port, opt);
    };
  } else if (t == Socks5Local) {
    conf.Dial = [ssh](const Context& ctx, const std::string&, const std::string& address) -> net::ConnPtr {
      auto [host, port] = net::SplitHostPort(address);
      return std::make_shared<ChannelConn>(ssh->DialTCP(host, port, ctx));
    };
  } else {
    // A type such as 544 still gets a listener and a working greeting, but each CONNECT ends in
    // this error.
    conf.Dial = [t](const Context&, const std::string&, const std::string&) -> net::ConnPtr { throw invalidType(t); };
  }
  bool login = !Conf->SocksUser.empty() || !Conf->SocksPassword.empty();
  // Either field alone is enough to demand a login; the other may be empty.
  if (login) conf.Credentials = std::make_shared<socks5::StaticCredentials>(Conf->SocksUser, Conf->SocksPassword);
  auto server = socks5::Server::New(std::move(conf));
  {
    std::lock_guard lock(mu_);
    isOpen_ = true;
  }
  // Without a login the SOCKS5 port is open to whoever reaches it: only
  // this machine (or only the SSH host's own users, remotely).
  if (!login && !IsLoopbackHost(hostOf(BindAddress))) {
    std::string text = "socks5 forwarding on " + BindAddress + " needs a user name and password";
    log::Error("tunnel: {}", text);
    throw Error(text);
  }

  std::shared_ptr<net::Listener> l;
  if (directionOf(t) == 0x1) {
    // The remote form is built from two parts: a SOCKS5 server on a free loopback port of this
    // machine, and a plain remote forwarding whose source is that port. The source fields must be
    // set before handleConn, since its pairs dial SrcAddress. If the SSH host refuses to listen,
    // the loopback listener is closed again.
    l = net::ListenTcp("127.0.0.1", 0);
    try {
      uint16_t port = uint16_t(iputil::GetAddressPort(l->Addr()));
      Conf->SrcIp = "127.0.0.1";
      Conf->SrcPort = port;
      SrcAddress = net::JoinHostPort("127.0.0.1", port);
      handleConn(TcpRemote);
    } catch (const std::exception&) {
      l->Close();
      throw;
    }
    log::Warn("tunnel {}: SOCKS5 of the SSH host's side: its users reach this machine's network", BindAddress);
  } else {
    auto [host, port] = net::SplitHostPort(BindAddress);
    l = net::ListenTcp(host, port);
    try {
      Conf->BindPort = uint16_t(iputil::GetAddressPort(l->Addr()));
    } catch (const std::exception&) {
      l->Close();
      throw;
    }
  }
  std::string addr = BindAddress;
  Go("tunnel-socks5", [server, l, addr] {
    try {
      server->Serve(l);
    } catch (const std::exception& e) {
      log::Error("tunnel {}: socks5 serve: {}", addr, e.what());
    }
  });
  // The stop signal first, so the server reads the listener's end as the
  // close it is.
  if (!addClose([server, l] {
        server->Close();
        l->Close();
      })) {
    server->Close();
    l->Close();
  }
}

void Tunnels::Start() {
  // The watcher gets its own copy of the set, sharing the same tunnels, so it does not depend on
  // how long the caller keeps this object.
  auto self = std::make_shared<Tunnels>(*this);
  Go("tunnels-watch", [self] {
    self->Ctx.Wait();
    for (auto& t : self->tunnels) t->Close();
  });
  for (auto& t : tunnels) {
    try {
      t->Start();
    } catch (const std::exception& e) {
      log::Error("tunnel {}: not started: {}", t->BindAddress, e.what());
    }
  }
}

std::shared_ptr<Tunnels> NewTunnels(const Context& ctx, const ClientPtr& client,
                                    const std::vector<SshTunnelConfig>& confs) {
  if (confs.empty()) return nullptr;
  auto set = std::make_shared<Tunnels>();
  set->Ssh = client;
  set->Ctx = ctx;
  for (const auto& c : confs) {
    try {
      // Each tunnel gets its own copy of the config, so the ports written back by Start do not
      // reach the caller's list.
      set->tunnels.push_back(NewTunnel(ctx, client, std::make_shared<SshTunnelConfig>(c)));
    } catch (const std::exception& e) {
      log::Error("tunnel: not built: {}", e.what());
    }
  }
  return set;
}

}  // namespace tolvan::remotecontrol::ssh::tunnel
