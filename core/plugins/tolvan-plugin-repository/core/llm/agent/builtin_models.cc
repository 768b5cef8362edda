// The chat models of the protocols the program speaks itself, one line per
// protocol. NewChatModel's registry starts from this list (a static
// initialiser in a library would be dropped by the linker).
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

namespace tolvan::repository::agent {

std::map<std::string, ChatModelFactory> builtinChatModelFactories() {
  return {
      {"claude", newAnthropicChatModel},
  };
}

}  // namespace tolvan::repository::agent
