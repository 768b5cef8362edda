// Gives every streamed tool-call piece an index before the pieces are
// joined: OpenAI-compatible servers do not all send one, some send only an
// id, some neither.
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

namespace tolvan::repository::agent {

// One per stream or reply; used by one task.
class toolCallChunkNormalizer {
 public:
  // warn false: conflicts are not logged (a second pass over chunks a first
  // normaliser has already seen and reported).
  explicit toolCallChunkNormalizer(bool warn = true) : warn_(warn) {}
  ConversationMessage NormalizeMessage(const ConversationMessage& message);

 private:
  struct toolCallChunkGroup {
    std::string ID, Type, Name;
  };
  int resolveIndex(const MessageToolCall& call);
  void recordGroup(int index, const MessageToolCall& call);
  void recordField(const char* field, int index, const std::string& value, std::string& slot);

  bool warn_;
  int nextSyntheticIndex_ = 0;
  std::map<std::string, int> idToIndex_;
  std::map<int, toolCallChunkGroup> groups_;
  std::set<std::string> warnedConflicts_;
};

bool shouldNormalizeOpenAIStreamToolCalls(const LLMConfig* config);
// Whether the stream's reply calls a tool; reads it whole when none shows
// and closes it on every way out.
bool fullStreamToolCallChecker(const Context& ctx, MessageChunkStreamPtr stream);

class normalizingToolCallingChatModel : public ChatModelApi {
 public:
  explicit normalizingToolCallingChatModel(ChatModelPtr inner) : inner_(std::move(inner)) {}
  ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions& opts = {}) override;
  MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions& opts = {}) override;
  ChatModelPtr WithTools(const std::vector<ToolDescriptor>& tools) override;
  std::string GetType() const override;
  std::optional<bool> IsCallbacksEnabled() const override;
  const ChatModelPtr& inner() const { return inner_; }

 private:
  ChatModelPtr inner_;
};

}  // namespace tolvan::repository::agent
