// Context: cancellation and deadlines for a unit of work and everything it
// started. A context is a cheap value (a shared state); children end when their
// parent ends; cancel callbacks let a blocked call be woken (a socket closed,
// a condition notified) when its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/common/runtime/error.h"

namespace tolvan {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

// The one cancellation identity: a context's own ("context canceled"), or a
// step that names its stop in a text of its own.
class CanceledError : public Error {
 public:
  CanceledError() : Error(kContextCanceled) {}
  explicit CanceledError(const std::string& message) : Error(message) {}
};
class DeadlineExceededError : public Error {
 public:
  DeadlineExceededError() : Error(kContextDeadlineExceeded) {}
};

namespace detail {
struct ContextState;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Blocks until the context ends (for ever on the background context).
  void Wait() const;
  // True when the context ended within the time.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;
  // "" while running, else "context canceled" or "context deadline exceeded".
  std::string Err() const;
  // Throws CanceledError or DeadlineExceededError when the context has ended.
  void ThrowIfDone() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline, or nullopt without one (never negative).
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context ends; at once (in this thread) when it has
  // already ended. The callback runs without any lock of the context held.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Removes a callback; true when it was removed before it ran. When it is
  // running in another thread, waits until it has returned.
  bool RemoveOnCancel(uint64_t id) const;

  bool operator==(const Context& o) const { return s_ == o.s_; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null for the background context
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

// Removes a cancel callback when the scope ends, so a callback that refers to
// a local never outlives it.
class CancelScope {
 public:
  CancelScope(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelScope() { ctx_.RemoveOnCancel(id_); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

}  // namespace tolvan
