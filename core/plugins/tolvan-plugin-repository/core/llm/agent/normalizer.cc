/*
 * Wraps a chat model so that the tool calls in its stream leave with an index set, and warns when
 * a call's id, type or name changes midway. Stream applies the normaliser twice, first as the
 * inner model's chunk modifier and then on the chunks that come out; Generate passes straight
 * through. A normaliser remembers ids and its counter from chunk to chunk, so it must see the
 * chunks of one stream in order.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/normalizer.h"

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::repository::agent {

ConversationMessage toolCallChunkNormalizer::NormalizeMessage(const ConversationMessage& message) {
  if (message.ToolCalls.empty()) return message;
  ConversationMessage out = message;
  for (auto& call : out.ToolCalls) {
    int index = resolveIndex(call);
    call.Index = index;
    recordGroup(index, call);
  }
  return out;
}

// An index sent with the call wins, then the one remembered for its id, then a fresh number. Ids
// a, b, a without indexes give 0, 1, 0; a piece with neither then gets 2.
int toolCallChunkNormalizer::resolveIndex(const MessageToolCall& call) {
  if (call.Index) return *call.Index;
  std::string id(strutil::TrimSpace(call.ID));
  if (!id.empty()) {
    if (auto it = idToIndex_.find(id); it != idToIndex_.end()) return it->second;
    int index = nextSyntheticIndex_++;
    idToIndex_[id] = index;
    return index;
  }
  return nextSyntheticIndex_++;
}

void toolCallChunkNormalizer::recordGroup(int index, const MessageToolCall& call) {
  auto& g = groups_[index];
  recordField("id", index, std::string(strutil::TrimSpace(call.ID)), g.ID);
  recordField("type", index, std::string(strutil::TrimSpace(call.Type)), g.Type);
  recordField("name", index, std::string(strutil::TrimSpace(call.Name)), g.Name);
}

void toolCallChunkNormalizer::recordField(const char* field, int index, const std::string& value,
                                          std::string& slot) {
  // The first non-empty value stays in the slot. A later different one is only reported; the chunk
  // itself keeps what it carried.
  if (value.empty() || value == slot) return;
  if (slot.empty()) {
    slot = value;
    return;
  }
  // The key holds the index and both values, so a conflict repeated in many chunks is logged once.
  std::string key = fmt::format("{}:{}:{}:{}:{}", field, index, slot, value, field);
  if (!warn_ || !warnedConflicts_.insert(key).second) return;
  log::Warn("tool call chunk normalizer conflict field={} index={} keep={} drop={}", field, index, slot, value);
}

bool shouldNormalizeOpenAIStreamToolCalls(const LLMConfig* config) {
  if (!config) return false;
  std::string p = config->protocol();
  return p == "openai" || p == "ollama" || p == "azure-gpt";
}

bool fullStreamToolCallChecker(const Context&, MessageChunkStreamPtr stream) {
  // Closing in a destructor also covers a throw from Recv.
  struct Closer {
    MessageChunkStreamPtr& s;
    ~Closer() { s->Close(); }
  } closer{stream};
  toolCallChunkNormalizer n;
  while (auto chunk = stream->Recv()) {
    if (!n.NormalizeMessage(*chunk).ToolCalls.empty()) return true;
  }
  return false;
}

ConversationMessage normalizingToolCallingChatModel::Generate(const Context& ctx,
                                                               const std::vector<ConversationMessage>& messages,
                                                               const ChatOptions& opts) {
  return inner_->Generate(ctx, messages, opts);
}

MessageChunkStreamPtr normalizingToolCallingChatModel::Stream(const Context& ctx,
                                                              const std::vector<ConversationMessage>& messages,
                                                              const ChatOptions& opts) {
  // Shared because the modifier outlives this call and may be copied; all copies must use the same
  // id map.
  auto a = std::make_shared<toolCallChunkNormalizer>();
  ChatOptions o = opts;
  auto outer = opts.chunkModifier;
  o.chunkModifier = [a, outer](ConversationMessage chunk, bool final) {
    // The caller's modifier runs first, so calls it adds or alters are numbered too.
    if (outer) chunk = outer(std::move(chunk), final);
    if (final) return chunk;
    return a->NormalizeMessage(chunk);
  };
  auto s = inner_->Stream(ctx, messages, o);
  // Covers an inner model that ignores the modifier; calls already numbered keep their index.
  auto b = std::make_shared<toolCallChunkNormalizer>(false);
  return MapChunkStream(std::move(s), [b](ConversationMessage m) { return b->NormalizeMessage(m); });
}

ChatModelPtr normalizingToolCallingChatModel::WithTools(const std::vector<ToolDescriptor>& tools) {
  // Wrapped again, otherwise the model with tools would stream without normalising.
  return std::make_shared<normalizingToolCallingChatModel>(inner_->WithTools(tools));
}

std::string normalizingToolCallingChatModel::GetType() const {
  std::string t = inner_ ? inner_->GetType() : "";
  return t.empty() ? "normalizingToolCallingChatModel" : t;
}

std::optional<bool> normalizingToolCallingChatModel::IsCallbacksEnabled() const {
  auto v = inner_ ? inner_->IsCallbacksEnabled() : std::nullopt;
  // An unset answer becomes false, so callers here get a definite value.
  return v ? v : std::optional<bool>(false);
}

}  // namespace tolvan::repository::agent
