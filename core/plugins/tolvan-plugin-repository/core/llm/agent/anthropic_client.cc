#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

namespace tolvan::repository::agent {

namespace {

constexpr const char* kBlocksKey = "anthropic_content_blocks";
// A whole (not streamed) reply larger than this is refused rather than held.
constexpr size_t kMaxReplyBytes = 64u << 20;

std::string trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A member as text: a string as it is, null or absent as "", anything else
// as its JSON.
std::string stringForm(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

// A member that is a string, else "".
std::string stringMember(const Json& j, const char* key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string typeOf(const Json& block) { return trimmed(stringForm(block, "type")); }

// The shortest decimal of the single-precision value, so 0.7 goes as 0.7.
double shortestDouble(float v) { return std::stod(fmt::format("{}", v)); }

}  // namespace

bool anthropicVersionRequired(std::string_view baseURL) {
  return strutil::AsciiLower(strutil::TrimSpace(baseURL)).find("minimax") == std::string::npos;
}

// ---- the request ----

Json anthropicPart::ToJSON() const {
  Json j = Raw.is_object() ? cloneJSONValue(Raw) : Json::object();
  if (!trimmed(Type).empty()) j["type"] = Type;
  auto set = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  set("text", Text);
  set("thinking", Thinking);
  set("signature", Signature);
  if (Source) {
    Json s = {{"type", Source->Type}};
    if (!Source->MediaType.empty()) s["media_type"] = Source->MediaType;
    if (!Source->Data.empty()) s["data"] = Source->Data;
    j["source"] = std::move(s);
  }
  set("id", ID);
  set("name", Name);
  if (Input) j["input"] = Input->is_object() && !Input->empty() ? *Input : Json::object();
  set("tool_use_id", ToolUseID);
  set("content", Content);
  return j;
}

Json anthropicMessage::ToJSON() const {
  Json parts = Json::array();
  for (auto& p : Content) parts.push_back(p.ToJSON());
  return Json{{"role", Role}, {"content", std::move(parts)}};
}

Json anthropicRequest::ToJSON() const {
  Json j = Json::object();
  j["model"] = Model;
  if (MaxTokens) j["max_tokens"] = *MaxTokens;
  if (Temperature) j["temperature"] = shortestDouble(*Temperature);
  if (!System.empty()) j["system"] = System;
  Json ms = Json::array();
  for (auto& m : Messages) ms.push_back(m.ToJSON());
  j["messages"] = std::move(ms);
  if (!Tools.empty()) {
    Json ts = Json::array();
    for (auto& t : Tools) {
      Json o = {{"name", t.Name}};
      if (!t.Description.empty()) o["description"] = t.Description;
      if (!t.InputSchema.empty()) o["input_schema"] = Json::parse(t.InputSchema);
      ts.push_back(std::move(o));
    }
    j["tools"] = std::move(ts);
  }
  if (Stream) j["stream"] = true;
  if (ExtraFields.is_object() && !ExtraFields.empty()) deepMergeMap(j, cloneJSONValue(ExtraFields));
  // How the answer comes is the call's: an extra "stream" would make a
  // streamed call wait for one JSON reply, or a whole one get events.
  if (Stream) j["stream"] = true;
  else j.erase("stream");
  return j;
}

std::vector<anthropicPart> anthropicPartsFromMessage(const ConversationMessage& m) {
  std::vector<anthropicPart> parts;
  std::vector<Json> stored = anthropicContentBlocksFromMessage(&m);
  if (!stored.empty()) {
    for (auto& block : stored) {
      anthropicPart p;
      p.Type = typeOf(block);
      p.Text = stringMember(block, "text");
      p.ID = stringMember(block, "id");
      p.Name = stringMember(block, "name");
      p.ToolUseID = stringMember(block, "tool_use_id");
      p.Content = stringMember(block, "content");
      if (const Json* in = member(block, "input"); in && in->is_object() && !in->empty()) p.Input = cloneJSONValue(*in);
      p.Raw = std::move(block);
      parts.push_back(std::move(p));
    }
    return parts;
  }
  if (!m.Content.empty()) {
    anthropicPart p;
    p.Type = "text";
    p.Text = m.Content;
    parts.push_back(std::move(p));
  }
  for (auto& c : m.ToolCalls) {
    anthropicPart p;
    p.Type = "tool_use";
    p.ID = c.ID;
    p.Name = c.Name;
    Json input = Json::object();
    if (!strutil::TrimSpace(c.Arguments).empty()) {
      Json parsed = Json::parse(c.Arguments, nullptr, false);
      input = !parsed.is_discarded() && parsed.is_object() ? parsed : Json{{"_raw", c.Arguments}};
    }
    p.Input = std::move(input);
    parts.push_back(std::move(p));
  }
  return parts;
}

anthropicConversation toAnthropicMessages(const std::vector<ConversationMessage>& messages) {
  anthropicConversation out;
  for (auto& m : messages) {
    if (m.Role == "system") {
      if (m.Content.empty()) continue;
      if (!out.System.empty()) out.System += "\n\n";
      out.System += m.Content;
    } else if (m.Role == "user") {
      anthropicMessage am{"user", {}};
      if (!m.MultiContent.empty()) {
        for (auto& part : m.MultiContent) {
          anthropicPart p;
          if (part.Type == "text") {
            p.Type = "text";
            p.Text = part.Text;
          } else if (part.Type == "image_url") {
            std::string data = trimmed(part.ImageData), mime = trimmed(part.MIMEType);
            if (data.empty() || mime.empty()) throw Error("anthropic image part requires base64data and mime_type");
            p.Type = "image";
            p.Source = anthropicImageSource{"base64", mime, data};
          } else {
            throw Error("anthropic unsupported user part type: " + part.Type);
          }
          am.Content.push_back(std::move(p));
        }
      } else {
        anthropicPart p;
        p.Type = "text";
        p.Text = m.Content;
        am.Content.push_back(std::move(p));
      }
      out.Messages.push_back(std::move(am));
    } else if (m.Role == "tool") {
      anthropicPart p;
      p.Type = "tool_result";
      p.ToolUseID = m.ToolCallID;
      p.Content = m.Content;
      out.Messages.push_back({"user", {std::move(p)}});
    } else if (m.Role == "assistant") {
      out.Messages.push_back({"assistant", anthropicPartsFromMessage(m)});
    } else {
      throw Error("anthropic unsupported role: " + m.Role);
    }
  }
  return out;
}

std::vector<anthropicTool> toAnthropicTools(const std::vector<ToolDescriptor>& tools) {
  std::vector<anthropicTool> out;
  for (auto& t : tools) {
    Json schema;
    try {
      schema = t.Params.is_null() ? Json{{"type", "object"}} : t.ToJSONSchema();
    } catch (const std::exception& e) {
      throw Wrap("tool " + t.Name + " jsonschema", e);
    }
    out.push_back({t.Name, t.Desc, schema.dump()});
  }
  return out;
}

// ---- the reply ----

void anthropicUsage::MergeFrom(const Json& j) {
  auto take = [&](const char* key, int64_t& field) {
    const Json* v = member(j, key);
    if (v && v->is_number()) field = v->get<int64_t>();
  };
  take("input_tokens", InputTokens);
  take("output_tokens", OutputTokens);
  take("total_tokens", TotalTokens);
  take("prompt_tokens", PromptTokens);
  take("completion_tokens", CompletionTokens);
}

std::optional<TokenUsage> anthropicUsage::toTokenUsage() const {
  TokenUsage u;
  u.PromptTokens = std::max(PromptTokens, InputTokens);
  u.CompletionTokens = std::max(CompletionTokens, OutputTokens);
  u.TotalTokens = TotalTokens > 0 ? TotalTokens : u.PromptTokens + u.CompletionTokens;
  if (u.PromptTokens <= 0 && u.CompletionTokens <= 0 && u.TotalTokens <= 0) return std::nullopt;
  return u;
}

std::string anthropicBlockInputJSONString(const Json& block) {
  if (const Json* raw = member(block, "input_json_raw");
      raw && raw->is_string() && !strutil::TrimSpace(raw->get<std::string>()).empty())
    return raw->get<std::string>();
  if (const Json* in = member(block, "input")) return in->dump();
  return "{}";
}

std::string anthropicReasoningText(const std::vector<Json>& blocks) {
  std::string out;
  for (auto& b : blocks) {
    if (typeOf(b) != "thinking") continue;
    std::string t = trimmed(stringForm(b, "thinking"));
    if (t.empty()) t = trimmed(stringForm(b, "text"));
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

void applyAnthropicContentBlocks(ConversationMessage& m, const std::vector<Json>& blocks) {
  setAnthropicContentBlocks(&m, blocks);
  std::string reasoning = anthropicReasoningText(blocks);
  if (reasoning.empty()) return;
  m.ReasoningContent = reasoning;
  if (!m.Extra.is_object()) m.Extra = Json::object();
  m.Extra[kReasoningContentKey] = reasoning;
}

ConversationMessage anthropicResponseToSchemaMessage(const std::string& body) {
  anthropicResponse r;
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) throw Error(std::string("cannot unmarshal ") + j.type_name() + " into a response");
    if (const Json* content = member(j, "content"); content && !content->is_null()) {
      if (!content->is_array()) throw Error("cannot unmarshal content of type " + std::string(content->type_name()));
      for (auto& b : *content) {
        if (!b.is_object() && !b.is_null()) throw Error("cannot unmarshal a content block of type " + std::string(b.type_name()));
        if (b.is_object() && !b.empty()) r.Content.push_back(cloneJSONValue(b));
      }
    }
    if (const Json* u = member(j, "usage"); u && u->is_object()) r.Usage.MergeFrom(*u);
  } catch (const std::exception& e) {
    throw Wrap("anthropic decode response", e);
  }
  ConversationMessage m;
  m.Role = "assistant";
  for (size_t i = 0; i < r.Content.size(); i++) {
    const Json& b = r.Content[i];
    std::string type = typeOf(b);
    if (type == "text") {
      m.Content += stringForm(b, "text");
    } else if (type == "tool_use") {
      MessageToolCall c;
      c.Index = int(i);
      c.ID = trimmed(stringForm(b, "id"));
      c.Type = "function";
      c.Name = trimmed(stringForm(b, "name"));
      c.Arguments = anthropicBlockInputJSONString(b);
      m.ToolCalls.push_back(std::move(c));
    }
  }
  applyAnthropicContentBlocks(m, r.Content);
  if (auto u = r.Usage.toTokenUsage()) m.Meta = ResponseMeta{"", u};
  return m;
}

// ---- the stream ----

anthropicStreamEvent anthropicStreamEvent::From(const Json& data) {
  anthropicStreamEvent ev;
  ev.Type = stringMember(data, "type");
  if (const Json* i = member(data, "index"); i && i->is_number_integer()) ev.Index = i->get<int>();
  if (const Json* m = member(data, "message"); m && m->is_object())
    if (const Json* u = member(*m, "usage"); u && u->is_object()) ev.MessageUsage = *u;
  if (const Json* u = member(data, "usage"); u && u->is_object()) ev.Usage = *u;
  if (const Json* b = member(data, "content_block"); b && b->is_object()) ev.ContentBlock = *b;
  if (const Json* d = member(data, "delta"); d && d->is_object()) ev.Delta = *d;
  if (const Json* e = member(data, "error"); e && e->is_object()) ev.ErrorMessage = stringMember(*e, "message");
  return ev;
}

void finalizeAnthropicStreamBlock(anthropicStreamBlock& b) {
  if (!b.Raw.is_object()) b.Raw = Json::object();
  auto set = [&](const char* key, const std::string& v) {
    if (!v.empty()) b.Raw[key] = v;
  };
  set("type", b.Type);
  set("id", b.ID);
  set("name", b.Name);
  set("text", b.Text);
  set("thinking", b.Thinking);
  set("signature", b.Signature);
  if (strutil::TrimSpace(b.InputJSON).empty()) return;
  Json input = Json::parse(b.InputJSON, nullptr, false);
  if (input.is_discarded()) {
    b.Raw["input_json_raw"] = b.InputJSON;
  } else {
    b.Raw["input"] = std::move(input);
    b.Raw.erase("input_json_raw");
  }
}

std::vector<Json> anthropicStreamBlocksForStorage(std::map<int, anthropicStreamBlock>& blocks) {
  std::vector<Json> out;
  for (auto& [index, b] : blocks) {
    finalizeAnthropicStreamBlock(b);
    if (!b.Raw.empty()) out.push_back(cloneJSONValue(b.Raw));
  }
  return out;
}

namespace {

ConversationMessage assistantChunk() {
  ConversationMessage m;
  m.Role = "assistant";
  return m;
}

}  // namespace

void streamAnthropicMessages(http::BodyReader* body, ChanChunkStream& stream) {
  sseReader reader(body);
  std::map<int, anthropicStreamBlock> blocks;
  anthropicUsage usage;
  auto sendText = [&](const std::string& text) {
    auto c = assistantChunk();
    c.Content = text;
    return stream.Send(std::move(c));
  };
  auto sendReasoning = [&](const std::string& text) {
    auto c = assistantChunk();
    c.ReasoningContent = text;
    return stream.Send(std::move(c));
  };
  while (auto ev = reader.Next()) {
    if (strutil::TrimSpace(ev->Data).empty()) continue;
    Json data;
    try {
      data = Json::parse(ev->Data);
    } catch (const std::exception& e) {
      throw Wrap("anthropic decode stream event", e);
    }
    auto e = anthropicStreamEvent::From(data);
    if (e.Type == "message_start") {
      if (member(data, "message")) {
        usage = anthropicUsage{};
        if (e.MessageUsage) usage.MergeFrom(*e.MessageUsage);
      }
    } else if (e.Type == "message_delta") {
      // The figures of the delta (the output so far) complete those of the
      // start (the input): merged field by field, not replaced whole.
      if (e.Usage) usage.MergeFrom(*e.Usage);
    } else if (e.Type == "content_block_start") {
      if (!e.ContentBlock) continue;
      const Json& cb = *e.ContentBlock;
      anthropicStreamBlock b;
      b.Type = trimmed(stringMember(cb, "type"));
      b.ID = trimmed(stringMember(cb, "id"));
      b.Name = trimmed(stringMember(cb, "name"));
      b.Raw = cloneJSONValue(cb);
      std::string text = stringMember(cb, "text"), thinking = stringMember(cb, "thinking");
      std::string signature = stringMember(cb, "signature");
      if (!signature.empty()) b.Signature = signature;
      std::string type = stringMember(cb, "type");
      bool open = true;
      if (type == "text" && !text.empty()) {
        b.Text = text;
        blocks[e.Index] = std::move(b);
        open = sendText(text);
      } else if (type == "thinking" && !thinking.empty()) {
        b.Thinking = thinking;
        blocks[e.Index] = std::move(b);
        open = sendReasoning(thinking);
      } else {
        blocks[e.Index] = std::move(b);
      }
      if (!open) return;
    } else if (e.Type == "content_block_delta") {
      if (!e.Delta) continue;
      const Json& d = *e.Delta;
      anthropicStreamBlock& b = blocks[e.Index];
      std::string type = stringMember(d, "type");
      bool open = true;
      if (type == "text_delta") {
        std::string t = stringMember(d, "text");
        if (!t.empty()) {
          b.Text += t;
          open = sendText(t);
        }
      } else if (type == "thinking_delta") {
        std::string t = stringMember(d, "thinking");
        if (!t.empty()) {
          b.Thinking += t;
          open = sendReasoning(t);
        }
      } else if (type == "signature_delta") {
        std::string s = stringMember(d, "signature");
        if (!s.empty()) b.Signature = s;
      } else if (type == "input_json_delta") {
        std::string piece = stringMember(d, "partial_json");
        if (!piece.empty()) {
          b.InputJSON += piece;
          if (b.Type == "tool_use") {
            auto c = assistantChunk();
            MessageToolCall call;
            call.Index = e.Index;
            call.ID = b.ID;
            call.Type = "function";
            call.Name = b.Name;
            call.Arguments = piece;
            c.ToolCalls.push_back(std::move(call));
            open = stream.Send(std::move(c));
          }
        }
      }
      if (!open) return;
    } else if (e.Type == "content_block_stop") {
      if (auto it = blocks.find(e.Index); it != blocks.end()) finalizeAnthropicStreamBlock(it->second);
    } else if (e.Type == "message_stop") {
      std::vector<Json> stored = anthropicStreamBlocksForStorage(blocks);
      Json extra = Json::object();
      if (!stored.empty()) extra[kBlocksKey] = Json(stored);
      auto final = assistantMetadataChunk(extra, usage.toTokenUsage());
      if (final) {
        // The thinking text already came piece by piece as reasoning; the
        // whole text goes only into the extra, or the joined reply would
        // hold it twice.
        std::string reasoning = anthropicReasoningText(stored);
        if (!reasoning.empty()) {
          if (!final->Extra.is_object()) final->Extra = Json::object();
          final->Extra[kReasoningContentKey] = reasoning;
        }
        stream.Send(std::move(*final));
      }
      return;
    } else if (e.Type == "error") {
      std::string msg = trimmed(e.ErrorMessage);
      throw Error(msg.empty() ? "anthropic stream failed" : "anthropic stream failed: " + msg);
    }
  }
  // Without message_stop the reply is not whole (no stored blocks, no
  // usage): a failure the turn can retry, not a finished answer.
  throw Error(kAnthropicBodyEndedEarly);
}

// ---- the model ----

namespace {

class anthropicChatModel : public ChatModelApi, public std::enable_shared_from_this<anthropicChatModel> {
 public:
  anthropicChatModel(std::shared_ptr<const LLMConfig> cfg, std::vector<ToolDescriptor> tools)
      : cfg_(std::move(cfg)), tools_(std::move(tools)) {}

  ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    std::string body = buildBody(messages, false);
    try {
      auto resp = post(ctx, body);
      std::string reply = resp.ReadAll(kMaxReplyBytes);
      resp.Close();
      return anthropicResponseToSchemaMessage(reply);
    } catch (const std::exception& e) {
      std::rethrow_exception(RedactedError(e, cfg_->APIKey));
    }
  }

  MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    std::string body = buildBody(messages, true);
    auto [sctx, cancel] = WithCancel(ctx);
    std::shared_ptr<http::ClientResponse> resp;
    try {
      resp = std::make_shared<http::ClientResponse>(post(sctx, body));
    } catch (const std::exception& e) {
      cancel();
      std::rethrow_exception(RedactedError(e, cfg_->APIKey));
    }
    return StartProviderStream("anthropic-stream", ctx, cancel, resp, cfg_->APIKey,
                               [resp](ChanChunkStream& s) { streamAnthropicMessages(resp->body.get(), s); });
  }

  ChatModelPtr WithTools(const std::vector<ToolDescriptor>& tools) override {
    return std::make_shared<anthropicChatModel>(cfg_, tools);
  }
  std::string GetType() const override { return "Anthropic"; }

 private:
  std::string buildBody(const std::vector<ConversationMessage>& messages, bool stream) const {
    anthropicConversation conv = toAnthropicMessages(messages);
    anthropicRequest req;
    req.Model = cfg_->Model;
    req.MaxTokens = cfg_->MaxOutputTokens >= 1 ? cfg_->MaxOutputTokens : kAnthropicDefaultMaxTokens;
    if (cfg_->Temperature) req.Temperature = static_cast<float>(*cfg_->Temperature);
    req.System = std::move(conv.System);
    req.Messages = std::move(conv.Messages);
    if (!tools_.empty()) req.Tools = toAnthropicTools(tools_);
    try {
      req.ExtraFields = parseExtraJSON(strutil::TrimSpace(cfg_->ExtraJSON));
    } catch (const std::exception& e) {
      throw Wrap("invalid extraJson", e);
    }
    req.Stream = stream;
    return req.ToJSON().dump();
  }

  std::string url() const {
    std::string base = cfg_->BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.ends_with("/v1")) base += "/v1";
    return base + "/messages";
  }

  http::ClientResponse post(const Context& ctx, const std::string& body) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url();
    req.header.Set("content-type", "application/json");
    req.header.Set("x-api-key", cfg_->APIKey);
    if (!cfg_->APIVersion.empty()) req.header.Set("anthropic-version", cfg_->APIVersion);
    req.body = body;
    return PostToProvider(ctx, req, "anthropic", cfg_->APIKey);
  }

  std::shared_ptr<const LLMConfig> cfg_;
  std::vector<ToolDescriptor> tools_;
};

}  // namespace

ChatModelPtr newAnthropicChatModel(const LLMConfig& config) {
  auto cfg = std::make_shared<LLMConfig>(config);
  cfg->BaseURL = trimmed(config.BaseURL);
  if (cfg->BaseURL.empty()) cfg->BaseURL = kAnthropicDefaultBase;
  cfg->APIVersion = trimmed(config.APIVersion);
  if (cfg->APIVersion.empty() && anthropicVersionRequired(cfg->BaseURL)) cfg->APIVersion = kAnthropicDefaultVersion;
  return std::make_shared<anthropicChatModel>(std::move(cfg), std::vector<ToolDescriptor>{});
}

}  // namespace tolvan::repository::agent
