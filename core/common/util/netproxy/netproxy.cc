/*
 * Turns a proxy setting, given as JSON or taken from the environment, into an open connection.
 * ProxyConf::Dial switches on Method: a direct dial goes to NetDial, SOCKS5 and CONNECT go to the
 * dialers in detail, and the system method first builds a second ProxyConf from the environment
 * and dials that. The environment lookups share one path: the host is checked against the NO_PROXY
 * lists, then the variables are tried in order and the first non-blank value is parsed. Nothing is
 * cached, so a changed variable counts from the next dial.
 */
#include "core/common/util/netproxy/netproxy.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/common/http/url.h"
#include "core/common/util/netproxy/dialers.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::netproxy {

namespace {

std::string Lower(std::string_view s) { return strutil::AsciiLower(s); }

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// An unset variable and one set to nothing both read as "", so callers need a single emptiness
// test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The first of two spellings of a variable that is set and not empty.
std::pair<std::string, std::string> EnvPair(const char* upper, const char* lower) {
  // The name comes back with the value so that a parse error can say which spelling held the bad
  // URL.
  std::string v = Env(upper);
  if (!v.empty()) return {upper, v};
  return {lower, Env(lower)};
}

int DefaultPort(int method) {
  switch (method) {
    case kMethodSocks5:
      return 1080;
    case kMethodHttps:
      return 443;
    default:
      return 80;
  }
}

// userInfo is kept apart from conf because an empty User cannot tell "no login in the URL" from a
// login that was given but empty.
struct EnvProxy {
  ProxyConf conf;
  bool userInfo = false;  // the URL names a user
};

// A proxy URL from the environment; kind is the method of a value without scheme.
EnvProxy ParseProxyUrl(const std::string& var, const std::string& raw, int kind) {
  // The message names the variable and the reason but not the raw value, which may carry a
  // password.
  auto bad = [&](const std::string& why) { return Error("invalid proxy URL in " + var + ": " + why); };
  std::string s = Trim(raw);
  EnvProxy out;
  ProxyConf& p = out.conf;
  p.Method = kind;
  if (auto sep = s.find("://"); sep != std::string::npos) {
    std::string scheme = Lower(s.substr(0, sep));
    if (scheme == "http")
      p.Method = kMethodHttp;
    else if (scheme == "https")
      p.Method = kMethodHttps;
    else if (scheme == "socks5" || scheme == "socks5h")
      p.Method = kMethodSocks5;
    else
      throw bad("unsupported proxy scheme \"" + scheme + "\"");
    s = s.substr(sep + 3);
  }
  // Cuts off path, query and fragment, so "proxy:3128/" leaves "proxy:3128".
  std::string authority = s.substr(0, s.find_first_of("/?#"));
  // The last '@' ends the login, so an unescaped '@' inside a password still parses; within the
  // login the first ':' splits user from password. "alice:a%3Ab@proxy" gives user "alice" and
  // password "a:b", because decoding comes after the split.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    auto user = http::PercentDecode(info.substr(0, colon));
    auto pass = colon == std::string::npos ? std::optional<std::string>("") : http::PercentDecode(info.substr(colon + 1));
    if (!user || !pass) throw bad("invalid user information");
    p.User = *user;
    p.Password = *pass;
    out.userInfo = true;
  }
  std::string port;
  // An IPv6 host must be in brackets for its colons to stay apart from the port's: "[::1]:8080"
  // gives host "::1" and port "8080". After ']' just a colon or the end is accepted.
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string::npos) throw bad("missing ']' in host");
    p.Host = authority.substr(1, end - 1);
    std::string rest = authority.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') throw bad("invalid host");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    auto colon = authority.rfind(':');
    p.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (p.Host.empty()) throw bad("no host");
  if (port.empty()) {
    // Depends on p.Method being final, so the scheme has to be read before this point. "proxy" and
    // "proxy:" both end up here.
    p.Port = uint16_t(DefaultPort(p.Method));
  } else {
    // Five digits at most keeps std::stoi far from overflow (99999 is the largest input), and the
    // digit check rejects signs and spaces that it would accept. The range is tested before the
    // value is narrowed to 16 bits.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad("invalid port");
    int v = std::stoi(port);
    if (v < 1 || v > 65535) throw bad("invalid port");
    p.Port = uint16_t(v);
  }
  p.Timeout = 5;  // the system proxy's time for reaching a SOCKS5 proxy
  return out;
}

