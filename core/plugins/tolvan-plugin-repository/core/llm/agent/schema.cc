/*
 * Joins streamed chunks into whole messages, carries chunks from a producer to a reader, and runs
 * the tool calls of a reply. A producer feeds a ChanChunkStream with Send, SendError and Finish,
 * while the reader takes chunks with Recv, directly or through the handle from ReaderEnd or a
 * mapping stream. ConcatMessages then merges the chunks, and ToolBatchRunner::Run turns the merged
 * calls into tool messages. The stream's mutex guards its flags and close callback, and is not
 * held during channel operations or callbacks.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::agent {

namespace {

// A piece's field joined into the call's: empty pieces carry nothing, a
// different value is a conflict.
void joinField(std::string& slot, const std::string& piece, const char* field, int index) {
  if (piece.empty()) return;
  if (slot.empty()) {
    slot = piece;
  } else if (slot != piece) {
    throw Error(fmt::format("cannot concat tool calls: conflicting {} at index {}: {} and {}", field, index, slot,
                            piece));
  }
}

}  // namespace

// Throws on an empty list, so a stream that ended without a chunk becomes an error here, not an
// empty message.
ConversationMessage ConcatMessages(const std::vector<ConversationMessage>& chunks) {
  if (chunks.empty()) throw Error("cannot concat messages: no chunks");
  ConversationMessage out;
  // Sorted by index, so calls come out in index order even when pieces of call 1 arrive before
  // those of call 0.
  std::map<int, MessageToolCall> calls;
  std::vector<MessageToolCall> unindexed;
  for (const auto& c : chunks) {
    // Roles have no index; -1 merely fills that place in the error text. Chunks of two different
    // roles throw.
    joinField(out.Role, c.Role, "role", -1);
    out.Content += c.Content;
    out.ReasoningContent += c.ReasoningContent;
    for (const auto& p : c.MultiContent) out.MultiContent.push_back(p);
    // The first non-empty value wins, and later ones are not compared.
    if (out.ToolCallID.empty()) out.ToolCallID = c.ToolCallID;
    if (out.ToolName.empty()) out.ToolName = c.ToolName;
    for (const auto& tc : c.ToolCalls) {
      // Without an index a piece cannot be matched to others, so it stays a call of its own,
      // placed after the indexed ones.
      if (!tc.Index) {
        unindexed.push_back(tc);
        continue;
      }
      int i = *tc.Index;
      auto [it, fresh] = calls.try_emplace(i, MessageToolCall{});
      MessageToolCall& call = it->second;
      if (fresh) call.Index = i;
      joinField(call.ID, tc.ID, "id", i);
      joinField(call.Type, tc.Type, "type", i);
      joinField(call.Name, tc.Name, "name", i);
      // Arguments are appended in arrival order, so chunks must be passed in the order received.
      call.Arguments += tc.Arguments;
      if (tc.Extra.is_object()) {
        if (!call.Extra.is_object()) call.Extra = Json::object();
        deepMergeMap(call.Extra, tc.Extra);
      }
    }
    if (c.Meta) {
      if (!out.Meta) out.Meta = ResponseMeta{};
      if (!c.Meta->FinishReason.empty()) out.Meta->FinishReason = c.Meta->FinishReason;
      if (c.Meta->Usage) {
        if (!out.Meta->Usage) out.Meta->Usage = TokenUsage{};
        auto& u = *out.Meta->Usage;
        // Takes the larger figure, not the sum: usage of 10 and then 30 gives 30, and a total
        // repeated in two chunks is not doubled.
        u.PromptTokens = std::max(u.PromptTokens, c.Meta->Usage->PromptTokens);
        u.CachedTokens = std::max(u.CachedTokens, c.Meta->Usage->CachedTokens);
        u.CompletionTokens = std::max(u.CompletionTokens, c.Meta->Usage->CompletionTokens);
        u.TotalTokens = std::max(u.TotalTokens, c.Meta->Usage->TotalTokens);
      }
    }
    if (c.Extra.is_object() && !c.Extra.empty()) {
      if (!out.Extra.is_object()) out.Extra = Json::object();
      deepMergeMap(out.Extra, c.Extra);
    }
  }
  for (auto& [i, call] : calls) out.ToolCalls.push_back(std::move(call));
  for (auto& call : unindexed) out.ToolCalls.push_back(std::move(call));
  return out;
}

// Fills gaps in a copy, leaving Params as given. Null parameters give an object schema without
// properties.
Json ToolDescriptor::ToJSONSchema() const {
  if (Params.is_object()) {
    Json s = Params;
    if (!s.contains("type")) s["type"] = "object";
    if (s["type"] == "object" && !s.contains("properties")) s["properties"] = Json::object();
    return s;
  }
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

ToolDescriptor ToolDescriptor::FromToolInfo(const tools::ToolInfo& info) {
  Json params;
  if (!info.ParamsSchema.empty()) params = Json::parse(info.ParamsSchema);
  return {info.Name, info.Desc, std::move(params)};
}

ToolDescriptor ToolDescriptor::FromParameters(std::string name, std::string desc, const Json& parameters) {
  Json params = parameters;
  if (params.is_string()) {
    std::string text = params.get<std::string>();
    // Parsed without exceptions, so that bad text can be reported below with the tool's name.
    // Empty text counts as no parameters.
    params = text.empty() ? Json() : Json::parse(text, nullptr, false);
    if (params.is_discarded()) throw Error("invalid parameters of tool " + name + ": not json");
  }
  if (!params.is_null() && !params.is_object()) throw Error("invalid parameters of tool " + name + ": not an object");
  return {std::move(name), std::move(desc), std::move(params)};
}

// ---- chunk streams ----

ChanChunkStream::ChanChunkStream() : ch_(8) {}

std::optional<ConversationMessage> ChanChunkStream::Recv() {
  // A few yields before sleeping: a producer of many small chunks then hands
  // them over without two thread switches per chunk.
  std::optional<Item> item;
  for (int i = 0; i < 32 && !item; i++) {
    item = ch_.TryRecv();
    if (!item) std::this_thread::yield();
  }
  // Waits for the next item; an empty result here means the channel is closed, which ends the
  // stream.
  if (!item) item = ch_.Recv();
  if (!item) return std::nullopt;
  // The producer's exception resurfaces in the reader's call, after the chunks queued before it.
  if (item->err) std::rethrow_exception(item->err);
  return std::move(item->chunk);
}

void ChanChunkStream::Close() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (readerClosed_) return;
    readerClosed_ = true;
    // Moved out under the lock but run after it is released, so the callback may use the stream
    // without deadlocking on mu_. The flag keeps it from running twice.
    fn = std::move(onClose_);
  }
  ch_.Close();
  if (fn) fn();
}

// False tells the producer that the reader has left. The lock is dropped before the channel send,
// so a send waiting for room cannot block Close.
bool ChanChunkStream::Send(ConversationMessage chunk) {
  {
    std::lock_guard lock(mu_);
    if (readerClosed_) return false;
  }
  return ch_.Send(Item{std::move(chunk), nullptr});
}

void ChanChunkStream::SendError(std::exception_ptr err) {
  {
    std::lock_guard lock(mu_);
    // Only the first error is passed on.
    if (readerClosed_ || errorSent_) return;
    errorSent_ = true;
  }
  ch_.Send(Item{std::nullopt, std::move(err)});
}

// Ends the data without marking the reader as closed, so the close callback still waits for the
// reader's own Close.
void ChanChunkStream::Finish() { ch_.Close(); }

// If the reader left before the callback was set, it runs at once instead of being lost. Setting
// another replaces the earlier one.
void ChanChunkStream::OnClose(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (readerClosed_) now = true;
    else onClose_ = std::move(fn);
  }
  if (now && fn) fn();
}

namespace {

// Applies fn inside the reader's Recv, one chunk at a time; the end of the stream passes through
// without calling it.
class MappedStream : public MessageChunkStream {
 public:
  MappedStream(MessageChunkStreamPtr inner, std::function<ConversationMessage(ConversationMessage)> fn)
      : inner_(std::move(inner)), fn_(std::move(fn)) {}
  ~MappedStream() override { inner_->Close(); }
  std::optional<ConversationMessage> Recv() override {
    auto c = inner_->Recv();
    if (!c) return c;
    return fn_(std::move(*c));
  }
  void Close() override { inner_->Close(); }

 private:
  MessageChunkStreamPtr inner_;
  std::function<ConversationMessage(ConversationMessage)> fn_;
};

// Dropping the handle closes the stream even when the reader never called Close, while the
// producer may still hold its own pointer.
class ReaderHandle : public MessageChunkStream {
 public:
  explicit ReaderHandle(std::shared_ptr<ChanChunkStream> s) : s_(std::move(s)) {}
  ~ReaderHandle() override { s_->Close(); }
  std::optional<ConversationMessage> Recv() override { return s_->Recv(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<ChanChunkStream> s_;
};

}  // namespace

MessageChunkStreamPtr ReaderEnd(std::shared_ptr<ChanChunkStream> stream) {
  return std::make_shared<ReaderHandle>(std::move(stream));
}

MessageChunkStreamPtr MapChunkStream(MessageChunkStreamPtr inner,
                                     std::function<ConversationMessage(ConversationMessage)> fn) {
  return std::make_shared<MappedStream>(std::move(inner), std::move(fn));
}

// ---- tool batches ----

ToolBatchRunner::ToolBatchRunner(std::vector<tools::AgentToolPtr> tools, UnknownToolHandler unknown)
    : tools_(std::move(tools)), unknown_(std::move(unknown)) {}

std::vector<ToolDescriptor> ToolBatchRunner::Descriptors() const {
  std::vector<ToolDescriptor> out;
  for (auto& t : tools_)
    if (t) out.push_back(ToolDescriptor::FromToolInfo(t->Info()));
  return out;
}

std::vector<ConversationMessage> ToolBatchRunner::Run(const Context& ctx, const ConversationMessage& assistant,
                                                      std::vector<ConversationMessage>* done) const {
  std::vector<ConversationMessage> local;
  // Results go straight into the caller's vector when one is given, so those finished before a
  // throwing call are not lost. Earlier contents are cleared.
  std::vector<ConversationMessage>& out = done ? *done : local;
  out.clear();
  // Calls run one after another, which keeps the results in the order of the calls.
  for (const auto& call : assistant.ToolCalls) {
    Context callCtx = tools::WithToolCallID(ctx, call.ID);
    ConversationMessage msg;
    msg.Role = "tool";
    msg.ToolCallID = call.ID;
    msg.ToolName = call.Name;
    if (auto tool = tools::FindTool(tools_, call.Name)) {
      msg.Content = tool->InvokableRun(callCtx, call.Arguments);
    } else if (unknown_) {
      msg.Content = unknown_(callCtx, call.Name, call.Arguments);
    } else {
      throw Error("tool " + call.Name + " not found in toolsNode indexes");
    }
    out.push_back(std::move(msg));
  }
  return done ? out : std::move(local);
}

}  // namespace tolvan::repository::agent
