// The assistant's plain HTTP routes: try a model configuration with one
// short question ("/llm/test") and ask one question outside any chat
// ("/llm/ask"). Stateless: the configuration comes with each request.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent {

inline constexpr const char* kDefaultTestPrompt = "reply with 'ok' only";
inline constexpr auto kEndpointTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxRequestBody = 16u << 20;

struct SingleTurnResult {
  ConversationMessage message;
  int64_t latencyMs = 0;
};
struct LLMConfig;
// One user message, no system prompt, no tools; the time from before the
// model is built until its reply.
SingleTurnResult generateSingleTurn(const Context& ctx, const LLMConfig& config, const std::string& prompt);

// "panic: <text>" of what escaped a handler.
std::string panicAsError(const std::exception_ptr& e);
// Runs a handler; what escapes it is logged with the handler's name and
// answered as code 3.
void recoverHTTPPanic(http::ResponseWriter& w, const char* handlerName, const std::function<void()>& handler);

void TestHandle(http::ResponseWriter& w, http::Request& r);
void AskHandle(http::ResponseWriter& w, http::Request& r);
struct CatalogSettings;
// "/llm/models" with the adapters' host names and the local Ollama address.
http::Handler ListModelsHandler(CatalogSettings settings);

}  // namespace tolvan::repository::agent
