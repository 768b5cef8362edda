#include "core/plugins/tolvan-plugin-repository/core/llm/agent/responses_client.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "core/common/http/client.h"
#include "core/common/runtime/error.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

namespace tolvan::repository::agent {

namespace {

using Obj = jsonrecord::LenientObject;

std::string trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// A member of a stored object in string form, trimmed ("" when absent).
std::string memberText(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : extraOptionalString(&*it);
}

// ---- request ----

struct responsesTool {
  std::string Type = "function";
  std::string Name;
  std::string Description;  // omitted when empty
  Json Parameters;          // JSON Schema; omitted when null

  Json ToJSON() const {
    Json j = {{"type", Type}, {"name", Name}};
    if (!Description.empty()) j["description"] = Description;
    if (!Parameters.is_null()) j["parameters"] = Parameters;
    return j;
  }
};

struct responsesRequest {
  std::string Model;
  std::string Instructions;
  Json Input = Json::array();
  std::vector<responsesTool> Tools;
  std::string PreviousResponseID;
  int64_t MaxOutputTokens = 0;
  bool Stream = false;
  Json ExtraFields;  // parsed extraJson, merged into the encoded body

  std::string Encode() const {
    Json j = Json::object();
    j["model"] = Model;
    if (!Instructions.empty()) j["instructions"] = Instructions;
    j["input"] = Input;
    if (!Tools.empty()) {
      Json ts = Json::array();
      for (auto& t : Tools) ts.push_back(t.ToJSON());
      j["tools"] = std::move(ts);
    }
    if (!PreviousResponseID.empty()) j["previous_response_id"] = PreviousResponseID;
    if (MaxOutputTokens > 0) j["max_output_tokens"] = MaxOutputTokens;
    if (Stream) j["stream"] = true;
    if (!ExtraFields.is_object() || ExtraFields.empty()) return j.dump();
    Json merged = Json::parse(marshalJSONWithExtra(j, ExtraFields));
    // The call decides how the answer comes, whatever the extra fields say:
    // a stream read as one object (or the other way round) would be lost.
    if (Stream) merged["stream"] = true;
    else merged.erase("stream");
    return merged.dump();
  }
};

Json inputText(const std::string& text) { return {{"type", "input_text"}, {"text", text}}; }

// The input items of one message; stored output is replayed only when the
// request names no previous response.
std::vector<Json> responsesInputItemsFromMessage(const ConversationMessage& m, bool hasPrevious) {
  std::vector<Json> items;
  if (m.Role == "user") {
    Json parts = Json::array();
    if (!m.MultiContent.empty()) {
      for (auto& p : m.MultiContent) {
        if (p.Type == "text") {
          if (!blank(p.Text)) parts.push_back(inputText(p.Text));
        } else if (p.Type == "image_url" && !p.ImageData.empty()) {
          // An image whose data does not decode says nothing to the model.
          std::string url = imageDataURL(p.ImageData, p.MIMEType);
          if (!url.empty()) parts.push_back({{"type", "input_image"}, {"image_url", url}});
        }
      }
    } else if (!blank(m.Content)) {
      parts.push_back(inputText(m.Content));
    }
    if (!parts.empty()) items.push_back({{"role", "user"}, {"content", std::move(parts)}});
  } else if (m.Role == "tool") {
    if (!blank(m.ToolCallID))
      items.push_back({{"type", "function_call_output"}, {"call_id", trimmed(m.ToolCallID)}, {"output", m.Content}});
  } else if (m.Role == "assistant" && !hasPrevious) {
    auto stored = openAIResponseOutputItemsFromMessage(&m);
    if (!stored.empty()) {
      for (auto& it : stored) items.push_back(std::move(it));
    } else if (!blank(m.Content)) {
      items.push_back({{"role", "assistant"}, {"content", m.Content}});
    }
  }
  return items;
}

std::vector<responsesTool> responsesToolsFromSchema(const std::vector<ToolDescriptor>& tools) {
  std::vector<responsesTool> out;
  for (auto& t : tools) {
    responsesTool rt;
    rt.Name = t.Name;
    rt.Description = t.Desc;
    try {
      rt.Parameters = t.ToJSONSchema();
    } catch (const std::exception& e) {
      throw Wrap(fmt::format("tool {} jsonschema", t.Name), e);
    }
    out.push_back(std::move(rt));
  }
  return out;
}

// What one request carries of the conversation.
struct responsesRequestState {
  std::string Instructions;        // every system message's text, joined by a blank line
  Json Input = Json::array();      // the input items
  std::string PreviousResponseID;  // the latest stored response id, or empty
};

// The latest stored response id and the items of the messages after it (all
// messages without one). Unsupported roles and parts are skipped.
responsesRequestState buildResponsesRequestState(const std::vector<ConversationMessage>& messages) {
  responsesRequestState st;
  auto [from, previous] = messageIndexAfterLatestOpenAIResponseID(messages);
  st.PreviousResponseID = previous;
  for (auto& m : messages) {
    if (m.Role != "system" || blank(m.Content)) continue;
    if (!st.Instructions.empty()) st.Instructions += "\n\n";
    st.Instructions += m.Content;
  }
  for (size_t i = from; i < messages.size(); i++)
    for (auto& item : responsesInputItemsFromMessage(messages[i], !previous.empty())) st.Input.push_back(std::move(item));
  return st;
}

// ---- reply ----

struct responsesContentItem {
  std::string Type;
  std::string Text;
};

struct responsesOutputItem {
  std::string ID, Type, Role, Name, CallID, Arguments;
  std::vector<responsesContentItem> Content;
  Json Raw;  // the whole item as received

