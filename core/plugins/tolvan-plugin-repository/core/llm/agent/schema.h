// The assistant's chat messages, tool descriptions, chunk streams and the
// chat model contract every provider client implements. Include from the
// agent's own sources: it pulls in nlohmann/json.hpp.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"

namespace tolvan::repository::agent {

using Json = nlohmann::ordered_json;

// One part of a message with several: text, or an image as Base64 data with
// its MIME type (or an address).
struct MessagePart {
  std::string Type;  // "text" or "image_url"
  std::string Text;
  std::string ImageData;
  std::string MIMEType;
  std::string ImageURL;
  std::string ImageDetail;  // "auto" for the page's images
};

struct MessageToolCall {
  std::optional<int> Index;
  std::string ID;
  std::string Type;  // "function"
  std::string Name;
  std::string Arguments;  // JSON text, maybe in pieces while streaming
  Json Extra;             // null or an object
};

struct TokenUsage {
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;  // of the prompt tokens, those read from the provider's cache
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ResponseMeta {
  std::string FinishReason;
  std::optional<TokenUsage> Usage;
};

struct ConversationMessage {
  std::string Role;  // "system", "user", "assistant", "tool"
  std::string Content;
  std::vector<MessagePart> MultiContent;
  std::string ReasoningContent;
  std::vector<MessageToolCall> ToolCalls;
  std::string ToolCallID;  // tool messages
  std::string ToolName;
  std::optional<ResponseMeta> Meta;
  Json Extra;  // null or an object of named values
};

// The chunks of one reply joined: text and reasoning appended, tool-call
// pieces merged by index (ids, types and names must agree), the largest of
// each usage figure, extras merged. Throws on conflicting pieces or an empty
// list.
ConversationMessage ConcatMessages(const std::vector<ConversationMessage>& chunks);

struct ToolDescriptor {
  std::string Name;
  std::string Desc;
  Json Params;  // a JSON Schema object, or null for none

  // {"type":"function","function":{"name","description","parameters"}}'s
  // inner schema: always an object schema.
  Json ToJSONSchema() const;
  static ToolDescriptor FromToolInfo(const tools::ToolInfo& info);
  // A page-defined tool: its parameters are a JSON Schema object or its text.
  static ToolDescriptor FromParameters(std::string name, std::string desc, const Json& parameters);
};

// A reply arriving in chunks. Recv gives the next chunk, nullopt at the end,
// or throws the producer's error (once). Close may come at any time; the
// producer's further sends are dropped and it is told to stop.
class MessageChunkStream {
 public:
  virtual ~MessageChunkStream() = default;
  virtual std::optional<ConversationMessage> Recv() = 0;
  virtual void Close() = 0;
};
using MessageChunkStreamPtr = std::shared_ptr<MessageChunkStream>;

// The stream of the program's own producers: room for 8 chunks, at most one
// error, sends dropped once the reader closed.
class ChanChunkStream : public MessageChunkStream, public std::enable_shared_from_this<ChanChunkStream> {
 public:
  ChanChunkStream();
  std::optional<ConversationMessage> Recv() override;
  void Close() override;

  // Producer side. Send is false once the reader closed.
  bool Send(ConversationMessage chunk);
  void SendError(std::exception_ptr err);
  void Finish();
  // Runs when the reader closes (the producer stops its request there).
  void OnClose(std::function<void()> fn);

 private:
  struct Item {
    std::optional<ConversationMessage> chunk;
    std::exception_ptr err;
  };
  Chan<Item> ch_;
  std::mutex mu_;
  bool errorSent_ = false;
  bool readerClosed_ = false;
  std::function<void()> onClose_;
};

// The reader's handle of a producer's stream: dropping it closes the stream,
// so a producer never waits on a reader that is gone.
MessageChunkStreamPtr ReaderEnd(std::shared_ptr<ChanChunkStream> stream);

// Each chunk of inner passed through fn.
MessageChunkStreamPtr MapChunkStream(MessageChunkStreamPtr inner,
                                     std::function<ConversationMessage(ConversationMessage)> fn);

// Per-call options of a chat model.
struct ChatOptions {
  // Replaces each streamed chunk before it is passed on; final is true for
  // the stream's last signal (then the chunk may be empty).
  std::function<ConversationMessage(ConversationMessage chunk, bool final)> chunkModifier;
};

class ChatModelApi {
 public:
  virtual ~ChatModelApi() = default;
  virtual ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                                       const ChatOptions& opts = {}) = 0;
  virtual MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                                       const ChatOptions& opts = {}) = 0;
  virtual std::shared_ptr<ChatModelApi> WithTools(const std::vector<ToolDescriptor>& tools) = 0;
  // Empty when the model names no type.
  virtual std::string GetType() const { return ""; }
  virtual std::optional<bool> IsCallbacksEnabled() const { return std::nullopt; }
};
using ChatModelPtr = std::shared_ptr<ChatModelApi>;

// Runs the tool calls of one assistant message, one tool message per call in
// call order; each call sees its call id in the context. A call of a tool
// not in the set goes to the unknown-tool handler. What a tool throws ends
// the batch.
class ToolBatchRunner {
 public:
  using UnknownToolHandler =
      std::function<std::string(const Context& ctx, const std::string& name, const std::string& arguments)>;
  ToolBatchRunner(std::vector<tools::AgentToolPtr> tools, UnknownToolHandler unknown);
  // done, when given, holds the messages of the calls that finished, also
  // when a later one throws.
  std::vector<ConversationMessage> Run(const Context& ctx, const ConversationMessage& assistant,
                                       std::vector<ConversationMessage>* done = nullptr) const;
  std::vector<ToolDescriptor> Descriptors() const;

 private:
  std::vector<tools::AgentToolPtr> tools_;
  UnknownToolHandler unknown_;
};

}  // namespace tolvan::repository::agent
