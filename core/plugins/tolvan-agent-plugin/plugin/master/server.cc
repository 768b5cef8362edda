#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/common/http/static.h"
#include "core/common/net/peer.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {

namespace {

// The public route map: written before the server task starts, only read afterwards.
std::map<std::string, http::Handler> RouteMap;
int currentVersion = 0;
std::string currentVersionName;

}  // namespace

// Keys leave out the leading slash and the first path segment: a request for "/master/public/x"
// looks up "public/x". A second call with the same key replaces the earlier handler.
void AddPublicRoute(const std::string& key, http::Handler handler) { RouteMap[key] = std::move(handler); }

int CurrentVersion() { return currentVersion; }

const std::string& CurrentVersionName() { return currentVersionName; }

void SetCurrentVersion(int version, const std::string& versionName) {
  currentVersion = version;
  currentVersionName = versionName;
}

namespace {

// Held only while a route is looked up or added, not while a handler runs, so a slow handler does
// not block registration.
std::shared_mutex inProcessPluginRoutesMu;
// Plugin id, then path, then handler. Paths start with "/" and do not contain the plugin id; a
// request must match one exactly, as there are no prefixes or patterns.
std::unordered_map<std::string, std::unordered_map<std::string, http::Handler>> inProcessPluginRoutes;

SyncSet<std::string> mAllowedDomainNames;

// Guards the pointer alone. The tree itself is const, and each request copies the shared_ptr, so
// its files stay alive if the tree is swapped midway.
std::shared_mutex publicStaticFSMu;
std::shared_ptr<const http::FileTree> publicStaticFS;

std::string StripLeadingSlashes(std::string_view p) {
  size_t i = 0;
  while (i < p.size() && p[i] == '/') i++;
  return std::string(p.substr(i));
}

// Only an empty value or a bare "~" is expanded; "~/x" comes back unchanged. HOME wins over the
// password database, and a HOME that is set but empty counts as not set.
std::string ResolveHome(const std::string& homeDir) {
  if (homeDir.empty() || homeDir == "~") {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
      home = h;
    } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    } else {
      throw Error("user: unknown userid " + std::to_string(getuid()));
    }
    return home + "/.tolvan";
  }
  return homeDir;  // "." is resolved by the plugin environment
}

// The URL of an Origin or Referer. Only an http(s) URL with an authority and
// no user name counts; anything else is absent.
std::optional<http::UrlParts> SourceOf(const std::string& v) {
  if (v.empty()) return std::nullopt;
  auto u = http::ParseUrl(v);
  if (!u || u->hostPort.empty() || u->hasUserinfo) return std::nullopt;
  if (!http::EqualFold(u->scheme, "http") && !http::EqualFold(u->scheme, "https")) return std::nullopt;
  return u;
}

// Names and addresses a browser reaches on this machine's loopback.
bool IsLoopbackHost(const std::string& host) {
  std::string lower = strutil::AsciiLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  return false;
}

// Whether every TCP socket listening on port belongs to this process's user
// (and there is one), as the socket table says at most a second ago.
bool PortHeldByThisUser(uint16_t port) {
  struct Check {
    TimePoint at;
    bool held;
  };
  static std::mutex mu;
  static std::unordered_map<uint16_t, Check> checks;  // only ports of the allowed list get here
  auto now = Clock::now();
  {
    // The lock covers the cache and not the slower table read below. Two threads may therefore
    // refresh the same port at once, and the later one overwrites the entry.
    std::lock_guard lock(mu);
    if (auto it = checks.find(port); it != checks.end() && now - it->second.at < std::chrono::seconds(1))
      return it->second.held;
  }
  auto owners = net::LocalListenerOwners(port);
  // The empty check matters because all_of is true for an empty list: without it, a port nobody
  // listens on would count as held by this user.
  bool held = owners.available && !owners.uids.empty() &&
              std::all_of(owners.uids.begin(), owners.uids.end(), [](uint32_t uid) { return uid == geteuid(); });
  if (!owners.available) {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      log::Warn("master: the socket table cannot be read ({}); pages of other loopback ports are refused",
                owners.error);
    });
  }
  std::lock_guard lock(mu);
  // Refusals are cached too, so a page server that has just started can be turned away for up to a
  // second.
  checks[port] = {now, held};
  return held;
}

