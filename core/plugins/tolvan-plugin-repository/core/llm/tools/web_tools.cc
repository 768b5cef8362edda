/*
 * Builds the two web tools of an agent: one fetches a page and cuts it to what a prompt asks, the
 * other turns an HTML search page into result links. Both send their requests through GetChecked,
 * which follows redirects itself and gets a new client from HopClient for each hop, so the address
 * check is repeated whenever the host changes. A fetched body is converted, truncated and then
 * cached under the requested URL. The settings are one process-wide value behind a mutex, read as
 * a copy. Failures caught in the tool bodies come back as an "error" field of the JSON result.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_tools.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>

#include "core/common/http/client.h"
#include "core/common/http/url.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/html_markdown.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_text.h"

namespace tolvan::repository::tools {

TOLVAN_TOOL_PARAMS(WebFetchParams, Param(&T::URL, "url", "The URL to fetch content from", kRequired),
                   Param(&T::Prompt, "prompt", "Prompt describing what information to extract from the page",
                         kRequired))
TOLVAN_TOOL_PARAMS(WebSearchParams, Param(&T::Query, "query", "Search query", kRequired),
                   Param(&T::AllowedDomains, "allowed_domains", "Optional allowlist of domains"),
                   Param(&T::BlockedDomains, "blocked_domains", "Optional blocklist of domains"))

namespace {

using OJson = nlohmann::ordered_json;

// Serves twice: as the HTTP client's own timeout and as the deadline of a whole call. Redirect
// hops, lookups and the body read of one call therefore share these 20 seconds.
constexpr auto kWebTimeout = std::chrono::seconds(20);
constexpr const char* kUserAgent = "Agent/1.0";
constexpr const char* kFetchDescription =
    "Fetches content from a URL, converts HTML to Markdown, and returns prompt-relevant content. URL must be fully "
    "formed, HTTP is automatically upgraded to HTTPS, this tool is read-only, and responses are cached for 15 "
    "minutes.";
constexpr const char* kSearchDescription = "Search the web and return result links with title and snippet.";

struct Settings {
  std::mutex mu;
  WebToolSettings s;
};
// Allocated and not deleted, so no static destructor can take the mutex away from a task that
// still runs while the process exits.
Settings& settings() {
  static Settings* s = new Settings();  // lives until the process ends
  return *s;
}
// Returns a copy made under the lock, so a caller works with one consistent set of fields even if
// SetWebToolSettings runs meanwhile.
WebToolSettings CurrentSettings() {
  std::lock_guard lock(settings().mu);
  return settings().s;
}

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The host's addresses, resolved within the context's time.
std::vector<std::string> Resolve(const Context& ctx, const std::string& host) {
  // State common to the lookup task and the waiting caller. getaddrinfo cannot be cancelled, so
  // the task may finish long after the caller has given up; the shared pointer keeps this alive
  // for whichever ends last.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> ips;
    std::string err;
  };
  auto sh = std::make_shared<Shared>();
  // Captures by value, because the task can outlive Resolve and its arguments.
  Go("web-resolve", [sh, host] {
    addrinfo hints{};
    // With a socket type set, getaddrinfo gives one entry per address instead of one for each
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> ips;
    for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      // No family was requested, so IPv4 and IPv6 entries can both appear, and their address bytes
      // lie at different offsets in the structure.
      const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) ips.push_back(buf);
    }
    if (res) ::freeaddrinfo(res);
    // Taken only after the lookup has ended. Holding it during getaddrinfo would keep a cancelled
    // caller from waking.
    std::lock_guard lock(sh->mu);
    sh->ips = std::move(ips);
    if (rc != 0) sh->err = "lookup " + host + ": " + AddrInfoText(rc);
    sh->done = true;
    sh->cv.notify_all();
  });
  // Wakes the wait below when the context ends. Taking the mutex first means the signal cannot
  // fall between the waiter's test of its condition and its going to sleep, where it would be
  // lost.
  CancelScope wake(ctx, [sh] {
    std::lock_guard lock(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lock(sh->mu);
  sh->cv.wait(lock, [&] { return sh->done || ctx.Done(); });
  // Without a result the wait can only have ended through the context, so the context's own error
  // is thrown.
  if (!sh->done) {
    lock.unlock();
    ctx.ThrowIfDone();
  }
  if (!sh->err.empty()) throw Error(sh->err);
  if (sh->ips.empty()) throw Error("lookup " + host + ": no address");
  return sh->ips;
}

bool IsIpLiteral(const std::string& host) {
  uint8_t b[16];
  return ::inet_pton(AF_INET, host.c_str(), b) == 1 || ::inet_pton(AF_INET6, host.c_str(), b) == 1;
}

// Callers pass the host as the URL wrote it, so the error names that and not the address it
// resolved to.
[[noreturn]] void RefuseLocal(const std::string& host) {
  throw Error("url points to a local or private address: " + host);
}

// The client of one hop: dialling only checked addresses (direct), or through
// the system proxy after the literal and "localhost" check.
http::Client HopClient(const Context& ctx, const std::string& url, const http::UrlParts& u, uint16_t port,
                       const WebToolSettings& cfg) {
  httputil::SystemClientOptions o;
  o.caPem = cfg.caPem;
  o.timeout = kWebTimeout;
  http::Client c = httputil::SystemProxyClient(url, o);
  std::string host = strutil::AsciiLower(u.host);
  bool admitted = !cfg.admittedAddress.empty() && net::JoinHostPort(host, port) == cfg.admittedAddress;
  if (c.dial) {  // a system proxy resolves the name; what we can see, we check
    if (!admitted && (host == "localhost" || host.ends_with(".localhost") ||
                      (IsIpLiteral(host) && isLocalOrPrivateAddress(host))))
      RefuseLocal(u.host);
    return c;
  }
  // A literal becomes a list of one, so that the check and the dialling below treat it like a
  // resolved name.
  std::vector<std::string> ips = IsIpLiteral(host) ? std::vector<std::string>{host} : Resolve(ctx, host);
  // One local address is enough to refuse the host: a name with a public and a private address is
  // not dialled at the public one.
  if (!admitted)
    for (auto& ip : ips)
      if (isLocalOrPrivateAddress(ip)) RefuseLocal(u.host);
  // Dials the addresses just checked and ignores the host name it is given, because a second
  // lookup could answer with a different address. They are tried in order, and if none connects
  // the last error is the one reported.
  c.dial = [ips](const Context& dctx, const std::string&, uint16_t p) -> net::ConnPtr {
    std::string last;
    for (auto& ip : ips) {
      try {
        return net::DialTcp(dctx, ip, p);
      } catch (const std::exception& e) {
        last = e.what();
      }
    }
    throw Error(last);
  };
  return c;
}

// A Location against the URL it came from.
std::string ResolveLocation(const std::string& base, const http::UrlParts& b, const std::string& loc) {
  // Lowercased only to recognise the scheme; the location itself is returned unchanged, since
  // paths are case-sensitive.
  std::string lower = strutil::AsciiLower(loc);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return loc;
  // Must come before the test for a single slash, which "//host/x" would also pass and then be
  // taken for a path on the old host.
  if (loc.rfind("//", 0) == 0) return b.scheme + ":" + loc;
  std::string origin = b.scheme + "://" + b.hostPort;
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  // Keeps the base path up to its last slash: from "/docs/a.html", the location "b.html" gives
  // "/docs/b.html". Without a slash, rfind returns npos, npos + 1 wraps to 0, and the empty result
  // becomes "/".
  std::string dir = b.rawPath.substr(0, b.rawPath.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  (void)base;
  return origin + dir + loc;
}

// GET with the hop checks; returns the final response (its body unread).
http::ClientResponse GetChecked(const Context& ctx, std::string url, const http::Headers& header) {
  // One snapshot serves the whole chain, so a settings change cannot apply to half of the hops.
  WebToolSettings cfg = CurrentSettings();
  for (int hop = 0;; hop++) {
    auto u = http::ParseUrl(url);
    if (!u || u->host.empty()) throw Error("invalid url: missing host");
    std::string scheme = strutil::AsciiLower(u->scheme);
    if (scheme != "http" && scheme != "https") throw Error("unsupported url scheme: " + u->scheme);
    uint16_t port = u->port.empty() ? (scheme == "https" ? 443 : 80) : uint16_t(std::stoi(u->port));
    // The client cannot be reused for the next hop, because its dial function is bound to the
    // addresses of this host.
    http::Client c = HopClient(ctx, url, *u, port, cfg);
    http::ClientRequest req;
    req.url = url;
    req.header = header;
    http::ClientResponse resp;
    try {
      resp = c.Do(ctx, req);
    } catch (const std::exception& e) {
      // A cancelled or expired context is reported as such and not as a failed request.
      ctx.ThrowIfDone();
      throw Error(std::string("request failed: ") + e.what());
    }
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                    resp.status == 308;
    std::string loc = resp.header.Get("Location");
    // Other statuses, and a redirect without a Location, go back to the caller, who judges the
    // status.
    if (!redirect || loc.empty()) return resp;
    resp.Close();
    // The first response has hop 0, so ten redirects are followed and the eleventh, seen at hop
    // 10, throws. That makes at most eleven requests.
    if (hop >= kMaxRedirects) throw Error("stopped after 10 redirects");
    url = ResolveLocation(url, *u, loc);
  }
}

// At most limit bytes of the body; the rest is not read.
std::string ReadUpTo(http::ClientResponse& resp, size_t limit) {
  // The last read shrinks to the room left, so the result does not pass the limit. A longer body
  // is cut without an error, and a response without a body gives "".
  std::string out;
  if (!resp.body) return out;
  char buf[65536];
  while (out.size() < limit) {
    size_t n = resp.body->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

OJson HitJson(const WebSearchHit& h) {
  OJson j = {{"title", h.Title}, {"url", h.URL}, {"domain", h.Domain}};
  if (!h.Snippet.empty()) j["snippet"] = h.Snippet;
  return j;
}

}  // namespace

void SetWebToolSettings(WebToolSettings s) {
  std::lock_guard lock(settings().mu);
  settings().s = std::move(s);
}

std::pair<std::string, bool> fetchPageText(const Context& callCtx, const std::string& url) {
  // The key is the URL as requested, not the one a redirect ended at. A hit needs no network and
  // sets no deadline.
  if (auto hit = cachedPage(url)) return {*hit, true};
  auto [ctx, cancel] = WithTimeout(callCtx, kWebTimeout);
  // Cancels the derived context on each way out, including exceptions.
  struct Ender {
    CancelFunc& c;
    ~Ender() { c(); }
  } ender{cancel};
  http::Headers h;
  h.Set("User-Agent", kUserAgent);
  h.Set("Accept", "text/html, text/plain;q=0.9, */*;q=0.8");
  http::ClientResponse resp = GetChecked(ctx, url, h);
  std::string body;
  try {
    // GetChecked returns error pages as ordinary responses, so they are rejected here, before
    // anything is cached. A 3xx that gets this far was not followed and passes.
    if (resp.status < 200 || resp.status >= 400) throw Error("unexpected status code: " + std::to_string(resp.status));
    try {
      body = ReadUpTo(resp, kMaxPageBytes);
    } catch (const std::exception& e) {
      ctx.ThrowIfDone();
      throw Error(std::string("failed to read response: ") + e.what());
    }
  } catch (const std::exception&) {
    resp.Close();
    throw;
  }
  resp.Close();
  std::string type = strutil::AsciiLower(resp.header.Get("Content-Type"));
  std::string text = body;
  // The body is searched too, which catches HTML sent with another or no content type.
  if (type.find("text/html") != std::string::npos || body.find("<html") != std::string::npos) {
    try {
      text = htmlToText(body);
    } catch (const std::exception&) {
      text = body;  // the converter's failure keeps the raw page
    }
  }
  // Cut before storing, so the first caller and later cache hits get the same text.
  text = truncateOutput(text, int(kMaxPageChars));
  storePage(url, text);
  return {text, false};
}

