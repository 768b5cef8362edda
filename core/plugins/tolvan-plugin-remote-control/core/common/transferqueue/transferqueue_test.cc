#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/util/myioutil/io.h"

namespace tolvan::remotecontrol::transferqueue {
namespace {

using namespace std::chrono_literals;

// Transfer functions the test ends by hand: each run of a task waits until
// the test releases it with an outcome ("ok", "eof" or an error text).
class Gates {
 public:
  StartFunc Func() {
    // The state outlives the test: a run may still be leaving its function.
    return [s = s_](TransferTask& t) {
      std::unique_lock lock(s->mu);
      auto& g = s->gates[t.Id()];
      g.runs++;
      g.active++;
      g.maxActive = std::max(g.maxActive, g.active);
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !g.outcomes.empty(); });
      std::string outcome = g.outcomes.front();
      g.outcomes.erase(g.outcomes.begin());
      g.active--;
      s->cv.notify_all();
      lock.unlock();
      if (outcome == "eof") throw myioutil::EofError();
      if (outcome != "ok") throw Error(outcome);
    };
  }
  void Release(int64_t id, const std::string& outcome = "ok") {
    std::lock_guard lock(s_->mu);
    s_->gates[id].outcomes.push_back(outcome);
    s_->cv.notify_all();
  }
  // Waits until the task's function has been entered n times in all.
  bool WaitRuns(int64_t id, int n, Duration d = 5s) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->gates[id].runs >= n; });
  }
  bool WaitIdle(int64_t id, Duration d = 5s) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->gates[id].active == 0; });
  }
  int Runs(int64_t id) {
    std::lock_guard lock(s_->mu);
    return s_->gates[id].runs;
  }
  int MaxActive(int64_t id) {
    std::lock_guard lock(s_->mu);
    return s_->gates[id].maxActive;
  }

 private:
  struct Gate {
    int runs = 0, active = 0, maxActive = 0;
    std::vector<std::string> outcomes;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, Gate> gates;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::vector<int64_t> Ids(const std::vector<TaskSnapshot>& l) {
  std::vector<int64_t> out;
  for (auto& t : l) out.push_back(t.Id);
  return out;
}

// Waits until the list holds exactly these ids.
bool WaitList(TransferTaskQueue& q, int status, const std::vector<int64_t>& want, Duration d = 5s) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (Ids(q.Get(status)) == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TaskPtr Add(TransferTaskQueue& q, Gates& g, const std::string& confId, int64_t total = 100,
            TaskType type = TypeDownload) {
  return q.AddTask(type, total, "n", "/src", "/dst", true, confId, g.Func());
}

TEST(TransferQueueTest, PerConnectionLimitsScheduleInOrder) {
  auto q = CreateTaskQueue(6);
  Gates g;
  q->SetMaxProcessingForConfId("c", 2);
  for (int i = 0; i < 5; i++) Add(*q, g, "c");
  auto d = Add(*q, g, "d");
  EXPECT_EQ(d->Id(), 6);
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {1, 2, 6}));
  EXPECT_EQ(Ids(q->Get(StatusWaiting)), (std::vector<int64_t>{3, 4, 5}));
  for (auto& t : q->Get(StatusWaiting)) EXPECT_EQ(t.Status, StatusWaiting);

  g.Release(2);
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {1, 6, 3}));
  EXPECT_EQ(Ids(q->Get(StatusSucceeded)), (std::vector<int64_t>{2}));
  EXPECT_EQ(q->Get(StatusSucceeded)[0].Status, StatusSucceeded);
  EXPECT_GT(q->Get(StatusSucceeded)[0].CompletedTime, 0);
  ASSERT_TRUE(g.WaitRuns(3, 1));

  // Without the limit, the default of 6 lets the rest start.
  q->RemoveMaxProcessingForConfId("c");
  g.Release(1);
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {6, 3, 4, 5}));
  for (int64_t id : {3, 4, 5, 6}) g.Release(id);
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {}));
  EXPECT_EQ(q->Get(StatusSucceeded).size(), 6u);

  // Ids are never reused after clears.
  q->ClearAll(StatusSucceeded);
  EXPECT_EQ(Add(*q, g, "c")->Id(), 7);
  g.Release(7);
}

