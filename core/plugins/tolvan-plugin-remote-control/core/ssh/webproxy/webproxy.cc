/*
 * Serves SOCKS5 connections and DNS datagrams on behalf of one SSH client. NewWebProxy opens both
 * sockets, Start gives each its own task, and Stop wakes the two tasks, waits for them and then
 * closes the UDP socket. A SOCKS5 connection is dialled through the SSH client; a datagram passes
 * from serveDNS to a task of its own, which builds the reply in handleDNSRequest and sends it from
 * the same socket. Both ways try the configured resolve function first and this machine's resolver
 * second. Request tasks may outlast the DNS loop, so sendMu and dnsServer decide whether a late
 * reply is still sent.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/webproxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::remotecontrol::ssh::webproxy {

namespace {

// Seconds a client may keep an answer.
constexpr uint32_t kTTL = 300;
constexpr size_t kQuestionLimit = 16;
constexpr auto kSystemResolveLimit = std::chrono::seconds(5);
constexpr int kMaxInFlight = 64;

// This machine's resolver, bounded: one address of the family (AF_UNSPEC:
// IPv4 preferred), in text form.
std::string LookupHere(const std::string& name, int family, Duration limit) {
  // getaddrinfo cannot be interrupted, so it runs in its own task and may finish after the caller
  // has given up. Hence the channel is shared, the task captures copies, and the one slot lets the
  // result be left without a receiver.
  auto result = std::make_shared<Chan<std::pair<std::string, std::string>>>(1);  // address, error
  Go("webproxy-resolve", [name, family, result] {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      result->TrySend({"", "lookup " + name + ": " + AddrInfoText(rc)});
      return;
    }
    std::string v4, v6;
    char buf[INET6_ADDRSTRLEN];
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && v4.empty() &&
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof(buf)))
        v4 = buf;
      if (a->ai_family == AF_INET6 && v6.empty() &&
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof(buf)))
        v6 = buf;
    }
    freeaddrinfo(res);
    // With AF_INET6 asked for, v4 stays empty and the IPv6 address is taken; the preference
    // matters for AF_UNSPEC.
    std::string addr = !v4.empty() ? v4 : v6;
    if (addr.empty()) result->TrySend({"", "no IP found for " + name});
    else result->TrySend({addr, ""});
  });
  auto got = result->RecvFor(limit);
  if (!got) throw Error("lookup " + name + ": no answer within 5 s");
  if (!got->second.empty()) throw Error(got->second);
  return got->first;
}

}  // namespace

bool IsLdhName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The <= lets a final dot be seen as an empty last label: for "a." start becomes 2, the size, so
  // len is 0 and the name is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    if (name[start] == '-' || name[dot - 1] == '-') return false;
    for (size_t i = start; i < dot; i++) {
      char c = name[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == name.size()) break;
    start = dot + 1;
  }
  return true;
}

// Returns the address as raw bytes, not text. The function is asked for an IPv4 address only, so a
// name it knows solely by IPv6 goes on to the system resolver, as does one for which it throws or
// returns no address.
std::pair<Context, std::string> sshDNSResolver::Resolve(const Context& ctx, const std::string& name) {
  if (resolveFunc) {
    try {
      std::string ip = socks5::ParseIP(resolveFunc(name, TypeA));
      if (!ip.empty()) return {ctx, ip};
      log::Info("DNS callback failed for {}: no address, falling back to system resolver", name);
    } catch (const std::exception& e) {
      log::Info("DNS callback failed for {}: {}, falling back to system resolver", name, e.what());
    }
  }
  return socks5::DNSResolver().Resolve(ctx, name);
}

// Both sockets are bound before this returns, so the ports can be read before Start; TCP
// connections may queue on the listener until then.
WebProxyPtr NewWebProxy(std::shared_ptr<sshclient::Client> client, const WebProxyConfig* conf) {
  if (!client) throw Error("sshClient cannot be nil");
  WebProxyConfig c = conf ? *conf : WebProxyConfig{};
  // The constructor is private, which rules out make_shared; a shared_ptr is needed because Start
  // calls shared_from_this.
  auto p = std::shared_ptr<WebProxy>(new WebProxy());
  p->sshClient = client;
  p->bindIP = c.BindAddress.empty() ? "127.0.0.1" : c.BindAddress;
  p->dnsResolveFunc = c.Resolve;
  auto [ctx, cancel] = WithCancel(Context());
  p->ctx = ctx;
  p->cancel = cancel;

  socks5::Config sc;
  // The SOCKS5 side gets its own copy of the function; a later SetDNSResolveFunc changes the DNS
  // server's answers and not this one.
  sc.Resolver = std::make_shared<sshDNSResolver>(c.Resolve);
  std::weak_ptr<sshclient::Client> weak = client;
  sc.Dial = [weak](const Context& dctx, const std::string&, const std::string& address) -> net::ConnPtr {
    auto cl = weak.lock();
    if (!cl) throw Error("ssh connection closed");
    auto [host, port] = net::SplitHostPort(address);
    return cl->DialTCP(host, port, dctx);
  };
  p->socks5Server = socks5::Server::New(std::move(sc));

  std::string addr = net::JoinHostPort(p->bindIP, uint16_t(c.Port));
  try {
    p->listener = net::ListenTcp(p->bindIP, uint16_t(c.Port));
  } catch (const std::exception& e) {
    cancel();
    throw Error("failed to listen on " + addr + ": " + e.what());
  }
  // With port 0 the system picks a port, so the real number is read back from the listener.
  p->port = p->listener->Port();

  std::string ip = socks5::ParseIP(p->bindIP);
  int family = ip.size() == 16 ? AF_INET6 : AF_INET;
  // A bind address that is not an IP leaves fd at -1 and ends in the same failure branch as a
  // socket error.
  int fd = ip.empty() ? -1 : ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port asked for is 0 and the system chooses one; getsockname then writes the
  // chosen port into ss.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (fd >= 0) {
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, ip.data(), 4);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, ip.data(), 16);
      len = sizeof(*a);
    }
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // The text is built before close, which could change errno.
    std::string why = ip.empty() ? "listen udp " + p->bindIP + ": not an IP address"
                                 : "listen udp " + p->bindIP + ":0: " + ErrnoText(errno);
    if (fd >= 0) ::close(fd);
    p->listener->Close();
    cancel();
    throw Error("failed to create DNS server: failed to create UDP listener: " + why);
  }
  p->dnsServer = fd;
  p->dnsPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return p;
}

// Running tasks hold the proxy through self, so dropping the outside pointers does not end a
// started proxy: its owner has to call Stop. For a proxy that was never started, this closes the
// sockets.
WebProxy::~WebProxy() { Stop(); }

std::string WebProxy::Addr() const { return bindIP + ":" + std::to_string(port); }
std::string WebProxy::DNSAddr() const { return bindIP + ":" + std::to_string(dnsPort); }

void WebProxy::SetDNSResolveFunc(DNSResolveFunc f) {
  std::lock_guard lock(mu);
  dnsResolveFunc = std::move(f);
}

// Hands out a copy, so a look-up lasting seconds runs without mu held.
DNSResolveFunc WebProxy::resolveFunc() {
  std::lock_guard lock(mu);
  return dnsResolveFunc;
}

void WebProxy::Start() {
  auto self = shared_from_this();
  // The number of ends Stop waits for; each task below sends one. The channel has two slots, so a
  // task that ends early can leave its message before Stop receives.
  started = 2;
  Go("webproxy-socks5", [self] {
    try {
      self->socks5Server->Serve(self->listener);
    } catch (const std::exception& e) {
      // Closing the server makes Serve return, perhaps with an error; once ctx is done that is the
      // expected end and is not logged.
      if (!self->ctx.Done()) log::Error("SOCKS5 server error: {}", e.what());
    }
    self->wg->TrySend(true);
  });
  Go("webproxy-dns", [self] {
    self->serveDNS();
    self->wg->TrySend(true);
  });
}

// The first call does the work; a later or simultaneous one returns at once, without waiting for
// the first to finish.
void WebProxy::Stop() {
  if (closed.exchange(true)) return;
  // Cancelled before anything is closed, so that a task woken by the closing finds ctx done and
  // leaves quietly.
  if (cancel) cancel();
  if (socks5Server) socks5Server->Close();
  if (listener) listener->Close();
  // Wakes the DNS loop's poll at once (Linux does so even for an unconnected
  // UDP socket, answering ENOTCONN); the socket itself is closed only once
  // the loop has let go of it. Without the wake-up the port would stay open
  // up to the poll's second.
  {
    std::lock_guard lock(sendMu);
    if (dnsServer >= 0) ::shutdown(dnsServer, SHUT_RDWR);
  }
  // The DNS loop uses the descriptor without a lock, so it must have ended before the close: the
  // system may give the same number to another file.
  for (; started > 0; started--) wg->Recv();
  std::lock_guard lock(sendMu);
  if (dnsServer >= 0) ::close(dnsServer);
  // Request tasks are not waited for; one that finishes later sees -1 under sendMu and drops its
  // reply.
  dnsServer = -1;
}

void WebProxy::serveDNS() {
  // recvfrom cuts a longer datagram to this size, and the parser then sees just that part.
  std::string buf(4096, '\0');
  // Shared with the request tasks, which may still count themselves out after this loop has
  // returned.
  auto inFlight = std::make_shared<std::atomic<int>>(0);
  while (!ctx.Done()) {
    pollfd pfd{dnsServer, POLLIN, 0};
    int rc = ::poll(&pfd, 1, 1000);  // the read's 1 s deadline
    if (rc == 0) continue;
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (ctx.Done()) return;
      log::Error("DNS server read error: {}", ErrnoText(errno));
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    // poll may report a datagram that the kernel then discards; MSG_DONTWAIT turns that into
    // EAGAIN instead of a read that blocks past Stop's wake-up.
    ssize_t n = ::recvfrom(dnsServer, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (ctx.Done()) return;
      log::Error("DNS server read error: {}", ErrnoText(errno));
      continue;
    }
    // Each look-up may wait seconds: a flood of datagrams gets no more
    // tasks than this; the rest are dropped as a busy server drops them.
    if (inFlight->fetch_add(1) >= kMaxInFlight) {
      // fetch_add gives the count before adding: the 64th task sees 63 and runs, the next sees 64
      // and takes its addition back.
      inFlight->fetch_sub(1);
      continue;
    }
    // Copied out, because the next datagram overwrites buf while this request is still being
    // answered.
    std::string request(buf.data(), size_t(n));
    std::weak_ptr<WebProxy> weak = weak_from_this();
    Go("webproxy-dns-request", [weak, request = std::move(request), from, fromLen, inFlight = inFlight] {
      // Counts the task out on every return and on a throw; a missed one would lower the limit for
      // good.
      struct Done {
        std::shared_ptr<std::atomic<int>> n;
        ~Done() { n->fetch_sub(1); }
      } done{inFlight};
      auto self = weak.lock();
      if (!self || self->ctx.Done()) return;
      std::string reply = self->handleDNSRequest(request);
      if (reply.empty()) return;
      // Held from the check through sendto, so Stop cannot close the descriptor in between.
      std::lock_guard lock(self->sendMu);
      if (self->dnsServer < 0) return;
      ::sendto(self->dnsServer, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
               fromLen);
    });
  }
}

std::string WebProxy::systemResolve(const std::string& name, DNSQueryType t) {
  return LookupHere(name, t == TypeAAAA ? AF_INET6 : AF_INET, kSystemResolveLimit);
}

// Questions are answered in order into one reply. A failed look-up marks the whole reply as a
// server failure, yet answers found for other questions stay in it.
std::string WebProxy::handleDNSRequest(std::string_view request) {
  DNSMessage req;
  try {
    req = ParseDNSMessage(request);
  } catch (const std::exception& e) {
    log::Error("Failed to parse DNS request: {}", e.what());
    return "";
  }
  DNSMessage reply;
  reply.Id = req.Id;
  reply.Response = true;
  reply.Opcode = req.Opcode;
  // The two flags are copied for standard queries, opcode 0; for other opcodes they stay off.
  if (req.Opcode == 0) {
    reply.RecursionDesired = req.RecursionDesired;
    reply.CheckingDisabled = req.CheckingDisabled;
  }
  reply.Authoritative = true;
  // The reply echoes the first question only; every question is answered.
  if (!req.Questions.empty()) reply.Questions.push_back(req.Questions.front());
  // Each question may cost a remote look-up: a datagram packed with
  // hundreds would hold the proxy's name resolution for as long. More than a
  // handful is refused as malformed.
  if (req.Questions.size() > kQuestionLimit) {
    // Rcode 1 is a format error; 2, used further down, is a server failure.
    reply.Rcode = 1;
    try {
      return PackDNSMessage(reply);
    } catch (const std::exception& e) {
      log::Error("Failed to pack DNS response: {}", e.what());
      return "";
    }
  }
  // Fetched once, so the whole datagram uses one function even if SetDNSResolveFunc runs
  // meanwhile.
  auto resolve = resolveFunc();
  // Keyed by name and type, with the address bytes as value; "" records a question that brought no
  // address, so its repeat is not looked up either.
  std::map<std::pair<std::string, int>, std::string> asked;
  for (const auto& q : req.Questions) {
    // The look-ups run one after another in this datagram's task, each
    // bounded; a stopped proxy asks nothing more.
    if (ctx.Done()) return "";
    log::Info("DNS Query: {} {}", q.Name, TypeName(q.Type));
    bool addressType = q.Type == TypeA || q.Type == TypeAAAA;
    // Other types get no records: nothing to look up.
    if (!addressType) continue;
    std::string name = q.Name;
    // "localhost." is looked up as "localhost", while the answer carries q.Name with its dot.
    if (!name.empty() && name.back() == '.') name.pop_back();
    auto key = std::make_pair(name, int(q.Type));
    if (auto it = asked.find(key); it != asked.end()) {
      // The same question twice: the same answer, one look-up.
      if (!it->second.empty()) reply.Answers.push_back({q.Name, q.Type, kTTL, it->second});
      continue;
    }
    std::string addr;
    if (resolve) {
      try {
        addr = resolve(name, q.Type);
      } catch (const std::exception& e) {
        log::Info("DNS callback failed for {} (type {}): {}, falling back to system resolver", name, q.Type, e.what());
      }
    }
    // Reached with no address when there is no function, when it threw, or when it returned "".
    if (addr.empty()) {
      try {
        addr = systemResolve(name, q.Type);
      } catch (const std::exception& e) {
        log::Error("System DNS resolve failed for {}: {}", name, e.what());
        reply.Rcode = 2;
        asked[key] = "";
        continue;
      }
    }
    std::string ip = socks5::ParseIP(addr);
    // An address of the other family gives no record and leaves the rcode as it is.
    if ((q.Type == TypeA && ip.size() == 4) || (q.Type == TypeAAAA && ip.size() == 16)) {
      reply.Answers.push_back({q.Name, q.Type, kTTL, ip});
      asked[key] = ip;
    } else {
      asked[key] = "";
    }
  }
  try {
    return PackDNSMessage(reply);
  } catch (const std::exception& e) {
    log::Error("Failed to pack DNS response: {}", e.what());
    return "";
  }
}

}  // namespace tolvan::remotecontrol::ssh::webproxy