// An Origin or Referer that admits a request: its host is in the allowed
// set. On loopback any local account could serve that page, so there the
// port must also be held by this user, unless it is the backend's own
// address.
bool IsAllowedSource(const std::string& header) {
  auto u = SourceOf(header);
  if (!u || !mAllowedDomainNames.Contains(u->hostPort)) return false;
  if (!IsLoopbackHost(u->host)) return true;
  int port = http::EqualFold(u->scheme, "https") ? 443 : 80;
  if (!u->port.empty()) {
    auto [end, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
    // The whole text must be a number, so "80x" fails because parsing stops early. The range check
    // keeps the cast to uint16_t below from wrapping, as 65616 would turn into 80.
    if (ec != std::errc() || end != u->port.data() + u->port.size() || port <= 0 || port > 65535) return false;
  }
  // This is the address Start listens on, so no table lookup is needed. "localhost" with the same
  // port still goes through the ownership check.
  if (u->host == "127.0.0.1" && port == plugin::Env().MasterPort) return true;
  return PortHeldByThisUser(uint16_t(port));
}

// Keeps these paths out of the static pages. A GET path that MasterRouteHandler serves but that is
// absent here would be answered with a page before ServeHTTP gets to the handler.
bool IsMasterRoute(const std::string& path) {
  static const std::unordered_set<std::string> kRoutes = {
      "/info", "/ping", "/ready", "/get-env", "/set-env", "/exec-cmd", "/net-ping", "/get-device-id",
      "/get-plugin-dir", "/open-file-browser", "/hot-update/start", "/hot-update/status", "/hot-update/prepare-restart"};
  return kRoutes.count(path) != 0;
}

bool IsPublicStaticCandidate(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string path = r.path.empty() ? "/" : r.path;
  if (path.rfind("/master/", 0) == 0) return false;
  if (path != "/" && IsMasterRoute(path)) return false;
  std::string rest = StripLeadingSlashes(path);
  if (rest.empty()) return true;
  // The first segment decides: GET "/abc/x" is left to the plugin when "abc" has registered a
  // route, and is treated as a static page otherwise.
  return !HasPluginRoute(rest.substr(0, rest.find('/')));
}

// Tries the cleaned path as a file, then as a folder holding an index.html. The result points into
// the tree, so the caller must keep the tree alive while using it; name is set only when a file is
// found.
const http::FileTree::File* ResolveStaticFile(const http::FileTree& tree, const std::string& path, std::string* name) {
  std::string n = http::CleanPath("/" + StripLeadingSlashes(path));
  n = StripLeadingSlashes(n);
  if (n.empty()) n = "index.html";
  if (auto* f = tree.Open(n)) {
    *name = n;
    return f;
  }
  if (tree.IsDir(n)) {
    std::string idx = n + "/index.html";
    if (auto* f = tree.Open(idx)) {
      *name = idx;
      return f;
    }
  }
  return nullptr;
}

// Returns true once a reply has been written and false with w untouched. It runs before the access
// check, so whatever is in the tree can be read without a token.
bool TryServePublicStatic(http::ResponseWriter& w, http::Request& r) {
  if (!IsPublicStaticCandidate(r)) return false;
  if (http::ContainsDotDot(r.path)) {
    http::WriteError(w, "invalid URL path", 400);
    return true;
  }
  const std::string suffix = "/index.html";
  if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    // One leading "/" only: "//host/" would send the browser to another site.
    std::string dir = r.path.substr(0, r.path.size() - suffix.size() + 1);
    // For "/docs/index.html" dir is "/docs/" and the target is the same; for "/index.html" dir is
    // "/", which strips to nothing and leaves the target "/".
    std::string target = "/" + http::PathEscape(StripLeadingSlashes(dir));
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    http::Redirect(w, r, target, 301);
    return true;
  }
  std::shared_ptr<const http::FileTree> tree;
  {
    std::shared_lock lock(publicStaticFSMu);
    tree = publicStaticFS;
  }
  std::string name;
  const http::FileTree::File* f = tree ? ResolveStaticFile(*tree, r.path, &name) : nullptr;
  // A path with no file gets the root page instead of a 404, so a mistyped asset name also comes
  // back as index.html.
  if (!f && tree) {
    name = "index.html";
    f = tree->Open(name);
  }
  if (!f) {
    serveStaticFallbackHTML(w);
    return true;
  }
  http::ServeContent(w, r, name, f->data, f->etag);
  return true;
}

