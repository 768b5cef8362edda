// The transfer queue of one page: every download and upload the page starts
// (file manager, terminal ZMODEM, SCP) is a task in exactly one of five lists,
// one per status. The queue decides when a waiting task may start (a limit per
// connection), runs each task's transfer function in a thread of its own,
// smooths speed and remaining time, and offers long polls by version so the
// page can follow changes without a stream of messages.
//
// The transfer itself is the caller's function: it copies the bytes, reports
// the running total with UpdateCurrent, and ends early (returning normally)
// once the task's Status is no longer Processing. Throwing moves the task to
// the failed list (myioutil::EofError counts as success).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/runtime/context.h"
#include "core/common/util/collectionutil/safe_ordered_map.h"

namespace tolvan::remotecontrol::transferqueue {

// Both the state of a task and the index of the list that holds it.
enum TaskStatus : uint8_t {
  StatusProcessing = 0,
  StatusWaiting = 1,
  StatusStopped = 2,
  StatusFailed = 3,
  StatusSucceeded = 4,
};
inline constexpr int kStatusCount = 5;

enum TaskType : uint8_t {
  TypeDownload = 0,  // remote to local
  TypeUpload = 1,    // local to remote
};

// The finished lists keep this many of their newest tasks.
inline constexpr size_t kMaxFinishedTasks = 1000;

// A copy of a task's sixteen public fields, as the page sees it.
struct TaskSnapshot {
  int64_t Id = 0;
  std::string ConfId;
  TaskType Type = TypeDownload;
  TaskStatus Status = StatusWaiting;
  std::string Error;
  int64_t Total = 0;
  int64_t Current = 0;
  uint32_t LastSpeed = 0;
  uint32_t Speed = 0;
  int64_t RemainingTime = 0;
  std::string Name;
  std::string SrcPath;
  std::string TargetPath;
  int64_t CreatedTime = 0;
  int64_t CompletedTime = 0;
  bool AllowRestart = false;
};
// The JSON keys in order: "id", "confId", "type", "status", "error", "total",
// "current", "lastSpeed", "speed", "remainingTime", "name", "srcPath",
// "targetPath", "createdTime", "completedTime", "allowRestart".
void to_json(nlohmann::ordered_json& j, const TaskSnapshot& t);

class TransferTask;
class TransferTaskQueue;
using TaskPtr = std::shared_ptr<TransferTask>;
using QueuePtr = std::shared_ptr<TransferTaskQueue>;
// The transfer: throws its failure; returns when done or when stopped.
using StartFunc = std::function<void(TransferTask& task)>;

// A live task, shared by the queue, its run and the caller of AddTask.
class TransferTask {
 public:
  TransferTask(TaskSnapshot fields, StartFunc fn);
  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;

  int64_t Id() const { return id_; }
  const std::string& ConfId() const { return confId_; }
  TaskType Type() const { return type_; }
  int64_t Total() const { return total_.load(); }
  const std::string& Name() const { return name_; }
  const std::string& SrcPath() const { return srcPath_; }
  const std::string& TargetPath() const { return targetPath_; }
  TaskStatus Status() const { return static_cast<TaskStatus>(status_.load()); }
  int64_t Current() const { return current_.load(); }
  uint32_t Speed() const { return speed_.load(); }
  std::string ErrorText() const;

  // The running total of bytes moved (not a delta). Marks nothing changed:
  // the run's ticker does that every other second.
  void UpdateCurrent(int64_t current);
  // For a transfer that learns its size as it goes (a folder's files met so
  // far).
  void SetTotal(int64_t total) { total_ = total; }
  TaskSnapshot Snapshot() const;

 private:
  friend class TransferTaskQueue;

  const int64_t id_;
  const std::string confId_;
  const TaskType type_;
  std::atomic<int64_t> total_;
  const std::string name_, srcPath_, targetPath_;
  const int64_t createdTime_;
  const bool allowRestart_;
  const StartFunc startFunc_;

  std::atomic<uint8_t> status_;
  std::atomic<int64_t> current_{0};
  std::atomic<uint32_t> lastSpeed_{0};
  std::atomic<uint32_t> speed_{0};
  std::atomic<int64_t> remainingTime_{0};
  std::atomic<int64_t> lastRemainingTime_{0};
  std::atomic<int64_t> completedTime_{0};
  std::atomic<int64_t> updatedCurrentTime_{0};
  mutable std::mutex errMu_;
  std::string error_;

  // Runs: each start gets a new generation; only the current generation's
  // end moves the task, and a run begins only once the previous function
  // has returned.
  std::mutex runMu_;
  std::condition_variable runCv_;
  uint64_t generation_ = 0;
  bool running_ = false;
};

struct TransferTaskList {
  int64_t version = 0;
  std::vector<TaskSnapshot> list;
};
void to_json(nlohmann::ordered_json& j, const TransferTaskList& l);

struct TransferCounts {
  int64_t version = 0;
  std::vector<int64_t> counts;
};
void to_json(nlohmann::ordered_json& j, const TransferCounts& c);

class TransferTaskQueue : public std::enable_shared_from_this<TransferTaskQueue> {
 public:
  using SucceedFunc = std::function<void(const TaskPtr& task)>;
  using FailedFunc = std::function<void(const TaskPtr& task, const std::string& err)>;

