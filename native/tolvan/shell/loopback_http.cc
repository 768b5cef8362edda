/*
 * Turns a request into one blocking HTTP exchange on a plain socket. HttpRequest first splits the
 * URL and builds the whole request text, so a bad URL fails before any name is resolved.
 * TryEachAddress then opens and closes the sockets, while the callback it is given sends the text,
 * gathers the answer until the peer closes and parses it. One deadline, fixed before the first
 * address is tried, is shared by all addresses. Nothing is kept between calls.
 */
#include "native/tolvan/shell/loopback_http.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <chrono>

namespace tolvan::shell {

bool ParseHttpUrl(const std::string& url, std::string& host, std::string& port, std::string& hostHeader,
                  std::string& target) {
  if (url.empty()) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http") return false;
  // An IPv6 host is passed on without brackets, the form getaddrinfo takes; the Host header below
  // keeps them, as in "[::1]:9".
  std::string h = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                  : std::string(u->encoded_host());
  if (h.empty()) return false;
  std::string p(u->port());
  if (p.empty()) p = "80";
  std::string t(u->encoded_path());
  if (t.empty()) t = "/";
  if (!u->encoded_query().empty()) t += "?" + std::string(u->encoded_query());
  host = h;
  port = p;
  hostHeader = std::string(u->encoded_host());
  if (p != "80") hostHeader += ":" + p;
  target = t;
  return true;
}

std::string BuildHttpRequest(const std::string& method, const std::string& target, const std::string& hostHeader,
                             const HeaderList& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "\r\n" + body;
}

bool ParseHttpAnswer(const std::string& answer, HttpResponse& out) {
  size_t eol = answer.find("\r\n");
  if (eol == std::string::npos) return false;
  std::string line = answer.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  size_t end = line.find(' ', sp + 1);
  std::string code = line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  if (code.empty()) return false;
  int status = 0;
  // Stops at the first character that is no digit, so "204x" reads as 204. The limit is tested
  // before each multiplication, which keeps status near one million at most and the int from
  // overflowing.
  for (char c : code) {
    if (c < '0' || c > '9' || status > 100000) break;
    status = status * 10 + (c - '0');
  }
  if (status < 1) return false;
  size_t head = answer.find("\r\n\r\n");
  out.status = status;
  out.body = head == std::string::npos ? "" : answer.substr(head + 4);
  return true;
}

bool SetSocketTimeouts(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero would
  // mean waiting without limit, so callers have to pass a positive value.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool TryEachAddress(const std::string& host, const std::string& port, int timeoutMs,
                    const std::function<bool(int fd)>& exchange) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    SetSocketTimeouts(fd, timeoutMs);  // the send time-out also bounds the connect
    // The exchange runs only on a connected socket, and the socket is closed below whatever the
    // outcome.
    ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 && exchange(fd);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

bool HttpRequest(const std::string& url, const std::string& method, const HeaderList& headers,
                 const std::string& body, HttpResponse& out, int deadlineMs) {
  using Clock = std::chrono::steady_clock;
  std::string host, port, hostHeader, target;
  if (!ParseHttpUrl(url, host, port, hostHeader, target)) return false;
  std::string req = BuildHttpRequest(method, target, hostHeader, headers, body);
  auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  // Each wait on the peer is bounded by 1 s and by what is left of the deadline.
  auto bound = [&](int fd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Checked before setting the time-outs, because a remainder of 0 would switch them off instead
    // of ending the wait.
    if (left <= 0) return false;
    SetSocketTimeouts(fd, int(std::min<long long>(left, 1000)));
    return true;
  };
  // Returning false here moves on to the next address, which gets the request again from its first
  // byte.
  return TryEachAddress(host, port, std::min(deadlineMs, 1000), [&](int fd) {
    for (size_t off = 0; off < req.size();) {
      if (!bound(fd)) return false;
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    std::string answer;
    char buf[1024];
    for (;;) {
      if (!bound(fd)) return false;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0) {
        // A wait that ran out with time left: the peer has not ended yet.
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && Clock::now() < deadline) continue;
        return false;  // cut by the deadline or broken, not ended by the peer
      }
      if (n == 0) break;
      if (answer.size() + size_t(n) > kMaxHttpAnswer) return false;
      answer.append(buf, size_t(n));
    }
    // Parsed into a local, so out changes only when the exchange succeeds.
    HttpResponse r;
    if (answer.empty() || !ParseHttpAnswer(answer, r)) return false;
    out = std::move(r);
    return true;
  });
}

}  // namespace tolvan::shell
