// Connections over file descriptors. The descriptor is non-blocking; a
// blocked call waits in poll() on the descriptor and on a wake-up eventfd of
// its direction, which Close and deadline changes signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/net/conn.h"

namespace tolvan::net {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

namespace {

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    return len > sizeof(sa_family_t) ? std::string(a->sun_path) : "@";
  }
  return "";
}

// One direction's waiting state: its deadline and its wake-up descriptor.
struct Waiter {
  std::mutex mu;
  std::optional<TimePoint> deadline;
  int wake = -1;

  Waiter() { wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Waiter() {
    if (wake >= 0) ::close(wake);
  }
  void Signal() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake, &one, sizeof(one));
  }
  void Drain() {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(wake, &v, sizeof(v));
  }
  std::optional<TimePoint> Deadline() {
    std::lock_guard lock(mu);
    return deadline;
  }
};

class FdConn : public Conn {
 public:
  FdConn(int fd, bool isSocket) : fd_(fd), socket_(isSocket) { SetNonBlocking(fd); }
  ~FdConn() override { ::close(fd_); }

  size_t Read(void* p, size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      if (closed_) throw ClosedError();
      ssize_t r = socket_ ? ::recv(fd_, p, n, 0) : ::read(fd_, p, n);
      if (r >= 0) return size_t(r);
      if (errno == EINTR) continue;
      if (errno == EIO && !socket_) return 0;  // a terminal whose other side closed
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) throw ClosedError();
        throw Error("read " + Describe() + ": " + ErrnoText(errno));
      }
      Wait(rd_, POLLIN);
    }
  }

  void Write(const void* p, size_t n) override {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
      if (closed_) throw ClosedError();
      ssize_t r = socket_ ? ::send(fd_, b, n, MSG_NOSIGNAL) : ::write(fd_, b, n);
      if (r > 0) {
        b += r;
        n -= size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) throw ClosedError();
        throw Error("write " + Describe() + ": " + ErrnoText(errno));
      }
      Wait(wr_, POLLOUT);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (socket_) ::shutdown(fd_, SHUT_RDWR);
    rd_.Signal();
    wr_.Signal();
  }

  void CloseWrite() override {
    if (socket_) ::shutdown(fd_, SHUT_WR);
  }

  void SetReadDeadline(std::optional<TimePoint> t) override { SetFor(rd_, t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { SetFor(wr_, t); }
  std::string LocalAddr() const override { return socket_ ? SockName(fd_, false) : ""; }
  std::string RemoteAddr() const override { return socket_ ? SockName(fd_, true) : ""; }

 private:
  std::string Describe() const {
    std::string r = RemoteAddr();
    return r.empty() ? "fd" : LocalAddr() + "->" + r;
  }

  void SetFor(Waiter& w, std::optional<TimePoint> t) {
    {
      std::lock_guard lock(w.mu);
      w.deadline = t;
    }
    w.Signal();
  }

  void Wait(Waiter& w, short events) {
    for (;;) {
      if (closed_) throw ClosedError();
      auto dl = w.Deadline();
      int ms = -1;
      if (dl) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
        if (left <= 0) throw TimeoutError();
        ms = left > 1000000 ? 1000000 : int(left) + 1;
      }
      pollfd fds[2] = {{fd_, events, 0}, {w.wake, POLLIN, 0}};
      int r = ::poll(fds, 2, ms);
      if (r < 0 && errno != EINTR) throw Error("poll: " + ErrnoText(errno));
      if (fds[1].revents) {
        w.Drain();
        continue;  // closed or deadline changed: look again
      }
      if (fds[0].revents) return;
    }
  }

  int fd_;
  bool socket_;
  std::atomic<bool> closed_{false};
  Waiter rd_, wr_;
};

class FdListener : public Listener {
 public:
  FdListener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {
    SetNonBlocking(fd);
  }
  ~FdListener() override { ::close(fd_); }

