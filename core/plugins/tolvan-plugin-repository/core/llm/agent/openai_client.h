// The OpenAI-compatible chat-completions client (OpenAI, Ollama, Azure
// OpenAI and the services that speak their protocol): streamed answers with
// tool calls, over the system proxy with verified TLS.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::http {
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
// The first bytes of an error answer's body, enough for ProviderHTTPError; a
// read failure keeps what came.
std::string ReadErrorBodyHead(http::ClientResponse& resp);
// What a stream's producer reports when its reading failed: the end of ctx
// (the caller's cancel or deadline) as such, any other failure with the key
// hidden.
std::exception_ptr StreamEndError(const Context& ctx, const std::exception& e, std::string_view key);
// Starts the producer task of a streamed reply and returns the reader's end:
// pump reads resp into the stream; what it throws goes on the stream as
// StreamEndError says; then the response, the call's context (cancel) and
// the stream are closed. The reader's Close cancels the call.
MessageChunkStreamPtr StartStreamProducer(const char* name, const Context& ctx, CancelFunc cancel,
                                          std::shared_ptr<http::ClientResponse> resp, std::string key,
                                          std::function<void(http::ClientResponse&, ChanChunkStream&)> pump);

}  // namespace tolvan::repository::agent
