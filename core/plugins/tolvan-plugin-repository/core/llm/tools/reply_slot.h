// The one-slot hand-over between the RPC layer's callback of a SendWaitReply
// and the task waiting for it: the first Put counts, later ones do nothing,
// and Put never waits for the reader.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/runtime/context.h"

namespace tolvan::repository::tools {

template <class T>
class ReplySlot {
 public:
  // False when a value was handed over before.
  bool Put(T v) {
    std::lock_guard lock(mu_);
    if (v_) return false;
    v_ = std::move(v);
    cv_.notify_all();
    return true;
  }

  struct Outcome {
    std::optional<T> value;  // the reply, when it came first
    int endedContext = -1;   // else the index of the context that ended first
    bool deadline = false;   // else the deadline passed
  };

  // Waits for the first of a value, the end of one of the contexts, or the
  // deadline (none: no limit). Contexts are looked at in their order.
  Outcome Wait(const std::vector<Context>& ctxs, std::optional<TimePoint> deadline) {
    std::vector<std::unique_ptr<CancelScope>> scopes;
    for (auto& c : ctxs) scopes.push_back(std::make_unique<CancelScope>(c, [this] { Wake(); }));
    std::unique_lock lock(mu_);
    Outcome out;
    for (;;) {
      if (v_) {
        out.value = std::move(v_);
        return out;
      }
      for (size_t i = 0; i < ctxs.size(); i++)
        if (ctxs[i].Done()) {
          out.endedContext = int(i);
          return out;
        }
      if (deadline) {
        if (Clock::now() >= *deadline) {
          out.deadline = true;
          return out;
        }
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

// SendWaitReply's seconds for a time-out in milliseconds: rounded up, 0 (no
// time-out) for 0 or less.
inline int64_t replyTimeoutSeconds(int64_t ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

}  // namespace tolvan::repository::tools
