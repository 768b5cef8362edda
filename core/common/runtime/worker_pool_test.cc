#include "core/common/runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "core/common/runtime/error.h"

namespace tolvan {
namespace {

// One worker takes the tasks in the order they were queued; the queue length
// counts what is waiting behind the running task; stopping runs the rest.
TEST(WorkerPoolTest, OneWorkerRunsInOrderAndStopDrainsTheQueue) {
  WorkerPool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  std::mutex mu;
  std::vector<int> order;
  pool.Submit([&] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  for (int i = 0; i < 5; i++)
    pool.Submit([&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    });
  EXPECT_EQ(pool.WaitingQueueSize(), 5u);
  release.set_value();
  pool.StopWait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.WaitingQueueSize(), 0u);
  EXPECT_THROW(pool.Submit([] {}), Error);
  pool.StopWait();  // a second stop does nothing
}

TEST(WorkerPoolTest, SubmitWaitReturnsAfterTheTaskAndCarriesItsFailure) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++) pool.Submit([&] { ran++; });
  pool.SubmitWait([&] { ran++; });
  EXPECT_GE(ran.load(), 1);
  EXPECT_THROW(pool.SubmitWait([] { throw Error("boom"); }), Error);
  // A failure that escapes a plain task leaves the workers running.
  pool.Submit([] { throw Error("logged"); });
  pool.SubmitWait([&] { ran++; });
  pool.StopWait();
  EXPECT_EQ(ran.load(), 12);
}

}  // namespace
}  // namespace tolvan
