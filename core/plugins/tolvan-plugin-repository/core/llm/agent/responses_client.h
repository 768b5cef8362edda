// The chat model of the "openai-response" protocol: the OpenAI Responses
// API, one POST to "<base>/responses" per call, answered by one JSON object
// or by server-sent events.
//
// Turns chain through the conversation itself: every reply leaves its
// response id, status and output items in the assistant message's extra map,
// and the next request names the latest id as previous_response_id and sends
// only what came after it. Without a stored id the whole conversation goes,
// each assistant turn replayed from its stored output items, so a history
// the page restored continues either way. No temperature is ever sent.
//
// Include from the agent's own sources: it pulls in nlohmann/json.hpp.
#pragma once

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent {

// The base address of a configuration without one.
inline constexpr const char* kResponsesDefaultBaseURL = "https://api.openai.com/v1";

// Never fails: NewChatModel has validated the configuration.
ChatModelPtr newResponsesChatModel(const LLMConfig& config);

}  // namespace tolvan::repository::agent