bool IsLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // ".localhost" is 10 characters long, so a name needs at least one more in front of it:
  // "a.localhost" passes.
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  // Digits and dots alone may follow, which keeps a DNS name such as "127.example.com" from
  // counting as loopback.
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// An address that does not split into host and port is matched whole, so the NO_PROXY check itself
// does not fail; a real address error shows up at the dial.
std::string HostOf(const std::string& address) {
  try {
    return net::SplitHostPort(address).first;
  } catch (const std::exception&) {
    return address;
  }
}

template <typename Json>
void FromJson(const Json& j, ProxyConf& p) {
  // Resets everything first, so a reused object keeps no old field when a key is absent or null.
  p = ProxyConf();
  if (j.is_null()) return;
  if (!j.is_object()) throw Error("proxy: expected an object");
  auto get = [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(field);
  };
  get("method", p.Method);
  get("host", p.Host);
  get("user", p.User);
  get("password", p.Password);
  get("timeout", p.Timeout);
  // Read into 64 bits and checked before narrowing; straight into uint16_t, 65537 would silently
  // become 1.
  int64_t port = 0;
  get("port", port);
  if (port < 0 || port > 65535) throw Error("proxy: port " + std::to_string(port) + " out of range");
  p.Port = uint16_t(port);
}

template <typename Json>
void ToJson(Json& j, const ProxyConf& p) {
  j = Json{{"method", p.Method}, {"host", p.Host},         {"port", p.Port},
           {"user", p.User},     {"password", p.Password}, {"timeout", p.Timeout}};
}

}  // namespace

namespace {

// Gives JSON type errors, such as a string under "port", the same Error type and "proxy: " prefix
// as the checks in FromJson, whose own errors pass through unchanged.
template <typename Json>
void FromJsonChecked(const Json& j, ProxyConf& p) {
  try {
    FromJson(j, p);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("proxy: ") + e.what());
  }
}

}  // namespace

// nlohmann finds these four by argument-dependent lookup, so they belong in ProxyConf's namespace.
// json and ordered_json are distinct types, and each needs its own pair.
void from_json(const nlohmann::json& j, ProxyConf& p) { FromJsonChecked(j, p); }
void to_json(nlohmann::json& j, const ProxyConf& p) { ToJson(j, p); }
void from_json(const nlohmann::ordered_json& j, ProxyConf& p) { FromJsonChecked(j, p); }
void to_json(nlohmann::ordered_json& j, const ProxyConf& p) { ToJson(j, p); }

