/*
 * Asks a model provider over HTTP which models it offers and turns the differing JSON answers into
 * one ListedModel form. validateForModelCatalog checks the configuration and
 * NewModelCatalogProvider picks a provider class by protocol; its ListModels builds the request,
 * sends it through fetch and reads the answer with helpers that take missing or mistyped fields as
 * blank. OpenAI-compatible addresses are told apart once more, by text found in the base address.
 * Validation has to come before listing, because it may fill in the address the request URL is
 * built from. The providers keep no result between calls, so a repeated listing asks again.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/catalog.h"

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/runtime/error.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/anthropic_client.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"

namespace tolvan::repository::agent {

namespace {

// Shared by validation and by the azure-gpt provider, so both ways of refusing give the same text.
constexpr const char* kAzureNoList = "azure-gpt v1 does not support automatic model listing";
// A model list larger than this is refused rather than held.
constexpr size_t kMaxListBytes = 32u << 20;

std::string trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string lower(std::string_view s) { return strutil::AsciiLower(strutil::TrimSpace(s)); }
// Strips a whole run of slashes, "h/v1//" to "h/v1", so that the "/v1" suffix checks match and an
// appended path does not start with a double slash.
std::string noTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
// A missing key, a null, a value of another type and a non-object parent all give "", so one odd
// entry does not make the listing throw.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// A fractional number is cut to its integer part. 0 stands for "not given", which ToJSON leaves
// out.
int64_t num(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
// Returns a reference into j, or to one shared null value, so the result must not outlive j.
// Because null is not an object, lookups can be chained through absent levels.
const Json& obj(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it != j.end() ? *it : none;
}
std::vector<std::string> strs(const Json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
ListedModel named(std::string id, std::string label) {
  ListedModel m;
  m.modelId = std::move(id);
  m.label = std::move(label);
  return m;
}
// Blankness is judged on the trimmed text, but the string is returned as it stood; callers that
// need it trimmed do that themselves.
std::string firstNonBlank(std::initializer_list<std::string> v) {
  for (auto& s : v)
    if (!strutil::TrimSpace(s).empty()) return s;
  return "";
}

// One request of a listing; a status outside 2xx fails with the provider's text.
std::string fetch(const Context& ctx, const CatalogSettings& s, http::ClientRequest req, const char* what,
                  const std::string& key) {
  httputil::SystemClientOptions o;
  o.caPem = s.caPem;
  o.timeout = std::chrono::seconds(30);
  // The derived context bounds the request and the reading of its body together, and still ends
  // earlier when the caller's ctx does.
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  // Releases the derived context on every way out, the throwing ones included.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  try {
    http::ClientResponse resp = httputil::SystemProxyClient(req.url, o).Do(c, req);
    // The body is read before the status is checked, because the error for a refused request
    // quotes it.
    std::string body = resp.ReadAll(kMaxListBytes);
    resp.Close();
    if (resp.status < 200 || resp.status > 299) throw Error(ProviderHTTPError(what, resp.status, body, key));
    return body;
  } catch (const std::exception& e) {
    // Every failure leaves here as a plain Error with the key redacted. The original type is lost,
    // so a caller that must recognise a cancellation has to ask its context.
    throw Error(RedactSecret(e.what(), key));
  }
}

Json parseBody(const std::string& body) { return Json::parse(body); }

// A "data": null or a missing list becomes an empty array, so callers loop zero times and return
// an empty list, not an error.
const Json& listOf(const Json& j, const char* key) {
  static const Json empty = Json::array();
  const Json& v = obj(j, key);
  return v.is_array() ? v : empty;
}

// Lets the factory return an object even for a protocol without a list: SupportsRemoteList tells
// beforehand that ListModels would throw the stored reason.
class unsupportedModelCatalogProvider : public ModelCatalogProvider {
 public:
  explicit unsupportedModelCatalogProvider(std::string reason) : reason_(std::move(reason)) {}
  std::vector<ListedModel> ListModels(const Context&, const LLMConfig&) override { throw Error(reason_); }
  bool SupportsRemoteList() const override { return false; }

 private:
  std::string reason_;
};

class openAIModelCatalogProvider : public ModelCatalogProvider {
 public:
  explicit openAIModelCatalogProvider(CatalogSettings s) : s_(std::move(s)) {}
  std::vector<ListedModel> ListModels(const Context& ctx, const LLMConfig& c) override {
    std::string base = lower(c.BaseURL);
    // The setting is searched for in the whole lowercased address, path included. An empty setting
    // switches the adapter off; without that check it would match every address.
    bool openRouter = !s_.openRouterHost.empty() && base.find(lower(s_.openRouterHost)) != std::string::npos;
    bool deepSeek = !openRouter && !s_.deepSeekHost.empty() && base.find(lower(s_.deepSeekHost)) != std::string::npos;
    std::string root = noTrailingSlash(trim(c.BaseURL));
    // DeepSeek's list sits beside "/v1", not below it: "h/v1" is cut by three characters to "h"
    // and the request goes to "h/models". Only the comparison is lowercased, root keeps its case.
    if (deepSeek && lower(root).ends_with("/v1")) root.resize(root.size() - 3);
    http::ClientRequest req;
    req.url = root + "/models";
    req.header.Set("Authorization", "Bearer " + c.APIKey);
    std::string body = fetch(ctx, s_, req, "openai", c.APIKey);
    // Both answers keep their models under "data", but OpenRouter's entries also carry limits,
    // modalities and prices, which the plain parser would drop.
    return openRouter ? parseOpenRouterModelList(body) : parseOpenAIModelList(body);
  }

 private:
  CatalogSettings s_;
};

class anthropicModelCatalogProvider : public ModelCatalogProvider {
 public:
  explicit anthropicModelCatalogProvider(CatalogSettings s) : s_(std::move(s)) {}
  std::vector<ListedModel> ListModels(const Context& ctx, const LLMConfig& c) override {
    std::string base = noTrailingSlash(c.BaseURL);
    // Accepts the address with or without the version: "h" and "h/v1/" both end up as
    // "h/v1/models".
    if (!base.ends_with("/v1")) base += "/v1";
    http::ClientRequest req;
    req.url = base + "/models";
    req.header.Set("x-api-key", c.APIKey);
    // A configured version wins. Otherwise the default is sent only where anthropicVersionRequired
    // asks for it, so some compatible services get no version header at all.
    if (!trim(c.APIVersion).empty()) req.header.Set("anthropic-version", trim(c.APIVersion));
    else if (anthropicVersionRequired(base)) req.header.Set("anthropic-version", kAnthropicDefaultVersion);
    Json j = parseBody(fetch(ctx, s_, req, "anthropic", c.APIKey));
    std::vector<ListedModel> out;
    for (auto& e : listOf(j, "data")) {
      std::string id = str(e, "id");
      if (trim(id).empty()) continue;
      out.push_back(named(id, firstNonBlank({str(e, "display_name"), id})));
    }
    return out;
  }

 private:
  CatalogSettings s_;
};

class geminiModelCatalogProvider : public ModelCatalogProvider {
 public:
  explicit geminiModelCatalogProvider(CatalogSettings s) : s_(std::move(s)) {}
  std::vector<ListedModel> ListModels(const Context& ctx, const LLMConfig& c) override {
    std::string base = noTrailingSlash(c.BaseURL);
    // "h" becomes "h/v1beta/models", while an address that already contains "/v1beta" only gets
    // "/models" added.
    base += base.find("/v1beta") == std::string::npos ? "/v1beta/models" : "/models";
    http::ClientRequest req;
    req.url = base;
    // The key goes in the provider's header, not the URL: transport errors
    // carry the URL.
    req.header.Set("x-goog-api-key", c.APIKey);
    Json j = parseBody(fetch(ctx, s_, req, "gemini", c.APIKey));
    std::vector<ListedModel> out;
    for (auto& e : listOf(j, "models")) {
      // A blank baseModelId falls back to name, which carries a "models/" prefix; cutting its
      // seven characters turns "models/g-1" into "g-1".
      std::string id = firstNonBlank({str(e, "baseModelId"), str(e, "name")});
      if (id.starts_with("models/")) id = id.substr(7);
      if (trim(id).empty()) continue;
      ListedModel m = named(id, firstNonBlank({str(e, "displayName"), id}));
      m.contextWindowTokens = num(e, "inputTokenLimit");
      m.maxOutputTokens = num(e, "outputTokenLimit");
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  CatalogSettings s_;
};

class ollamaModelCatalogProvider : public ModelCatalogProvider {
 public:
  explicit ollamaModelCatalogProvider(CatalogSettings s) : s_(std::move(s)) {}
  std::vector<ListedModel> ListModels(const Context& ctx, const LLMConfig& c) override {
    std::string base = noTrailingSlash(c.BaseURL);
    // The configured address usually ends in "/v1" for the OpenAI-compatible interface, but
    // Ollama's own list is under the root: "h/v1" becomes "h/api/tags".
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    http::ClientRequest req;
    req.url = base + "/api/tags";
    Json j = parseBody(fetch(ctx, s_, req, "ollama", c.APIKey));
    std::vector<ListedModel> out;
    for (auto& e : listOf(j, "models")) {
      std::string name = trim(str(e, "name"));
      if (name.empty()) continue;
      ListedModel m = named(name, name);
      // The list has names only, so each model costs one more request, made one after the other. A
      // failure here stays with its model; ctx, not the exception type, decides whether the whole
      // listing stops, since fetch has already levelled the types.
      try {
        http::ClientRequest show;
        show.method = "POST";
        show.url = base + "/api/show";
        show.header.Set("content-type", "application/json");
        show.body = Json{{"model", name}}.dump();
        Json d = parseBody(fetch(ctx, s_, show, "ollama show", c.APIKey));
        for (auto& cap : strs(obj(d, "capabilities")))
          if (cap == "vision") m.supportsImageInput = true;
        m.sourceMeta = str(obj(d, "details"), "family");
        // The key starts with the model's architecture, as in "llama.context_length", so it is
        // found by its ending; the first numeric match is taken.
        const Json& info = obj(d, "model_info");
        if (info.is_object())
          for (auto& [k, v] : info.items())
            if (k.ends_with(".context_length") && v.is_number()) {
              m.contextWindowTokens = static_cast<int64_t>(v.get<double>());
              break;
            }
      } catch (const std::exception&) {
        // a model whose details fail is still listed, with its name only
        if (ctx.Done()) throw;
      }
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  CatalogSettings s_;
};

}  // namespace

// modelId and label are always written. For the rest, a missing key means unknown or not
// supported, and readers of the JSON must not expect it.
Json ListedModel::ToJSON() const {
  Json j = {{"modelId", modelId}, {"label", label}};
  if (contextWindowTokens) j["contextWindowTokens"] = contextWindowTokens;
  if (maxOutputTokens) j["maxOutputTokens"] = maxOutputTokens;
  if (supportsImageInput) j["supportsImageInput"] = true;
  if (supportsImageOutput) j["supportsImageOutput"] = true;
  if (!sourceMeta.empty()) j["sourceMeta"] = sourceMeta;
  return j;
}

// Changes c only for a blank Ollama address. Run it before ListModels, which appends its path to
// BaseURL without checking that there is one.
void validateForModelCatalog(LLMConfig& c, const CatalogSettings& s) {
  std::string p = c.protocol();
  if (p == "ollama") {
    // No key is asked for here, as a local Ollama works without one.
    if (trim(c.BaseURL).empty()) c.BaseURL = s.ollamaDefaultBase;
  } else if (p == "openai" || p == "openai-response") {
    if (trim(c.BaseURL).empty()) throw Error("baseUrl is required");
    if (trim(c.APIKey).empty()) throw Error("apiKey is required");
  } else if (p == "claude" || p == "gemini") {
    if (trim(c.APIKey).empty()) throw Error("apiKey is required");
  } else if (p == "azure-gpt") {
    throw Error(kAzureNoList);
  } else {
    throw Error("unsupported apiType: " + p);
  }
  try {
    // Called for its exception alone, so that broken extra JSON is reported before any request is
    // sent.
    parseExtraJSON(strutil::TrimSpace(c.ExtraJSON));
  } catch (const std::exception& e) {
    throw Wrap("invalid extraJson", e);
  }
}

// The provider gets its own copy of the settings, but the configuration only selects the class and
// has to be passed to ListModels again. An unknown protocol throws here, while azure-gpt gives an
// object that refuses later.
std::unique_ptr<ModelCatalogProvider> NewModelCatalogProvider(const LLMConfig& c, const CatalogSettings& s) {
  std::string p = c.protocol();
  if (p == "ollama") return std::make_unique<ollamaModelCatalogProvider>(s);
  if (p == "openai" || p == "openai-response") return std::make_unique<openAIModelCatalogProvider>(s);
  if (p == "claude") return std::make_unique<anthropicModelCatalogProvider>(s);
  if (p == "gemini") return std::make_unique<geminiModelCatalogProvider>(s);
  if (p == "azure-gpt") return std::make_unique<unsupportedModelCatalogProvider>(kAzureNoList);
  throw Error("unsupported apiType: " + p);
}

std::vector<ListedModel> parseOpenAIModelList(const std::string& body) {
  Json j = parseBody(body);
  std::vector<ListedModel> out;
  for (auto& e : listOf(j, "data")) {
    std::string id = str(e, "id");
    if (trim(id).empty()) continue;
    ListedModel m = named(id, id);
    m.sourceMeta = str(e, "owned_by");
    out.push_back(std::move(m));
  }
  return out;
}

// Splits at the first arrow: "text+image->text" gives "text+image" for input and "text" for
// output. Without an arrow the whole text counts as input and the output side is empty.
std::string openRouterModalitySide(const std::string& modality, bool output) {
  std::string m = lower(modality);
  if (m.empty()) return "";
  size_t at = m.find("->");
  if (!output) return at == std::string::npos ? m : m.substr(0, at);
  return at == std::string::npos ? "" : m.substr(at + 2);
}

// The explicit list is tried first, trimmed and without regard to case, then the text in side.
// Only commas separate names there: "text,image" contains "image", "text+image" does not.
bool supportsModality(const std::vector<std::string>& list, const std::string& side, const std::string& wanted) {
  std::string w = lower(wanted);
  for (auto& e : list)
    if (lower(e) == w) return true;
  std::string s = lower(side);
  // Also takes an unsplit modality by walking the halves around each arrow: "text,image->audio" is
  // tried as "text", "image" and "audio".
  for (size_t from = 0; from <= s.size();) {
    size_t arrow = s.find("->", from);
    std::string half = s.substr(from, arrow == std::string::npos ? std::string::npos : arrow - from);
    for (size_t at = 0; at <= half.size();) {
      size_t comma = half.find(',', at);
      // The check on w keeps a blank wish from matching an empty piece such as the one between two
      // commas.
      if (!w.empty() && trim(half.substr(at, comma == std::string::npos ? std::string::npos : comma - at)) == w)
        return true;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    if (arrow == std::string::npos) break;
    from = arrow + 2;
  }
  return false;
}

// Prices appear only as a pair, since one alone would mislead: a slug with just a prompt price
// gives the slug, and no slug with one price gives "".
std::string formatOpenRouterSourceMeta(const std::string& slug, const std::string& prompt,
                                       const std::string& completion) {
  std::string s = trim(slug), p = trim(prompt), c = trim(completion);
  bool prices = !p.empty() && !c.empty();
  if (!s.empty()) return prices ? fmt::format("{} \u00b7 prompt {} / completion {}", s, p, c) : s;
  return prices ? fmt::format("prompt {} / completion {}", p, c) : "";
}

std::vector<ListedModel> parseOpenRouterModelList(const std::string& body) {
  Json j = parseBody(body);
  std::vector<ListedModel> out;
  for (auto& e : listOf(j, "data")) {
    // The slug stands in for a blank id; an entry with neither cannot be selected and is skipped.
    std::string id = trim(firstNonBlank({str(e, "id"), str(e, "canonical_slug")}));
    if (id.empty()) continue;
    ListedModel m = named(id, firstNonBlank({str(e, "name"), str(e, "canonical_slug"), id}));
    const Json& top = obj(e, "top_provider");
    // The top provider's limit wins when positive, so 2000 there beats 1000 on the entry. The
    // fallback is held at 0 or above, so a negative value ends up as "not given".
    m.contextWindowTokens = num(top, "context_length") > 0 ? num(top, "context_length") : std::max<int64_t>(num(e, "context_length"), 0);
    m.maxOutputTokens = num(top, "max_completion_tokens");
    const Json& arch = obj(e, "architecture");
    std::string modality = str(arch, "modality");
    // The input_modalities list matters most here: the "text+image" half of a modality is not
    // split at the plus and would not show image support by itself.
    m.supportsImageInput = supportsModality(strs(obj(arch, "input_modalities")), openRouterModalitySide(modality, false), "image");
    m.supportsImageOutput = supportsModality(strs(obj(arch, "output_modalities")), openRouterModalitySide(modality, true), "image");
    const Json& pricing = obj(e, "pricing");
    m.sourceMeta = formatOpenRouterSourceMeta(str(e, "canonical_slug"), str(pricing, "prompt"), str(pricing, "completion"));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tolvan::repository::agent
