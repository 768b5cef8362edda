// The Gemini generateContent client: whole and streamed replies with
// function calls and thoughts. The provider's own parts are kept in the
// reply's extra map ("gemini_content_parts") and go back as they came, so
// thought parts and thought signatures survive later turns and a restore.
// Include from the agent's own sources (JSON).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent {

inline constexpr const char* kGeminiDefaultBase = "https://generativelanguage.googleapis.com";
inline constexpr const char* kGeminiContentPartsKey = "gemini_content_parts";
// A tool call's extra: the signature of the part that carried the call.
inline constexpr const char* kThoughtSignatureKey = "thought_signature";

struct geminiInlineData {
  std::string MIMEType;
  std::string Data;  // Base64
};

struct geminiFunctionCall {
  std::string Name;
  Json Args;  // an object, or null for none
  // Read when a provider nests it here; written on the part, where the API
  // takes it.
  std::string ThoughtSignature;
};

struct geminiFunctionResponse {
  std::string Name;
  Json Response;  // an object, or null for none
};

struct geminiPart {
  std::string Text;
  bool Thought = false;
  std::string ThoughtSignature;
  std::optional<geminiInlineData> InlineData;
  std::optional<geminiFunctionCall> FunctionCall;
  std::optional<geminiFunctionResponse> FunctionResponse;
  Json Raw;  // the provider's part this one replays (null or an object)

  // Raw with the typed fields over it; a bare thought part gets an empty
  // "text", since the provider wants one data key in every part.
  Json ToJson() const;
};

struct geminiContent {
  std::string Role;  // "user", "model", or empty for the system instruction
  std::vector<geminiPart> Parts;
  Json ToJson() const;
};

// Declared for the generation settings; the model never fills it (extraJson
// may add one).
struct geminiThinkingConfig {
  std::optional<bool> IncludeThoughts;
  int64_t ThinkingBudget = 0;
  std::string ThinkingLevel;
  Json ToJson() const;
};

struct geminiGenerationConfig {
  std::optional<float> Temperature;
  int64_t MaxOutputTokens = 0;
  std::optional<geminiThinkingConfig> ThinkingConfig;
  Json ToJson() const;  // always an object, maybe empty
};

struct geminiFunctionDeclaration {
  std::string Name;
  std::string Description;
  Json Parameters;  // a Gemini schema object, or null
};

struct geminiTool {
  std::vector<geminiFunctionDeclaration> FunctionDeclarations;
  Json ToJson() const;
};

struct geminiRequest {
  std::optional<geminiContent> SystemInstruction;
  std::vector<geminiContent> Contents;
  std::vector<geminiTool> Tools;
  geminiGenerationConfig GenerationConfig;
  Json ExtraFields;  // parsed extraJson, merged into the encoded body
  std::string Encode() const;
};

struct geminiUsageMetadata {
  std::optional<int64_t> PromptTokenCount;
  std::optional<int64_t> CandidatesTokenCount;
  std::optional<int64_t> TotalTokenCount;
  // None when every figure is 0 or less.
  std::optional<TokenUsage> toUsage() const;
};

// A reply, or one stream event: the first candidate's parts as they came.
struct geminiResponse {
  bool HasContent = false;
  std::vector<Json> Parts;
  geminiUsageMetadata UsageMetadata;
  Json Error;  // the provider's error object, null when none
  // Throws on a body that is not the expected JSON.
  static geminiResponse Decode(std::string_view body);
};

// One streamed function call.
struct geminiStreamCallState {
  std::string ID;
  std::string Name;
  std::string ArgsJSON;
};

// ---- conversions ----

// The system text joined into the instruction, the rest into contents.
// Throws the conversion's failure texts.
void toGeminiContents(const std::vector<ConversationMessage>& messages, std::optional<geminiContent>& system,
                      std::vector<geminiContent>& contents);
// Every part given exactly one data key in its Raw; parts with nothing to
// say are dropped.
std::vector<geminiPart> sanitizeGeminiParts(const std::vector<geminiPart>& parts);
bool geminiRawPartHasThoughtMetadata(const Json& raw);
geminiPart geminiPartFromRaw(const Json& raw);
std::vector<geminiPart> geminiPartsFromRaw(const std::vector<Json>& raws);
std::vector<Json> geminiSanitizedRawParts(const std::vector<Json>& raws);
std::vector<geminiTool> toGeminiTools(const std::vector<ToolDescriptor>& tools);
Json jsonSchemaToGeminiSchema(const Json& schema);
ConversationMessage geminiResponseToSchemaMessage(std::string_view body);
// prefix + "_" + 16 lower-case hex digits from the system's random source.
std::string randomID(std::string_view prefix);
Json mergeGeminiRawPart(const Json& earlier, const Json& later);
std::vector<Json> geminiStreamPartsForStorage(const std::vector<Json>& stored);
std::string geminiReasoningText(const std::vector<Json>& parts);

// ---- the model ----

// Never fails: NewChatModel has checked the key and the model; a blank
// baseUrl is the public endpoint.
ChatModelPtr newGeminiChatModel(const LLMConfig& config);

}  // namespace tolvan::repository::agent
