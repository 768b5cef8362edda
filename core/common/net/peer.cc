#include "core/common/net/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/net/conn.h"

namespace tolvan::net {
namespace {

struct Endpoint {
  int family = 0;
  uint32_t addr[4] = {0, 0, 0, 0};  // network byte order, as the kernel keeps it
  uint16_t port = 0;                // host byte order
};

bool ParseEndpoint(std::string_view text, Endpoint& e) {
  try {
    auto [host, port] = SplitHostPort(text);
    e.port = port;
    if (inet_pton(AF_INET, host.c_str(), e.addr) == 1) {
      e.family = AF_INET;
      return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), e.addr) == 1) {
      e.family = AF_INET6;
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// An exact lookup of one socket by its address pair.
PeerOwner AskSockDiag(const Endpoint& peer, const Endpoint& self) {
  PeerOwner out;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    out.error = "sock_diag: " + ErrnoText(errno);
    return out;
  }
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } msg{};
  msg.h.nlmsg_len = sizeof(msg);
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.h.nlmsg_flags = NLM_F_REQUEST;
  msg.r.sdiag_family = uint8_t(peer.family);
  msg.r.sdiag_protocol = IPPROTO_TCP;
  msg.r.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination is us.
  msg.r.id.idiag_sport = htons(peer.port);
  msg.r.id.idiag_dport = htons(self.port);
  std::memcpy(msg.r.id.idiag_src, peer.addr, sizeof(peer.addr));
  std::memcpy(msg.r.id.idiag_dst, self.addr, sizeof(self.addr));
  msg.r.id.idiag_cookie[0] = msg.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) == ssize_t(sizeof(msg)))
    n = ::recv(fd, buf, sizeof(buf), 0);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    out.error = "sock_diag: " + ErrnoText(err);
    return out;
  }
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, size_t(n))) {
    out.error = "sock_diag: short answer";
    return out;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    int e = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    if (e == ENOENT) {
      out.state = PeerOwner::kNotFound;
    } else {
      out.error = "sock_diag: " + ErrnoText(e);
    }
    return out;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    out.error = "sock_diag: unexpected answer";
    return out;
  }
  out.state = PeerOwner::kFound;
  out.uid = static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  return out;
}

// The address as /proc/net/tcp writes it: each 32-bit word of the address
// as the machine holds it, in hex, then ":" and the port.
std::string ProcAddress(const Endpoint& e) {
  std::string s;
  char word[16];
  for (int i = 0; i < (e.family == AF_INET ? 1 : 4); i++) {
    snprintf(word, sizeof(word), "%08X", e.addr[i]);
    s += word;
  }
  snprintf(word, sizeof(word), ":%04X", e.port);
  return s + word;
}

PeerOwner ScanProc(const Endpoint& peer, const Endpoint& self) {
  PeerOwner out;
  const char* path = peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream f(path);
  if (!f) {
    out.error = std::string(path) + ": cannot be read";
    return out;
  }
  const std::string local = ProcAddress(peer), remote = ProcAddress(self);
  std::string line;
  std::getline(f, line);  // the column names
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, timer, retransmits;
    uint32_t uid;
    if (!(in >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
    if (loc == local && rem == remote) {
      out.state = PeerOwner::kFound;
      out.uid = uid;
      return out;
    }
  }
  out.state = PeerOwner::kNotFound;
  return out;
}

bool ParsePair(std::string_view localAddr, std::string_view remoteAddr, Endpoint& self, Endpoint& peer,
               PeerOwner& out) {
  if (ParseEndpoint(localAddr, self) && ParseEndpoint(remoteAddr, peer) && self.family == peer.family) return true;
  out.error = "not a TCP connection: " + std::string(remoteAddr);
  return false;
}

}  // namespace

PeerOwner LocalPeerOwnerFromProc(std::string_view localAddr, std::string_view remoteAddr) {
  Endpoint self, peer;
  PeerOwner out;
  if (!ParsePair(localAddr, remoteAddr, self, peer, out)) return out;
  return ScanProc(peer, self);
}

PeerOwner LocalPeerOwner(std::string_view localAddr, std::string_view remoteAddr) {
  Endpoint self, peer;
  PeerOwner bad;
  if (!ParsePair(localAddr, remoteAddr, self, peer, bad)) return bad;
  PeerOwner diag = AskSockDiag(peer, self);
  if (diag.state != PeerOwner::kUnavailable) return diag;
  PeerOwner proc = ScanProc(peer, self);
  if (proc.state == PeerOwner::kUnavailable) proc.error = diag.error + "; " + proc.error;
  return proc;
}

}  // namespace tolvan::net