TEST(TransferQueueTest, OutcomesOfARun) {
  auto q = CreateTaskQueue(6);
  Gates g;
  std::mutex mu;
  std::vector<std::string> events;
  q->SetOnFailed([&](const TaskPtr& t, const std::string& err) {
    std::lock_guard lock(mu);
    events.push_back("failed " + std::to_string(t->Id()) + " " + err);
    throw Error("a callback that throws is logged");
  });
  q->SetOnSucceed([&](const TaskPtr& t) {
    std::lock_guard lock(mu);
    events.push_back("succeeded " + std::to_string(t->Id()));
  });

  auto eof = Add(*q, g, "c");
  g.Release(eof->Id(), "eof");
  ASSERT_TRUE(WaitList(*q, StatusSucceeded, {1}));

  auto bad = Add(*q, g, "c");
  g.Release(bad->Id(), "disk full");
  ASSERT_TRUE(WaitList(*q, StatusFailed, {2}));
  auto failed = q->Get(StatusFailed)[0];
  EXPECT_EQ(failed.Error, "disk full");
  EXPECT_EQ(failed.Status, StatusFailed);
  EXPECT_GT(failed.CompletedTime, 0);

  // Stopped, then the function returns success: it stays stopped.
  auto stopped = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(stopped->Id(), 1));
  EXPECT_TRUE(q->Stop(stopped->Id()));
  g.Release(stopped->Id());
  ASSERT_TRUE(g.WaitIdle(stopped->Id()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Ids(q->Get(StatusStopped)), (std::vector<int64_t>{3}));
  EXPECT_EQ(stopped->Status(), StatusStopped);

  // Stopped, then the function fails: it moves to the failed list.
  auto stopFail = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(stopFail->Id(), 1));
  EXPECT_TRUE(q->Stop(stopFail->Id()));
  g.Release(stopFail->Id(), "cut");
  ASSERT_TRUE(WaitList(*q, StatusFailed, {2, 4}));
  EXPECT_EQ(Ids(q->Get(StatusStopped)), (std::vector<int64_t>{3}));

  // Callbacks run after the list moved: wait for the last one.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu);
      if (events.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"succeeded 1", "failed 2 disk full", "failed 4 cut"}));
}

TEST(TransferQueueTest, ResumeWhileTheStoppedRunStillReturnsNeverOverlaps) {
  auto q = CreateTaskQueue(6);
  Gates g;
  q->SetMaxProcessingForConfId("c", 1);
  auto t = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(t->Id(), 1));
  EXPECT_TRUE(q->Stop(t->Id()));
  EXPECT_TRUE(q->Resume(t->Id()));
  EXPECT_FALSE(q->Resume(t->Id()));
  // The first function is still inside; the resumed run waits for it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.Runs(t->Id()), 1);
  g.Release(t->Id());  // the superseded run ends: nothing moves
  ASSERT_TRUE(g.WaitRuns(t->Id(), 2));
  EXPECT_EQ(t->Status(), StatusProcessing);
  EXPECT_TRUE(q->Get(StatusSucceeded).empty());
  EXPECT_EQ(Ids(q->Get(StatusProcessing)), (std::vector<int64_t>{1}));
  g.Release(t->Id());
  ASSERT_TRUE(WaitList(*q, StatusSucceeded, {1}));
  EXPECT_EQ(g.MaxActive(t->Id()), 1);
  EXPECT_EQ(g.Runs(t->Id()), 2);
}

TEST(TransferQueueTest, RestartAndResumeIgnoreTheLimitAndKeepTheError) {
  auto q = CreateTaskQueue(1);
  Gates g;
  auto failing = Add(*q, g, "c");
  g.Release(failing->Id(), "first failure");
  ASSERT_TRUE(WaitList(*q, StatusFailed, {1}));
  auto busy = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(busy->Id(), 1));

  for (int status : {0, 1, 2, 9}) {
    int64_t v = q->Version();
    EXPECT_FALSE(q->Restart(status, failing->Id())) << status;
    EXPECT_EQ(q->Version(), v) << status;
  }
  failing->UpdateCurrent(50);
  EXPECT_TRUE(q->Restart(StatusFailed, failing->Id()));
  EXPECT_EQ(failing->Current(), 0);
  ASSERT_TRUE(g.WaitRuns(failing->Id(), 2));  // despite the limit of 1
  EXPECT_EQ(Ids(q->Get(StatusProcessing)), (std::vector<int64_t>{2, 1}));
  g.Release(failing->Id());
  ASSERT_TRUE(WaitList(*q, StatusSucceeded, {1}));
  EXPECT_EQ(q->Get(StatusSucceeded)[0].Error, "first failure");

  EXPECT_TRUE(q->Stop(busy->Id()));
  g.Release(busy->Id());
  ASSERT_TRUE(g.WaitIdle(busy->Id()));
  auto waiting = Add(*q, g, "c");  // starts: nothing else of "c" is processing
  ASSERT_TRUE(g.WaitRuns(waiting->Id(), 1));
  EXPECT_TRUE(q->Resume(busy->Id()));
  ASSERT_TRUE(g.WaitRuns(busy->Id(), 2));
  g.Release(busy->Id());
  g.Release(waiting->Id());
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {}));
}

