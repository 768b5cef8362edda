// What the export and import channels tell the page while a job runs:
// progress records, at most one per 300 ms for one object unless the object
// changes, one last record after the job, and each error the engine
// reports. The engines call these from their own worker threads too.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::handfunc {

// One progress record ("exportProcess", "importProcess").
struct StepProcess {
  std::string Name;
  int64_t Length = 0;
  int64_t Index = 0;
  int64_t Total = 0;
  int64_t Current = 0;
};
using ExportStepProcess = StepProcess;
using ImportStepProcess = StepProcess;
// {"name","length","index","total","current"}.
std::string StepProcessJson(const StepProcess& p);

inline constexpr int64_t kProgressIntervalMs = 300;

class JobReport {
 public:
  // Sends one message (method, JSON or text); a closed channel drops it.
  using Sender = std::function<void(std::string_view method, const std::string& text)>;
  // Milliseconds of a steady clock.
  using Clock = std::function<int64_t()>;

  // method: the progress record's name; cutErrors: errors above 1,024 bytes
  // go out as their first and last 512 bytes.
  JobReport(Sender send, std::string method, bool cutErrors = false, Clock now = SteadyMillis)
      : send_(std::move(send)), method_(std::move(method)), cutErrors_(cutErrors), now_(std::move(now)) {}
  // Over a channel: messages stop once it is closed.
  JobReport(const rpc::ChannelPtr& ch, std::string method, bool cutErrors = false);
  static int64_t SteadyMillis();

  void Progress(int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current);
  void Error(const std::exception& e);
  // The last values reported, once more.
  void Final();
  bool Failed() const;

 private:
  Sender send_;
  const std::string method_;
  const bool cutErrors_;
  Clock now_;
  mutable std::mutex mu_;
  std::string lastSentName_;
  int64_t lastSentMs_ = 0;
  StepProcess last_;
  bool failed_ = false;
};

// Sends one message (method, text) on a job's channel; nothing once it is closed.
void SendOnChannel(const rpc::ChannelPtr& ch, std::string_view method, const std::string& text);

// Closes a job's channel; a failure (the page went away) is logged.
void CloseJobChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason);

// The text cut to its first and last 512 bytes around " ... " when longer
// than 1,024 bytes.
std::string CutErrorText(const std::string& text);

}  // namespace tolvan::handfunc
