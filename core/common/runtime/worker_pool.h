// WorkerPool: a fixed number of worker threads over one unbounded queue of
// tasks. Jobs that render or write beside a reading thread (exports, imports)
// use it so that the reader never waits for slow output unless it chooses to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvan {

class WorkerPool {
 public:
  // Starts the workers (at least one).
  explicit WorkerPool(size_t workers);
  // StopWait, if it has not run.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn and returns at once. Throws Error("worker pool is stopped")
  // after StopWait. A failure that escapes fn is logged; the worker goes on.
  void Submit(std::function<void()> fn);
  // Queues fn and returns once it has run (after every task queued before
  // it, with one worker). Rethrows what escaped fn.
  void SubmitWait(std::function<void()> fn);
  // The tasks queued and not yet taken by a worker.
  size_t WaitingQueueSize() const;
  // Refuses new tasks, lets the workers run every queued task, then ends
  // them and waits. Later calls do nothing.
  void StopWait();

 private:
  void Work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tolvan
