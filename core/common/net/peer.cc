/*
 * Finds the user id behind the other end of a TCP connection on this machine, or behind the
 * listeners of a port. The kernel's socket diagnostics over netlink are asked first; when they
 * give no usable answer, the text tables under /proc/net are scanned instead. Addresses arrive as
 * text, become Endpoint values and are then put into the form each source uses. Failures go into
 * the result's error field, and the two texts are joined when both sources fail.
 */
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

// IPv4 uses only the first word of addr; the others have to stay zero, since AskSockDiag copies
// all four.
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
    // Text that is no host and port is no endpoint.
  }
  return false;
}

// A socket for the kernel's socket diagnostics, or -1 with error set.
int OpenSockDiag(std::string& error) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    error = "sock_diag: " + ErrnoText(errno);
    return -1;
  }
  // Without this limit of 2 seconds an unanswered request would block recv for good.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

struct DiagRequest {
  nlmsghdr h;
  inet_diag_req_v2 r;
};

DiagRequest NewDiagRequest(int family, uint32_t states, uint16_t flags) {
  DiagRequest msg{};
  msg.h.nlmsg_len = sizeof(msg);
  msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.h.nlmsg_flags = flags;
  msg.r.sdiag_family = uint8_t(family);
  msg.r.sdiag_protocol = IPPROTO_TCP;
  msg.r.idiag_states = states;
  // A cookie would tie the request to one socket instance; this value makes the kernel match by
  // address alone.
  msg.r.id.idiag_cookie[0] = msg.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return msg;
}

bool SendDiag(int fd, const DiagRequest& msg) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) ==
         ssize_t(sizeof(msg));
}

// An exact lookup of one socket by its address pair.
PeerOwner AskSockDiag(const Endpoint& peer, const Endpoint& self) {
  PeerOwner out;
  int fd = OpenSockDiag(out.error);
  if (fd < 0) return out;
  auto msg = NewDiagRequest(peer.family, ~0u, NLM_F_REQUEST);
  // The peer's socket: its source is the peer, its destination is us.
  msg.r.id.idiag_sport = htons(peer.port);
  msg.r.id.idiag_dport = htons(self.port);
  std::memcpy(msg.r.id.idiag_src, peer.addr, sizeof(peer.addr));
  std::memcpy(msg.r.id.idiag_dst, self.addr, sizeof(self.addr));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  if (SendDiag(fd, msg)) n = ::recv(fd, buf, sizeof(buf), 0);
  // Saved before close() can change it. A failed send leaves n at -1, so both failures are
  // reported below.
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
    // The kernel sends the error negated: -2 becomes ENOENT, which is a real answer (no such
    // socket) and not a failure.
    int e = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    if (e == ENOENT) {
      out.state = PeerOwner::kNotFound;
    } else {
      out.error = "sock_diag: " + ErrnoText(e);
    }
    return out;
  }
  // The length is checked before the payload is read as an inet_diag_msg.
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    out.error = "sock_diag: unexpected answer";
    return out;
  }
  out.state = PeerOwner::kFound;
  out.uid = static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  return out;
}

constexpr int kTcpListen = 10;  // the kernel's TCP_LISTEN state

// Adds the owner of every listening socket of the family on port; false
// with error set when the kernel does not answer the dump.
bool DumpListeners(int family, uint16_t port, ListenerOwners& out) {
  int fd = OpenSockDiag(out.error);
  if (fd < 0) return false;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!SendDiag(fd, NewDiagRequest(family, 1u << kTcpListen, NLM_F_REQUEST | NLM_F_DUMP))) {
    out.error = "sock_diag: " + ErrnoText(errno);
    return false;
  }
  alignas(nlmsghdr) char buf[32768];
  // A dump can spread over several datagrams with several messages in each; NLMSG_DONE ends it,
  // and NLMSG_NEXT lowers left so that the inner loop stops at the end of what recv delivered.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      out.error = "sock_diag: " + ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      out.error = "sock_diag: short answer";
      return false;
    }
    size_t left = size_t(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        out.error = "sock_diag: " + ErrnoText(-static_cast<nlmsgerr*>(NLMSG_DATA(h))->error);
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The request filters by family and state only, so the port is compared here; two sockets of
      // one user add the same uid twice.
      if (ntohs(m->id.idiag_sport) == port) out.uids.push_back(m->idiag_uid);
    }
  }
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

