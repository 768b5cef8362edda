// The stream interface every protocol is written against: a TCP or unix
// socket, a TLS session, a proxied connection, an SSH channel or a pipe all
// look like a Conn. Reads and writes block; deadlines and Close unblock them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace tolvan::net {

// A read or write that passed its deadline.
class TimeoutError : public Error {
 public:
  TimeoutError() : Error("i/o timeout") {}
};
// A read or write on a connection closed by this side.
class ClosedError : public Error {
 public:
  ClosedError() : Error("use of closed network connection") {}
};
// The peer ended the stream before the bytes that were needed arrived.
class UnexpectedEofError : public Error {
 public:
  UnexpectedEofError() : Error("unexpected EOF") {}
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes; returns 0 only at the end of the stream.
  virtual size_t Read(void* p, size_t n) = 0;
  // Writes all n bytes or throws.
  virtual void Write(const void* p, size_t n) = 0;
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Ends the connection; safe to call from any thread, any number of times.
  // A read or write blocked in another thread fails with ClosedError.
  virtual void Close() = 0;
  // Ends the sending half where the transport has one.
  virtual void CloseWrite() {}
  // Nullopt clears the deadline.
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
  void SetDeadline(std::optional<TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual std::string LocalAddr() const { return ""; }
  virtual std::string RemoteAddr() const { return ""; }
  // True when this stream runs over TLS (the HTTP layer reports the scheme from it).
  virtual bool IsTls() const { return false; }
  // The descriptor of a stream that is one plain socket (TCP or unix), for
  // libraries that drive the socket themselves; -1 for every other stream.
  // The Conn keeps owning it.
  virtual int Fd() const { return -1; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly n bytes; UnexpectedEofError when the stream ends first.
void ReadFull(Conn& c, void* p, size_t n);
// Reads until the end of the stream.
std::string ReadAll(Conn& c);

// Formats host and port as an address, bracketing IPv6 hosts: [::1]:80.
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" or "[v6]:port"; throws on a malformed address.
std::pair<std::string, uint16_t> SplitHostPort(std::string_view addr);

struct DialOptions {
  Duration timeout = std::chrono::seconds(10);  // zero: no limit of its own
  bool keepAlive = true;
  bool noDelay = true;
};

// Connects over TCP, trying each resolved address in turn. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
ConnPtr DialTcp(const Context& ctx, std::string_view host, uint16_t port, const DialOptions& opt = {});
ConnPtr DialUnix(const Context& ctx, const std::string& path);

// Wraps a file descriptor (a socket, pipe or terminal); the Conn owns it.
ConnPtr AdoptFd(int fd, bool isSocket);
// Two connected ends, as a unix socket pair.
std::pair<ConnPtr, ConnPtr> Pipe();

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; throws ClosedError once Close was called.
  virtual ConnPtr Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Addr() const = 0;
  virtual uint16_t Port() const { return 0; }
};

// Binds and listens; errors read like "listen tcp 127.0.0.1:35580: bind: address already in use".
std::unique_ptr<Listener> ListenTcp(std::string_view host, uint16_t port);
std::unique_ptr<Listener> ListenUnix(const std::string& path);

// Raises the soft limit of open descriptors to the hard limit; returns the
// new soft limit (the old one when it cannot be raised).
uint64_t RaiseOpenFileLimit();

}  // namespace tolvan::net
