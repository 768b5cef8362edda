/*
 * Runs file transfers as tasks that move between lists, one list per status. AddTask puts a task
 * in the waiting list, Schedule moves it to processing within its confId's limit, and Run calls
 * its start function and hands the result to Finish. A generation number per task lets a resumed
 * or restarted run replace an older one that has not returned yet. Each change raises version
 * counters, which the long-polling WaitChange and WaitCountsChange compare with the version the
 * caller already knows. The queue must be owned by a shared pointer, since its tasks keep it alive
 * through shared_from_this.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"

#include <chrono>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::remotecontrol::transferqueue {

using namespace std::chrono_literals;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Guards the arrays indexed by status, because callers pass plain integers.
bool ValidStatus(int s) { return s >= 0 && s < kStatusCount; }

}  // namespace

// An ordered object keeps its members in the order they are assigned here.
void to_json(nlohmann::ordered_json& j, const TaskSnapshot& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.Id;
  j["confId"] = t.ConfId;
  j["type"] = static_cast<int>(t.Type);
  j["status"] = static_cast<int>(t.Status);
  j["error"] = t.Error;
  j["total"] = t.Total;
  j["current"] = t.Current;
  j["lastSpeed"] = t.LastSpeed;
  j["speed"] = t.Speed;
  j["remainingTime"] = t.RemainingTime;
  j["name"] = t.Name;
  j["srcPath"] = t.SrcPath;
  j["targetPath"] = t.TargetPath;
  j["createdTime"] = t.CreatedTime;
  j["completedTime"] = t.CompletedTime;
  j["allowRestart"] = t.AllowRestart;
}

void to_json(nlohmann::ordered_json& j, const TransferTaskList& l) {
  j = nlohmann::ordered_json::object();
  j["version"] = l.version;
  // Built as an array up front, so an empty list is written as [] and not as null.
  auto list = nlohmann::ordered_json::array();
  for (auto& t : l.list) list.push_back(t);
  j["list"] = std::move(list);
}

void to_json(nlohmann::ordered_json& j, const TransferCounts& c) {
  j = nlohmann::ordered_json::object();
  j["version"] = c.version;
  j["counts"] = c.counts;
}

TransferTask::TransferTask(TaskSnapshot f, StartFunc fn)
    : id_(f.Id),
      confId_(std::move(f.ConfId)),
      type_(f.Type),
      total_(f.Total),
      name_(std::move(f.Name)),
      srcPath_(std::move(f.SrcPath)),
      targetPath_(std::move(f.TargetPath)),
      createdTime_(f.CreatedTime),
      allowRestart_(f.AllowRestart),
      startFunc_(std::move(fn)),
      status_(f.Status) {}

// Finish may write the text on another task, so it is copied under the lock.
std::string TransferTask::ErrorText() const {
  std::lock_guard lock(errMu_);
  return error_;
}

void TransferTask::UpdateCurrent(int64_t current) {
  current_ = current;
  updatedCurrentTime_ = NowMillis();
}

// The fields are read one after another, not under one lock, so a snapshot of a running transfer
// can mix values from slightly different moments.
TaskSnapshot TransferTask::Snapshot() const {
  TaskSnapshot s;
  s.Id = id_;
  s.ConfId = confId_;
  s.Type = type_;
  s.Status = Status();
  s.Error = ErrorText();
  s.Total = total_;
  s.Current = current_;
  s.LastSpeed = lastSpeed_;
  s.Speed = speed_;
  s.RemainingTime = remainingTime_;
  s.Name = name_;
  s.SrcPath = srcPath_;
  s.TargetPath = targetPath_;
  s.CreatedTime = createdTime_;
  s.CompletedTime = completedTime_;
  s.AllowRestart = allowRestart_;
  return s;
}

QueuePtr CreateTaskQueue(int maxProcessing) { return std::make_shared<TransferTaskQueue>(maxProcessing); }

TransferTaskQueue::TransferTaskQueue(int maxProcessing) : MaxProcessing(maxProcessing) {}

// Only builds the task and gives it an id unique within this queue; the caller puts it in the list
// that matches status.
TaskPtr TransferTaskQueue::NewTask(TaskType type, int64_t total, const std::string& name, const std::string& srcPath,
                                   const std::string& targetPath, bool allowRestart, const std::string& confId,
                                   StartFunc fn, TaskStatus status) {
  TaskSnapshot f;
  f.Id = ++idCounter_;
  f.ConfId = confId;
  f.Type = type;
  f.Status = status;
  f.Total = total;
  f.Name = name;
  f.SrcPath = srcPath;
  f.TargetPath = targetPath;
  f.CreatedTime = NowMillis();
  f.AllowRestart = allowRestart;
  return std::make_shared<TransferTask>(std::move(f), std::move(fn));
}

TaskPtr TransferTaskQueue::AddTask(TaskType type, int64_t total, const std::string& name, const std::string& srcPath,
                                   const std::string& targetPath, bool allowRestart, const std::string& confId,
                                   StartFunc fn) {
  if (closed_) throw Error("transferqueue is closed");
  auto t = NewTask(type, total, name, srcPath, targetPath, allowRestart, confId, std::move(fn), StatusWaiting);
  lists_[StatusWaiting].Set(t->id_, t);
  MarkChanged(StatusProcessing);
  Schedule();
  return t;
}

// Runs the transfer on the caller's task and returns when it has ended. It skips the limit check,
// but while it runs it counts towards its confId's limit in scheduling passes. A failed transfer
// is not thrown; it shows in the returned task.
TaskPtr TransferTaskQueue::SyncStartTask(TaskType type, int64_t total, const std::string& name,
                                         const std::string& srcPath, const std::string& targetPath, bool allowRestart,
                                         const std::string& confId, StartFunc fn) {
  if (closed_) throw Error("transfer queue is closed");
  auto t = NewTask(type, total, name, srcPath, targetPath, allowRestart, confId, std::move(fn), StatusProcessing);
  lists_[StatusProcessing].Set(t->id_, t);
  MarkChanged(StatusProcessing);
  Run(t, NextGeneration(t));
  return t;
}

// Call this after the list has changed. A poller that saw the new version before the change would
// take the old list for the current one. The status is not checked here, so it must be valid.
void TransferTaskQueue::MarkChanged(int status) {
  wrappers_[status].version.fetch_add(1);
  version_.fetch_add(1);
}

int64_t TransferTaskQueue::ListVersion(int status) const {
  return ValidStatus(status) ? wrappers_[status].version.load() : 0;
}

void TransferTaskQueue::Schedule() {
  // A pass asked for while one runs makes that one go again, so a task added
  // as a pass ends is never left waiting.
  scheduleAgain_ = true;
  while (scheduleAgain_.load()) {
    if (scheduling_.exchange(true)) return;
    // Cleared before the pass, not after it, so that a request arriving during the pass survives
    // and causes another round.
    scheduleAgain_ = false;
    try {
      SchedulePass();
    } catch (...) {
      log::Error("transfer queue scheduling failed: {}", CurrentExceptionMessage());
    }
    // Released before the loop reads scheduleAgain_ again: a caller turned away above has already
    // set that flag, so this loop picks up its request.
    scheduling_ = false;
  }
}

// Starts waiting tasks up to the limit of each confId. With a limit of 6, 4 processing and 5
// waiting, it picks 2 and leaves 3. A confId without a limit of its own uses MaxProcessing.
void TransferTaskQueue::SchedulePass() {
  if (closed_) return;
  if (lists_[StatusWaiting].Len() == 0) return;
  std::unordered_map<std::string, int> counts;
  lists_[StatusProcessing].ForEach([&](const int64_t&, size_t, const TaskPtr& t) {
    counts[t->confId_]++;
    return true;
  });
  // Tasks are picked first and moved afterwards, so the waiting list is not changed while it is
  // being walked.
  std::vector<TaskPtr> picked;
  {
    std::lock_guard lock(limitsMu_);
    lists_[StatusWaiting].ForEach([&](const int64_t&, size_t, const TaskPtr& t) {
      auto it = maxProcessingByConfId_.find(t->confId_);
      int limit = it == maxProcessingByConfId_.end() ? MaxProcessing : it->second;
      int& n = counts[t->confId_];
      if (n < limit) {
        picked.push_back(t);
        n++;
      }
      return true;
    });
  }
  for (auto& t : picked) {
    if (!lists_[StatusWaiting].Delete(t->id_)) continue;  // cleared meanwhile
    lists_[StatusProcessing].Set(t->id_, t);
    StartRun(t);
  }
  MarkChanged(StatusProcessing);
  MarkChanged(StatusWaiting);
}

uint64_t TransferTaskQueue::NextGeneration(const TaskPtr& t) {
  std::lock_guard lock(t->runMu_);
  return ++t->generation_;
}

void TransferTaskQueue::StartRun(const TaskPtr& t) {
  // The number is taken before the new task starts, so an older run counts as replaced from this
  // moment.
  uint64_t gen = NextGeneration(t);
  auto self = shared_from_this();
  Go("transfer-task", [self, t, gen] { self->Run(t, gen); });
}

// Carries one run of a task from start to finish. At most one run of a task is inside its start
// function at a time: a resumed run waits here until the stopped one returns. If a still later
// start raised the generation meanwhile, the waiting run gives up.
void TransferTaskQueue::Run(const TaskPtr& t, uint64_t generation) {
  {
    std::unique_lock lock(t->runMu_);
    t->runCv_.wait(lock, [&] { return !t->running_ || t->generation_ != generation; });
    if (t->generation_ != generation) return;  // a later start took over
    t->running_ = true;
  }
  // Set before the ticker starts, because the ticker ends when it sees any other status.
  t->status_ = StatusProcessing;
  auto self = shared_from_this();
  Go("transfer-ticker", [self, t, generation] { self->Ticker(t, generation); });

  std::exception_ptr err;
  try {
    // A task without a start function counts as finished at once.
    if (t->startFunc_) t->startFunc_(*t);
  } catch (const myioutil::EofError&) {
    // The end of the data is a finished transfer.
  } catch (...) {
    err = std::current_exception();
  }

  bool current;
  {
    std::lock_guard lock(t->runMu_);
    t->running_ = false;
    current = t->generation_ == generation;
  }
  // Wakes a newer run that waits for running_ to clear.
  t->runCv_.notify_all();
  // A replaced run must not touch the lists or the status, which now belong to the newer run.
  if (current) Finish(t, err);
  MarkChanged(StatusProcessing);
  MarkChanged(StatusSucceeded);
  MarkChanged(StatusFailed);
  // The ended run may have freed a place for a waiting task.
  Schedule();
}

// Adds the task, then drops entries from the front until the list is back at kMaxFinishedTasks.
void TransferTaskQueue::PutFinished(int status, const TaskPtr& t) {
  auto& list = lists_[status];
  list.Set(t->id_, t);
  while (list.Len() > kMaxFinishedTasks) {
    auto first = list.First();
    if (!first) break;
    list.Delete((*first)->id_);
  }
}

void TransferTaskQueue::Finish(const TaskPtr& t, std::exception_ptr err) {
  lists_[StatusProcessing].Delete(t->id_);
  if (err) {
    std::string text;
    try {
      std::rethrow_exception(err);
    } catch (...) {
      text = CurrentExceptionMessage();
    }
    // A stopped transfer may end by throwing; the task then moves from the stopped list to the
    // failed one.
    lists_[StatusStopped].Delete(t->id_);
    {
      std::lock_guard lock(t->errMu_);
      t->error_ = text;
    }
    t->status_ = StatusFailed;
    t->completedTime_ = NowMillis();
    PutFinished(StatusFailed, t);
    // The callback is copied under the lock and called outside it, so it may replace the callbacks
    // itself without deadlock.
    FailedFunc f;
    {
      std::lock_guard lock(callbackMu_);
      f = onFailed_;
    }
    if (f) {
      try {
        f(t, text);
      } catch (...) {
        log::Error("transfer failure callback failed: {}", CurrentExceptionMessage());
      }
    }
    return;
  }
  uint8_t expected = StatusProcessing;
  if (!t->status_.compare_exchange_strong(expected, StatusSucceeded)) return;  // stopped or cleared meanwhile
  t->completedTime_ = NowMillis();
  PutFinished(StatusSucceeded, t);
  SucceedFunc f;
  {
    std::lock_guard lock(callbackMu_);
    f = onSucceed_;
  }
  if (f) {
    try {
      f(t);
    } catch (...) {
      log::Error("transfer success callback failed: {}", CurrentExceptionMessage());
    }
  }
}

// Updates speed and remaining time while this run is current. It wakes every second to notice a
// stop, but measures only on even rounds: after about 1, 3 and 5 seconds.
void TransferTaskQueue::Ticker(const TaskPtr& t, uint64_t generation) {
  auto stillRunning = [&] {
    if (t->Status() != StatusProcessing) return false;
    std::lock_guard lock(t->runMu_);
    return t->generation_ == generation;
  };
  int64_t a = t->current_;
  int64_t b = NowMillis();
  for (int n = 0;; n++) {
    std::this_thread::sleep_for(1s);
    if (!stillRunning()) return;
    if (n % 2 != 0) continue;
    int64_t d = t->current_;
    int64_t now = NowMillis();
    double seconds = (now - b) / 1000.0;
    double rate = seconds > 0 ? (d - a) / seconds : 0;
    // Averages the new rate with the last speed: a steady 1000 bytes per second shows as 500, then
    // 750, then 875. The result is clamped to what 32 bits can hold, and a negative one becomes 0.
    double smoothed = (rate + t->lastSpeed_) * 0.5;
    uint32_t speed = smoothed <= 0 ? 0 : smoothed >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(smoothed);
    t->speed_ = speed;
    t->lastSpeed_ = speed;
    b = now;
    a = d;
    // No estimate is possible without speed or a known total, and none is needed when nothing is
    // left.
    if (speed == 0 || t->total_ <= 0 || t->total_ - d <= 0) {
      t->remainingTime_ = 0;
    } else {
      int64_t r = (t->total_ - d) / speed;
      int64_t last = t->lastRemainingTime_;
      // Leans on the previous estimate to damp jumps: 10 before and 5 now give 8.5, cut to 8.
      if (last > 0) r = static_cast<int64_t>(last * 0.7 + r * 0.3);
      t->lastRemainingTime_ = r;
      t->remainingTime_ = r;
    }
    MarkChanged(StatusProcessing);
  }
}

// Of several callers after the same task, only the one whose Delete succeeds gets it; the others
// get null.
TaskPtr TransferTaskQueue::Take(int status, int64_t id) {
  auto t = lists_[status].Get(id);
  if (!t || !lists_[status].Delete(id)) return nullptr;
  return *t;
}

// Does not interrupt the start function, which may go on for a while; only the status and the
// lists change here. The freed place can go to a waiting task at once.
bool TransferTaskQueue::Stop(int64_t id) {
  auto t = Take(StatusProcessing, id);
  if (t) {
    t->status_ = StatusStopped;
    lists_[StatusStopped].Set(id, t);
  }
  MarkChanged(StatusProcessing);
  MarkChanged(StatusStopped);
  if (t) Schedule();
  return t != nullptr;
}

// Starts the task without checking the limit and leaves current_ as it was, unlike Restart.
bool TransferTaskQueue::Resume(int64_t id) {
  auto t = Take(StatusStopped, id);
  if (t) {
    t->status_ = StatusProcessing;
    lists_[StatusProcessing].Set(id, t);
    StartRun(t);
  }
  MarkChanged(StatusProcessing);
  MarkChanged(StatusStopped);
  return t != nullptr;
}

bool TransferTaskQueue::Restart(int status, int64_t id) {
  if (status != StatusFailed && status != StatusSucceeded) return false;
  auto t = Take(status, id);
  if (t) {
    // Progress and smoothing values are zeroed so that figures from the earlier run do not colour
    // the new estimates.
    t->current_ = 0;
    t->status_ = StatusProcessing;
    t->lastSpeed_ = 0;
    t->speed_ = 0;
    t->remainingTime_ = 0;
    t->lastRemainingTime_ = 0;
    lists_[StatusProcessing].Set(id, t);
    StartRun(t);
  }
  MarkChanged(StatusProcessing);
  MarkChanged(status);
  return t != nullptr;
}

void TransferTaskQueue::Clear(int status, int64_t id) {
  if (!ValidStatus(status)) return;
  if (status == StatusProcessing) {
    // The changed status ends the ticker and keeps Finish from listing the task as succeeded
    // later.
    if (auto t = lists_[StatusProcessing].Get(id)) {
      (*t)->status_ = StatusStopped;
      lists_[StatusProcessing].Delete(id);
    }
  } else {
    lists_[status].Delete(id);
  }
  MarkChanged(status);
}

// The task is not put in the stopped list, so Resume cannot find it afterwards.
bool TransferTaskQueue::StopWaiting(int64_t id) {
  auto t = Take(StatusWaiting, id);
  if (t) t->status_ = StatusStopped;
  MarkChanged(StatusWaiting);
  return t != nullptr;
}

void TransferTaskQueue::ClearAll(int status) {
  if (!ValidStatus(status)) return;
  auto& list = lists_[status];
  // Works from a copy of the keys, so a task added after this point stays.
  auto ids = list.Keys();
  if (status == StatusProcessing) {
    for (auto id : ids)
      if (auto t = list.Get(id)) (*t)->status_ = StatusStopped;
  }
  for (auto id : ids) list.Delete(id);
  MarkChanged(status);
}

std::vector<TaskSnapshot> TransferTaskQueue::Get(int status) const {
  std::vector<TaskSnapshot> out;
  if (!ValidStatus(status)) return out;
  lists_[status].ForEach([&](const int64_t&, size_t, const TaskPtr& t) {
    out.push_back(t->Snapshot());
    return true;
  });
  return out;
}

TaskPtr TransferTaskQueue::GetFirstProcessing() const {
  auto t = lists_[StatusProcessing].First();
  return t ? *t : nullptr;
}

namespace {

// The long-poll loop: reads the version until it differs from the caller's,
// the timeout passes (checked after each 500 ms step) or ctx ends. Returns
// the last version read, 0 when ctx had ended before the first read.
int64_t WaitVersion(const Context& ctx, const std::atomic<int64_t>& version, int64_t known, int64_t timeoutMs) {
  auto start = Clock::now();
  int64_t v = 0;
  while (!ctx.Done()) {
    v = version.load();
    if (v != known || timeoutMs == 0) break;
    // Taken before the wait, so the timeout is noticed one step late: 1000 ms ends after about
    // 1500 ms.
    auto t = Clock::now();
    ctx.WaitFor(500ms);
    if (t - std::chrono::milliseconds(timeoutMs) > start) break;
  }
  return v;
}

}  // namespace

TransferTaskList TransferTaskQueue::WaitChange(const Context& ctx, int status, int64_t version, int64_t timeoutMs) {
  TransferTaskList out;
  if (!ValidStatus(status)) return out;
  // The version is read before the list. A change in between makes the list newer than its
  // version, and the next call then returns at once instead of missing it.
  out.version = WaitVersion(ctx, wrappers_[status].version, version, timeoutMs);
  wrappers_[status].lastReadTime = NowMillis();
  out.list = Get(status);
  return out;
}

TransferCounts TransferTaskQueue::WaitCountsChange(const Context& ctx, int64_t version, int64_t timeoutMs) {
  TransferCounts out;
  out.version = WaitVersion(ctx, version_, version, timeoutMs);
  // The position in counts is the status number.
  for (auto& l : lists_) out.counts.push_back(static_cast<int64_t>(l.Len()));
  return out;
}

// Raises the versions without any list change, so pollers return at their next check, normally
// within 500 ms.
void TransferTaskQueue::ForceNotifyChange(const std::vector<int>& statuses) {
  for (int s : statuses) {
    if (!ValidStatus(s)) continue;
    MarkChanged(s);
    wrappers_[s].lastReadTime = 0;
  }
}

// Applies from the next scheduling pass and starts none itself. Lowering the limit stops no
// running transfer, and 0 keeps new tasks of this confId waiting.
void TransferTaskQueue::SetMaxProcessingForConfId(const std::string& confId, int max) {
  std::lock_guard lock(limitsMu_);
  maxProcessingByConfId_[confId] = max;
}

void TransferTaskQueue::RemoveMaxProcessingForConfId(const std::string& confId) {
  std::lock_guard lock(limitsMu_);
  maxProcessingByConfId_.erase(confId);
}

// Refuses new tasks and makes later passes do nothing; running transfers continue to their end.
void TransferTaskQueue::Close() { closed_ = true; }

void TransferTaskQueue::SetOnSucceed(SucceedFunc f) {
  std::lock_guard lock(callbackMu_);
  onSucceed_ = std::move(f);
}

void TransferTaskQueue::SetOnFailed(FailedFunc f) {
  std::lock_guard lock(callbackMu_);
  onFailed_ = std::move(f);
}

}  // namespace tolvan::remotecontrol::transferqueue
