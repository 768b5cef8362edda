// Cancellation of blocking driver calls. A CallWatch covers one call (or one
// result set): when the caller's context ends while it runs, the driver's
// interrupt (KILL QUERY on a side connection, a cancel request, an
// interrupt flag) runs in its own task. The watch never lets an interrupt
// outlive the call it was meant for: its end waits for a running interrupt,
// so a late one cannot hit the connection's next statement.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/runtime/context.h"

namespace tolvan::sqlx {

class CallWatch {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool inCall = true;
    bool fired = false;
    bool running = false;
    // Waits until the watched call has ended; false when d passed first.
    bool WaitCallEnd(Duration d);
  };
  using Interrupt = std::function<void(State& st)>;

  // inTask false runs the interrupt in the cancelling thread (it must then
  // be quick and never block).
  CallWatch(const Context& ctx, Interrupt interrupt, bool inTask = true);
  ~CallWatch() { End(std::chrono::seconds(5)); }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Ends the watch; waits up to bound for an interrupt still running. False
  // when it was still running (the connection must then be discarded).
  bool End(Duration bound);
  bool Fired() const;

 private:
  Context ctx_;
  std::shared_ptr<State> st_;
  uint64_t id_ = 0;
  bool ended_ = false;
  bool settled_ = true;
};

// An eventfd that a context's end makes readable, so that poll() on a
// socket wakes up when the caller gives up.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  void Reset();
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class WaitResult { Ready, Timeout, Woken };
// Waits until fd is readable (read) or writable (write), the waker fires, or
// the time passes. Hang-ups and errors count as ready.
WaitResult WaitFd(int fd, bool read, bool write, const Waker* waker, std::optional<TimePoint> until);

// Rings the waker while ctx ends during the scope.
class WakeScope {
 public:
  WakeScope(const Context& ctx, Waker& w) : scope_(Prepare(ctx, w), [&w] { w.Wake(); }) {}

 private:
  static const Context& Prepare(const Context& ctx, Waker& w) {
    w.Reset();
    return ctx;
  }
  CancelScope scope_;
};

}  // namespace tolvan::sqlx
