/*
 * Talks to a chat-completions endpoint, plain or Azure style: it builds the JSON request from
 * messages and tools, posts it and turns the answer back into ConversationMessage values. Generate
 * reads one whole answer. Stream posts first and then hands the open response to a background
 * task, where pump decodes the events and sends chunks to the reader until the end mark, an error
 * or a reader that leaves. Errors caught in either path are rebuilt with the API key masked, and a
 * status outside 2xx keeps its code and retry delay.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/openai_client.h"

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/http/url.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/config.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/provider_data.h"

namespace tolvan::repository::agent {

std::string RedactSecret(std::string text, std::string_view secret) {
  // A blank key hides nothing, and replacing its blanks would garble the text.
  if (strutil::TrimSpace(secret).empty()) return text;
  // The search goes on after the three stars just written. Without that step a key that is itself
  // "*" would be found again in its own replacement and the loop would not end.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

std::string ProviderHTTPError(const char* provider, int status, std::string_view body, std::string_view key) {
  std::string_view head = body.substr(0, std::min(body.size(), kErrorBodyBytes));
  // Only a shortened body can have been cut inside a character by this limit. If the cut falls
  // after the first byte of a two-byte character, that byte is dropped so the text stays valid
  // UTF-8.
  if (head.size() < body.size()) head.remove_suffix(strutil::IncompleteRuneTail(head));
  return RedactSecret(fmt::format("{} http {}: {}", provider, status, strutil::TrimSpace(head)), key);
}

std::optional<Duration> parseRetryAfter(std::string_view header) {
  std::string_view v = strutil::TrimSpace(header);
  // Nine digits at most, so the sum below cannot overflow. "120" gives 120 seconds and "0" a real
  // zero wait, while the date form of the header gives no value.
  if (v.empty() || v.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

std::exception_ptr RedactedError(const std::exception& e, std::string_view key) {
  std::string text = RedactSecret(e.what(), key);
  // A status error keeps its type, status and retry delay, so callers can still act on them. Other
  // exceptions become a plain Error that carries only the masked text.
  if (auto* st = FindError<ProviderStatusError>(e))
    return std::make_exception_ptr(ProviderStatusError(text, st->Status, st->RetryAfter));
  return std::make_exception_ptr(Error(text));
}

namespace {

// The first bytes of an error answer (a few more than the text keeps, so a
// character cut at the limit is seen as cut); a read failure keeps what came.
std::string errorBodyHead(http::ClientResponse& resp) {
  std::string body;
  if (!resp.body) return body;
  char buf[1024];
  try {
    while (body.size() < kErrorBodyBytes + 4) {
      // The read size shrinks to what is left, so the body never grows past the limit plus four
      // bytes.
      size_t n = resp.body->Read(buf, std::min(sizeof buf, kErrorBodyBytes + 4 - body.size()));
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (const std::exception&) {
    // the status says what failed; a body that breaks off adds nothing more
  }
  return body;
}

Json encodeMessage(const ConversationMessage& m) {
  Json j = {{"role", m.Role}};
  // Parts take precedence: when there are any, Content is not sent. ReasoningContent and Extra are
  // not sent in either case.
  if (!m.MultiContent.empty()) {
    Json parts = Json::array();
    for (const auto& p : m.MultiContent) {
      if (p.Type == "image_url") {
        std::string url = p.ImageURL;
        // A part's own URL wins; embedded data is turned into a data URL only when there is none.
        if (url.empty()) url = imageDataURL(p.ImageData, p.MIMEType);
        if (url.empty()) continue;  // an image without usable data says nothing to the model
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
      } else {
        parts.push_back({{"type", "text"}, {"text", p.Text}});
      }
    }
    j["content"] = std::move(parts);
  } else {
    j["content"] = m.Content;
  }
  if (!m.ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.ToolCalls)
      calls.push_back({{"id", c.ID},
                       {"type", c.Type.empty() ? "function" : c.Type},
                       {"function", {{"name", c.Name}, {"arguments", c.Arguments}}}});
    j["tool_calls"] = std::move(calls);
  }
  // The id ties a tool result to the call it answers, so it is written for this role even when
  // empty.
  if (m.Role == "tool") j["tool_call_id"] = m.ToolCallID;
  return j;
}

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string endpointURL(const OpenAIClientConfig& c) {
  // All trailing slashes go, so a base ending in "/v1//" still gives "/v1/chat/completions". In
  // the Azure form the model name is a path segment and, like the version, has to be escaped.
  std::string base = trimRight(std::string(strutil::TrimSpace(c.BaseURL)), '/');
  if (!c.ByAzure) return base + "/chat/completions";
  return base + "/openai/deployments/" + http::PathSegmentEscape(c.Model) +
         "/chat/completions?api-version=" + http::QueryEscape(c.APIVersion);
}

std::optional<TokenUsage> usageOf(const Json& j) {
  auto it = j.find("usage");
  // A null usage counts as none, so a stream event with "usage": null does not produce a chunk of
  // zero counts.
  if (it == j.end() || !it->is_object()) return std::nullopt;
  TokenUsage u;
  u.PromptTokens = it->value("prompt_tokens", int64_t{0});
  if (auto d = it->find("prompt_tokens_details"); d != it->end() && d->is_object())
    u.CachedTokens = d->value("cached_tokens", int64_t{0});
  u.CompletionTokens = it->value("completion_tokens", int64_t{0});
  u.TotalTokens = it->value("total_tokens", int64_t{0});
  return u;
}

std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  // A null or a value of another type reads as empty text, which matters for answers whose content
  // is null beside tool calls.
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A message or a delta of the chat-completions answer.
ConversationMessage decodeMessage(const Json& m, bool streamed) {
  ConversationMessage out;
  out.Role = textOf(m, "role");
  // Deltas after the first usually carry no role, so it is filled in here.
  if (out.Role.empty()) out.Role = "assistant";
  out.Content = textOf(m, "content");
  std::string reasoning = textOf(m, "reasoning_content");
  if (!reasoning.empty()) {
    out.ReasoningContent = reasoning;
    // The reasoning is stored in Extra as well, because that is what goes to the page and where
    // Restore finds it again.
    out.Extra = Json{{kReasoningContentKey, reasoning}};
  }
  if (auto it = m.find("tool_calls"); it != m.end() && it->is_array()) {
    int pos = 0;
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      MessageToolCall tc;
      // In a whole answer the position serves as index, so three calls without one get 0, 1, 2. In
      // a stream a position within one chunk does not tell which call a piece continues, so the
      // index stays unset for the normaliser to settle.
      if (auto ix = c.find("index"); ix != c.end() && ix->is_number_integer()) tc.Index = ix->get<int>();
      else if (!streamed) tc.Index = pos;
      tc.ID = textOf(c, "id");
      tc.Type = textOf(c, "type");
      if (auto f = c.find("function"); f != c.end() && f->is_object()) {
        tc.Name = textOf(*f, "name");
        tc.Arguments = textOf(*f, "arguments");
      }
      out.ToolCalls.push_back(std::move(tc));
      pos++;
    }
  }
  return out;
}

// Must be owned by a shared_ptr, since Stream calls shared_from_this to keep the model alive for
// its task. The config and tools do not change after construction, so calls can share them.
class openAIChatModel : public ChatModelApi, public std::enable_shared_from_this<openAIChatModel> {
 public:
  openAIChatModel(OpenAIClientConfig c, std::vector<ToolDescriptor> tools)
      : config_(std::move(c)), tools_(std::move(tools)) {}

  ConversationMessage Generate(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions&) override {
    try {
      auto resp = post(ctx, messages, false);
      std::string body = resp.ReadAll();
      // Parsing is told not to throw; bad JSON comes back as a discarded value and gets the plain
      // message below.
      Json j = Json::parse(body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) throw Error("openai: answer is not a json object");
      auto choices = j.find("choices");
      if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
        throw Error("openai: received empty choices");
      // Only the first choice is used, here and in pump.
      const Json& choice = (*choices)[0];
      ConversationMessage m = decodeMessage(choice.value("message", Json::object()), false);
      m.Meta = ResponseMeta{textOf(choice, "finish_reason"), usageOf(j)};
      return m;
    } catch (const std::exception& e) {
      // The errors thrown inside the try also come through here, so they leave masked like those
      // of the connection.
      std::rethrow_exception(RedactedError(e, config_.APIKey));
    }
  }

  MessageChunkStreamPtr Stream(const Context& ctx, const std::vector<ConversationMessage>& messages,
                               const ChatOptions& opts) override {
    // The request runs on a child context, so it can be ended without touching the caller's.
    auto [sctx, cancel] = WithCancel(ctx);
    std::shared_ptr<http::ClientResponse> resp;
    try {
      resp = std::make_shared<http::ClientResponse>(post(sctx, messages, true));
    } catch (const std::exception& e) {
      // No task has started yet, so nothing else would release the child context.
      cancel();
      std::rethrow_exception(RedactedError(e, config_.APIKey));
    }
    // The task holds the model and the response itself, as the caller may drop the model while
    // chunks are still arriving.
    auto self = shared_from_this();
    auto modifier = opts.chunkModifier;
    // The caller's ctx is passed, not sctx. The task reads it to tell whether the caller ended the
    // call, and sctx would also look done after a mere close.
    return StartProviderStream("openai-stream", ctx, cancel, resp, config_.APIKey,
                               [self, resp, modifier](ChanChunkStream& s) { self->pump(*resp, s, modifier); });
  }

  ChatModelPtr WithTools(const std::vector<ToolDescriptor>& tools) override {
    // Gives a new model and leaves this one unchanged; the given tools replace the earlier list
    // rather than add to it.
    return std::make_shared<openAIChatModel>(config_, tools);
  }
  std::string GetType() const override { return "OpenAI"; }
  std::optional<bool> IsCallbacksEnabled() const override { return true; }

 private:
  http::ClientResponse post(const Context& ctx, const std::vector<ConversationMessage>& messages, bool stream) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = endpointURL(config_);
    req.header.Set("Content-Type", "application/json");
    if (stream) req.header.Set("Accept", "text/event-stream");
    // Without a key no authorisation header is sent at all, rather than an empty one.
    if (!config_.APIKey.empty()) {
      if (config_.ByAzure) req.header.Set("api-key", config_.APIKey);
      else req.header.Set("Authorization", "Bearer " + config_.APIKey);
    }
    req.body = BuildChatCompletionsBody(config_, tools_, messages, stream).dump();
    return PostToProvider(ctx, req, "openai", config_.APIKey, config_.CaPem);
  }

  void pump(http::ClientResponse& resp, ChanChunkStream& stream,
            const std::function<ConversationMessage(ConversationMessage, bool)>& modifier) {
    sseReader reader(resp.body.get());
    while (auto ev = reader.Next()) {
      std::string_view data = strutil::TrimSpace(ev->Data);
      if (data.empty()) continue;
      // The end mark is not JSON, so it has to be tested before parsing.
      if (data == "[DONE]") return;
      Json j = Json::parse(data, nullptr, false);
      if (j.is_discarded() || !j.is_object()) throw Error("openai: stream chunk is not a json object");
      // A failure can still arrive as an event after a 2xx status. Throwing here lets the task
      // pass it to the reader as the stream's error.
      if (auto err = j.find("error"); err != j.end() && !err->is_null())
        throw Error("openai stream error: " + (err->is_object() ? textOf(*err, "message") : err->dump()));
      ConversationMessage chunk;
      // Tells whether the event holds anything to send; one with neither a usable choice nor usage
      // is skipped.
      bool any = false;
      if (auto choices = j.find("choices"); choices != j.end() && choices->is_array() && !choices->empty() &&
                                            (*choices)[0].is_object()) {
        const Json& c = (*choices)[0];
        chunk = decodeMessage(c.value("delta", Json::object()), true);
        std::string finish = textOf(c, "finish_reason");
        if (!finish.empty()) chunk.Meta = ResponseMeta{finish, std::nullopt};
        any = true;
      }
      // Usage may come alone, with an empty choices list, or beside the last delta. Meta is
      // created only when missing, so a finish reason set above is kept.
      if (auto u = usageOf(j)) {
        if (!any) chunk.Role = "assistant";
        if (!chunk.Meta) chunk.Meta = ResponseMeta{};
        chunk.Meta->Usage = u;
        any = true;
      }
      if (!any) continue;
      if (modifier) chunk = modifier(std::move(chunk), false);
      // A false result means the reader has gone, so the rest of the stream is left unread.
      if (!stream.Send(std::move(chunk))) return;
    }
  }

  OpenAIClientConfig config_;
  std::vector<ToolDescriptor> tools_;
};

}  // namespace

http::ClientResponse PostToProvider(const Context& ctx, const http::ClientRequest& req, const char* provider,
                                    std::string_view key, const std::string& caPem) {
  httputil::SystemClientOptions o;
  o.caPem = caPem;
  // Zero: the answer's head of a whole reply comes only when it is done;
  // the caller's context bounds the call.
  o.timeout = Duration::zero();
  http::Client client = httputil::SystemProxyClient(req.url, o);
  http::ClientResponse resp = client.Do(ctx, req);
  // A 3xx that reaches this point counts as a failure too, since its body is not a model answer.
  if (resp.status < 200 || resp.status > 299) {
    // The body has to be read before the response is closed.
    std::string body = errorBodyHead(resp);
    resp.Close();
    throw ProviderStatusError(ProviderHTTPError(provider, resp.status, body, key), resp.status,
                              parseRetryAfter(resp.header.Get("Retry-After")));
  }
  return resp;
}

MessageChunkStreamPtr StartProviderStream(const char* task, const Context& ctx, CancelFunc cancel,
                                          std::shared_ptr<http::ClientResponse> resp, std::string key,
                                          std::function<void(ChanChunkStream&)> pump) {
  auto stream = std::make_shared<ChanChunkStream>();
  // A reader that leaves ends the request, so the task never outlives it.
  stream->OnClose(cancel);
  // The task owns copies of all it uses, since StartProviderStream returns while it is still
  // running.
  Go(task, [stream, resp, cancel, ctx, key = std::move(key), pump = std::move(pump)] {
    try {
      pump(*stream);
    } catch (const std::exception& e) {
      // The caller's end (abort, turn time-out) is reported as such, not
      // as the closed connection it causes.
      if (ctx.Done() && ctx.Err() == kContextCanceled) stream->SendError(std::make_exception_ptr(CanceledError()));
      else if (ctx.Done()) stream->SendError(std::make_exception_ptr(DeadlineExceededError()));
      else stream->SendError(RedactedError(e, key));
    }
    // Reached after success and after an error alike. Finish comes last, when any error has
    // already been handed over. The cancel function can run twice, here and when the reader
    // closes, so it must allow that.
    resp->Close();
    cancel();
    stream->Finish();
  });
  return ReaderEnd(stream);
}

Json BuildChatCompletionsBody(const OpenAIClientConfig& config, const std::vector<ToolDescriptor>& tools,
                              const std::vector<ConversationMessage>& messages, bool stream) {
  Json body = Json::object();
  body["model"] = config.Model;
  Json ms = Json::array();
  for (const auto& m : messages) ms.push_back(encodeMessage(m));
  body["messages"] = std::move(ms);
  // The key is left out when there are no tools, instead of sending an empty list.
  if (!tools.empty()) {
    Json ts = Json::array();
    for (const auto& t : tools)
      ts.push_back({{"type", "function"},
                    {"function", {{"name", t.Name}, {"description", t.Desc}, {"parameters", t.ToJSONSchema()}}}});
    body["tools"] = std::move(ts);
  }
  if (stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  // An unset limit is not sent, which leaves the choice to the server.
  if (config.MaxCompletionTokens) body["max_completion_tokens"] = *config.MaxCompletionTokens;
  // The shortest decimal of the single-precision value, so 0.2 goes as 0.2.
  if (config.Temperature) body["temperature"] = std::stod(fmt::format("{}", *config.Temperature));
  // Merged after the settings above, so extra fields can override them. By merge-patch rules a
  // null removes a key: {"temperature": null} drops the temperature set before.
  if (config.ExtraFields.is_object()) MergePatch(body, config.ExtraFields);
  // The call decides how the answer comes, whatever the extra fields say.
  if (stream) body["stream"] = true;
  else body.erase("stream");
  return body;
}

ChatModelPtr NewOpenAIChatModel(const OpenAIClientConfig& config) {
  // A blank base would leave only a path to post to, so it is refused here rather than at the
  // first call. The model starts without tools; WithTools gives one that has them.
  if (strutil::TrimSpace(config.BaseURL).empty()) throw Error("base url is required");
  return std::make_shared<openAIChatModel>(config, std::vector<ToolDescriptor>{});
}

}  // namespace tolvan::repository::agent
