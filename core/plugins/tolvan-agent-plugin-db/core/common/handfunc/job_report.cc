/*
 * Turns a job's counters and errors into messages on its channel. JobReport keeps the latest
 * record and the failure flag under one mutex and also sends while holding it, so reports from
 * several worker threads go out one at a time and in order. The sender must therefore not call
 * back into the same report.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"

namespace tolvan::handfunc {

int64_t JobReport::SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

JobReport::JobReport(const rpc::ChannelPtr& ch, std::string method, bool cutErrors)
    : JobReport([ch](std::string_view m, const std::string& text) { SendOnChannel(ch, m, text); }, std::move(method),
                cutErrors) {}

void SendOnChannel(const rpc::ChannelPtr& ch, std::string_view method, const std::string& text) {
  if (ch->IsClosed()) return;
  try {
    ch->Send(packet::CreatePacket(method, 0, text));
  } catch (const rpc::ChannelClosedError&) {
    // Closed by the page meanwhile: nothing more reaches it.
  }
}

std::string StepProcessJson(const StepProcess& p) {
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["length"] = p.Length;
  j["index"] = p.Index;
  j["total"] = p.Total;
  j["current"] = p.Current;
  // A name with bytes that are not UTF-8 would make a plain dump throw; here they are replaced.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CloseJobChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Warn("job: close channel: {}", e.what());
  }
}

std::string CutErrorText(const std::string& text) {
  if (text.size() <= 1024) return text;
  // A text of 3,000 bytes becomes 512 + 5 + 512 = 1,029.
  return text.substr(0, 512) + " ... " + text.substr(text.size() - 512);
}

void JobReport::Progress(int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
  std::lock_guard l(mu_);
  // Kept even when the record is held back below, so that Final sends the newest values.
  last_ = {name, length, index, total, current};
  const int64_t now = now_();
  // With one name sent at 0 ms, calls at 100, 200 and 300 are dropped and the one at 400 goes out.
  if (name == lastSentName_ && now - lastSentMs_ <= kProgressIntervalMs) return;
  lastSentName_ = name;
  lastSentMs_ = now;
  send_(method_, StepProcessJson(last_));
}

void JobReport::Error(const std::exception& e) {
  std::lock_guard l(mu_);
  // Set before sending, so the job counts as failed even if the send throws.
  failed_ = true;
  send_("error", cutErrors_ ? CutErrorText(e.what()) : std::string(e.what()));
}

void JobReport::Final() {
  std::lock_guard l(mu_);
  send_(method_, StepProcessJson(last_));
}

bool JobReport::Failed() const {
  std::lock_guard l(mu_);
  return failed_;
}

}  // namespace tolvan::handfunc