  ConnPtr Accept() override {
    for (;;) {
      if (closed_) throw ClosedError();
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return AdoptFd(c, true);
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off instead of spinning.
        ::poll(nullptr, 0, 50);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) throw ClosedError();
        throw Error("accept " + addr_ + ": " + ErrnoText(errno));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.wake, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    wake_.Signal();
  }
  std::string Addr() const override { return addr_; }
  uint16_t Port() const override { return port_; }

 private:
  int fd_;
  std::string addr_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
  Waiter wake_;
};

// Waits for a non-blocking connect to finish, for the context or the time-out.
int WaitConnect(int fd, const Context& ctx, std::optional<TimePoint> until) {
  Waiter w;
  CancelScope scope(ctx, [&w] { w.Signal(); });
  for (;;) {
    if (ctx.Done()) return -1;
    int ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      ms = int(left) + 1;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {w.wake, POLLIN, 0}};
    int r = ::poll(fds, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) return -1;
    if (fds[0].revents) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      return err;
    }
  }
}

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return lim.rlim_cur;
}

ConnPtr AdoptFd(int fd, bool isSocket) { return std::make_shared<FdConn>(fd, isSocket); }

std::pair<ConnPtr, ConnPtr> Pipe() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Error("socketpair: " + ErrnoText(errno));
  return {AdoptFd(sv[0], true), AdoptFd(sv[1], true)};
}

ConnPtr DialTcp(const Context& ctx, std::string_view host, uint16_t port, const DialOptions& opt) {
  std::string addr = JoinHostPort(host, port);
  std::string h(host);
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::optional<TimePoint> until;
  if (opt.timeout > Duration::zero()) until = Clock::now() + opt.timeout;
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(h.empty() ? "localhost" : h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) throw Error("dial tcp " + addr + ": lookup " + h + ": " + gai_strerror(gai));
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + ErrnoText(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = 0;
    if (r != 0) err = errno == EINPROGRESS ? WaitConnect(fd, ctx, until) : errno;
    if (err == 0) {
      int one = 1;
      if (opt.noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (opt.keepAlive) {
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        int idle = 15;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
      }
      freeaddrinfo(res);
      return AdoptFd(fd, true);
    }
    ::close(fd);
    if (err < 0) {
      freeaddrinfo(res);
      ctx.ThrowIfDone();
      throw CanceledError();
    }
    if (err == ETIMEDOUT && until && Clock::now() >= *until) {
      freeaddrinfo(res);
      throw Error("dial tcp " + addr + ": i/o timeout");
    }
    lastErr = "connect: " + ErrnoText(err);
  }
  freeaddrinfo(res);
  throw Error("dial tcp " + addr + ": " + lastErr);
}

ConnPtr DialUnix(const Context& ctx, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) throw Error("dial unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("dial unix " + path + ": socket: " + ErrnoText(errno));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int err = 0;
  if (r != 0) err = (errno == EINPROGRESS || errno == EAGAIN) ? WaitConnect(fd, ctx, ctx.Deadline()) : errno;
  if (err != 0) {
    ::close(fd);
    if (err < 0) ctx.ThrowIfDone();
    throw Error("dial unix " + path + ": connect: " + ErrnoText(err < 0 ? ECANCELED : err));
  }
  return AdoptFd(fd, true);
}

std::unique_ptr<Listener> ListenTcp(std::string_view host, uint16_t port) {
  std::string addr = JoinHostPort(host, port);
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) throw Error("listen tcp " + addr + ": " + gai_strerror(gai));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    throw Error("listen tcp " + addr + ": socket: " + ErrnoText(errno));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    throw Error("listen tcp " + addr + ": bind: " + ErrnoText(e));
  }
  freeaddrinfo(res);
  if (::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    throw Error("listen tcp " + addr + ": listen: " + ErrnoText(e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::make_unique<FdListener>(fd, JoinHostPort(host, bound), bound);
}

std::unique_ptr<Listener> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) throw Error("listen unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("listen unix " + path + ": socket: " + ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    throw Error("listen unix " + path + ": bind: " + ErrnoText(e));
  }
  return std::make_unique<FdListener>(fd, path, 0);
}

}  // namespace tolvan::net