bool NoProxyMatches(const std::string& list, const std::string& rawHost) {
  std::string host = Lower(rawHost);
  // Brackets are dropped so that "[::1]" compares equal to an entry or loopback name written
  // "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = Lower(Trim(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // One past the end marks the last entry as done; an empty list makes one pass with an empty
    // entry and returns false.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (IsLoopbackName(host)) return true;
      continue;
    }
    if (entry.front() == '.') entry = entry.substr(1);  // ".example.com" means the names below it
    if (entry.empty()) continue;
    if (fnmatch(entry.c_str(), host.c_str(), 0) == 0) return true;
    // For entry "example.com", host "api.example.com" fails the exact match but fits
    // "*.example.com"; "myexample.com" fits neither, since the dot is part of the suffix. An entry
    // starting with '*' is already a full pattern.
    if (entry.front() != '*') {
      std::string suffix = "." + entry;
      if (host.size() > suffix.size() && fnmatch(("*" + suffix).c_str(), host.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

ProxyConf ProxyFromEnvironment(const std::string& address, const std::string& user, const std::string& password) {
  std::string host = HostOf(address);
  // Both spellings are joined and both count, unlike the proxy variables, where one spelling wins.
  // With neither set the list is ",", which matches nothing.
  if (NoProxyMatches(Env("NO_PROXY") + "," + Env("no_proxy"), host)) return {};
  struct Source {
    const char* upper;
    const char* lower;
    int kind;
  };
  for (const Source& s : {Source{"ALL_PROXY", "all_proxy", kMethodSocks5}, Source{"HTTPS_PROXY", "https_proxy", kMethodHttps},
                          Source{"HTTP_PROXY", "http_proxy", kMethodHttp}}) {
    auto [var, value] = EnvPair(s.upper, s.lower);
    if (Trim(value).empty()) continue;
    // The first non-blank variable decides: a bad URL in it throws and does not fall through to
    // the next one.
    EnvProxy found = ParseProxyUrl(var, value, s.kind);
    // The URL's user information, when it has any, stands for the setting's own.
    if (!found.userInfo) {
      found.conf.User = user;
      found.conf.Password = password;
    }
    return found.conf;
  }
  return {};
}

ProxyConf SystemProxyForUrl(const std::string& url) {
  auto parts = http::ParseUrl(url);
  // A URL that does not parse leaves an empty host, which a pattern such as "*" still covers.
  std::string host = parts ? parts->host : "";
  if (NoProxyMatches(Env("NO_PROXY") + "," + Env("no_proxy"), host)) return {};
  for (auto [upper, lower, kind] : {std::tuple{"HTTPS_PROXY", "https_proxy", kMethodHttps},
                                    std::tuple{"HTTP_PROXY", "http_proxy", kMethodHttp}}) {
    auto [var, value] = EnvPair(upper, lower);
    if (Trim(value).empty()) continue;
    return ParseProxyUrl(var, value, kind).conf;
  }
  return {};
}

net::ConnPtr NetDial(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    throw Error("dial " + network + " " + address + ": unknown network " + network);
  std::pair<std::string, uint16_t> hp;
  try {
    hp = net::SplitHostPort(address);
  } catch (const std::exception& e) {
    throw Error("dial " + network + " " + address + ": " + e.what());
  }
  // Bounds the connect even when the context carries no deadline.
  net::DialOptions opt;
  opt.timeout = std::chrono::seconds(10);
  opt.keepAlive = true;
  opt.noDelay = true;
  return net::DialTcp(ctx, hp.first, hp.second, opt);
}

net::ConnPtr NetDial(const std::string& network, const std::string& address) {
  return NetDial(Context(), network, address);
}

net::ConnPtr ProxyConf::Dial(const Context& ctx, const std::string& network, const std::string& address) const {
  switch (Method) {
    case kMethodDirect:
      return NetDial(ctx, network, address);
    case kMethodSystem: {
      // The result is direct, SOCKS5, HTTP or HTTPS, never kMethodSystem, so the nested Dial goes
      // just one level deep. This setting's User and Password are passed as a fallback for a URL
      // without a login; its Timeout is not, as the parsed proxy brings its own.
      ProxyConf sys = ProxyFromEnvironment(address, User, Password);
      return sys.Dial(ctx, network, address);
    }
    case kMethodSocks5:
      return detail::DialSocks5(ctx, *this, network, address);
    case kMethodHttp:
    case kMethodHttps:
      return detail::DialHttpConnect(ctx, *this, Method == kMethodHttps, network, address);
    default:
      // Reached for a Method outside 0 to 4, which the JSON reader lets through unchecked.
      throw Error("invalid proxy");
  }
}

net::ConnPtr ProxyConf::Dial(const std::string& network, const std::string& address) const {
  return Dial(Context(), network, address);
}

}  // namespace tolvan::netproxy