  explicit TransferTaskQueue(int maxProcessing);
  TransferTaskQueue(const TransferTaskQueue&) = delete;
  TransferTaskQueue& operator=(const TransferTaskQueue&) = delete;

  // Queues a transfer as waiting and runs a scheduling pass. Throws
  // "transferqueue is closed" after Close.
  TaskPtr AddTask(TaskType type, int64_t total, const std::string& name, const std::string& srcPath,
                  const std::string& targetPath, bool allowRestart, const std::string& confId, StartFunc fn);
  // Runs the transfer at once in the calling thread, whatever the limits,
  // and returns the task after the run ended. Throws "transfer queue is
  // closed" after Close.
  TaskPtr SyncStartTask(TaskType type, int64_t total, const std::string& name, const std::string& srcPath,
                        const std::string& targetPath, bool allowRestart, const std::string& confId, StartFunc fn);

  // Each returns whether the id was in the list it acts on.
  bool Stop(int64_t id);
  bool Resume(int64_t id);
  // Only for the failed and succeeded lists; any other status does nothing.
  bool Restart(int status, int64_t id);
  // Statuses beyond the last list do nothing.
  void Clear(int status, int64_t id);
  // Takes a waiting task out of the queue, marked stopped, before it can
  // start; false when it is not waiting (any more).
  bool StopWaiting(int64_t id);
  void ClearAll(int status);

  // Copies in list order; empty for a status beyond the last list.
  std::vector<TaskSnapshot> Get(int status) const;
  TaskPtr GetFirstProcessing() const;
  // Long polls: return once the version differs from the caller's, at once
  // for a timeout of 0, else after the first 500 ms step that begins more
  // than the timeout after the call, or when ctx ends.
  TransferTaskList WaitChange(const Context& ctx, int status, int64_t version, int64_t timeoutMs);
  TransferCounts WaitCountsChange(const Context& ctx, int64_t version, int64_t timeoutMs);
  // Marks each list changed and forgets when it was last read.
  void ForceNotifyChange(const std::vector<int>& statuses);
  int64_t Version() const { return version_.load(); }
  int64_t ListVersion(int status) const;

  void SetMaxProcessingForConfId(const std::string& confId, int max);
  void RemoveMaxProcessingForConfId(const std::string& confId);
  // Stops new tasks and scheduling; running tasks finish normally.
  void Close();
  bool Closed() const { return closed_.load(); }

  // The owner of the page socket sets these; the last assignment wins. They
  // run in the task's run thread, outside every list lock.
  void SetOnSucceed(SucceedFunc f);
  void SetOnFailed(FailedFunc f);

  const int MaxProcessing;

 private:
  using List = collectionutil::SafeOrderedMap<int64_t, TaskPtr>;
  struct Wrapper {
    std::atomic<int64_t> lastReadTime{0};
    std::atomic<int64_t> version{0};
  };

  TaskPtr NewTask(TaskType type, int64_t total, const std::string& name, const std::string& srcPath,
                  const std::string& targetPath, bool allowRestart, const std::string& confId, StartFunc fn,
                  TaskStatus status);
  void MarkChanged(int status);
  // Removes the task from the list and returns it; null when it is not there.
  TaskPtr Take(int status, int64_t id);
  void Schedule();
  void SchedulePass();
  // Starts a new generation of the task's run in a thread of its own.
  void StartRun(const TaskPtr& t);
  uint64_t NextGeneration(const TaskPtr& t);
  void Run(const TaskPtr& t, uint64_t generation);
  void Ticker(const TaskPtr& t, uint64_t generation);
  void Finish(const TaskPtr& t, std::exception_ptr err);
  void PutFinished(int status, const TaskPtr& t);

  List lists_[kStatusCount];
  Wrapper wrappers_[kStatusCount];
  std::atomic<int64_t> version_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> idCounter_{0};

  // One scheduling pass at a time; a pass asked for meanwhile runs again.
  std::atomic<bool> scheduling_{false};
  std::atomic<bool> scheduleAgain_{false};

  mutable std::mutex limitsMu_;
  std::unordered_map<std::string, int> maxProcessingByConfId_;

  mutable std::mutex callbackMu_;
  SucceedFunc onSucceed_;
  FailedFunc onFailed_;
};

// A new empty queue whose default limit per connection is maxProcessing.
QueuePtr CreateTaskQueue(int maxProcessing);

// Milliseconds since the Unix epoch.
int64_t NowMillis();

}  // namespace tolvan::remotecontrol::transferqueue
