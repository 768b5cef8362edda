// The parts of the web tools that work on text alone: URL normalisation, the
// address check every hop of a fetch passes, the page cache, the excerpt for
// the model's prompt, and the parsing and filtering of search result pages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::repository::tools {

inline constexpr size_t kMaxPageChars = 65536;
inline constexpr int kMaxExcerptChars = 16384;
inline constexpr int kMaxExcerptLines = 200;
inline constexpr size_t kMaxCachedPages = 256;
inline constexpr auto kPageCacheTtl = std::chrono::minutes(15);

// The URL trimmed, with "https" for an empty or "http" scheme. Throws
// "invalid url: ..." or "invalid url: missing host".
std::string normalizeURL(std::string_view raw);

// True for an address a fetch must never reach: loopback, private (RFC 1918,
// 100.64/10), link-local, unique-local (fc00::/7), multicast, unspecified,
// broadcast, and the IPv4-mapped and IPv4-compatible forms of these. Text
// that is no IP address counts as refused.
bool isLocalOrPrivateAddress(std::string_view ip);

// The lines of the page matching the prompt's words of three or more letters
// or digits (at most 200, 16,384 characters), else the page's start.
std::string applyPromptToContent(std::string_view page, std::string_view prompt);

// The process-wide page cache (at most 256 pages; expired ones dropped when a
// page is stored).
std::optional<std::string> cachedPage(const std::string& url);
void storePage(const std::string& url, std::string text);

struct WebSearchHit {
  std::string Title;
  std::string URL;
  std::string Domain;
  std::string Snippet;
};
// At most 20 hits of a result page, in document order, one per URL.
std::vector<WebSearchHit> parseSearchResults(std::string_view html);
// Tags removed, entities decoded, runs of white space one blank, trimmed.
std::string cleanText(std::string_view html);
std::string decodeHtmlEntities(std::string_view s);
// A "/l/?uddg=" redirect link's target, else the link.
std::string decodeRedirectLink(const std::string& link);
std::vector<std::string> normalizeDomains(const std::vector<std::string>& domains);
std::vector<WebSearchHit> filterByDomain(std::vector<WebSearchHit> hits, const std::vector<std::string>& allowed,
                                         const std::vector<std::string>& blocked);

}  // namespace tolvan::repository::tools
