// Message cards: the updates the assistant's tools push to the page while
// they work ("msgCard"). One card id covers every event of one tool call, so
// the page updates one card from start to end.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/emitter.h"

namespace tolvan::repository::msg_card {

// Status codes of the tool cards; the approval cards define their own.
inline constexpr int kStatusStarted = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusSucceeded = 2;

struct MsgCardEvent {
  std::string ID;          // "id"
  std::string Type;        // "type"
  int Status = 0;          // "status"
  std::string ToolCallID;  // "toolCallId", omitted when empty
  std::string QuestionID;  // "questionId", omitted when empty
  nlohmann::ordered_json Data = nlohmann::ordered_json::object();  // "data"
  int64_t Time = 0;        // "time", Unix seconds
};

// The page's JSON form of the event, keys in the order above.
nlohmann::ordered_json ToJson(const MsgCardEvent& e);

// Now in whole Unix seconds, for Time.
int64_t NowUnix();

// A new version-7 UUID (36 characters, lower-case hex with hyphens), or a
// random version-4 one when that cannot be made: ids of cards, approvals,
// questions and background shells.
std::string GenCardId();

}  // namespace tolvan::repository::msg_card
