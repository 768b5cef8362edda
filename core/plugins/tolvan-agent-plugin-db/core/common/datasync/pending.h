// The changes an apply-later run keeps for the user's choice: in memory up
// to the run's byte budget, then in a private temporary file (0600, already
// unlinked, so it goes with the process), read back in order.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/datasync.h"

namespace tolvan::datasync {

// What one run may hold in memory, shared by all its lists.
struct SpillBudget {
  explicit SpillBudget(size_t limit) : left(int64_t(limit)) {}
  std::atomic<int64_t> left;
};

class PendingList {
 public:
  explicit PendingList(std::shared_ptr<SpillBudget> budget) : budget_(std::move(budget)) {}
  ~PendingList();
  PendingList(const PendingList&) = delete;
  PendingList& operator=(const PendingList&) = delete;

  void Add(Texts t);
  size_t Size() const { return memory_.size() + spilled_; }
  bool Spilled() const { return file_ != nullptr; }
  // The entries in order, up to n per call (the list's storage is reused).
  // fn throws to stop.
  void ForEachBatch(size_t n, const std::function<void(TextsList& batch)>& fn) const;
  // The entries kept in memory (all of them unless Spilled()).
  TextsList& Memory() { return memory_; }

 private:
  std::shared_ptr<SpillBudget> budget_;
  TextsList memory_;
  std::FILE* file_ = nullptr;
  size_t spilled_ = 0;
};

// The bytes an entry takes in memory, roughly.
size_t TextsBytes(const Texts& t);

}  // namespace tolvan::datasync