TEST(TransferQueueTest, StopAndClearOfOtherStatuses) {
  auto q = CreateTaskQueue(1);
  Gates g;
  auto running = Add(*q, g, "c");
  auto waiting = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(running->Id(), 1));

  int64_t vp = q->ListVersion(StatusProcessing), vs = q->ListVersion(StatusStopped);
  EXPECT_FALSE(q->Stop(waiting->Id()));
  EXPECT_FALSE(q->Stop(99));
  EXPECT_EQ(waiting->Status(), StatusWaiting);
  EXPECT_EQ(q->ListVersion(StatusProcessing), vp + 2);
  EXPECT_EQ(q->ListVersion(StatusStopped), vs + 2);

  // A cleared processing task is gone at once; its function sees status 2,
  // and its end starts the waiting one.
  q->Clear(StatusProcessing, running->Id());
  EXPECT_TRUE(q->Get(StatusProcessing).empty());
  EXPECT_EQ(running->Status(), StatusStopped);
  g.Release(running->Id());
  ASSERT_TRUE(g.WaitRuns(waiting->Id(), 1));
  EXPECT_TRUE(q->Get(StatusSucceeded).empty());

  // Statuses beyond the last list are refused quietly.
  int64_t v = q->Version();
  q->Clear(7, waiting->Id());
  q->ClearAll(5);
  EXPECT_EQ(q->Version(), v);
  EXPECT_TRUE(q->Get(5).empty());
  auto l = q->WaitChange(Context(), 5, 0, 1000);
  EXPECT_EQ(l.version, 0);
  EXPECT_TRUE(l.list.empty());

  q->ClearAll(StatusProcessing);
  EXPECT_EQ(waiting->Status(), StatusStopped);
  g.Release(waiting->Id());
  ASSERT_TRUE(g.WaitIdle(waiting->Id()));
}

// A waiting task taken out before it starts: stopped, in no list, never run,
// even once the place it waited for is free; a running one is no waiting one.
TEST(TransferQueueTest, StopWaitingTakesATaskOutBeforeItStarts) {
  auto q = CreateTaskQueue(1);
  Gates g;
  auto running = Add(*q, g, "c");
  auto waiting = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(running->Id(), 1));
  EXPECT_FALSE(q->StopWaiting(running->Id()));
  EXPECT_TRUE(q->StopWaiting(waiting->Id()));
  EXPECT_FALSE(q->StopWaiting(waiting->Id()));
  EXPECT_EQ(waiting->Status(), StatusStopped);
  for (int s = 0; s < kStatusCount; s++)
    for (const auto& t : q->Get(s)) EXPECT_NE(t.Id, waiting->Id()) << "in list " << s;
  g.Release(running->Id());
  ASSERT_TRUE(g.WaitIdle(running->Id()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.Runs(waiting->Id()), 0);
  // A total learnt as the transfer goes shows in its snapshot.
  running->SetTotal(1234);
  EXPECT_EQ(running->Snapshot().Total, 1234);
}

TEST(TransferQueueTest, ClosedQueueRefusesNewTasks) {
  auto q = CreateTaskQueue(6);
  Gates g;
  q->Close();
  try {
    Add(*q, g, "c");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "transferqueue is closed");
  }
  try {
    q->SyncStartTask(TypeUpload, 1, "n", "", "", false, "c", g.Func());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "transfer queue is closed");
  }
  auto q2 = CreateTaskQueue(6);
  EXPECT_EQ(q2->AddTask(TypeUpload, 1, "n", "", "", false, "c", nullptr)->Id(), 1);
}