  // Throws the decoder's text for a value of the wrong type.
  static responsesOutputItem Decode(const Json& j, const std::string& field) {
    Obj o(j, field);
    responsesOutputItem it;
    it.ID = o.Get<std::string>("id");
    it.Type = o.Get<std::string>("type");
    it.Role = o.Get<std::string>("role");
    it.Name = o.Get<std::string>("name");
    it.CallID = o.Get<std::string>("call_id");
    it.Arguments = o.Get<std::string>("arguments");
    o.ForEachObject("content", "[]agent.responsesContentItem", [&](const Obj& c) {
      it.Content.push_back({c.Get<std::string>("type"), c.Get<std::string>("text")});
    });
    if (j.is_object()) it.Raw = j;
    return it;
  }
};

struct responsesUsage {
  int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0, CachedTokens = 0;

  static responsesUsage Decode(const Obj& o) {
    responsesUsage u;
    u.InputTokens = o.Get<int64_t>("input_tokens");
    u.OutputTokens = o.Get<int64_t>("output_tokens");
    u.TotalTokens = o.Get<int64_t>("total_tokens");
    Json details = o.Get<Json>("input_tokens_details");
    u.CachedTokens = Obj(details, o.FieldName("input_tokens_details")).Get<int64_t>("cached_tokens");
    return u;
  }
  // The total as the provider gave it, not recomputed; none when every
  // figure is 0 or less.
  std::optional<TokenUsage> ToTokenUsage() const {
    if (InputTokens <= 0 && OutputTokens <= 0 && TotalTokens <= 0) return std::nullopt;
    TokenUsage t;
    t.PromptTokens = InputTokens;
    t.CompletionTokens = OutputTokens;
    t.TotalTokens = TotalTokens;
    if (CachedTokens > 0) t.CachedTokens = CachedTokens;
    return t;
  }
};

struct responsesResponse {
  std::string ID, Status;
  std::vector<responsesOutputItem> Output;
  std::optional<responsesUsage> Usage;
  Json IncompleteDetails, Error, Meta;

