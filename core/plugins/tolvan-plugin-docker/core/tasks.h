// Tasks a job starts and waits for before it ends (the helpers of a compose
// command, the readers and senders of a log).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::docker {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Start(const char* name, std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      running_++;
    }
    Go(name, [this, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Info("docker: task: {}", e.what());
      }
      std::lock_guard l(mu_);
      if (--running_ == 0) cv_.notify_all();
    });
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace tolvan::docker