struct ProcSocket {
  std::string local, remote, state;
  uint32_t uid = 0;
};

// Calls fn with every socket of a /proc/net/tcp-style table until it
// returns false. False with error set when the file cannot be read; a
// missing table is fine when absentIsEmpty (tcp6 on a machine without IPv6).
template <class Fn>
bool ForEachProcSocket(const char* path, bool absentIsEmpty, std::string& error, Fn fn) {
  std::ifstream f(path);
  if (!f) {
    if (absentIsEmpty && errno == ENOENT) return true;
    error = std::string(path) + ": cannot be read";
    return false;
  }
  std::string line;
  std::getline(f, line);  // the column names
  ProcSocket s;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, queues, timer, retransmits;
    // uid is the eighth column; the fields between state and uid are read just to step over them.
    // A line that does not parse is skipped.
    if (!(in >> sl >> s.local >> s.remote >> s.state >> queues >> timer >> retransmits >> s.uid)) continue;
    // Stopping early is still success; false is kept for a file that cannot be read.
    if (!fn(s)) return true;
  }
  return true;
}

PeerOwner ScanProc(const Endpoint& peer, const Endpoint& self) {
  PeerOwner out;
  const char* path = peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  // The peer's own row is wanted, and there the peer is the local side and this end the remote
  // one.
  const std::string local = ProcAddress(peer), remote = ProcAddress(self);
  bool read = ForEachProcSocket(path, false, out.error, [&](const ProcSocket& s) {
    if (s.local != local || s.remote != remote) return true;
    out.state = PeerOwner::kFound;
    out.uid = s.uid;
    return false;
  });
  if (read && out.state != PeerOwner::kFound) out.state = PeerOwner::kNotFound;
  return out;
}

ListenerOwners ScanProcListeners(uint16_t port) {
  ListenerOwners out;
  char suffix[8];
  snprintf(suffix, sizeof(suffix), ":%04X", port);
  auto add = [&](const ProcSocket& s) {
    // 0A is kTcpListen in hex. The last five characters are the port: for 80 the suffix is :0050,
    // which matches 0100007F:0050 and the same port on other addresses.
    if (s.state == "0A" && s.local.size() > 5 && s.local.compare(s.local.size() - 5, 5, suffix) == 0)
      out.uids.push_back(s.uid);
    return true;
  };
  out.available = ForEachProcSocket("/proc/net/tcp", false, out.error, add) &&
                  ForEachProcSocket("/proc/net/tcp6", true, out.error, add);
  // Owners read from tcp before tcp6 failed would be a partial list, so they are dropped.
  if (!out.available) out.uids.clear();
  return out;
}

bool ParsePair(std::string_view localAddr, std::string_view remoteAddr, Endpoint& self, Endpoint& peer,
               PeerOwner& out) {
  // One lookup covers one family, so a mix of IPv4 and IPv6 text is turned down.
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
  // kNotFound from the kernel is final too; only a lookup that gave no answer goes on to /proc.
  if (diag.state != PeerOwner::kUnavailable) return diag;
  PeerOwner proc = ScanProc(peer, self);
  if (proc.state == PeerOwner::kUnavailable) proc.error = diag.error + "; " + proc.error;
  return proc;
}

ListenerOwners LocalListenerOwnersFromProc(uint16_t port) { return ScanProcListeners(port); }

ListenerOwners LocalListenerOwners(uint16_t port) {
  ListenerOwners diag;
  // Both families must answer. If the second dump fails, owners gathered by the first stay behind
  // in diag, and the scan starts a fresh list.
  if (DumpListeners(AF_INET, port, diag) && DumpListeners(AF_INET6, port, diag)) {
    diag.available = true;
    return diag;
  }
  ListenerOwners proc = ScanProcListeners(port);
  if (!proc.available) proc.error = diag.error + "; " + proc.error;
  return proc;
}

}  // namespace tolvan::net