// The given name is used for the tool and its error texts, while the card is labelled "web_fetch"
// whatever the name.
AgentToolPtr buildWebFetchTool(const std::string& name, MsgCardEmitter emit) {
  return NewInvokableTool<WebFetchParams>(name, kFetchDescription,
                                          [name, emit](const Context& ctx, const WebFetchParams& p) -> OJson {
    std::string url = Trimmed(p.URL);
    OJson result = {{"url", url}, {"content", ""}, {"cached", false}};
    // Input is checked before the card exists, so a bad call shows no card. If normalizeURL
    // throws, the result keeps the trimmed URL it was built with.
    try {
      if (url.empty()) throw Error("url is required");
      if (strutil::TrimSpace(p.Prompt).empty()) throw Error("prompt is required");
      url = normalizeURL(url);
    } catch (const std::exception&) {
      result["error"] = ToolFailure(ctx, name, std::current_exception());
      return result;
    }
    result["url"] = url;
    ToolCard card(emit, ctx, "web_fetch");
    card.Start({{"url", url}});
    try {
      auto [text, cached] = fetchPageText(ctx, url);
      card.Succeed({{"url", url}});
      // The prompt is applied here and not before caching, so several prompts for one URL can
      // share a download.
      return {{"url", url}, {"content", applyPromptToContent(text, p.Prompt)}, {"cached", cached}};
    } catch (const std::exception& e) {
      card.Fail({{"url", url}}, e.what());
      result["error"] = ToolFailure(ctx, name, std::current_exception());
      return result;
    }
  });
}

