/*
 * Turns a JSON configuration into a chat model and supplies the JSON merging that extra request
 * fields need. FromJSON fills an LLMConfig without judging it; NewChatModel then validates it,
 * reduces its protocol to one canonical name and either builds the OpenAI-style client or calls a
 * registered factory. That canonical name drives validation, the choice of client and the
 * temperature rule, so a new protocol has to be known in each of these places. The factory table
 * is the only state that changes here, and a mutex guards it.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"

#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/normalizer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"

namespace tolvan::repository::agent {

namespace {

std::string trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// A missing or null key keeps the field's default. A value of the wrong type is reported by key
// and JSON type, without the value, which keeps an API key out of the message.
template <typename T>
void readField(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field LLMConfig." + key);
  }
}

std::mutex factoriesMu;
// Filled with the built-in factories on first use. Callers hold factoriesMu, because the static
// guard protects only the initialisation and not later writes.
std::map<std::string, ChatModelFactory>& factories() {
  static std::map<std::string, ChatModelFactory> m = builtinChatModelFactories();
  return m;
}

}  // namespace

LLMConfig LLMConfig::FromJSON(const Json& j) {
  LLMConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into LLMConfig");
  readField(j, "apiType", c.APIType);
  readField(j, "protocol", c.Protocol);
  readField(j, "baseUrl", c.BaseURL);
  readField(j, "apiKey", c.APIKey);
  readField(j, "apiVersion", c.APIVersion);
  readField(j, "model", c.Model);
  // Read through a local so that an absent or null temperature stays unset, which differs from an
  // explicit 0.
  double t = 0;
  if (auto it = j.find("temperature"); it != j.end() && !it->is_null()) {
    readField(j, "temperature", t);
    c.Temperature = t;
  }
  readField(j, "timeout", c.Timeout);
  readField(j, "contextWindowTokens", c.ContextWindowTokens);
  readField(j, "maxOutputTokens", c.MaxOutputTokens);
  readField(j, "supportsImageInput", c.SupportsImageInput);
  readField(j, "supportsImageOutput", c.SupportsImageOutput);
  readField(j, "extraJson", c.ExtraJSON);
  return c;
}

// The protocol wins and apiType is only the fallback: " Azure " becomes "azure-gpt", and two
// blanks become "openai". Unknown names pass through in lower case so that Validate can name them
// in its error.
std::string normalizedProtocol(std::string_view protocol, std::string_view apiType) {
  std::string p = strutil::AsciiLower(strutil::TrimSpace(protocol));
  if (p.empty()) p = strutil::AsciiLower(strutil::TrimSpace(apiType));
  if (p.empty() || p == "openai") return "openai";
  if (p == "azure" || p == "azure-gpt") return "azure-gpt";
  if (p == "anthropic" || p == "claude") return "claude";
  return p;  // ollama, gemini, openai-response, or what Validate refuses
}

std::string LLMConfig::protocol() const { return normalizedProtocol(Protocol, APIType); }

std::string ProtocolOf(const LLMConfig* config) { return config ? config->protocol() : "openai"; }

bool usesManualStreamingLoop(const LLMConfig* config) {
  if (!config) return false;
  std::string p = config->protocol();
  return p == "openai" || p == "ollama" || p == "azure-gpt" || p == "claude" || p == "gemini" ||
         p == "openai-response";
}

// A blank protocol counts as openai here. The model is matched by prefix after trimming, so "
// GPT-5-mini" gets no temperature.
bool shouldSendTemperature(std::string_view protocol, std::string_view model) {
  if (normalizedProtocol(protocol, "") == "openai-response") return false;
  return !strutil::AsciiLower(strutil::TrimSpace(model)).starts_with("gpt-5");
}

// Parses the extra fields only to see them fail early; the result is dropped and NewChatModel
// parses again. Ollama needs no key, and claude and gemini need no base URL.
void LLMConfig::Validate() const {
  try {
    parseExtraJSON(strutil::TrimSpace(ExtraJSON));
  } catch (const std::exception& e) {
    throw Wrap("invalid extraJson", e);
  }
  std::string p = protocol();
  auto need = [](bool missing, const char* text) {
    if (missing) throw Error(text);
  };
  if (p == "openai" || p == "openai-response") {
    need(blank(BaseURL), "baseUrl is required");
    need(blank(APIKey), "apiKey is required");
    need(blank(Model), "model is required");
  } else if (p == "ollama") {
    need(blank(BaseURL), "baseUrl is required");
    need(blank(Model), "model is required");
  } else if (p == "claude" || p == "gemini") {
    need(blank(APIKey), "apiKey is required");
    need(blank(Model), "model is required");
  } else if (p == "azure-gpt") {
    need(blank(BaseURL), "baseUrl is required");
    need(blank(APIKey), "apiKey is required");
    need(blank(APIVersion), "apiVersion is required for azure-gpt");
    need(blank(Model), "model (deployment name) is required");
  } else {
    throw Error("unsupported apiType: " + p);
  }
}

// Replaces an existing entry. The key must be the canonical name, "claude" and not "anthropic",
// since the lookup uses the normalised protocol. The three protocols NewChatModel builds itself do
// not consult this table.
void RegisterChatModelFactory(const std::string& protocol, ChatModelFactory factory) {
  std::lock_guard lock(factoriesMu);
  factories()[protocol] = std::move(factory);
}

ChatModelPtr NewChatModel(const Context&, const LLMConfig& config) {
  config.Validate();
  std::string p = config.protocol();
  if (p == "openai" || p == "ollama" || p == "azure-gpt") {
    OpenAIClientConfig oc;
    oc.APIKey = config.APIKey;
    oc.BaseURL = config.BaseURL;
    oc.APIVersion = config.APIVersion;
    oc.Model = config.Model;
    oc.ByAzure = p == "azure-gpt";
    if (config.Temperature && shouldSendTemperature(p, config.Model))
      oc.Temperature = static_cast<float>(*config.Temperature);
    try {
      oc.ExtraFields = parseExtraJSON(strutil::TrimSpace(config.ExtraJSON));
    } catch (const std::exception& e) {
      throw Wrap("invalid extraJson", e);
    }
    if (config.MaxOutputTokens > 0) oc.MaxCompletionTokens = config.MaxOutputTokens;
    ChatModelPtr client;
    try {
      client = NewOpenAIChatModel(oc);
    } catch (const std::exception& e) {
      throw Wrap("failed to create chat model", e);
    }
    return std::make_shared<normalizingToolCallingChatModel>(client);
  }
  // The factory is copied under the lock and called after its release, so a factory that registers
  // another one does not deadlock on the mutex.
  ChatModelFactory f;
  {
    std::lock_guard lock(factoriesMu);
    auto it = factories().find(p);
    if (it != factories().end()) f = it->second;
  }
  if (!f) throw Error("unsupported apiType: " + p);
  return f(config);
}

// ---- extra request fields ----

Json parseExtraJSON(std::string_view text) {
  // Blank text, "null" and "{}" all give null, so callers have one form of "no extras". Malformed
  // text throws.
  if (blank(text)) return nullptr;
  Json j = Json::parse(text.begin(), text.end());
  if (j.is_null()) return nullptr;
  if (!j.is_object()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  if (j.empty()) return nullptr;
  for (auto& [k, v] : j.items()) normalizeLooseJSONValue(v);
  return j;
}

void normalizeLooseJSONValue(Json& value) {
  if (value.is_object() || value.is_array()) {
    for (auto& v : value) normalizeLooseJSONValue(v);
  } else if (value.is_string()) {
    value = decodeJSONStringValue(value.get<std::string>());
  }
}

// Undoes values typed as strings: "true" becomes a boolean, "12" the double 12.0, and a string
// holding an object is decoded at every depth. Text that does not parse comes back with its
// spaces. A string with its own inner quotes loses just that layer, so "\"5\"" stays the text 5.
Json decodeJSONStringValue(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return text;
  Json j = Json::parse(t, nullptr, false);
  if (j.is_discarded()) return text;
  if (j.is_number()) return j.get<double>();
  if (j.is_object() || j.is_array()) normalizeLooseJSONValue(j);
  return j;
}

std::string marshalJSONWithExtra(const Json& value, const Json& extra) {
  if (!extra.is_object() || extra.empty()) return value.dump();
  // Merges into a reparsed copy, so the caller's value stays unchanged.
  Json body = Json::parse(value.dump());
  if (!body.is_object()) throw Error("cannot merge extra fields into a body that is not an object");
  deepMergeMap(body, extra);
  return body.dump();
}

// Objects merge key by key and the source wins: {"a":{"x":1}} with {"a":{"y":2}} keeps both x and
// y. Arrays are replaced whole, and a null is stored as null.
void deepMergeMap(Json& target, const Json& source) {
  if (!source.is_object()) return;
  for (auto& [k, v] : source.items()) {
    auto it = target.find(k);
    if (it != target.end() && it->is_object() && v.is_object()) {
      deepMergeMap(*it, v);
    } else {
      target[k] = v;
    }
  }
}

// Here a null deletes the key, unlike in deepMergeMap. Setting a non-object target to an empty
// object first lets nested nulls vanish too: {"a":{"b":null}} applied to {} gives {"a":{}}.
void MergePatch(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      MergePatch(target[k], v);
    }
  }
}

Json cloneExtraMap(const Json& object) {
  if (!object.is_object() || object.empty()) return nullptr;
  return cloneJSONValue(object);
}

Json cloneJSONValue(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (auto& e : value) out.push_back(cloneJSONValue(e));
    return out;
  }
  return value;  // nlohmann values are deep copies already
}

}  // namespace tolvan::repository::agent
