// The OpenAI-compatible chat-completions client (OpenAI, Ollama, Azure
// OpenAI and the services that speak their protocol): streamed answers with
// tool calls, over the system proxy with verified TLS.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/common/http/client.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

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

// What the provider clients share. One POST over the system proxy with
// verified TLS (caPem: more trusted certificates) and no head time-out (a
// whole reply's head comes only when it is done; the caller's context bounds
// the call). A status outside 200-299 fails with a ProviderStatusError:
// "<provider> http <status>: <first bytes of the body>" with the key hidden.
http::ClientResponse PostToProvider(const Context& ctx, const http::ClientRequest& req, const char* provider,
                                    std::string_view key, const std::string& caPem = "");
// The chunk stream of a streamed answer: pump feeds it on a task of its own;
// what pump throws is the stream's one error (the caller's abort or deadline
// named as such, others as RedactedError makes them). When pump ends the
// answer is closed and cancel called; the reader's Close calls cancel too.
MessageChunkStreamPtr StartProviderStream(const char* task, const Context& ctx, CancelFunc cancel,
                                          std::shared_ptr<http::ClientResponse> resp, std::string key,
                                          std::function<void(ChanChunkStream&)> pump);

}  // namespace tolvan::repository::agent
