// The web tools: "webfetch"/"web_fetch" (one page as Markdown, cut to what
// the prompt asks) and "websearch" (result links of an HTML search page).
// Every hop of a fetch resolves its host and connects only to an address
// that is neither local nor private.
#pragma once

#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kMaxPageBytes = 2 << 20;
inline constexpr size_t kMaxSearchPageBytes = 1 << 20;

// Read once at start (the plugin's Configure).
struct WebToolSettings {
  // The HTML search page's address ("https://host"); "" turns the search off.
  std::string searchAddress;
  // More trusted certificates (PEM) for the pages' TLS; tests only.
  std::string caPem;
  // One "host:port" let past the address check; tests only.
  std::string admittedAddress;
};
void SetWebToolSettings(WebToolSettings s);

struct WebFetchParams {
  std::string URL;
  std::string Prompt;
};
struct WebSearchParams {
  std::string Query;
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> BlockedDomains;
};

AgentToolPtr buildWebFetchTool(const std::string& name, MsgCardEmitter emit);
AgentToolPtr NewWebSearchTool(MsgCardEmitter emit);

// The page text of the URL (cached 15 minutes) and whether it came from the cache.
std::pair<std::string, bool> fetchPageText(const Context& ctx, const std::string& url);

}  // namespace tolvan::repository::tools
