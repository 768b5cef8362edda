/*
 * Reads a stream to a fixed length or to its end, relays one direction between two streams, and
 * joins and splits host:port addresses. The stream functions take a read of 0 bytes as the end of
 * the stream.
 */
#include <charconv>

#include "core/common/net/conn.h"
#include "core/common/net/pump.h"

namespace tolvan::net {

void ReadFull(Conn& c, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    size_t r = c.Read(b, n);
    // A read may return fewer bytes than asked, hence the loop; an end before n bytes is an error,
    // even before the first.
    if (r == 0) throw UnexpectedEofError();
    b += r;
    n -= r;
  }
}

std::string ReadAll(Conn& c) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t r = c.Read(buf, sizeof(buf));
    if (r == 0) return out;
    out.append(buf, r);
  }
}

uint64_t Pump(Conn& from, Conn& to, std::exception_ptr* err) {
  std::string buf(64 * 1024, '\0');
  uint64_t copied = 0;
  try {
    for (;;) {
      size_t n = from.Read(buf.data(), buf.size());
      if (n == 0) {
        // Inside the try, so a failure to end the sending half closes both sides too.
        to.CloseWrite();
        return copied;
      }
      to.Write(buf.data(), n);
      copied += n;
    }
  } catch (...) {
    if (err) *err = std::current_exception();
    from.Close();
    to.Close();
  }
  return copied;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !(h.size() > 1 && h.front() == '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::pair<std::string, uint16_t> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      throw Error("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) throw Error("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(0, colon);
    // The last colon parts host and port, so a bare "::1:80" gives the host "::1" and is refused;
    // "[::1]:80" is the accepted form.
    if (host.find(':') != std::string_view::npos) throw Error("address " + std::string(addr) + ": too many colons in address");
    port = addr.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Refuses an empty port, trailing characters as in "80x", and 65536, which would wrap to 0 in
  // uint16_t.
  if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
    throw Error("address " + std::string(addr) + ": invalid port");
  return {std::string(host), uint16_t(v)};
}

}  // namespace tolvan::net
