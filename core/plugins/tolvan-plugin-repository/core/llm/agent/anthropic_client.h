// The chat model of the Anthropic Messages API (and the services that speak
// it): one JSON POST per call, answered by one JSON object or, streamed, by
// server-sent events. The reply's raw content blocks are kept in the
// message's extra map, so that thinking blocks with their signatures and
// tool-use blocks go back to the provider unchanged in later turns, also
// after the conversation made a round trip through the page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::http {
class BodyReader;
}

namespace tolvan::repository::agent {

struct LLMConfig;
class ChanChunkStream;

inline constexpr const char* kAnthropicDefaultBase = "https://api.anthropic.com/v1";
inline constexpr const char* kAnthropicDefaultVersion = "2023-06-01";
// The API refuses a call without "max_tokens": this many when none is configured.
inline constexpr int64_t kAnthropicDefaultMaxTokens = 4096;
inline constexpr const char* kAnthropicBodyEndedEarly = "anthropic stream error: body ended before message_stop";

// False when the base names a service that takes no version header.
bool anthropicVersionRequired(std::string_view baseURL);
// The model for a validated configuration; never fails.
ChatModelPtr newAnthropicChatModel(const LLMConfig& config);

// ---- the request ----

struct anthropicImageSource {
  std::string Type = "base64";
  std::string MediaType;
  std::string Data;
};

// One content block of a request: a copy of Raw (a stored block it
// replays, or nothing) with the set fields over it.
struct anthropicPart {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string Signature;
  std::optional<anthropicImageSource> Source;
  std::string ID;
  std::string Name;
  std::optional<Json> Input;  // an object
  std::string ToolUseID;
  std::string Content;
  Json Raw;  // null or an object
  Json ToJSON() const;
};

struct anthropicMessage {
  std::string Role;  // "user" or "assistant"
  std::vector<anthropicPart> Content;
  Json ToJSON() const;
};

struct anthropicTool {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // JSON text
};

struct anthropicRequest {
  std::string Model;
  std::optional<int64_t> MaxTokens;
  std::optional<float> Temperature;
  std::string System;
  std::vector<anthropicMessage> Messages;
  std::vector<anthropicTool> Tools;
  bool Stream = false;
  Json ExtraFields;  // null or an object, deep-merged over the body
  // The body: the fields in their order, the extra fields merged in; the
  // call alone decides "stream".
  Json ToJSON() const;
};

// The system text and the messages of a conversation. Throws on a role or a
// part the API cannot take.
struct anthropicConversation {
  std::string System;
  std::vector<anthropicMessage> Messages;
};
anthropicConversation toAnthropicMessages(const std::vector<ConversationMessage>& messages);
// An assistant message's blocks: its stored blocks when it has them, else
// its text and tool calls.
std::vector<anthropicPart> anthropicPartsFromMessage(const ConversationMessage& m);
std::vector<anthropicTool> toAnthropicTools(const std::vector<ToolDescriptor>& tools);

// ---- the reply ----

struct anthropicUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  // The figures present in j (an object) replace this one's.
  void MergeFrom(const Json& j);
  // nullopt when every figure is 0 or less.
  std::optional<TokenUsage> toTokenUsage() const;
};

struct anthropicResponse {
  std::vector<Json> Content;
  anthropicUsage Usage;
};

ConversationMessage anthropicResponseToSchemaMessage(const std::string& body);
std::string anthropicBlockInputJSONString(const Json& block);
std::string anthropicReasoningText(const std::vector<Json>& blocks);
// Stores the blocks and their reasoning text in the message.
void applyAnthropicContentBlocks(ConversationMessage& m, const std::vector<Json>& blocks);

// ---- the stream ----

// One event's data as far as it decodes; absent members are empty.
struct anthropicStreamEvent {
  std::string Type;
  int Index = 0;
  std::optional<Json> MessageUsage;  // message.usage
  std::optional<Json> Usage;
  std::optional<Json> ContentBlock;  // an object
  std::optional<Json> Delta;         // an object
  std::string ErrorMessage;
  static anthropicStreamEvent From(const Json& data);
};

struct anthropicStreamBlock {
  std::string Type, ID, Name;
  Json Raw = Json::object();  // the block as content_block_start gave it
  std::string Text, Thinking, Signature, InputJSON;
};

void finalizeAnthropicStreamBlock(anthropicStreamBlock& b);
std::vector<Json> anthropicStreamBlocksForStorage(std::map<int, anthropicStreamBlock>& blocks);
// Reads the events of body into stream until message_stop; throws what ends
// it otherwise (an error event, an undecodable event, a read failure, the
// end of the body). Returns early once the reader closed the stream.
void streamAnthropicMessages(http::BodyReader* body, ChanChunkStream& stream);

}  // namespace tolvan::repository::agent
