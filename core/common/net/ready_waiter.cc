/*
 * Runs one thread over an epoll set and turns a socket event or a passed deadline into one
 * callback. Add registers a descriptor under a fresh key, in the epoll set and in two indexes
 * guarded by one mutex; Run collects what is ready or overdue under that mutex, releases it and
 * then calls back. An eventfd in the same set interrupts the wait when an earlier deadline arrives
 * or Stop is called. The thread shares ownership of the state, so it can finish its last callbacks
 * after the ReadyWaiter is gone.
 */
#include "core/common/net/ready_waiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::net {
namespace {

// What a readable socket holds: bytes, or only its end.
ReadyWaiter::Wake Look(int fd) {
  char b;
  for (;;) {
    // Peeks, so the byte is still there for whoever takes the socket over, and does not block if
    // nothing has come.
    ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return ReadyWaiter::Wake::kReadable;
    if (r == 0) return ReadyWaiter::Wake::kEnded;
    if (errno == EINTR) continue;
    // Woken without data after all: the reader waits for it itself.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadyWaiter::Wake::kReadable;
    return ReadyWaiter::Wake::kEnded;
  }
}

constexpr uint64_t kWakeKey = 0;

}  // namespace

struct ReadyWaiter::State {
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  bool stopped = false;
  // Keys start at 1 because 0 marks the eventfd. Events carry the key, not the descriptor, so a
  // reused descriptor number is not mistaken for an earlier entry.
  uint64_t nextKey = kWakeKey + 1;
  struct Entry {
    int fd;
    TimePoint deadline;
    Done done;
  };
  std::unordered_map<uint64_t, Entry> entries;
  std::set<std::pair<TimePoint, uint64_t>> byDeadline;
  // When the thread wakes by itself next; unset while it waits without limit.
  std::optional<TimePoint> plannedWake;

  ~State() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  void Wakeup() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake, &one, sizeof(one));  // a full counter wakes it as well
  }

  // Takes an entry out of the waiting set (under mu).
  Done Take(uint64_t key, int* fd) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
    byDeadline.erase({it->second.deadline, key});
    if (fd) *fd = it->second.fd;
    Done d = std::move(it->second.done);
    entries.erase(it);
    return d;
  }

  static void Fire(const Done& d, Wake w) {
    try {
      d(w);
    } catch (const std::exception& e) {
      log::Error("net: hand on a waiting socket: {}", e.what());
    }
  }

  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<std::pair<int, Done>> ready;
    std::vector<Done> expired;
    for (;;) {
      int timeoutMs = -1;
      {
        std::unique_lock lock(mu);
        // The entries are taken out under the lock but called after it is released, since a
        // callback may call Add, which takes the same mutex.
        if (stopped) {
          while (!entries.empty()) expired.push_back(Take(entries.begin()->first, nullptr));
          lock.unlock();
          for (auto& d : expired) Fire(d, Wake::kExpired);
          return;
        }
        plannedWake.reset();
        if (!byDeadline.empty()) {
          plannedWake = byDeadline.begin()->first;
          // Rounded up: with 0.4 ms left the timeout is 1 ms, where 0 would make the loop spin
          // until the deadline. A passed deadline gives 0, and one beyond INT_MAX ms is computed
          // again after the wait.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*plannedWake - Clock::now()).count();
          timeoutMs = int(std::clamp<int64_t>(left, 0, INT_MAX));
        }
      }
      int n = ::epoll_wait(ep, events.data(), int(events.size()), timeoutMs);
      if (n < 0) {
        if (errno != EINTR) {
          log::Error("net: wait for sockets: {}", ErrnoText(errno));
          ::usleep(10000);  // not a spin when the kernel keeps failing
        }
        n = 0;
      }
      {
        std::lock_guard lock(mu);
        for (int i = 0; i < n; i++) {
          uint64_t key = events[size_t(i)].data.u64;
          if (key == kWakeKey) {
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wake, &count, sizeof(count));
            continue;
          }
          int fd = -1;
          // Taking the entry also removes its deadline, so a socket both ready and overdue is
          // handed on once, as ready.
          if (Done d = Take(key, &fd)) ready.emplace_back(fd, std::move(d));
        }
        auto now = Clock::now();
        while (!byDeadline.empty() && byDeadline.begin()->first <= now)
          expired.push_back(Take(byDeadline.begin()->second, nullptr));
      }
      // Each descriptor stays open until its callback has run.
      for (auto& [fd, d] : ready) Fire(d, Look(fd));
      for (auto& d : expired) Fire(d, Wake::kExpired);
      ready.clear();
      expired.clear();
    }
  }
};

ReadyWaiter::ReadyWaiter() : state_(std::make_shared<State>()) {
  state_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (state_->ep < 0) throw Error("epoll: " + ErrnoText(errno));
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake < 0) throw Error("eventfd: " + ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(state_->ep, EPOLL_CTL_ADD, state_->wake, &ev) != 0) throw Error("epoll: " + ErrnoText(errno));
  Go("net-wait", [s = state_] { s->Run(); });
}

ReadyWaiter::~ReadyWaiter() { Stop(); }

bool ReadyWaiter::Add(int fd, TimePoint deadline, Done done) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopped) return false;
  uint64_t key = s.nextKey++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  // mu is held until the entry is stored, so an event that fires right away still finds it: Run
  // needs the same lock to look the key up.
  if (::epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  s.entries.emplace(key, State::Entry{fd, deadline, std::move(done)});
  s.byDeadline.emplace(deadline, key);
  // With a wake planned in 10 s, a deadline in 300 ms must interrupt the wait. A later one need
  // not, as the thread recomputes its timeout when it wakes.
  if (!s.plannedWake || deadline < *s.plannedWake) s.Wakeup();
  return true;
}

void ReadyWaiter::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->Wakeup();
}

}  // namespace tolvan::net
