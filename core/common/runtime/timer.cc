/*
 * Keeps pending callbacks ordered by due time and runs them one after another on a single detached
 * thread, so a slow callback delays those behind it. AfterFunc and Stop change the queue under the
 * same mutex that the thread holds except while it waits or runs a callback.
 */
#include "core/common/runtime/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/common/runtime/log.h"

namespace tolvan::timer {
namespace {

class TimerThread {
 public:
  TimerThread() : thread_([this] { Run(); }) { thread_.detach(); }

  uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    // The id breaks ties: of two timers due at the same instant, id 7 runs before id 8.
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn));
    (void)it;
    index_[id] = when;
    // The new entry may be due before the one the thread is waiting for, so the thread must look
    // again.
    cv_.notify_one();
    return id;
  }

  // The index supplies the due time needed to rebuild the queue key. An id that is unknown,
  // stopped or already started gives false.
  bool Stop(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: Stop may erase the entry while this thread waits.
      TimePoint when = first->first.first;
      if (when > Clock::now()) {
        // May wake early for a new timer or by chance; going round again picks the earliest entry
        // afresh.
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      // Both entries go before the lock is released, so Stop returns false once a callback has
      // begun. Running it unlocked lets the callback itself add or stop timers.
      index_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        log::Error("timer callback failed: {}", CurrentExceptionMessage());
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, TimePoint> index_;
  // Declared last: the thread starts during construction and uses the members above at once.
  std::thread thread_;
};

TimerThread& Instance() {
  static TimerThread* t = new TimerThread();  // lives until exit; never destroyed under running callbacks
  return *t;
}

}  // namespace

uint64_t AfterFunc(TimePoint when, std::function<void()> fn) { return Instance().Add(when, std::move(fn)); }
bool Stop(uint64_t id) { return Instance().Stop(id); }

}  // namespace tolvan::timer
