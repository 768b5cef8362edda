// Connections over file descriptors. The descriptor is non-blocking; a
// blocked call waits in ppoll() on it, and Close and deadline changes wake
// the waiting threads with a signal (see Waiter).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/net/conn.h"

namespace tolvan::net {

namespace {

// Read, Write and Accept count on EAGAIN so that they wait in ppoll(), where a wake-up can reach
// them, and not inside the call itself. The other status flags are kept.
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

// Waking a blocked thread costs no descriptor: the thread waits in ppoll()
// with the wake signal let through, and is blocked from it everywhere else,
// so a signal sent between its last look at the state and its ppoll() waits
// until ppoll() takes it. A connection thus holds its socket and nothing else.
constexpr int kWakeSignal = SIGURG;

// The body is empty, but the handler has to exist: SIGURG is ignored by default, and an ignored
// signal does not interrupt ppoll().
void IgnoreWake(int) {}

// The signal mask for ppoll() in this thread; the first call blocks the wake
// signal in the thread (and installs the handler, once per process).
const sigset_t& PollMask() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = IgnoreWake;
    sigemptyset(&sa.sa_mask);
    // Other interrupted system calls resume where they can; ppoll() is not restarted and returns
    // EINTR, which is what the wake-up needs.
    sa.sa_flags = SA_RESTART;
    sigaction(kWakeSignal, &sa, nullptr);
  });
  thread_local const sigset_t mask = [] {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // A thread inherits its creator's mask, so old may already block the signal; taking it out is
    // what lets ppoll() be interrupted.
    sigdelset(&old, kWakeSignal);
    return old;
  }();
  return mask;
}

// Waits until fd has one of the events, the time passes, or the thread is
// woken; returns the events seen (0 when none), -1 with errno on failure.
int PollOne(int fd, short events, std::optional<TimePoint> until) {
  const sigset_t& mask = PollMask();
  timespec ts{};
  if (until) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - Clock::now()).count();
    // A past deadline becomes a zero wait, since ppoll() rejects a negative time. With 1.5 s left,
    // tv_sec is 1 and tv_nsec 500000000.
    if (left < 0) left = 0;
    ts.tv_sec = time_t(left / 1000000000);
    ts.tv_nsec = long(left % 1000000000);
  }
  pollfd p{fd, events, 0};
  int r = ::ppoll(&p, 1, until ? &ts : nullptr, &mask);
  if (r < 0) return -1;
  // revents can also carry POLLERR or POLLHUP, which are reported unasked; callers take these as
  // ready and let the next system call name the error.
  return r == 0 ? 0 : p.revents;
}

// One direction's waiting state: its deadline and the threads blocked on it.
// Signal wakes them; each looks at the state again.
struct Waiter {
  std::mutex mu;
  std::optional<TimePoint> deadline;
  uint64_t gen = 0;  // counts the wake-ups
  // A thread is listed only from Enter to Leave, and signals are sent under mu, so pthread_kill
  // does not aim at a thread that has left.
  std::vector<pthread_t> waiting;

  struct Turn {
    uint64_t gen;
    std::optional<TimePoint> deadline;
  };
  Turn Enter() {
    PollMask();  // blocked from the wake signal before it can be sent one
    std::lock_guard lock(mu);
    // Registers before the caller looks at its state, so a change made after that look finds this
    // thread in the list.
    waiting.push_back(pthread_self());
    return {gen, deadline};
  }
  // True when woken since Enter.
  bool Leave(const Turn& t) {
    std::lock_guard lock(mu);
    auto self = pthread_self();
    for (size_t i = 0; i < waiting.size(); i++) {
      if (pthread_equal(waiting[i], self)) {
        waiting.erase(waiting.begin() + long(i));
        break;
      }
    }
    // The count tells of a wake-up even when ppoll() returned for another reason. A signal that
    // arrived after ppoll() stays pending and merely ends the thread's next ppoll() early.
    return gen != t.gen;
  }
  void Signal() {
    std::lock_guard lock(mu);
    gen++;
    for (pthread_t t : waiting) pthread_kill(t, kWakeSignal);
  }
  void SetDeadline(std::optional<TimePoint> t) {
    std::lock_guard lock(mu);
    deadline = t;
    gen++;
    for (pthread_t th : waiting) pthread_kill(th, kWakeSignal);
  }
};