TEST(TransferQueueTest, SyncStartRunsInTheCallerPastTheLimit) {
  auto q = CreateTaskQueue(1);
  Gates g;
  auto busy = Add(*q, g, "c");
  ASSERT_TRUE(g.WaitRuns(busy->Id(), 1));
  auto caller = std::this_thread::get_id();
  std::thread::id ranIn;
  auto t = q->SyncStartTask(TypeUpload, 10, "z", "", "", false, "c", [&](TransferTask& t) {
    ranIn = std::this_thread::get_id();
    t.UpdateCurrent(10);
  });
  EXPECT_EQ(ranIn, caller);
  EXPECT_EQ(t->Status(), StatusSucceeded);
  EXPECT_EQ(t->Current(), 10);
  g.Release(busy->Id());
}

TEST(TransferQueueTest, FinishedListsKeepTheNewest) {
  auto q = CreateTaskQueue(6);
  for (size_t i = 0; i < kMaxFinishedTasks + 5; i++)
    q->SyncStartTask(TypeUpload, 1, "n", "", "", false, "c", [](TransferTask&) {});
  auto done = q->Get(StatusSucceeded);
  ASSERT_EQ(done.size(), kMaxFinishedTasks);
  EXPECT_EQ(done.front().Id, 6);
  EXPECT_EQ(done.back().Id, static_cast<int64_t>(kMaxFinishedTasks + 5));
}

TEST(TransferQueueTest, LongPollTiming) {
  auto q = CreateTaskQueue(6);
  Gates g;
  int64_t v = q->ListVersion(StatusWaiting);

  auto start = Clock::now();
  auto l = q->WaitChange(Context(), StatusWaiting, v, 0);
  EXPECT_LT(Clock::now() - start, 400ms);  // under one 500 ms step
  EXPECT_EQ(l.version, v);

  start = Clock::now();
  q->WaitChange(Context(), StatusWaiting, v + 1, 5000);
  EXPECT_LT(Clock::now() - start, 400ms);  // under one 500 ms step

  // No change: the first 500 ms step that begins after 1200 ms ends the wait.
  start = Clock::now();
  q->WaitChange(Context(), StatusWaiting, v, 1200);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 6000ms);

  // A change during the wait is seen within a step.
  std::thread adder([&] {
    std::this_thread::sleep_for(300ms);
    Add(*q, g, "c");
  });
  start = Clock::now();
  auto counts = q->WaitCountsChange(Context(), q->Version(), 10000);
  waited = Clock::now() - start;
  adder.join();
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_EQ(counts.counts.size(), 5u);
  EXPECT_EQ(counts.counts[0] + counts.counts[1], 1);

  // An ended context ends the wait.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = Clock::now();
  q->WaitCountsChange(ctx, q->Version(), 10000);
  EXPECT_LT(Clock::now() - start, 5000ms);
  canceller.join();
  g.Release(1);
}

TEST(TransferQueueTest, TickerSmoothsSpeedAndRemainingTime) {
  auto q = CreateTaskQueue(6);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto run = [release](TransferTask& t) {
    std::this_thread::sleep_for(100ms);  // after the ticker took its first reading
    t.UpdateCurrent(1000);
    while (!*release) std::this_thread::sleep_for(10ms);
  };
  auto known = q->AddTask(TypeDownload, 3000, "k", "", "", false, "c", run);
  auto unknown = q->AddTask(TypeUpload, 0, "u", "", "", false, "c", run);
  // The ticker's first reading after its first second: (1000 B / the time
  // since the start, at least 1 s, + 0) / 2. A busy machine may tick late.
  for (auto until = Clock::now() + 30s;
       (known->Snapshot().Speed == 0 || unknown->Snapshot().Speed == 0) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  auto k = known->Snapshot();
  EXPECT_GE(k.Speed, 200u);
  EXPECT_LE(k.Speed, 500u);
  EXPECT_EQ(k.LastSpeed, k.Speed);
  EXPECT_EQ(k.RemainingTime, 2000 / k.Speed);  // the first estimate is not smoothed
  EXPECT_EQ(unknown->Snapshot().RemainingTime, 0);
  EXPECT_GT(unknown->Snapshot().Speed, 0u);
  *release = true;
  ASSERT_TRUE(WaitList(*q, StatusProcessing, {}));

  nlohmann::ordered_json j = known->Snapshot();
  std::string keys;
  for (auto& [key, _] : j.items()) keys += key + ",";
  EXPECT_EQ(keys,
            "id,confId,type,status,error,total,current,lastSpeed,speed,remainingTime,name,srcPath,targetPath,"
            "createdTime,completedTime,allowRestart,");
}

}  // namespace
}  // namespace tolvan::remotecontrol::transferqueue