void AddCorsHeaders(http::ResponseWriter& w, const http::Request& r) {
  auto& h = w.Header();
  // The caller's own origin is named because browsers reject "*" here when credentials are
  // allowed.
  h.Add("Access-Control-Allow-Origin", httputil::GetSchemeHost(r.header.Get("Origin")));
  h.Add("Access-Control-Allow-Credentials", "true");
  h.Add("Access-Control-Allow-Methods", "GET, POST, HEAD, PATCH, PUT, DELETE, OPTIONS");
  h.Add("Access-Control-Allow-Headers", "*");
  h.Add("Access-Control-Expose-Headers", "*");
  h.Add("Access-Control-Request-Private-Network", "true");
}

// On false the 401 reply is already written, and the caller must only return.
bool CheckAccess(http::ResponseWriter& w, const http::Request& r) {
  std::string token = r.header.Get("Token");
  // A Token header settles the matter alone: a wrong one is refused even when the Origin is
  // allowed. Only requests without it are judged by Origin or Referer, and either one is enough.
  if (!token.empty()) {
    if (token == plugin::Env().Token) return true;
    w.WriteHeader(401);
    w.Write("<h1>session has expired</h1>");
    return false;
  }
  if (IsAllowedSource(r.header.Get("Origin")) || IsAllowedSource(r.header.Get("Referer"))) return true;
  w.WriteHeader(401);
  w.Write("<h1>session invalid</h1>");
  return false;
}

// Another account may open connections as fast as it likes: one warning
// per account and minute at most.
void WarnRefused(const std::string& who) {
  static std::mutex mu;
  static std::unordered_map<std::string, TimePoint> last;
  auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    auto it = last.find(who);
    if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
    // Bounds the memory used. The cost is that an account may be logged again before its minute is
    // over.
    if (last.size() >= 1024) last.clear();
    last[who] = now;
  }
  log::Warn("master: refused the connections of {} (another account)", who);
}

// Other local accounts can send any Origin they like: the socket's owner is
// what tells them apart from the page, which runs as this user.
bool AdmitSameUser(const net::Conn& c) {
  auto owner = net::LocalPeerOwner(c.LocalAddr(), c.RemoteAddr());
  if (owner.state == net::PeerOwner::kFound && owner.uid == geteuid()) return true;
  // A socket whose owner cannot be found is refused just like one of another account; only an
  // unreadable table leads to the fallback below.
  if (owner.state != net::PeerOwner::kUnavailable) {
    WarnRefused(owner.state == net::PeerOwner::kFound ? "uid " + std::to_string(owner.uid) : "an unknown owner");
    return false;
  }
  static std::once_flag warned;
  std::call_once(warned, [&] {
    log::Warn("master: the socket table cannot be read ({}); requests are admitted by their headers alone",
              owner.error);
  });
  return true;
}

// Returns false only when the plugin id is unknown, leaving the reply to the caller. A known
// plugin without a matching path is answered here with a 404. The handler is copied out under the
// lock and called after its release.
bool servePluginRequest(const std::string& pluginId, http::ResponseWriter& w, http::Request& r) {
  http::Handler handler;
  bool known;
  std::string rest;
  {
    std::shared_lock lock(inProcessPluginRoutesMu);
    auto it = inProcessPluginRoutes.find(pluginId);
    known = it != inProcessPluginRoutes.end();
    if (known) {
      std::string p = StripLeadingSlashes(r.path);
      auto slash = p.find('/');
      // "/abc/x/y" gives "/x/y", and "/abc" alone gives "/", the same form RegisterPluginHandler
      // stores.
      rest = slash == std::string::npos ? "/" : p.substr(slash);
      auto route = it->second.find(rest);
      if (route != it->second.end()) handler = route->second;
    }
  }
  if (!known) return false;
  std::string scheme = r.scheme.empty() ? (r.tls ? "https" : "http") : r.scheme;
  http::Request copy = r;
  std::string uri = r.target;
  if (!r.scheme.empty()) {
    // An absolute request URI: the browser's URL is its path and query.
    uri = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  }
  // Keeps the URL as the browser sees it, since path and target lose the plugin id below.
  // plugin::FormatPluginUrl reads this header and the next one to build links. Set replaces
  // whatever the client sent under these names.
  copy.header.Set("Proxy-Url", scheme + "://" + r.host + uri);
  copy.header.Set("X-Tolvan-Plugin-Id", pluginId);
  // Lets the handler see the current token even when the request was admitted by its Origin.
  copy.header.Set("Token", plugin::Env().Token);
  copy.path = rest;
  copy.rawPath = rest;
  copy.target = rest + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  if (!handler) {
    http::WriteError(w, "404 page not found", 404);
    return true;
  }
  handler(w, copy);
  return true;
}