  static responsesResponse Decode(const Json& j, const std::string& record) {
    Obj o(j, record);
    responsesResponse r;
    r.ID = o.Get<std::string>("id");
    r.Status = o.Get<std::string>("status");
    if (const Json* out = o.Find("output"); out && !out->is_null()) {
      if (!out->is_array()) jsonrecord::ThrowUnmarshal(*out, o.FieldName("output"), "[]agent.responsesOutputItem");
      for (auto& item : *out) r.Output.push_back(responsesOutputItem::Decode(item, o.FieldName("output")));
    }
    if (const Json* u = o.Find("usage"); u && !u->is_null()) r.Usage = responsesUsage::Decode(Obj(*u, o.FieldName("usage")));
    r.IncompleteDetails = o.Get<Json>("incomplete_details");
    r.Error = o.Get<Json>("error");
    r.Meta = o.Get<Json>("meta");
    return r;
  }
};

// The text of the reply's message items.
std::string responsesOutputText(const std::vector<responsesOutputItem>& output) {
  std::string text;
  for (auto& item : output) {
    if (item.Type != "message") continue;
    for (auto& c : item.Content)
      if (c.Type == "output_text" || c.Type == "text") text += c.Text;
  }
  return text;
}

// The items kept for the next request: the raw items of the output, else the
// fallback's (the items a stream completed).
std::vector<Json> responsesOutputItemsForStorage(const std::vector<responsesOutputItem>& output,
                                                 const std::vector<Json>& fallback = {}) {
  std::vector<Json> items;
  for (auto& item : output)
    if (item.Raw.is_object() && !item.Raw.empty()) items.push_back(cloneJSONValue(item.Raw));
  if (!items.empty()) return items;
  for (auto& f : fallback)
    if (f.is_object() && !f.empty()) items.push_back(cloneJSONValue(f));
  return items;
}

// The summaries and reasoning texts of the reasoning items, one per line.
std::string responsesReasoningText(const std::vector<Json>& items) {
  std::string out;
  for (auto& item : items) {
    if (memberText(item, "type") != "reasoning") continue;
    for (const char* list : {"summary", "content"}) {
      auto it = item.find(list);
      if (it == item.end() || !it->is_array()) continue;
      for (auto& entry : *it) {
        std::string type = memberText(entry, "type"), text = memberText(entry, "text");
        if (text.empty() || (type != "summary_text" && type != "reasoning_text")) continue;
        if (!out.empty()) out += '\n';
        out += text;
      }
    }
  }
  return out;
}

void applyResponsesResponseMeta(ConversationMessage& m, const responsesResponse& r) {
  setOpenAIResponseID(&m, r.ID);
  setOpenAIResponseStatus(&m, r.Status);
  setOpenAIIncompleteDetails(&m, r.IncompleteDetails);
  if (auto u = r.Usage ? r.Usage->ToTokenUsage() : std::nullopt) {
    if (!m.Meta) m.Meta = ResponseMeta{};
    m.Meta->Usage = u;
  }
}

void applyResponsesOutputItems(ConversationMessage& m, const std::vector<responsesOutputItem>& output,
                               const std::vector<Json>& fallback = {}) {
  auto items = responsesOutputItemsForStorage(output, fallback);
  setOpenAIResponseOutputItems(&m, items);
  std::string reasoning = responsesReasoningText(items);
  if (reasoning.empty()) return;
  m.ReasoningContent = reasoning;
  if (!m.Extra.is_object()) m.Extra = Json::object();
  m.Extra[kReasoningContentKey] = reasoning;
}

ConversationMessage responseToSchemaMessage(const responsesResponse& r) {
  ConversationMessage m;
  m.Role = "assistant";
  m.Content = responsesOutputText(r.Output);
  for (size_t i = 0; i < r.Output.size(); i++) {
    auto& item = r.Output[i];
    if (item.Type != "function_call") continue;
    MessageToolCall c;
    c.Index = int(i);
    c.ID = trimmed(item.CallID);
    c.Type = "function";
    c.Name = trimmed(item.Name);
    c.Arguments = item.Arguments;
    m.ToolCalls.push_back(std::move(c));
  }
  applyResponsesResponseMeta(m, r);
  applyResponsesOutputItems(m, r.Output);
  return m;
}

// ---- stream ----

struct responsesStreamEvent {
  std::string Type, Delta, Arguments, Name, CallID, ItemID;
  std::optional<int> OutputIndex;
  Json Item;  // an output item, undecoded
  std::optional<responsesResponse> Response;
  Json Error;
  // An "error" event carries its text and code at the top level.
  std::string Message, Code;

  static responsesStreamEvent Decode(const Json& j) {
    Obj o(j, "responsesStreamEvent");
    responsesStreamEvent e;
    e.Type = o.Get<std::string>("type");
    e.Delta = o.Get<std::string>("delta");
    e.Arguments = o.Get<std::string>("arguments");
    e.Name = o.Get<std::string>("name");
    e.CallID = o.Get<std::string>("call_id");
    e.ItemID = o.Get<std::string>("item_id");
    if (const Json* ix = o.Find("output_index"); ix && !ix->is_null()) {
      int n = 0;
      Obj::ReadValue(*ix, o.FieldName("output_index"), n);
      e.OutputIndex = n;
    }
    e.Item = o.Get<Json>("item");
    if (const Json* r = o.Find("response"); r && !r->is_null())
      e.Response = responsesResponse::Decode(*r, o.FieldName("response"));
    e.Error = o.Get<Json>("error");
    if (const Json* m = o.Find("message")) e.Message = extraOptionalString(m);
    if (const Json* c = o.Find("code")) e.Code = extraOptionalString(c);
    return e;
  }