// Reads and writes try the system call first, go to Wait only on EAGAIN, then try again. A
// deadline is looked at in Wait alone, so bytes that are already there are returned even when it
// has passed. Close marks the connection, shuts a socket down and wakes the waiters, but the
// descriptor is closed by the destructor; its number thus cannot be reused while another thread
// holding the Conn still works with it.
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
      // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE, which by
      // default ends the process.
      ssize_t r = socket_ ? ::send(fd_, b, n, MSG_NOSIGNAL) : ::write(fd_, b, n);
      if (r > 0) {
        // The kernel may take part of the data: of 10 bytes, 6 sent leaves 4 for the next round.
        // If a later round throws, those 6 are already out.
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
    // The flag is set before the shutdown and the signals, so a woken thread finds it. exchange
    // lets just the first caller go on.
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
  int Fd() const override { return socket_ ? fd_ : -1; }

 private:
  std::string Describe() const {
    std::string r = RemoteAddr();
    return r.empty() ? "fd" : LocalAddr() + "->" + r;
  }

  void SetFor(Waiter& w, std::optional<TimePoint> t) { w.SetDeadline(t); }

  // Returns when fd_ looks ready; the caller must retry its call and may come back here. On a
  // time-out PollOne returns 0, and the deadline check of the next round throws.
  void Wait(Waiter& w, short events) {
    for (;;) {
      auto turn = w.Enter();
      // After Enter: a Close from now on wakes this thread.
      if (closed_) {
        w.Leave(turn);
        throw ClosedError();
      }
      if (turn.deadline && *turn.deadline <= Clock::now()) {
        w.Leave(turn);
        throw TimeoutError();
      }
      int r = PollOne(fd_, events, turn.deadline);
      // Saved first, as the locking in Leave may change errno.
      int err = errno;
      bool woken = w.Leave(turn);
      if (r < 0 && err != EINTR) throw Error("poll: " + ErrnoText(err));
      if (woken) continue;  // closed or deadline changed: look again
      if (r > 0) return;
    }
  }

  int fd_;
  bool socket_;
  std::atomic<bool> closed_{false};
  // Separate, so a reader and a writer have their own deadlines and wake-ups.
  Waiter rd_, wr_;
};

// Hands out accepted sockets as FdConn objects. Like FdConn it wakes its waiters on Close and
// keeps the descriptor until destruction, which must come after the last Accept has returned.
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
        // A unix listener comes through here too; there the option fails and the result is
        // ignored.
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return AdoptFd(c, true);
      }
      // ECONNABORTED concerns one client that gave up before it was accepted, not the listener.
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
      auto turn = wake_.Enter();
      // closed_ is read again after Enter, because a Close before it found no thread to signal.
      // The result does not matter: accept4 is tried again either way.
      if (!closed_) PollOne(fd_, POLLIN, std::nullopt);
      wake_.Leave(turn);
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
  // The result is 0 once connected, -1 when the context ended, else an errno value. w is declared
  // before scope so that it outlives the callback that uses it.
  Waiter w;
  CancelScope scope(ctx, [&w] { w.Signal(); });
  for (;;) {
    auto turn = w.Enter();
    if (ctx.Done()) {
      w.Leave(turn);
      return -1;
    }
    if (until && *until <= Clock::now()) {
      w.Leave(turn);
      return ETIMEDOUT;
    }
    int r = PollOne(fd, POLLOUT, until);
    w.Leave(turn);
    if (r > 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      // Writable only means that the attempt is over; SO_ERROR holds its outcome, 0 for success.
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

// The time limit is fixed before the lookup and shared by all addresses, not renewed for each. A
// refused address leads to the next one, cancellation or an expired limit ends the dial at once,
// and the final error names just the last failure.
ConnPtr DialTcp(const Context& ctx, std::string_view host, uint16_t port, const DialOptions& opt) {
  std::string addr = JoinHostPort(host, port);
  std::string h(host);
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::optional<TimePoint> until;
  if (opt.timeout > Duration::zero()) until = Clock::now() + opt.timeout;
  // The earlier limit wins: with the default 10 s and a context that ends in 3 s, until lies 3 s
  // ahead.
  if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(h.empty() ? "localhost" : h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) throw Error("dial tcp " + addr + ": lookup " + h + ": " + AddrInfoText(gai));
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
    // ETIMEDOUT can also come from the kernel giving up on one address; while time is left, the
    // next address is still tried.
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
  // The strict bound leaves room for the ending zero byte already in the cleared sa: on Linux the
  // 108 bytes hold a path of at most 107.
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
  // AI_NUMERICHOST allows only literal addresses, so a name such as localhost fails here; an empty
  // host with AI_PASSIVE means the wildcard address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) throw Error("listen tcp " + addr + ": " + AddrInfoText(gai));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    throw Error("listen tcp " + addr + ": socket: " + ErrnoText(errno));
  }
  int one = 1;
  // Lets a restarted server bind while old connections of the port linger in TIME_WAIT; on Linux a
  // port with a live listener is still refused.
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
  // With port 0 the kernel has chosen the port, so the real one is read back for Addr and Port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::make_unique<FdListener>(fd, JoinHostPort(host, bound), bound);
}

// A socket file already at path makes bind fail, and closing the listener leaves its file behind,
// so removing it is the caller's part.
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
