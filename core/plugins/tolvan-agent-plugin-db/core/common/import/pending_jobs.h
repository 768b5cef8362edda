// Background jobs of one import (script groups, workbook batches): how many
// are out, the bytes they hold, and whether one failed, with the first
// failure's text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace tolvan::imports {

class PendingJobs {
 public:
  // byteLimit: Started waits while the jobs out hold more than that (0: no
  // limit), so memory does not follow the size of the statements.
  explicit PendingJobs(size_t byteLimit = 0) : byteLimit_(byteLimit) {}
  void Started(size_t bytes = 0) {
    std::unique_lock l(mu_);
    if (byteLimit_) cv_.wait(l, [&] { return open_ == 0 || bytes_ + bytes <= byteLimit_; });
    open_++;
    bytes_ += bytes;
  }
  void Ended(size_t bytes = 0) {
    std::lock_guard l(mu_);
    open_--;
    bytes_ -= bytes;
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
  const size_t byteLimit_;
  size_t bytes_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace tolvan::imports
