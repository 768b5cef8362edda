/*
 * Ties the end of a context to a blocking call in two ways. CallWatch registers a callback that
 * runs an interrupt, and the callback and End settle which came first through flags under one
 * mutex. For code that polls a socket itself, Wake makes an eventfd readable and WaitFd polls it
 * beside the socket.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"

namespace tolvan::sqlx {

// Called by the interrupt without holding mu. End clears inCall before it waits for running to
// drop, so the two do not wait on each other.
bool CallWatch::State::WaitCallEnd(Duration d) {
  std::unique_lock l(mu);
  return cv.wait_for(l, d, [this] { return !inCall; });
}

CallWatch::CallWatch(const Context& ctx, Interrupt interrupt, bool inTask)
    : ctx_(ctx), st_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = st_;
  id_ = ctx_.OnCancel([weak, interrupt = std::move(interrupt), inTask] {
    auto st = weak.lock();
    if (!st) return;
    {
      // Testing inCall and setting running under one lock leaves no gap: if End came first nothing
      // runs, otherwise End sees running and waits.
      std::lock_guard l(st->mu);
      if (!st->inCall) return;
      st->fired = true;
      st->running = true;
    }
    auto run = [st, interrupt] {
      try {
        interrupt(*st);
      } catch (const std::exception&) {
        // A failed interrupt leaves the call to end by itself.
      }
      std::lock_guard l(st->mu);
      st->running = false;
      st->cv.notify_all();
    };
    if (inTask)
      Go("sqlx-interrupt", run);
    else
      run();
  });
}

bool CallWatch::End(Duration bound) {
  if (ended_) return settled_;
  ended_ = true;
  ctx_.RemoveOnCancel(id_);
  std::unique_lock l(st_->mu);
  st_->inCall = false;
  st_->cv.notify_all();
  settled_ = st_->cv.wait_for(l, bound, [this] { return !st_->running; });
  return settled_;
}

bool CallWatch::Fired() const {
  std::lock_guard l(st_->mu);
  return st_->fired;
}

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw Error("eventfd failed");
}
Waker::~Waker() { close(fd_); }
void Waker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}
void Waker::Reset() {
  uint64_t v;
  [[maybe_unused]] auto n = read(fd_, &v, sizeof v);
}

WaitResult WaitFd(int fd, bool read, bool write, const Waker* waker, std::optional<TimePoint> until) {
  for (;;) {
    pollfd p[2];
    p[0] = {fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int n = 1;
    if (waker) p[n++] = {waker->fd(), POLLIN, 0};
    int timeout = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      // Rounded up so that poll does not wake early: 2.7 ms left counts as 2 and waits 3. The cap,
      // about 12 days, keeps the value within int, and a longer wait goes round the loop again.
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    int r = poll(p, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Ready;
    }
    if (r == 0) {
      if (until && Clock::now() >= *until) return WaitResult::Timeout;
      continue;
    }
    // The socket is checked first, so Ready wins when both are signalled.
    if (p[0].revents) return WaitResult::Ready;
    if (n > 1 && p[1].revents) return WaitResult::Woken;
  }
}

}  // namespace tolvan::sqlx
