/*
 * Turns a card event into the page's JSON and supplies the time and the ids that events carry.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"

#include <chrono>

#include "core/common/runtime/log.h"
#include "core/common/util/util.h"

namespace tolvan::repository::msg_card {

nlohmann::ordered_json ToJson(const MsgCardEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["status"] = e.Status;
  // An empty id drops its key. ordered_json keeps insertion order, so the order of these
  // statements is the key order on the wire.
  if (!e.ToolCallID.empty()) j["toolCallId"] = e.ToolCallID;
  if (!e.QuestionID.empty()) j["questionId"] = e.QuestionID;
  j["data"] = e.Data;
  j["time"] = e.Time;
  return j;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string GenCardId() {
  try {
    return util::NewUUIDv7();
  } catch (const std::exception& e) {
    // A version 4 id is random and does not sort by time.
    log::Warn("card id: version 7 failed, using version 4: {}", e.what());
    return util::NewUUID();
  }
}

}  // namespace tolvan::repository::msg_card
