/*
 * Tells the current time from an NTP server over UDP, or from the local clock when no server is
 * set or no usable answer comes. SetNTPServer stores the server's name under a mutex; GetNTPTime
 * copies it and hands it to QueryNTP, which makes one exchange and reports every failure as an
 * empty result. Callers therefore get some time in any case and are not told which clock it came
 * from.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::sync {
namespace {

constexpr uint64_t kNtpToUnix = 2208988800ull;  // seconds from 1900 to 1970

std::mutex serverMu;
std::string ntpServer;

// host and port of "host", "host:port", "[v6]:port" or a bare IPv6 address.
void SplitServer(const std::string& s, std::string& host, std::string& port) {
  port = "123";
  if (!s.empty() && s[0] == '[') {
    // For "[::1]:1123" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the port "1123".
    auto close = s.find(']');
    host = s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  auto colon = s.rfind(':');
  // Just a single colon separates a port; "::1" has two and is taken whole as the host.
  if (colon != std::string::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  } else {
    host = s;
  }
}

uint64_t Be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void SetNTPServer(std::string server) {
  std::lock_guard lock(serverMu);
  ntpServer = std::move(server);
}

std::optional<TimePoint> QueryNTP(const std::string& server, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  // The time starts before the name lookup, so a slow lookup leaves less of it for the reply.
  auto deadline = steady_clock::now() + timeout;
  std::string host, port;
  SplitServer(server, host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket makes the kernel drop datagrams from other peers and report an
  // unreachable port through recv.
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return std::nullopt;
  }
  ::freeaddrinfo(res);

  // Version 4, client mode; a random transmit time that the reply must echo
  // as its originate time, so a stray datagram is not taken for the answer.
  unsigned char req[48] = {0x23};
  std::string cookie = util::RandKey(8);
  memcpy(req + 40, cookie.data(), 8);
  std::optional<TimePoint> result;
  if (::send(fd, req, sizeof req, 0) == ssize_t(sizeof req)) {
    for (;;) {
      // Rounded up: the wait ends at the deadline, not up to a millisecond before it.
      auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, int(left));
      // A signal is no answer; the next round works out the time left anew.
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      unsigned char rep[512];
      ssize_t n = ::recv(fd, rep, sizeof rep, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 48) {
        if (n < 0 && errno != EAGAIN) break;  // e.g. port unreachable
        continue;
      }
      int mode = rep[0] & 7, stratum = rep[1];
      // Accepts a server reply (mode 4) that echoes the cookie. Stratum 0 marks a refusal that
      // carries no usable time.
      if (mode != 4 || stratum == 0 || memcmp(rep + 24, cookie.data(), 8) != 0) continue;
      uint64_t ts = Be64(rep + 40);
      uint64_t secs = ts >> 32, frac = ts & 0xffffffffu;
      // Times before 1970 are skipped, as the unsigned subtraction below would wrap.
      if (secs < kNtpToUnix) continue;
      // The fraction counts 1/2^32 seconds: 0x80000000 becomes 500000000 ns. The product stays
      // below 2^62, so it fits.
      auto since = seconds(secs - kNtpToUnix) + nanoseconds((frac * 1000000000ull) >> 32);
      result = TimePoint(duration_cast<system_clock::duration>(since));
      break;
    }
  }
  ::close(fd);
  return result;
}

TimePoint GetNTPTime() {
  std::string server;
  {
    // Held for the copy alone, so SetNTPServer need not wait out a query of up to 5 seconds.
    std::lock_guard lock(serverMu);
    server = ntpServer;
  }
  if (!server.empty())
    if (auto t = QueryNTP(server, std::chrono::seconds(5))) return *t;
  return std::chrono::system_clock::now();
}

}  // namespace tolvan::repository::sync
