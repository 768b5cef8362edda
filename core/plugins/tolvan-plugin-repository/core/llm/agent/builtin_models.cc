// The chat models of the program's own clients, one line per protocol. An
// explicit list, called once on first use of the factory: static
// registration would be dropped by the linker from a static library.
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/gemini_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/responses_client.h"

namespace tolvan::repository::agent::detail {

void RegisterBuiltinChatModels() {
  StoreChatModelFactory("claude", newAnthropicChatModel);
  StoreChatModelFactory("gemini", newGeminiChatModel);
  StoreChatModelFactory("openai-response", newResponsesChatModel);
}

}  // namespace tolvan::repository::agent::detail
