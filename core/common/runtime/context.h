// Context: cancellation and deadlines for a unit of work and everything it
// started. A context is a cheap value (a shared state); children end when their
// parent ends; cancel callbacks let a blocked call be woken (a socket closed,
// a condition notified) when its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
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
// One value of a chain: the nearest entry of a key wins. Immutable once made.
struct ContextValue {
  std::shared_ptr<const ContextValue> parent;
  std::type_index key;
  std::any value;
};
}  // namespace detail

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

  // The value stored under the key type nearest to this context (values are
  // inherited by every context derived from it), or null. Keys are types, so
  // two packages never collide on a key: each declares its own key struct.
  const std::any* Value(std::type_index key) const;
  template <typename Key>
  const std::any* Value() const {
    return Value(std::type_index(typeid(Key)));
  }
  // The value under Key when it holds a V, else null.
  template <typename Key, typename V>
  const V* ValueAs() const {
    const std::any* a = Value<Key>();
    return a ? std::any_cast<V>(a) : nullptr;
  }

  bool operator==(const Context& o) const { return s_ == o.s_ && v_ == o.v_; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend Context WithValueOf(const Context& parent, std::type_index key, std::any value);
  friend Context WithoutCancel(const Context& parent);
  friend Context ValueAwareContext(const Context& cancelCtx, const Context& valueCtx);
  Context(std::shared_ptr<detail::ContextState> s, std::shared_ptr<const detail::ContextValue> v)
      : s_(std::move(s)), v_(std::move(v)) {}
  std::shared_ptr<detail::ContextState> s_;  // null for the background context
  std::shared_ptr<const detail::ContextValue> v_;  // null: no values
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

// A context that ends with the parent and carries value under key besides the
// parent's values. The parent is not changed.
Context WithValueOf(const Context& parent, std::type_index key, std::any value);
template <typename Key, typename V>
Context WithValue(const Context& parent, V value) {
  return WithValueOf(parent, std::type_index(typeid(Key)), std::any(std::move(value)));
}
// The parent's values in a context that never ends and has no deadline: work
// that must go on after the call that started it, keeping what it carried.
Context WithoutCancel(const Context& parent);
// Ends, and has the deadline and error, of cancelCtx; carries the values of
// valueCtx. Work that keeps a call's values (its target, its ids) but lives
// as long as the owner of cancelCtx runs in one.
Context ValueAwareContext(const Context& cancelCtx, const Context& valueCtx);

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