  // The provider's text of a failure: an "error" object's message, else the
  // event's own message, else the failed response's error message.
  std::string FailureMessage() const {
    if (std::string m = memberText(Error, "message"); !m.empty()) return m;
    if (!Message.empty()) return Message;
    if (Response) return memberText(Response->Error, "message");
    return "";
  }
};

struct responsesFunctionCallState {
  int Index = 0;       // the tool-call index of its chunks
  std::string ItemID;  // the key
  std::string CallID;
  std::string Name;
  bool HasArgDelta = false;
  bool SentFinal = false;
  std::string StreamedArgs;  // the argument pieces sent so far
};

// What a closing chunk adds to the arguments already streamed: all of them
// when none came in pieces, else the part the pieces missed (nothing when
// they disagree), so that the joined call never holds its arguments twice.
std::string missingArguments(const responsesFunctionCallState& s, const std::string& whole) {
  if (!s.HasArgDelta) return whole;
  return whole.starts_with(s.StreamedArgs) ? whole.substr(s.StreamedArgs.size()) : "";
}

struct responsesStreamState {
  std::string ResponseID, Status;
  std::string Text;  // the output text streamed so far
  std::optional<TokenUsage> Usage;
  std::map<std::string, responsesFunctionCallState> Calls;
  std::vector<Json> CompletedItems;
};

// The state of the call under an item id (or the output index, or the count
// of calls so far when there is neither).
responsesFunctionCallState& callState(responsesStreamState& st, std::string_view itemID, std::optional<int> outputIndex) {
  std::string key = trimmed(itemID);
  if (key.empty() && outputIndex) key = fmt::format("call-{}", *outputIndex);
  if (key.empty()) key = fmt::format("call-{}", st.Calls.size());
  if (auto it = st.Calls.find(key); it != st.Calls.end()) {
    if (outputIndex) it->second.Index = *outputIndex;
    return it->second;
  }
  responsesFunctionCallState s;
  s.Index = outputIndex ? *outputIndex : int(st.Calls.size());
  s.ItemID = key;
  return st.Calls.emplace(key, std::move(s)).first->second;
}

responsesFunctionCallState& callStateForEvent(responsesStreamState& st, const responsesStreamEvent& ev) {
  auto& s = callState(st, ev.ItemID, ev.OutputIndex);
  if (!blank(ev.CallID)) s.CallID = trimmed(ev.CallID);
  if (!blank(ev.Name)) s.Name = trimmed(ev.Name);
  return s;
}

responsesFunctionCallState& syncFunctionCallStateFromItem(responsesStreamState& st, const responsesOutputItem& item,
                                                          std::optional<int> outputIndex) {
  auto& s = callState(st, item.ID, outputIndex);
  if (!blank(item.CallID)) s.CallID = trimmed(item.CallID);
  if (!blank(item.Name)) s.Name = trimmed(item.Name);
  return s;
}

std::string callID(const responsesFunctionCallState& s) {
  return blank(s.CallID) ? trimmed(s.ItemID) : trimmed(s.CallID);
}

ConversationMessage assistantChunk() {
  ConversationMessage m;
  m.Role = "assistant";
  return m;
}

ConversationMessage toolCallChunk(const responsesFunctionCallState& s, std::string arguments) {
  ConversationMessage m = assistantChunk();
  MessageToolCall c;
  c.Index = s.Index;
  c.ID = callID(s);
  c.Type = "function";
  c.Name = s.Name;
  c.Arguments = std::move(arguments);
  m.ToolCalls.push_back(std::move(c));
  return m;
}

ConversationMessage textChunk(std::string text) {
  ConversationMessage m = assistantChunk();
  m.Content = std::move(text);
  return m;
}

// The length of the longest leading run a and b share, never ending inside
// a character.
size_t sharedPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
  while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80) n--;
  return n;
}

// One stream: the events of one response in, chunks out. send is false once
// the reader has left.
class streamResponses {
 public:
  explicit streamResponses(ChanChunkStream& out) : out_(out) {}

  // Whether the response's last event (completed or incomplete) came.
  bool Finished() const { return finished_; }

