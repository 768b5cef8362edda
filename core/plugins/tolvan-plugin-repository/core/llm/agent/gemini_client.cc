#include "core/plugins/tolvan-plugin-repository/core/llm/agent/gemini_client.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "core/common/http/client.h"
#include "core/common/http/url.h"
#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

namespace tolvan::repository::agent {

namespace {

using Obj = jsonrecord::LenientObject;

// The keys of which the provider wants exactly one in every part.
constexpr std::array<const char*, 5> kDataKeys = {"text", "inlineData", "functionCall", "functionResponse",
                                                  "fileData"};

std::string trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

bool hasDataKey(const Json& raw) {
  if (!raw.is_object()) return false;
  for (const char* k : kDataKeys)
    if (raw.contains(k)) return true;
  return false;
}

Json objectOrEmpty(const Json& raw) { return raw.is_object() ? raw : Json::object(); }

Json inlineDataJson(const geminiInlineData& d) {
  Json j = Json::object();
  if (!d.MIMEType.empty()) j["mimeType"] = d.MIMEType;
  if (!d.Data.empty()) j["data"] = d.Data;
  return j;
}

Json functionCallJson(const geminiFunctionCall& c) {
  Json j = {{"name", c.Name}};
  if (!c.Args.is_null()) j["args"] = c.Args;
  return j;
}

Json functionResponseJson(const geminiFunctionResponse& r) {
  Json j = {{"name", r.Name}};
  if (!r.Response.is_null()) j["response"] = r.Response;
  return j;
}

// A typed record written over the raw part's object of the same key: merged,
// so that keys the record does not know (a call's "id") stay as they came.
void putObject(Json& out, const char* key, const Json& typed) {
  auto it = out.find(key);
  if (it != out.end() && it->is_object()) deepMergeMap(*it, typed);
  else out[key] = typed;
}

// An object or nothing (null); any other value fails the decoding.
Json objectField(const Obj& o, std::string_view key) {
  Json v = o.Get<Json>(key);
  if (!v.is_null() && !v.is_object()) jsonrecord::ThrowUnmarshal(v, o.FieldName(key), "map[string]interface {}");
  return v;
}

std::string reasoningOf(const ConversationMessage& m) {
  if (!blank(m.ReasoningContent)) return m.ReasoningContent;
  if (m.Extra.is_object())
    if (auto it = m.Extra.find(kReasoningContentKey); it != m.Extra.end() && it->is_string() &&
                                                      !blank(it->get<std::string>()))
      return it->get<std::string>();
  return "";
}

// A tool call's arguments as the provider's args object: none for "null",
// an empty object for none given, the text under "_raw" when it is no
// object.
Json argsObject(const std::string& arguments) {
  if (blank(arguments)) return Json::object();
  Json j = Json::parse(arguments, nullptr, false);
  if (j.is_null() || j.is_object()) return j;
  return Json{{"_raw", arguments}};
}

geminiPart textPart(std::string text) {
  geminiPart p;
  p.Text = std::move(text);
  return p;
}

std::string argsText(const geminiFunctionCall& c) { return c.Args.is_null() ? "null" : c.Args.dump(); }

std::string callSignature(const geminiPart& p) {
  std::string sig = trimmed(p.FunctionCall ? p.FunctionCall->ThoughtSignature : "");
  return sig.empty() ? trimmed(p.ThoughtSignature) : sig;
}

}  // namespace

// ---- records ----

Json geminiPart::ToJson() const {
  Json out = objectOrEmpty(Raw);
  if (!Text.empty()) out["text"] = Text;
  if (Thought) out["thought"] = true;
  if (!ThoughtSignature.empty()) out["thoughtSignature"] = ThoughtSignature;
  if (InlineData) putObject(out, "inlineData", inlineDataJson(*InlineData));
  if (FunctionCall) putObject(out, "functionCall", functionCallJson(*FunctionCall));
  if (FunctionResponse) putObject(out, "functionResponse", functionResponseJson(*FunctionResponse));
  if (!hasDataKey(out) && (Thought || !blank(ThoughtSignature) || geminiRawPartHasThoughtMetadata(out)))
    out["text"] = "";
  return out;
}

Json geminiContent::ToJson() const {
  Json j = Json::object();
  if (!Role.empty()) j["role"] = Role;
  Json parts = Json::array();
  for (auto& p : Parts) parts.push_back(p.ToJson());
  j["parts"] = std::move(parts);
  return j;
}

Json geminiThinkingConfig::ToJson() const {
  Json j = Json::object();
  if (IncludeThoughts && *IncludeThoughts) j["includeThoughts"] = true;
  if (ThinkingBudget != 0) j["thinkingBudget"] = ThinkingBudget;
  if (!ThinkingLevel.empty()) j["thinkingLevel"] = ThinkingLevel;
  return j;
}

Json geminiGenerationConfig::ToJson() const {
  Json j = Json::object();
  // The shortest decimal of the single-precision value, so 0.2 goes as 0.2.
  if (Temperature) j["temperature"] = std::stod(fmt::format("{}", *Temperature));
  if (MaxOutputTokens > 0) j["maxOutputTokens"] = MaxOutputTokens;
  if (ThinkingConfig) j["thinkingConfig"] = ThinkingConfig->ToJson();
  return j;
}

Json geminiTool::ToJson() const {
  Json j = Json::object();
  if (FunctionDeclarations.empty()) return j;
  Json list = Json::array();
  for (auto& d : FunctionDeclarations) {
    Json f = {{"name", d.Name}};
    if (!d.Description.empty()) f["description"] = d.Description;
    if (!d.Parameters.is_null()) f["parameters"] = d.Parameters;
    list.push_back(std::move(f));
  }
  j["functionDeclarations"] = std::move(list);
  return j;
}

std::string geminiRequest::Encode() const {
  Json body = Json::object();
  if (SystemInstruction) body["system_instruction"] = SystemInstruction->ToJson();
  Json contents = Json::array();
  for (auto& c : Contents) contents.push_back(c.ToJson());
  body["contents"] = std::move(contents);
  if (!Tools.empty()) {
    Json tools = Json::array();
    for (auto& t : Tools) tools.push_back(t.ToJson());
    body["tools"] = std::move(tools);
  }
  body["generationConfig"] = GenerationConfig.ToJson();
  return marshalJSONWithExtra(body, ExtraFields);
}

std::optional<TokenUsage> geminiUsageMetadata::toUsage() const {
  int64_t p = PromptTokenCount.value_or(0), c = CandidatesTokenCount.value_or(0), t = TotalTokenCount.value_or(0);
  if (p <= 0 && c <= 0 && t <= 0) return std::nullopt;
  return TokenUsage{.PromptTokens = p, .CompletionTokens = c, .TotalTokens = t > 0 ? t : p + c};
}

geminiResponse geminiResponse::Decode(std::string_view body) {
  Json j = Json::parse(body);
  Obj o(j, "geminiResponse");
  geminiResponse r;
  r.Error = o.Get<Json>("error");
  bool first = true;
  o.ForEachObject("candidates", "[]agent.geminiCandidate", [&](const Obj& c) {
    if (!first) return;
    first = false;
    Json content = objectField(c, "content");
    if (content.is_null()) return;
    r.HasContent = true;
    Obj co(content, c.FieldName("content"));
    Json parts = co.Get<Json>("parts");
    if (parts.is_null()) return;
    if (!parts.is_array()) jsonrecord::ThrowUnmarshal(parts, co.FieldName("parts"), "[]map[string]interface {}");
    for (auto& p : parts) {
      if (!p.is_null() && !p.is_object())
        jsonrecord::ThrowUnmarshal(p, co.FieldName("parts"), "map[string]interface {}");
      r.Parts.push_back(p.is_null() ? Json::object() : p);
    }
  });
  Json usage = objectField(o, "usageMetadata");
  if (usage.is_object()) {
    Obj u(usage, "geminiUsageMetadata");
    auto num = [&](const char* key, std::optional<int64_t>& out) {
      if (auto* v = u.Find(key); v && !v->is_null()) out = u.Get<int64_t>(key);
    };
    num("promptTokenCount", r.UsageMetadata.PromptTokenCount);
    num("candidatesTokenCount", r.UsageMetadata.CandidatesTokenCount);
    num("totalTokenCount", r.UsageMetadata.TotalTokenCount);
  }
  return r;
}

// ---- parts ----

bool geminiRawPartHasThoughtMetadata(const Json& raw) {
  if (!raw.is_object()) return false;
  if (raw.contains("thought")) return true;
  auto it = raw.find("thoughtSignature");
  return it != raw.end() && it->is_string() && !blank(it->get<std::string>());
}

geminiPart geminiPartFromRaw(const Json& raw) {
  geminiPart p;
  if (raw.is_null() || (raw.is_object() && raw.empty())) return p;
  Obj o(raw, "geminiPart");
  p.Text = o.Get<std::string>("text");
  p.Thought = o.Get<bool>("thought");
  p.ThoughtSignature = o.Get<std::string>("thoughtSignature");
  if (Json d = objectField(o, "inlineData"); d.is_object()) {
    Obj io(d, "geminiInlineData");
    p.InlineData = geminiInlineData{io.Get<std::string>("mimeType"), io.Get<std::string>("data")};
  }
  if (Json f = objectField(o, "functionCall"); f.is_object()) {
    Obj fo(f, "geminiFunctionCall");
    p.FunctionCall = geminiFunctionCall{fo.Get<std::string>("name"), objectField(fo, "args"),
                                        fo.Get<std::string>("thoughtSignature")};
  }
  if (Json f = objectField(o, "functionResponse"); f.is_object()) {
    Obj fo(f, "geminiFunctionResponse");
    p.FunctionResponse = geminiFunctionResponse{fo.Get<std::string>("name"), objectField(fo, "response")};
  }
  p.Raw = raw;
  return p;
}

std::vector<geminiPart> geminiPartsFromRaw(const std::vector<Json>& raws) {
  std::vector<geminiPart> out;
  out.reserve(raws.size());
  for (auto& r : raws) out.push_back(geminiPartFromRaw(r));
  return out;
}

std::vector<geminiPart> sanitizeGeminiParts(const std::vector<geminiPart>& parts) {
  std::vector<geminiPart> out;
  for (const auto& p : parts) {
    Json raw = objectOrEmpty(p.Raw);
    if (!hasDataKey(raw)) {
      if (!p.Text.empty()) raw["text"] = p.Text;
      else if (p.InlineData) raw["inlineData"] = inlineDataJson(*p.InlineData);
      else if (p.FunctionCall) raw["functionCall"] = functionCallJson(*p.FunctionCall);
      else if (p.FunctionResponse) raw["functionResponse"] = functionResponseJson(*p.FunctionResponse);
      else if (p.Thought || !blank(p.ThoughtSignature) || geminiRawPartHasThoughtMetadata(raw)) raw["text"] = "";
      else continue;  // nothing the provider could read
    }
    geminiPart kept = p;
    kept.Raw = std::move(raw);
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<Json> geminiSanitizedRawParts(const std::vector<Json>& raws) {
  std::vector<geminiPart> parts;
  try {
    parts = geminiPartsFromRaw(raws);
  } catch (const std::exception&) {
    return raws;  // not ours to judge: kept as the provider sent them
  }
  std::vector<Json> out;
  for (auto& p : sanitizeGeminiParts(parts))
    if (p.Raw.is_object() && !p.Raw.empty()) out.push_back(p.Raw);
  return out;
}

Json mergeGeminiRawPart(const Json& earlier, const Json& later) {
  bool noEarlier = !earlier.is_object() || earlier.empty();
  bool noLater = !later.is_object() || later.empty();
  if (noEarlier) return noLater ? Json::object() : cloneJSONValue(later);
  Json out = cloneJSONValue(earlier);
  if (!noLater) deepMergeMap(out, later);
  return out;
}

std::vector<Json> geminiStreamPartsForStorage(const std::vector<Json>& stored) {
  std::vector<Json> raws;
  for (auto& r : stored)
    if (r.is_object() && !r.empty()) raws.push_back(r);
  return geminiSanitizedRawParts(raws);
}

std::string geminiReasoningText(const std::vector<Json>& parts) {
  std::string out;
  for (auto& raw : parts) {
    try {
      geminiPart p = geminiPartFromRaw(raw);
      if (p.Thought && !blank(p.Text)) out += p.Text;
    } catch (const std::exception&) {
      continue;  // a part that does not decode holds no thought we could read
    }
  }
  return out;
}

// ---- conversions ----

void toGeminiContents(const std::vector<ConversationMessage>& messages, std::optional<geminiContent>& system,
                      std::vector<geminiContent>& contents) {
  std::string systemText;
  auto add = [&](const char* role, const std::vector<geminiPart>& parts) {
    auto kept = sanitizeGeminiParts(parts);
    if (!kept.empty()) contents.push_back(geminiContent{role, std::move(kept)});
  };
  for (const auto& m : messages) {
    if (m.Role == "system") {
      if (m.Content.empty()) continue;
      if (!systemText.empty()) systemText += "\n\n";
      systemText += m.Content;
    } else if (m.Role == "user") {
      std::vector<geminiPart> parts;
      if (m.MultiContent.empty()) {
        parts.push_back(textPart(m.Content));
      } else {
        for (const auto& in : m.MultiContent) {
          if (in.Type == "text") {
            parts.push_back(textPart(in.Text));
          } else if (in.Type == "image_url") {
            geminiInlineData d{trimmed(in.MIMEType), trimmed(in.ImageData)};
            if (d.MIMEType.empty() || d.Data.empty()) throw Error("gemini image part requires base64data and mime_type");
            geminiPart p;
            p.InlineData = std::move(d);
            parts.push_back(std::move(p));
          } else {
            throw Error("gemini unsupported user part type: " + in.Type);
          }
        }
      }
      add("user", parts);
    } else if (m.Role == "tool") {
      geminiPart p;
      p.FunctionResponse = geminiFunctionResponse{m.ToolName, Json{{"content", m.Content}}};
      add("user", {p});
    } else if (m.Role == "assistant") {
      std::vector<Json> stored = geminiContentPartsFromMessage(&m);
      if (!stored.empty()) {
        std::vector<geminiPart> parts;
        try {
          parts = geminiPartsFromRaw(stored);
        } catch (const std::exception& e) {
          throw Wrap("gemini decode stored content parts", e);
        }
        add("model", parts);
        continue;
      }
      std::vector<geminiPart> parts;
      if (std::string r = reasoningOf(m); !r.empty()) {
        geminiPart p = textPart(r);
        p.Thought = true;
        parts.push_back(std::move(p));
      }
      if (!m.Content.empty()) parts.push_back(textPart(m.Content));
      for (const auto& c : m.ToolCalls) {
        geminiPart p;
        p.FunctionCall = geminiFunctionCall{c.Name, argsObject(c.Arguments), ""};
        // The API takes a call's signature on its part.
        if (c.Extra.is_object())
          if (auto it = c.Extra.find(kThoughtSignatureKey); it != c.Extra.end())
            p.ThoughtSignature = extraOptionalString(&*it);
        parts.push_back(std::move(p));
      }
      add("model", parts);
    } else {
      throw Error("gemini unsupported role: " + m.Role);
    }
  }
  if (!systemText.empty()) system = geminiContent{"", {textPart(systemText)}};
}

Json jsonSchemaToGeminiSchema(const Json& schema) {
  if (!schema.is_object()) return Json{{"type", "OBJECT"}};
  std::string type;
  if (auto t = schema.find("type"); t != schema.end()) {
    if (t->is_string()) type = t->get<std::string>();
    else if (t->is_array() && !t->empty() && (*t)[0].is_string()) type = (*t)[0].get<std::string>();
  }
  type = strutil::AsciiLower(type);
  std::string description;
  if (auto d = schema.find("description"); d != schema.end() && d->is_string()) description = d->get<std::string>();
  auto withDescription = [&](Json out) {
    if (!description.empty()) out["description"] = description;
    return out;
  };
  if (type.empty() || type == "object") {
    Json props = Json::object();
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
      for (auto& [name, sub] : p->items()) props[name] = jsonSchemaToGeminiSchema(sub);
    Json out = {{"type", "OBJECT"}, {"properties", std::move(props)}};
    if (auto r = schema.find("required"); r != schema.end() && r->is_array() && !r->empty()) {
      Json names = Json::array();
      for (auto& n : *r)
        if (n.is_string()) names.push_back(n);
      if (!names.empty()) out["required"] = std::move(names);
    }
    return withDescription(std::move(out));
  }
  if (type == "array") {
    Json out = {{"type", "ARRAY"}};
    if (auto it = schema.find("items"); it != schema.end() && !it->is_null()) out["items"] = jsonSchemaToGeminiSchema(*it);
    return withDescription(std::move(out));
  }
  if (type == "string") {
    Json out = {{"type", "STRING"}};
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) out["enum"] = *e;
    return withDescription(std::move(out));
  }
  if (type == "number") return withDescription(Json{{"type", "NUMBER"}});
  if (type == "integer") return withDescription(Json{{"type", "INTEGER"}});
  if (type == "boolean") return withDescription(Json{{"type", "BOOLEAN"}});
  return Json{{"type", "OBJECT"}};
}

std::vector<geminiTool> toGeminiTools(const std::vector<ToolDescriptor>& tools) {
  if (tools.empty()) return {};
  geminiTool t;
  for (const auto& d : tools) {
    Json schema;
    try {
      schema = d.ToJSONSchema();
    } catch (const std::exception& e) {
      throw Wrap("tool " + d.Name + " jsonschema", e);
    }
    t.FunctionDeclarations.push_back({d.Name, d.Desc, jsonSchemaToGeminiSchema(schema)});
  }
  return {std::move(t)};
}

std::string randomID(std::string_view prefix) { return std::string(prefix) + "_" + util::HexEncode(util::RandKey(8)); }

ConversationMessage geminiResponseToSchemaMessage(std::string_view body) {
  geminiResponse r;
  try {
    r = geminiResponse::Decode(body);
  } catch (const std::exception& e) {
    throw Wrap("gemini decode response", e);
  }
  ConversationMessage m;
  m.Role = "assistant";
  if (!r.HasContent) return m;
  std::string reasoning;
  for (size_t i = 0; i < r.Parts.size(); i++) {
    geminiPart p;
    try {
      p = geminiPartFromRaw(r.Parts[i]);
    } catch (const std::exception&) {
      continue;  // a part we cannot read adds nothing to the text; it stays among the stored parts
    }
    if (!p.Text.empty()) (p.Thought ? reasoning : m.Content) += p.Text;
    if (p.FunctionCall) {
      MessageToolCall c;
      c.Index = int(i);
      c.ID = randomID("gemini");
      c.Type = "function";
      c.Name = p.FunctionCall->Name;
      c.Arguments = argsText(*p.FunctionCall);
      if (std::string sig = callSignature(p); !sig.empty()) c.Extra = Json{{kThoughtSignatureKey, sig}};
      m.ToolCalls.push_back(std::move(c));
    }
  }
  if (!reasoning.empty()) {
    m.ReasoningContent = reasoning;
    m.Extra = Json{{kReasoningContentKey, reasoning}};
  }
  if (auto u = r.UsageMetadata.toUsage()) m.Meta = ResponseMeta{"", u};
  setGeminiContentParts(&m, geminiSanitizedRawParts(r.Parts));
  return m;
}

// ---- the model ----

namespace {

// What one stream has received so far and what it will store.
class geminiStreamAccumulator {
 public:
  explicit geminiStreamAccumulator(ChanChunkStream& out) : out_(out) {}

  // One event's data; false once the reader has gone.
  bool Event(std::string_view data) {
    geminiResponse r;
    try {
      r = geminiResponse::Decode(data);
    } catch (const std::exception& e) {
      throw Wrap("gemini decode stream event", e);
    }
    if (!r.Error.is_null()) {
      std::string text;
      if (r.Error.is_object())
        if (auto it = r.Error.find("message"); it != r.Error.end() && it->is_string()) text = it->get<std::string>();
      throw Error("gemini stream failed: " + (text.empty() ? r.Error.dump() : text));
    }
    if (auto u = r.UsageMetadata.toUsage()) usage_ = u;
    if (!r.HasContent) return true;
    for (size_t i = 0; i < r.Parts.size(); i++)
      if (!part(int(i), r.Parts[i])) return false;
    return true;
  }

  // The chunk that carries the stored parts and the usage, if any.
  std::optional<ConversationMessage> Final() const {
    std::vector<Json> parts = geminiStreamPartsForStorage(stored_);
    Json extra = Json::object();
    if (!parts.empty()) extra[kGeminiContentPartsKey] = parts;
    // The thought text went out in pieces already; the extra keeps it whole
    // for the history, and the chunk carries no second copy of it.
    if (std::string r = geminiReasoningText(parts); !r.empty()) extra[kReasoningContentKey] = r;
    return assistantMetadataChunk(extra, usage_);
  }

 private:
  // The characters of text not yet received at its place: a piece that
  // begins with everything received there and is longer repeats it, so only
  // its rest is new; any other piece is new as a whole.
  static std::string newPiece(std::string& soFar, const std::string& text) {
    if (!soFar.empty() && text.size() > soFar.size() && text.compare(0, soFar.size(), soFar) == 0) {
      std::string rest = text.substr(soFar.size());
      soFar = text;
      return rest;
    }
    soFar += text;
    return text;
  }

  bool send(ConversationMessage chunk) {
    chunk.Role = "assistant";
    return out_.Send(std::move(chunk));
  }

  bool part(int pos, const Json& raw) {
    if (!raw.is_object() || raw.empty()) return true;
    geminiPart p;
    try {
      p = geminiPartFromRaw(raw);
    } catch (const std::exception&) {
      return true;  // a part we cannot read says nothing we could pass on
    }
    if (p.FunctionCall) {
      geminiStreamCallState call{randomID("gemini"), trimmed(p.FunctionCall->Name), argsText(*p.FunctionCall)};
      stored_.push_back(raw);
      runs_ = {-1, -1};
      ConversationMessage chunk;
      MessageToolCall tc;
      tc.Index = nextCall_++;
      tc.ID = call.ID;
      tc.Type = "function";
      tc.Name = call.Name;
      tc.Arguments = call.ArgsJSON;
      chunk.ToolCalls.push_back(std::move(tc));
      return send(std::move(chunk));
    }
    bool textual = raw.contains("text") || (!hasDataKey(raw) && geminiRawPartHasThoughtMetadata(raw));
    if (!textual) {
      stored_.push_back(raw);  // images, files and the like: kept whole, in order
      runs_ = {-1, -1};
      return true;
    }
    // An empty text without a thought or a signature (a closing event's)
    // says nothing, and the provider refuses it when it comes back.
    if (p.Text.empty() && !geminiRawPartHasThoughtMetadata(raw)) return true;
    int kind = p.Thought ? 1 : 0;
    std::string piece = newPiece(seen_[{kind, pos}], p.Text);
    // Pieces of one kind join into one stored part until something else
    // comes between; the other keys of each piece (a signature) go onto it,
    // but a second, different signature keeps a part of its own.
    Json rest = raw;
    rest.erase("text");
    int& run = runs_[kind];
    if (run >= 0 && !blank(p.ThoughtSignature)) {
      std::string had = stored_[run].value("thoughtSignature", "");
      if (!blank(had) && had != p.ThoughtSignature) run = -1;
    }
    if (run >= 0) {
      std::string text = stored_[run].value("text", "") + piece;
      stored_[run] = mergeGeminiRawPart(stored_[run], rest);
      stored_[run]["text"] = std::move(text);
    } else {
      rest["text"] = piece;
      stored_.push_back(std::move(rest));
      run = int(stored_.size()) - 1;
    }
    if (piece.empty()) return true;
    ConversationMessage chunk;
    (kind ? chunk.ReasoningContent : chunk.Content) = std::move(piece);
    return send(std::move(chunk));
  }

  ChanChunkStream& out_;
  std::map<std::pair<int, int>, std::string> seen_;  // (kind, position) -> text so far
  std::vector<Json> stored_;
  std::array<int, 2> runs_ = {-1, -1};  // the stored part each kind's pieces join
  int nextCall_ = 0;
  std::optional<TokenUsage> usage_;
};

class geminiChatModel : public ChatModelApi {
 public:
  geminiChatModel(LLMConfig cfg, std::vector<ToolDescriptor> tools) : cfg_(std::move(cfg)), tools_(std::move(tools)) {}

  ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    try {
      std::string body = buildRequest(messages);
      auto resp = post(ctx, body, false);
      std::string text = resp.ReadAll();
      resp.Close();
      return geminiResponseToSchemaMessage(text);
    } catch (const std::exception& e) {
      std::rethrow_exception(RedactedError(e, cfg_.APIKey));
    }
  }

  MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    auto [sctx, cancel] = WithCancel(ctx);
    std::shared_ptr<http::ClientResponse> resp;
    try {
      std::string body = buildRequest(messages);
      resp = std::make_shared<http::ClientResponse>(post(sctx, body, true));
    } catch (const std::exception& e) {
      cancel();
      std::rethrow_exception(RedactedError(e, cfg_.APIKey));
    }
    return StartProviderStream("gemini-stream", ctx, cancel, resp, cfg_.APIKey,
                               [resp](ChanChunkStream& s) { streamGeminiMessages(*resp, s); });
  }

  ChatModelPtr WithTools(const std::vector<ToolDescriptor>& tools) override {
    return std::make_shared<geminiChatModel>(cfg_, tools);
  }
  std::string GetType() const override { return "Gemini"; }

 private:
  std::string buildRequest(const std::vector<ConversationMessage>& messages) const {
    geminiRequest req;
    toGeminiContents(messages, req.SystemInstruction, req.Contents);
    if (cfg_.Temperature) req.GenerationConfig.Temperature = static_cast<float>(*cfg_.Temperature);
    req.GenerationConfig.MaxOutputTokens = cfg_.MaxOutputTokens;
    req.Tools = toGeminiTools(tools_);
    try {
      req.ExtraFields = parseExtraJSON(strutil::TrimSpace(cfg_.ExtraJSON));
    } catch (const std::exception& e) {
      throw Wrap("invalid extraJson", e);
    }
    return req.Encode();
  }

  std::string endpoint(bool stream) const {
    std::string base = cfg_.BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/v1beta/models/" + http::PathSegmentEscape(cfg_.Model) +
           (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  }

  http::ClientResponse post(const Context& ctx, const std::string& body, bool stream) const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = endpoint(stream);
    req.header.Set("Content-Type", "application/json");
    // The key goes in the provider's header, never in the URL: transport
    // errors carry the URL.
    req.header.Set("x-goog-api-key", cfg_.APIKey);
    req.body = body;
    return PostToProvider(ctx, req, "gemini", cfg_.APIKey);
  }

  // The stream's task: every event into chunks, then the stored parts and
  // the usage in one last chunk. A read error or an error event ends it
  // without that chunk.
  static void streamGeminiMessages(http::ClientResponse& resp, ChanChunkStream& stream) {
    sseReader reader(resp.body.get());
    geminiStreamAccumulator acc(stream);
    while (auto ev = reader.Next()) {
      std::string_view data = strutil::TrimSpace(ev->Data);
      if (data.empty()) continue;
      if (!acc.Event(data)) return;
    }
    if (auto last = acc.Final()) stream.Send(std::move(*last));
  }

  LLMConfig cfg_;
  std::vector<ToolDescriptor> tools_;
};

}  // namespace

ChatModelPtr newGeminiChatModel(const LLMConfig& config) {
  LLMConfig cfg = config;
  cfg.BaseURL = trimmed(cfg.BaseURL);
  if (cfg.BaseURL.empty()) cfg.BaseURL = kGeminiDefaultBase;
  return std::make_shared<geminiChatModel>(std::move(cfg), std::vector<ToolDescriptor>{});
}

}  // namespace tolvan::repository::agent
