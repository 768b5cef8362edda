// The OpenAI-compatible chat-completions client (OpenAI, Ollama, Azure
// OpenAI and the services that speak their protocol): streamed answers with
// tool calls, over the system proxy with verified TLS.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/common/runtime/error.h"

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::http {
struct ClientRequest;
class ClientResponse;
}

namespace tolvan::repository::agent {

struct OpenAIClientConfig {
  std::string APIKey;
  std::string BaseURL;
  std::string APIVersion;
  std::string Model;  // Azure: the deployment
  bool ByAzure = false;
  std::optional<int64_t> MaxCompletionTokens;
  std::optional<float> Temperature;
  // Merged into every request body as a JSON merge patch (a null removes).
  Json ExtraFields;
  // More trusted certificates (PEM) beside the system store.
  std::string CaPem;
};

// An error body enters the failure text with at most this many bytes.
inline constexpr size_t kErrorBodyBytes = 4096;

ChatModelPtr NewOpenAIChatModel(const OpenAIClientConfig& config);

// The request body of a call (exposed for the benchmark and tests).
Json BuildChatCompletionsBody(const OpenAIClientConfig& config, const std::vector<ToolDescriptor>& tools,
                              const std::vector<ConversationMessage>& messages, bool stream);

// text with every occurrence of secret replaced by "***".
std::string RedactSecret(std::string text, std::string_view secret);
// "<provider> http <status>: <first bytes of the body>" with the key hidden.
std::string ProviderHTTPError(const char* provider, int status, std::string_view body, std::string_view key);
// A status the provider answered, with the wait its "Retry-After" asked for
// (whole seconds; an HTTP date or nonsense asks for nothing). The chat turn's
// retry honours it.
class ProviderStatusError : public Error {
 public:
  ProviderStatusError(const std::string& text, int status, std::optional<Duration> retryAfter)
      : Error(text), Status(status), RetryAfter(retryAfter) {}
  int Status;
  std::optional<Duration> RetryAfter;
};
std::optional<Duration> parseRetryAfter(std::string_view header);
// e's text with the key hidden; a provider's status keeps its kind, nothing
// else of the cause is kept.
std::exception_ptr RedactedError(const std::exception& e, std::string_view key);

// Sends a provider request over the system proxy with no head time-out of
// its own (a whole reply's head comes only when it is done: the caller's
// context bounds the call); a status outside 2xx fails with a
// ProviderStatusError whose text is ProviderHTTPError's over the first
// bytes of the body.
http::ClientResponse DoProviderRequest(const Context& ctx, const http::ClientRequest& req, const char* provider,
                                       std::string_view key, const std::string& caPem = "");

// A streamed call of a provider: open sends the request under a context
// that the stream's reader ends by closing, and returns the 2xx answer (its
// failure is thrown with the key hidden); pump then reads the body into the
// stream (room for 8 chunks) in a task of its own. What pump throws is the
// stream's one error (the caller's end, abort or turn time-out, as such, not
// as the closed connection it causes; else with the key hidden); the body
// is closed and the request ended when the task ends.
using ProviderStreamOpen = std::function<http::ClientResponse(const Context& ctx)>;
using ProviderStreamPump = std::function<void(http::ClientResponse& resp, ChanChunkStream& stream)>;
MessageChunkStreamPtr StartProviderStream(const Context& ctx, const char* taskName, const std::string& key,
                                          const ProviderStreamOpen& open, ProviderStreamPump pump);

}  // namespace tolvan::repository::agent