  // One event's data; false once the reader has left. Throws the stream's
  // failure.
  bool consume(std::string_view data) {
    responsesStreamEvent ev;
    try {
      ev = responsesStreamEvent::Decode(Json::parse(data));
    } catch (const std::exception& e) {
      throw Wrap("openai responses decode stream event", e);
    }
    const std::string& t = ev.Type;
    if (t == "error" || t == "response.failed") {
      std::string msg = ev.FailureMessage();
      if (msg.empty()) throw Error("openai responses stream failed");
      throw Error("openai responses stream failed: " + msg);
    }
    if (t == "response.output_text.delta") {
      if (ev.Delta.empty()) return true;
      st_.Text += ev.Delta;
      return out_.Send(textChunk(ev.Delta));
    }
    if (t == "response.output_item.added") {
      if (auto item = decodeItem(ev)) syncFunctionCallStateFromItem(st_, *item, ev.OutputIndex);
      return true;
    }
    if (t == "response.function_call_arguments.delta") {
      auto& s = callStateForEvent(st_, ev);
      if (ev.Delta.empty()) return true;
      s.HasArgDelta = true;
      s.StreamedArgs += ev.Delta;
      return out_.Send(toolCallChunk(s, ev.Delta));
    }
    if (t == "response.function_call_arguments.done") {
      auto& s = callStateForEvent(st_, ev);
      if (s.SentFinal) return true;
      s.SentFinal = true;
      return out_.Send(toolCallChunk(s, missingArguments(s, ev.Arguments)));
    }
    if (t == "response.output_item.done") {
      auto item = decodeItem(ev);
      if (!item) return true;
      if (item->Raw.is_object() && !item->Raw.empty()) st_.CompletedItems.push_back(cloneJSONValue(item->Raw));
      if (item->Type != "function_call") return true;
      auto& s = syncFunctionCallStateFromItem(st_, *item, ev.OutputIndex);
      if (s.SentFinal) return true;
      s.SentFinal = true;
      return out_.Send(toolCallChunk(s, missingArguments(s, item->Arguments)));
    }
    if (t == "response.completed") return finishResponse(ev.Response.value_or(responsesResponse{}));
    if (t == "response.incomplete") {
      responsesResponse r = ev.Response.value_or(responsesResponse{});
      if (blank(r.Status)) r.Status = "incomplete";
      return finishResponse(r);
    }
    return true;  // creation, progress, content parts, reasoning pieces: the end brings what counts
  }

 private:
  // The event's item; nothing when it has none or it does not decode.
  static std::optional<responsesOutputItem> decodeItem(const responsesStreamEvent& ev) {
    if (!ev.Item.is_object()) return std::nullopt;
    try {
      return responsesOutputItem::Decode(ev.Item, "responsesStreamEvent.item");
    } catch (const std::exception&) {
      return std::nullopt;  // an item of an unknown shape carries nothing we read
    }
  }

  bool finishResponse(const responsesResponse& r) {
    finished_ = true;
    st_.ResponseID = trimmed(r.ID);
    st_.Status = trimmed(r.Status);
    st_.Usage = r.Usage ? r.Usage->ToTokenUsage() : std::nullopt;
    std::string full = responsesOutputText(r.Output);
    std::string tail = full.substr(full.starts_with(st_.Text) ? st_.Text.size() : sharedPrefix(full, st_.Text));
    if (!tail.empty()) {
      st_.Text += tail;
      if (!out_.Send(textChunk(tail))) return false;
    }
    for (size_t i = 0; i < r.Output.size(); i++) {
      auto& item = r.Output[i];
      if (item.Type != "function_call") continue;
      auto& s = syncFunctionCallStateFromItem(st_, item, int(i));
      if (s.SentFinal) continue;
      s.SentFinal = true;
      if (!out_.Send(toolCallChunk(s, missingArguments(s, item.Arguments)))) return false;
    }
    ConversationMessage meta;
    setOpenAIResponseID(&meta, st_.ResponseID);
    setOpenAIResponseStatus(&meta, st_.Status);
    setOpenAIIncompleteDetails(&meta, r.IncompleteDetails);
    auto items = responsesOutputItemsForStorage(r.Output, st_.CompletedItems);
    setOpenAIResponseOutputItems(&meta, items);
    if (std::string reasoning = responsesReasoningText(items); !reasoning.empty()) {
      ConversationMessage c = assistantChunk();
      c.ReasoningContent = reasoning;
      c.Extra = Json{{kReasoningContentKey, reasoning}};
      if (!out_.Send(std::move(c))) return false;
    }
    if (auto last = assistantMetadataChunk(meta.Extra, st_.Usage)) return out_.Send(std::move(*last));
    return true;
  }

