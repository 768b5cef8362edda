// The server-sent event reader of the streamed replies, and the provider
// data a message keeps in its extra map so that the next request (maybe
// after a round trip through the page) can send it back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent {

struct sseEvent {
  std::string Event;
  std::string Data;  // the data lines joined with "\n"
};

// A line or an event over this ends the stream.
inline constexpr size_t kMaxEventBytes = 16u << 20;
inline constexpr const char* kEventTooLarge = "stream error: event over 16 MiB";

// Reads events from one response body; lines end in "\n" or "\r\n", field
// values lose their surrounding white space, "id:" and "retry:" are skipped.
class sseReader {
 public:
  explicit sseReader(http::BodyReader* body) : body_(body) {}
  // The next event; nullopt at the end of the body. Throws the body's read
  // error or the size bound's.
  std::optional<sseEvent> Next();

 private:
  // One line without its terminator; nullopt at the end of the body.
  std::optional<std::string> readLine();
  static constexpr size_t kReadBytes = 64 * 1024;
  http::BodyReader* body_;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

inline constexpr const char* kReasoningContentKey = "reasoning-content";

std::optional<ConversationMessage> assistantMetadataChunk(const Json& extra, const std::optional<TokenUsage>& usage);

void setOpenAIResponseID(ConversationMessage* m, std::string_view id);
void setOpenAIResponseStatus(ConversationMessage* m, std::string_view status);
void setOpenAIIncompleteDetails(ConversationMessage* m, const Json& details);
void setOpenAIResponseOutputItems(ConversationMessage* m, const std::vector<Json>& items);
void setAnthropicContentBlocks(ConversationMessage* m, const std::vector<Json>& blocks);
void setGeminiContentParts(ConversationMessage* m, const std::vector<Json>& parts);
std::vector<Json> openAIResponseOutputItemsFromMessage(const ConversationMessage* m);
std::vector<Json> anthropicContentBlocksFromMessage(const ConversationMessage* m);
std::vector<Json> geminiContentPartsFromMessage(const ConversationMessage* m);

std::string extraOptionalString(const Json* value);
bool isOpenAIResponseIncomplete(const ConversationMessage* m);
std::pair<size_t, std::string> messageIndexAfterLatestOpenAIResponseID(const std::vector<ConversationMessage>& ms);
std::string imageDataURL(std::string_view data, std::string_view mimeType);

}  // namespace tolvan::repository::agent
