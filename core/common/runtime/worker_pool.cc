/*
 * Runs queued functions on a fixed set of threads. Submit and the workers share the queue and the
 * stop flag under one mutex, and StopWait sets that flag, wakes everyone and joins.
 */
#include "core/common/runtime/worker_pool.h"

#include <exception>
#include <future>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"

namespace tolvan {

WorkerPool::WorkerPool(size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; i++) workers_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { StopWait(); }

void WorkerPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    // Checked under the lock that guards the push, so no task can slip in after the stop flag is
    // set.
    if (stopping_) throw Error("worker pool is stopped");
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::SubmitWait(std::function<void()> fn) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  Submit([fn = std::move(fn), done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // Blocks until a worker has run the task, so a call from the only worker would wait for itself
  // forever.
  result.get();
}

size_t WorkerPool::WaitingQueueSize() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

void WorkerPool::StopWait() {
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    // Taking the threads out leaves an empty list for a later call. Joining happens outside the
    // lock, which the workers need to drain the queue.
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.join();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
      // Stopping drains the queue first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      log::Error("worker pool task failed: {}", CurrentExceptionMessage());
    }
  }
}

}  // namespace tolvan
