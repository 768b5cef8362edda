// The model settings the page sends, their reduction to one wire protocol,
// their checks, the chat model built from them, and the rules for the
// free-form extra request fields and the deep copies of message extras.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent {

struct LLMConfig {
  std::string APIType;
  std::string Protocol;
  std::string BaseURL;
  std::string APIKey;  // kept in memory only: never logged, written or echoed
  std::string APIVersion;
  std::string Model;
  std::optional<double> Temperature;
  int64_t Timeout = 0;  // seconds of one chat turn; 0 or less: 600
  int64_t ContextWindowTokens = 0;
  int64_t MaxOutputTokens = 0;
  bool SupportsImageInput = false;
  bool SupportsImageOutput = false;
  std::string ExtraJSON;

  // Reads the page's JSON object; unknown keys are ignored, a wrong type fails.
  static LLMConfig FromJSON(const Json& j);
  // "openai" for an absent configuration (see ProtocolOf).
  std::string protocol() const;
  void Validate() const;
};

std::string normalizedProtocol(std::string_view protocol, std::string_view apiType);
std::string ProtocolOf(const LLMConfig* config);
bool usesManualStreamingLoop(const LLMConfig* config);
bool shouldSendTemperature(std::string_view protocol, std::string_view model);

// The chat model for the configuration: the OpenAI-compatible client (behind
// the tool-call normaliser) for openai, ollama and azure-gpt; the registered
// factory for the other protocols.
ChatModelPtr NewChatModel(const Context& ctx, const LLMConfig& config);
using ChatModelFactory = std::function<ChatModelPtr(const LLMConfig&)>;
// Replaces the factory of a protocol (tests); the registry starts from
// builtinChatModelFactories.
void RegisterChatModelFactory(const std::string& protocol, ChatModelFactory factory);
// The program's own clients by protocol (builtin_models.cc).
std::map<std::string, ChatModelFactory> builtinChatModelFactories();

// ---- extra request fields ----

// Blank text: null. Otherwise one JSON object whose values are loosened;
// an object without members gives null. Throws the parse error.
Json parseExtraJSON(std::string_view text);
void normalizeLooseJSONValue(Json& value);
Json decodeJSONStringValue(const std::string& text);
// value encoded, then extra merged in by deepMergeMap (a null stays null).
std::string marshalJSONWithExtra(const Json& value, const Json& extra);
void deepMergeMap(Json& target, const Json& source);
// RFC 7386: objects merged member by member, a null removes the member.
void MergePatch(Json& target, const Json& patch);

Json cloneExtraMap(const Json& object);
Json cloneJSONValue(const Json& value);

}  // namespace tolvan::repository::agent