AgentToolPtr NewWebSearchTool(MsgCardEmitter emit) {
  return NewInvokableTool<WebSearchParams>("websearch", kSearchDescription,
                                           [emit](const Context& callCtx, const WebSearchParams& p) -> OJson {
    // Started before the query is checked, unlike in the fetch tool, so a blank query shows a card
    // that starts and then fails.
    ToolCard card(emit, callCtx, "websearch");
    card.Start({{"query", p.Query}});
    try {
      if (strutil::TrimSpace(p.Query).empty()) throw Error("query is required");
      WebToolSettings cfg = CurrentSettings();
      if (cfg.searchAddress.empty()) throw Error("web search is not configured");
      auto [ctx, cancel] = WithTimeout(callCtx, kWebTimeout);
      struct Ender {
        CancelFunc& c;
        ~Ender() { c(); }
      } ender{cancel};
      std::string base = cfg.searchAddress;
      while (!base.empty() && base.back() == '/') base.pop_back();
      http::Headers h;
      h.Set("User-Agent", kUserAgent);
      http::ClientResponse resp = GetChecked(ctx, base + "/html/?q=" + strutil::QueryEscape(p.Query), h);
      std::string body;
      try {
        body = ReadUpTo(resp, kMaxSearchPageBytes);
      } catch (const std::exception&) {
        resp.Close();
        throw;
      }
      resp.Close();
      // Filtering precedes the cap of 10: a wanted hit in twelfth place still gets through when
      // others are filtered out.
      auto hits = filterByDomain(parseSearchResults(body), p.AllowedDomains, p.BlockedDomains);
      if (hits.size() > 10) hits.resize(10);
      OJson results = OJson::array();
      for (auto& hit : hits) results.push_back(HitJson(hit));
      card.Succeed({{"query", p.Query}});
      return {{"results", results}};
    } catch (const std::exception& e) {
      card.Fail({{"query", p.Query}}, e.what());
      // "results" stays an array on failure too. The outer context is passed, so the tool's own
      // 20-second deadline does not look like a cancellation by the caller.
      return {{"results", OJson::array()}, {"error", ToolFailure(callCtx, "websearch", std::current_exception())}};
    }
  });
}

}  // namespace tolvan::repository::tools
