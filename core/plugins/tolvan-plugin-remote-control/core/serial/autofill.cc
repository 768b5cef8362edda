/*
 * Answers prompts in a session's text by rules. Received pieces are appended to one window, so a
 * prompt split between reads is still found, and each rule keeps its own search position in that
 * window. A match hands the fill to a task of its own, so a slow write does not hold up the
 * reader. When the window is trimmed, the positions are moved along with it.
 */
#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

namespace tolvan::remotecontrol::serial {

using jsonrecord::Field;

namespace {

constexpr size_t kWindowMax = 4096;
constexpr size_t kWindowKeep = 2048;

}  // namespace

// fired and searchFrom are not read from the record, so a decoded rule starts unanswered and
// searches from the window's beginning.
void from_json(const nlohmann::json& j, AutoFillConfig& c) {
  c.listenContent = Field<std::string>(j, "listenContent");
  c.fillContent = Field<std::string>(j, "fillContent");
  c.onlyOnce = Field<bool>(j, "onlyOnce");
  c.appendEnter = Field<bool>(j, "appendEnter");
}

std::vector<AutoFillConfig> DecodeAutoFills(const nlohmann::json& obj) {
  std::vector<AutoFillConfig> out;
  for (auto& r : Field<nlohmann::json>(obj, "autoFills")) out.push_back(r.get<AutoFillConfig>());
  return out;
}

AutoFill::AutoFill(std::vector<AutoFillConfig> rules, std::function<void(const std::string&)> write)
    : rules_(std::move(rules)), write_(std::move(write)) {}

void AutoFill::Process(std::string_view received) {
  if (rules_.empty()) return;
  window_.append(received);
  for (auto& r : rules_) {
    if (r.fired && r.onlyOnce) continue;
    size_t at;
    if (r.listenContent.empty()) {
      // Nothing to look for: the first read, then each read that brings text.
      if (r.fired && r.searchFrom >= window_.size()) continue;
      at = window_.size();
    } else {
      at = window_.find(r.listenContent, r.searchFrom);
      if (at == std::string::npos) continue;
      at += r.listenContent.size();
    }
    r.fired = true;
    // The search resumes behind this match, so text already answered cannot fire the rule again.
    r.searchFrom = at;
    std::string fill = r.fillContent + (r.appendEnter ? "\r\n" : "");
    Go("auto-fill", [write = write_, fill] {
      try {
        write(fill);
      } catch (...) {
        log::Debug("auto-fill write failed: {}", CurrentExceptionMessage());
      }
    });
  }
  if (window_.size() > kWindowMax) {
    // A window of 4097 bytes loses its first 2049; a searchFrom of 4000 becomes 1951, and one
    // inside the removed part becomes 0.
    size_t cut = window_.size() - kWindowKeep;
    window_.erase(0, cut);
    for (auto& r : rules_) r.searchFrom = r.searchFrom > cut ? r.searchFrom - cut : 0;
  }
}

void processAutoFill(std::string_view received, AutoFill& fill) { fill.Process(received); }

}  // namespace tolvan::remotecontrol::serial
