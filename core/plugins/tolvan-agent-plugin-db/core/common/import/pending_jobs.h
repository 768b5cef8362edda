// Background jobs of one import (script groups, workbook batches): how many
// are out, and whether one failed, with the first failure's text.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tolvan::imports {

class PendingJobs {
 public:
  void Started() {
    std::lock_guard l(mu_);
    open_++;
  }
  void Ended() {
    std::lock_guard l(mu_);
    open_--;
    cv_.notify_all();
  }
  void WaitAll() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ == 0; });
  }
  // Only the first failure's text is kept.
  void Fail(const std::string& what = {}) {
    std::lock_guard l(mu_);
    if (!failure_) failure_ = what;
  }
  bool Failed() const { return Failure().has_value(); }
  std::optional<std::string> Failure() const {
    std::lock_guard l(mu_);
    return failure_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace tolvan::imports
