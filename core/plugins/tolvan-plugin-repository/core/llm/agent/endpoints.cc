#include "core/plugins/tolvan-plugin-repository/core/llm/agent/endpoints.h"

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/catalog.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"

namespace tolvan::repository::agent {

SingleTurnResult generateSingleTurn(const Context& ctx, const LLMConfig& config, const std::string& prompt) {
  auto t0 = Clock::now();
  auto model = NewChatModel(ctx, config);
  ConversationMessage user;
  user.Role = "user";
  user.Content = prompt;
  SingleTurnResult r;
  r.message = model->Generate(ctx, {user});
  r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  return r;
}

std::string panicAsError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("panic: ") + x.what();
  } catch (...) {
    return "panic: unknown value";
  }
}

void recoverHTTPPanic(http::ResponseWriter& w, const char* handlerName, const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    std::string text = panicAsError(std::current_exception());
    log::Error("{} {}", handlerName, text);
    try {
      httputil::OutError(w, text);
    } catch (const std::exception& e) {
      log::Error("{} failed to write panic response: {}", handlerName, e.what());
    }
  }
}

namespace {

struct SingleTurnRequest {
  LLMConfig config;
  std::string message;
};

// The body as JSON into the request record: members not in it are ignored.
SingleTurnRequest decodeRequestBody(http::Request& r) {
  std::string body = r.ReadBody(kMaxRequestBody);
  Json j = Json::parse(body);
  if (!j.is_object() && !j.is_null()) throw Error(std::string("json: cannot unmarshal ") + j.type_name() + " into request");
  SingleTurnRequest req;
  if (j.is_null()) return req;
  if (auto it = j.find("llmConfig"); it != j.end()) req.config = LLMConfig::FromJSON(*it);
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field message");
    req.message = it->get<std::string>();
  }
  return req;
}

void singleTurn(http::ResponseWriter& w, http::Request& r, bool ask) {
  if (r.method != "POST") return httputil::OutError(w, "method not allowed");
  SingleTurnRequest req;
  try {
    req = decodeRequestBody(r);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  if (ask && req.message.empty()) return httputil::OutError(w, "message is required");
  std::string prompt = req.message.empty() ? kDefaultTestPrompt : req.message;
  auto [ctx, cancel] = WithTimeout(r.ctx, kEndpointTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  SingleTurnResult res;
  try {
    res = generateSingleTurn(ctx, req.config, prompt);
  } catch (const std::exception& e) {
    // The deadline shows as the closed connection it causes: name it.
    if (ctx.Done() && !r.ctx.Done()) return httputil::OutError(w, ctx.Err());
    return httputil::OutError(w, RedactSecret(e.what(), req.config.APIKey));
  }
  Json body = Json::object();
  body["content"] = res.message.Content;
  if (!ask) body["toolCalls"] = res.message.ToolCalls.size();
  body["apiType"] = normalizedProtocol(req.config.Protocol, req.config.APIType);
  body["model"] = req.config.Model;
  body["latencyMs"] = res.latencyMs;
  httputil::OutOk(w, body);
}

void listModels(http::ResponseWriter& w, http::Request& r, const CatalogSettings& settings) {
  if (r.method != "POST") return httputil::OutError(w, "method not allowed");
  SingleTurnRequest req;
  std::vector<ListedModel> models;
  try {
    req = decodeRequestBody(r);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  auto [ctx, cancel] = WithTimeout(r.ctx, kEndpointTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  try {
    validateForModelCatalog(req.config, settings);
    auto provider = NewModelCatalogProvider(req.config, settings);
    models = provider->ListModels(ctx, req.config);
  } catch (const std::exception& e) {
    if (ctx.Done() && !r.ctx.Done()) return httputil::OutError(w, ctx.Err());
    return httputil::OutError(w, RedactSecret(e.what(), req.config.APIKey));
  }
  Json body = Json::array();
  for (auto& m : models) body.push_back(m.ToJSON());
  httputil::OutOk(w, body);
}

}  // namespace

http::Handler ListModelsHandler(CatalogSettings settings) {
  return [settings](http::ResponseWriter& w, http::Request& r) {
    recoverHTTPPanic(w, "ListModelsHandle", [&] { listModels(w, r, settings); });
  };
}

void TestHandle(http::ResponseWriter& w, http::Request& r) {
  recoverHTTPPanic(w, "TestHandle", [&] { singleTurn(w, r, false); });
}

void AskHandle(http::ResponseWriter& w, http::Request& r) {
  recoverHTTPPanic(w, "AskHandle", [&] { singleTurn(w, r, true); });
}

}  // namespace tolvan::repository::agent