void defaultHandle(http::ResponseWriter& w, http::Request& r) {
  std::string p = StripLeadingSlashes(r.path);
  if (p.empty()) {
    w.WriteHeader(404);
    return;
  }
  if (servePluginRequest(p.substr(0, p.find('/')), w, r)) return;
  w.WriteHeader(404);
}

}  // namespace

http::ServerOptions MasterServerOptions() {
  http::ServerOptions opt;
  opt.admit = AdmitSameUser;
  return opt;
}

// Replaces the whole list. Entries are split at commas and kept as written, so a space after a
// comma becomes part of the entry.
void SetAllowedDomainNames(const std::string& list) {
  mAllowedDomainNames.Clear();
  size_t start = 0;
  // With "a,b" start goes 0, 2, 4 and the loop ends as 4 is past the size of 3. An empty list
  // takes one round that adds nothing.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    // An empty entry would admit requests that carry neither Origin nor Referer.
    if (!entry.empty()) mAllowedDomainNames.Add(entry);
    start = end + 1;
  }
}

void RegisterPluginHandler(const std::string& pluginId, const std::string& path, http::Handler handler) {
  if (pluginId.empty()) throw Error("plugin id is empty");
  std::string p = path.empty() ? "/" : path;
  if (p[0] != '/') p = "/" + p;
  std::unique_lock lock(inProcessPluginRoutesMu);
  // Creates the plugin's table on first use. From then on HasPluginRoute is true and GET requests
  // under this id no longer reach the static pages.
  auto& table = inProcessPluginRoutes[pluginId];
  if (table.count(p)) throw Error("http: multiple registrations for " + p + " of plugin " + pluginId);
  table.emplace(p, std::move(handler));
}

bool HasPluginRoute(const std::string& pluginId) {
  std::shared_lock lock(inProcessPluginRoutesMu);
  return inProcessPluginRoutes.count(pluginId) != 0;
}

void SetPublicStaticFS(std::shared_ptr<const http::FileTree> tree) {
  std::unique_lock lock(publicStaticFSMu);
  publicStaticFS = std::move(tree);
}

// The order of the steps is the access policy: whatever returns before CheckAccess is open to any
// page, and whatever follows needs a token or an allowed source.
void ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.path.rfind("/master/public/", 0) == 0) {
    std::string key = StripLeadingSlashes(r.path);
    key = key.substr(key.find('/') + 1);
    auto it = RouteMap.find(key);
    if (it != RouteMap.end()) it->second(w, r);
    return;
  }
  if (TryServePublicStatic(w, r)) return;
  // Added before the access check so that a page can read a 401 reply too.
  AddCorsHeaders(w, r);
  // A browser's preflight carries no Token header, so it has to be answered before CheckAccess.
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    return;
  }
  if (!CheckAccess(w, r)) return;
  // GET and HEAD for "/" were already answered by the static pages; only other methods get this
  // far.
  if (r.path.empty() || r.path == "/") {
    w.WriteHeader(200);
    return;
  }
  if (auto h = MasterRouteHandler(r.path)) {
    h(w, r);
    return;
  }
  std::string p = StripLeadingSlashes(r.path);
  if (p.substr(0, p.find('/')) == kMasterPluginId) {
    std::string key = p.find('/') == std::string::npos ? "" : p.substr(p.find('/') + 1);
    auto it = RouteMap.find(key);
    if (it != RouteMap.end()) it->second(w, r);
    return;
  }
  defaultHandle(w, r);
}

void Start(const std::string& ns, int version, const std::string& versionName, const std::string& apiEndpoint,
           const std::string& allowedDomainNames, int port, bool debug, const std::string& homeDir) {
  SetCurrentVersion(version, versionName);
  SetAllowedDomainNames(allowedDomainNames);
  // New on each start, so a page still holding the token of an earlier run gets a 401. In debug
  // mode Init may put a fixed one in its place.
  std::string token = util::NewUUID();
  std::string home = ResolveHome(homeDir);
  // Must come before the server starts: request handling reads the token and port from the
  // environment without a lock.
  plugin::Init("", kMasterPluginId, ns, apiEndpoint, port, debug, token, home);
  plugin::SetShutdownHandler([](int sig) { masterSignalHandler(sig); });
  // Each connection costs a descriptor and the inherited soft limit is often
  // 1024: a few hundred idle local connections would stop all service.
  net::RaiseOpenFileLimit();
  auto listener = net::ListenTcp("127.0.0.1", uint16_t(port));
  auto server = std::make_shared<http::Server>([](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); },
                                               MasterServerOptions());
  SetHTTPServer(server);
  server->Serve(*listener);
}

}  // namespace tolvan::master
