// Chan<T>: a bounded blocking queue with close, the project's form of a
// channel. Receivers drain what was sent before Close; senders fail after it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/common/runtime/context.h"

namespace tolvan {

template <typename T>
class Chan {
 public:
  // A capacity of 0 is taken as 1: senders never rendezvous with receivers.
  explicit Chan(size_t capacity = 1) : core_(std::make_shared<Core>()) { core_->cap = capacity ? capacity : 1; }

  // Blocks while full. False when the channel is (or gets) closed.
  bool Send(T v) { return SendUntil(std::move(v), nullptr, std::nullopt); }
  // As Send; also false when the context ends first.
  bool Send(T v, const Context& ctx) { return SendUntil(std::move(v), &ctx, std::nullopt); }
  bool TrySend(T v) {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->q.size() >= core_->cap) return false;
    core_->q.push_back(std::move(v));
    core_->cv.notify_all();
    return true;
  }

  // Blocks while empty. Nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(nullptr, std::nullopt); }
  // As Recv; also nullopt when the context ends first.
  std::optional<T> Recv(const Context& ctx) { return RecvUntil(&ctx, std::nullopt); }
  std::optional<T> RecvFor(Duration d) { return RecvUntil(nullptr, Clock::now() + d); }
  std::optional<T> TryRecv() {
    std::lock_guard lock(core_->mu);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(core_->mu);
    return core_->q.size();
  }
  size_t Capacity() const { return core_->cap; }

 private:
  struct Core {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 1;
    bool closed = false;
  };

  std::optional<T> PopLocked() {
    if (core_->q.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->q.front()));
    core_->q.pop_front();
    core_->cv.notify_all();
    return v;
  }

  // Wakes the waiters when the context ends.
  std::unique_ptr<CancelScope> Watch(const Context* ctx) {
    if (!ctx) return nullptr;
    std::weak_ptr<Core> weak = core_;
    return std::make_unique<CancelScope>(*ctx, [weak] {
      if (auto c = weak.lock()) {
        std::lock_guard lock(c->mu);
        c->cv.notify_all();
      }
    });
  }

  bool SendUntil(T v, const Context* ctx, std::optional<TimePoint> until) {
    auto scope = Watch(ctx);
    std::unique_lock lock(core_->mu);
    for (;;) {
      if (core_->closed) return false;
      if (core_->q.size() < core_->cap) {
        core_->q.push_back(std::move(v));
        core_->cv.notify_all();
        return true;
      }
      if (ctx && ctx->Done()) return false;
      if (until) {
        if (core_->cv.wait_until(lock, *until) == std::cv_status::timeout && core_->q.size() >= core_->cap) return false;
      } else {
        core_->cv.wait(lock);
      }
    }
  }

  std::optional<T> RecvUntil(const Context* ctx, std::optional<TimePoint> until) {
    auto scope = Watch(ctx);
    std::unique_lock lock(core_->mu);
    for (;;) {
      if (auto v = PopLocked()) return v;
      if (core_->closed) return std::nullopt;
      if (ctx && ctx->Done()) return std::nullopt;
      if (until) {
        if (core_->cv.wait_until(lock, *until) == std::cv_status::timeout && core_->q.empty()) return std::nullopt;
      } else {
        core_->cv.wait(lock);
      }
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tolvan