  ChanChunkStream& out_;
  bool finished_ = false;
  responsesStreamState st_;
};

// ---- model ----

class responsesChatModel : public ChatModelApi, public std::enable_shared_from_this<responsesChatModel> {
 public:
  responsesChatModel(LLMConfig cfg, std::vector<ToolDescriptor> tools) : cfg_(std::move(cfg)), tools_(std::move(tools)) {}

  ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    try {
      return responseToSchemaMessage(doJSON(ctx, buildRequest(messages, false)));
    } catch (const std::exception& e) {
      rethrowRedacted(e);
    }
  }

  MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    auto [sctx, cancel] = WithCancel(ctx);
    std::shared_ptr<http::ClientResponse> resp;
    try {
      resp = std::make_shared<http::ClientResponse>(post(sctx, buildRequest(messages, true)));
    } catch (const std::exception& e) {
      cancel();
      rethrowRedacted(e);
    }
    return StartProviderStream("responses-stream", ctx, cancel, resp, cfg_.APIKey, [resp](ChanChunkStream& out) {
      streamResponses task(out);
      sseReader reader(resp->body.get());
      while (auto ev = reader.Next()) {
        std::string_view data = strutil::TrimSpace(ev->Data);
        if (data.empty()) continue;
        if (data == "[DONE]") break;
        if (!task.consume(data)) return;
      }
      // A body cut before the response's last event is no whole answer (and
      // "stream error" lets the turn try again).
      if (!task.Finished()) throw Error("openai responses stream error: body ended before response.completed");
    });
  }

  ChatModelPtr WithTools(const std::vector<ToolDescriptor>& tools) override {
    return std::make_shared<responsesChatModel>(cfg_, tools);
  }

 private:
  // The failure being handled, as it is (its kind kept for the caller's
  // retry) unless its text shows the key: then as RedactedError makes it.
  [[noreturn]] void rethrowRedacted(const std::exception& e) const {
    if (RedactSecret(e.what(), cfg_.APIKey) == e.what()) throw;
    std::rethrow_exception(RedactedError(e, cfg_.APIKey));
  }

  std::string responsesURL() const {
    std::string base = trimmed(cfg_.BaseURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = kResponsesDefaultBaseURL;
    return base + "/responses";
  }

  responsesRequest buildRequest(const std::vector<ConversationMessage>& messages, bool stream) const {
    responsesRequestState state = buildResponsesRequestState(messages);
    responsesRequest r;
    r.Model = trimmed(cfg_.Model);
    r.Instructions = std::move(state.Instructions);
    r.Input = std::move(state.Input);
    r.PreviousResponseID = std::move(state.PreviousResponseID);
    r.Stream = stream;
    if (cfg_.MaxOutputTokens >= 1) r.MaxOutputTokens = cfg_.MaxOutputTokens;
    if (!tools_.empty()) r.Tools = responsesToolsFromSchema(tools_);
    try {
      r.ExtraFields = parseExtraJSON(strutil::TrimSpace(cfg_.ExtraJSON));
    } catch (const std::exception& e) {
      throw Wrap("invalid extraJson", e);
    }
    return r;
  }

  http::ClientResponse post(const Context& ctx, const responsesRequest& r) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = responsesURL();
    req.header.Set("content-type", "application/json");
    req.header.Set("authorization", "Bearer " + cfg_.APIKey);
    req.body = r.Encode();
    return PostToProvider(ctx, req, "openai responses", cfg_.APIKey);
  }

  responsesResponse doJSON(const Context& ctx, const responsesRequest& r) const {
    http::ClientResponse resp = post(ctx, r);
    std::string body = resp.ReadAll();
    resp.Close();
    try {
      return responsesResponse::Decode(Json::parse(body), "responsesResponse");
    } catch (const std::exception& e) {
      throw Wrap("openai responses decode response", e);
    }
  }

  LLMConfig cfg_;
  std::vector<ToolDescriptor> tools_;
};

}  // namespace

ChatModelPtr newResponsesChatModel(const LLMConfig& config) {
  LLMConfig cfg = config;
  cfg.BaseURL = trimmed(cfg.BaseURL);
  if (cfg.BaseURL.empty()) cfg.BaseURL = kResponsesDefaultBaseURL;
  return std::make_shared<responsesChatModel>(std::move(cfg), std::vector<ToolDescriptor>{});
}

}  // namespace tolvan::repository::agent
