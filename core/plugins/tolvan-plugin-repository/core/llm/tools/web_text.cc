/*
 * Turns addresses, fetched pages and search result HTML into checked links and short plain text,
 * with no network access of its own. A result page goes through parseSearchResults, which finds
 * links and snippets by pattern, unwraps redirects, cleans the text and sets each hit's Domain;
 * filterByDomain then narrows the hits by that field. The excerpt, URL and address functions stand
 * alone and keep nothing between calls. The page cache is the one shared state that changes, and
 * its mutex is held for each look-up and store.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_text.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "core/common/http/url.h"
#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The group is what FindAndConsume hands back as the word. Only ASCII counts, so "naïve" yields
// nothing: its parts "na" and "ve" are too short. Like the patterns below, it is compiled on first
// use and never deleted, so it stays usable while the process ends.
const RE2& keywordRe() {
  static const RE2* re = new RE2("([A-Za-z0-9]{3,})");
  return *re;
}
// The class must come before the href in the tag, and both need double quotes. (?s) lets a title
// run over several lines, and the lazy group stops at the first closing tag.
const RE2& resultLinkRe() {
  static const RE2* re = new RE2(R"re((?s)<a[^>]*class="[^"]*result__a[^"]*"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re");
  return *re;
}
// Each alternative has its own group, and the one that did not match comes back empty. The caller
// has to look at both.
const RE2& snippetRe() {
  static const RE2* re = new RE2(
      R"re((?s)<a[^>]*class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>|<div[^>]*class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</div>)re");
  return *re;
}
const RE2& tagRe() {
  static const RE2* re = new RE2("<[^>]+>");
  return *re;
}

struct CacheItem {
  std::string text;
  // On the steady clock, so a change of the system time neither revives a page nor drops it early.
  std::chrono::steady_clock::time_point expiresAt;
};
struct PageCache {
  std::mutex mu;  // webFetchCacheMu
  std::map<std::string, CacheItem> items;  // webFetchCache
};
PageCache& webFetchCache() {
  static PageCache* c = new PageCache();  // lives until the process ends
  return *c;
}

// The bytes are in network order, a[0] being the first number. The masks compare only the prefix
// bits: for 172.16/12, 31 & 0xf0 is 16 and matches, while 32 & 0xf0 is 32 and does not.
bool V4Refused(const uint8_t* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;              // this network, private, loopback
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;                   // 100.64/10
  if (a[0] == 169 && a[1] == 254) return true;                           // link-local
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;                   // 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                           // 192.168/16
  if (a[0] >= 224) return true;                                          // multicast, reserved, broadcast
  return false;
}

}  // namespace

std::string normalizeURL(std::string_view raw) {
  std::string t = Trimmed(raw);
  auto parts = http::ParseUrl(t);
  if (!parts) throw Error("invalid url: parse \"" + t + "\": invalid URL");
  std::string scheme = strutil::AsciiLower(parts->scheme);
  if (scheme.empty() || scheme == "http") {
    if (parts->host.empty()) throw Error("invalid url: missing host");
    std::string rest = scheme.empty() ? t : t.substr(parts->scheme.size() + 1);
    return "https:" + rest;
  }
  // Other schemes pass unchanged as long as there is a host; only "http" and the empty one are
  // rewritten.
  if (parts->host.empty()) throw Error("invalid url: missing host");
  return t;
}

bool isLocalOrPrivateAddress(std::string_view ip) {
  std::string s(ip);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1". The brackets have to go first.
  if (auto pct = s.find('%'); pct != std::string::npos) s = s.substr(0, pct);  // a zone names a local link
  uint8_t a[16];
  if (::inet_pton(AF_INET, s.c_str(), a) == 1) return V4Refused(a);
  // Text that is neither kind of address is refused, host names included, so a caller has to
  // resolve a name before asking.
  if (::inet_pton(AF_INET6, s.c_str(), a) != 1) return true;
  static const uint8_t zero[16] = {};
  bool upperZero = std::equal(a, a + 10, zero);
  if (upperZero && a[10] == 0xff && a[11] == 0xff) return V4Refused(a + 12);  // ::ffff:a.b.c.d
  if (std::equal(a, a + 12, zero)) return true;  // ::, ::1 and the old IPv4-compatible forms
  if (a[0] == 0xff) return true;                 // multicast
  if ((a[0] & 0xfe) == 0xfc) return true;        // unique-local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) return V4Refused(a + 12);  // NAT64 of a local one
  // Here it follows the first two bytes: 2002:c0a8:0101::1 holds 192.168.1.1.
  if (a[0] == 0x20 && a[1] == 0x02) return V4Refused(a + 2);  // 6to4 of a local one
  return false;
}

std::string applyPromptToContent(std::string_view page, std::string_view prompt) {
  std::string text = Trimmed(page);
  if (text.empty()) return "";
  std::string lowered = strutil::AsciiLower(prompt);
  std::vector<std::string> words;
  // A view into the lowered prompt, which must stay alive and unchanged while the loop below moves
  // the view along.
  re2::StringPiece in(lowered);
  std::string w;
  while (RE2::FindAndConsume(&in, keywordRe(), &w)) words.push_back(w);
  std::string taken;
  int lines = 0;
  if (!words.empty()) {
    size_t start = 0;
    while (start <= text.size() && lines < kMaxExcerptLines) {
      size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      std::string low = strutil::AsciiLower(line);
      // One word found anywhere in the line is enough, even inside a longer word. The break keeps
      // a line with several hits from being added twice.
      for (auto& k : words)
        if (low.find(k) != std::string::npos) {
          // Tests the count before raising it, so no newline comes before the first line.
          if (lines++) taken += '\n';
          taken += strutil::TrimSpace(line);
          break;
        }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (lines > 0) return truncateOutput(taken, kMaxExcerptChars);
  // Reached when the prompt has no usable word as well as when no line matches.
  return truncateOutput(text, kMaxExcerptChars);
}

std::optional<std::string> cachedPage(const std::string& url) {
  auto& c = webFetchCache();
  std::lock_guard lock(c.mu);
  auto it = c.items.find(url);
  // An expired page counts as missing but stays in the map until the next storePage removes it.
  if (it == c.items.end() || it->second.expiresAt <= std::chrono::steady_clock::now()) return std::nullopt;
  return it->second.text;
}

void storePage(const std::string& url, std::string text) {
  auto& c = webFetchCache();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(c.mu);
  // Expired pages go first, so a live one is given up only if the cache is still full.
  for (auto it = c.items.begin(); it != c.items.end();) it = it->second.expiresAt <= now ? c.items.erase(it) : std::next(it);
  // A URL already in the cache is overwritten and needs no room, so nothing is dropped for it.
  if (c.items.size() >= kMaxCachedPages && !c.items.count(url)) {
    auto oldest = c.items.begin();
    // All pages get the same lifetime, so the earliest expiry marks the page stored longest ago.
    // Reading a page does not renew it.
    for (auto it = c.items.begin(); it != c.items.end(); ++it)
      if (it->second.expiresAt < oldest->second.expiresAt) oldest = it;
    c.items.erase(oldest);
  }
  c.items[url] = {std::move(text), now + kPageCacheTtl};
}

std::string decodeHtmlEntities(std::string_view s) {
  static const std::map<std::string, std::string> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}, {"#39", "'"}};
  std::string out;
  // A single pass that never reads its own output again: "&amp;lt;" becomes "&lt;", not "<".
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // Without a semicolon within twelve characters this is a plain ampersand, and the text after
    // it is copied as usual.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string name(s.substr(i + 1, semi - i - 1));
    if (auto it = named.find(name); it != named.end()) {
      out += it->second;
      i = semi;
      continue;
    }
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      // Seven digits keep the value below 2^28 even in hex, so an accepted number cannot have
      // overflowed. "#233" and "#xe9" both give 233.
      bool ok = !digits.empty() && digits.size() <= 7;
      for (char c : digits) {
        int v = hex ? strutil::HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) ok = false;
        cp = cp * (hex ? 16 : 10) + char32_t(v < 0 ? 0 : v);
      }
      if (ok) {
        strutil::AppendRune(out, cp);
        i = semi;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

std::string cleanText(std::string_view html) {
  std::string s(html);
  // Tags go before entities are decoded; the other way round "&lt;x&gt;" would become a tag and
  // vanish.
  RE2::GlobalReplace(&s, tagRe(), "");
  s = decodeHtmlEntities(s);
  std::string out;
  bool space = false;
  strutil::ForEachRune(s, [&](char32_t c) {
    if (strutil::IsSpaceRune(c)) {
      space = true;
      return;
    }
    // The blank is written only when another character follows and something stands before it, so
    // none is left at either end.
    if (space && !out.empty()) out += ' ';
    space = false;
    strutil::AppendRune(out, c);
  });
  return out;
}

std::string decodeRedirectLink(const std::string& link) {
  // A link starting with "//" gets a scheme just for parsing. If no target is found, the link is
  // returned as it came.
  std::string full = link.rfind("//", 0) == 0 ? "https:" + link : link;
  auto parts = http::ParseUrl(full);
  if (!parts) return link;
  if ((parts->path == "/l/" || parts->path == "/l") && !parts->rawQuery.empty()) {
    std::string target = http::ParseQuery(parts->rawQuery).Get("uddg");
    if (!target.empty())
      if (auto decoded = strutil::PercentDecode(target, true)) return *decoded;
  }
  return link;
}

std::vector<WebSearchHit> parseSearchResults(std::string_view html) {
  // Links and snippets are gathered in two separate passes over the page and matched by position
  // afterwards.
  std::vector<std::pair<std::string, std::string>> links;
  re2::StringPiece in(html.data(), html.size());
  std::string href, inner;
  while (links.size() < 20 && RE2::FindAndConsume(&in, resultLinkRe(), &href, &inner)) links.emplace_back(href, inner);
  std::vector<std::string> snippets;
  in = re2::StringPiece(html.data(), html.size());
  std::string a, d;
  while (snippets.size() < 20 && RE2::FindAndConsume(&in, snippetRe(), &a, &d))
    snippets.push_back(strutil::TrimSpace(a).empty() ? d : a);
  std::vector<WebSearchHit> hits;
  std::set<std::string> seen;
  for (size_t i = 0; i < links.size(); i++) {
    // Entities first: the "&amp;" in an href must be "&" again before the query is split into its
    // parameters.
    std::string url = decodeRedirectLink(decodeHtmlEntities(links[i].first));
    std::string title = cleanText(links[i].second);
    // The insert comes last, so a link without a title does not use up its URL for a later one
    // that has a title.
    if (url.empty() || title.empty() || !seen.insert(url).second) continue;
    auto parts = http::ParseUrl(url);
    if (!parts || parts->host.empty()) continue;
    WebSearchHit h;
    h.Title = title;
    h.URL = url;
    h.Domain = strutil::AsciiLower(parts->hostPort.empty() ? parts->host : parts->hostPort);
    // Uses the link's index, not the number of hits so far, so a skipped link also uses up its
    // snippet.
    if (i < snippets.size()) h.Snippet = cleanText(snippets[i]);
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<std::string> normalizeDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (auto& d : domains) {
    std::string s = strutil::AsciiLower(strutil::TrimSpace(d));
    if (s.rfind("https://", 0) == 0) s = s.substr(8);
    if (s.rfind("http://", 0) == 0) s = s.substr(7);
    if (!s.empty() && s.back() == '/') s.pop_back();
    // Blank entries are dropped, so a list of nothing else counts as empty.
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::vector<WebSearchHit> filterByDomain(std::vector<WebSearchHit> hits, const std::vector<std::string>& allowed,
                                         const std::vector<std::string>& blocked) {
  auto allow = normalizeDomains(allowed), block = normalizeDomains(blocked);
  // The added dot makes whole labels match: "example.com" takes in "a.example.com" but not
  // "badexample.com".
  auto matches = [](const std::string& domain, const std::vector<std::string>& list) {
    std::string d = strutil::AsciiLower(domain);
    for (auto& e : list)
      if (d == e || (d.size() > e.size() && d.ends_with("." + e))) return true;
    return false;
  };
  std::vector<WebSearchHit> out;
  for (auto& h : hits) {
    // An empty allow list lets everything through. The block list is asked afterwards and wins
    // over it.
    if (!allow.empty() && !matches(h.Domain, allow)) continue;
    if (matches(h.Domain, block)) continue;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tolvan::repository::tools
