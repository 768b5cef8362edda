#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"

#include <charconv>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"

namespace tolvan::sqlx {

namespace {

constexpr std::string_view kUnreserved = "-._~";

std::string Enc(std::string_view s) { return PercentEncode(s, kUnreserved); }

struct Bad {
  std::string_view label;  // "oracle", "dm"
  [[noreturn]] void operator()(const std::string& what) const {
    throw Error(std::string(label) + ": bad connection string: " + what);
  }
};

std::string Dec(const Bad& bad, std::string_view s, const char* part) {
  try {
    return PercentDecode(s, false);
  } catch (const Error&) {
    bad(std::string("bad escape in the ") + part);
  }
}

bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

DsnOptions DecodeOptions(const Bad& bad, std::string_view text) {
  DsnOptions out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = Dec(bad, pair.substr(0, eq), "option names");
    if (key.empty()) bad("an option without a name");
    std::string value = eq == std::string_view::npos ? "" : Dec(bad, pair.substr(eq + 1), "option values");
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Checks the values of the thin options the driver itself reads.
void CheckThinOptions(const Bad& bad, const DsnOptions& options) {
  for (const auto& [k, v] : options) {
    if (k == "timeout") {
      int64_t n = 0;
      if (!ParseInt(v, n) || n < 0) bad("timeout \"" + v + "\" is not a number of seconds");
    } else if (k == "ssl" || k == "ssl verify" || k == "ssl verify host") {
      if (v != "true" && v != "false") bad(k + " \"" + v + "\" is neither true nor false");
    } else if (k == "DBA PRIVILEGE") {
      if (v != "SYSDBA" && v != "SYSOPER") bad("DBA PRIVILEGE \"" + v + "\" is neither SYSDBA nor SYSOPER");
    } else if (k == "sid" && v.empty()) {
      bad("empty sid");
    }
  }
}

UrlDsn ParseUrl(const Bad& bad, std::string_view scheme, std::string_view text) {
  std::string prefix = std::string(scheme) + "://";
  if (text.substr(0, prefix.size()) != prefix) bad("it does not begin with " + prefix);
  std::string_view rest = text.substr(prefix.size());
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  UrlDsn d;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    d.user = Dec(bad, userinfo.substr(0, colon), "user name");
    if (colon != std::string_view::npos) d.password = Dec(bad, userinfo.substr(colon + 1), "password");
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) bad("an unclosed [ in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad("text after the host's ]");
      port = after.substr(1);
      if (port.empty()) bad("an empty port");
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) bad("an empty port");
  }
  d.host = Dec(bad, host, "host");
  if (d.host.empty()) bad("no host");
  if (!port.empty()) {
    int64_t n = 0;
    if (!ParseInt(port, n) || n < 1 || n > 65535) bad("bad port \"" + std::string(port) + "\"");
    d.port = static_cast<uint16_t>(n);
  }
  if (!rest.empty() && rest[0] == '/') {
    size_t q = rest.find('?');
    d.service = Dec(bad, rest.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1), "service name");
    if (d.service.empty()) bad("an empty service name after /");
    rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  }
  if (!rest.empty()) d.options = DecodeOptions(bad, rest.substr(1));
  return d;
}

}  // namespace

const std::string* UrlDsn::Option(std::string_view key) const {
  for (const auto& [k, v] : options)
    if (k == key) return &v;
  return nullptr;
}

std::string UrlDsn::String(std::string_view scheme) const {
  std::string out = std::string(scheme) + "://";
  if (!user.empty() || !password.empty()) {
    out += Enc(user);
    if (!password.empty()) out += ":" + Enc(password);
  }
  out += "@" + Enc(host);
  if (port != 0) out += ":" + std::to_string(port);
  if (!service.empty()) out += "/" + Enc(service);
  if (!options.empty()) out += "?" + EncodeDsnOptions(options);
  return out;
}

std::string EncodeDsnOptions(const DsnOptions& options) {
  std::string out;
  for (const auto& [k, v] : options) {
    if (!out.empty()) out += '&';
    out += Enc(k) + "=" + Enc(v);
  }
  return out;
}

DsnOptions DecodeDsnOptions(std::string_view text) { return DecodeOptions(Bad{"sql"}, text); }

UrlDsn ParseOracleThinDsn(std::string_view text) {
  Bad bad{"oracle"};
  UrlDsn d = ParseUrl(bad, "oracle", text);
  CheckThinOptions(bad, d.options);
  if (d.port == 0 && !d.service.empty()) bad("a service name without a port");
  return d;
}

UrlDsn ParseDmDsn(std::string_view text) {
  Bad bad{"dm"};
  UrlDsn d = ParseUrl(bad, "dm", text);
  if (d.port == 0) bad("no port");
  if (!d.service.empty()) bad("a path after the port");
  return d;
}

std::string OciDsn::String() const {
  DsnOptions o;
  o.emplace_back("connect", connect);
  if (!user.empty()) o.emplace_back("user", user);
  if (!password.empty()) o.emplace_back("password", password);
  if (!adminRole.empty()) o.emplace_back("adminRole", adminRole);
  if (externalAuth) o.emplace_back("externalAuth", "true");
  if (waitTimeout > 0) o.emplace_back("waitTimeout", std::to_string(waitTimeout));
  if (sessionIncrement > 0) o.emplace_back("sessionIncrement", std::to_string(sessionIncrement));
  if (standalone) o.emplace_back("standalone", "true");
  if (!libDir.empty()) o.emplace_back("libDir", libDir);
  if (!configDir.empty()) o.emplace_back("configDir", configDir);
  return EncodeDsnOptions(o);
}

OciDsn ParseOciDsn(std::string_view text) {
  Bad bad{"oracle"};
  OciDsn d;
  std::vector<std::string> seen;
  bool hasConnect = false;
  for (auto& [k, v] : DecodeOptions(bad, text)) {
    for (const auto& s : seen)
      if (s == k) bad("repeated parameter \"" + k + "\"");
    seen.push_back(k);
    auto flag = [&](bool& out) {
      if (v != "true" && v != "false") bad(k + " \"" + v + "\" is neither true nor false");
      out = v == "true";
    };
    auto number = [&](int64_t& out) {
      if (!ParseInt(v, out) || out < 0) bad(k + " \"" + v + "\" is not a number");
    };
    if (k == "connect") {
      d.connect = v;
      hasConnect = !v.empty();
    } else if (k == "user") {
      d.user = v;
    } else if (k == "password") {
      d.password = v;
    } else if (k == "adminRole") {
      if (!v.empty() && v != "SYSDBA" && v != "SYSOPER") bad("adminRole \"" + v + "\" is neither SYSDBA nor SYSOPER");
      d.adminRole = v;
    } else if (k == "externalAuth") {
      flag(d.externalAuth);
    } else if (k == "waitTimeout") {
      number(d.waitTimeout);
    } else if (k == "sessionIncrement") {
      number(d.sessionIncrement);
    } else if (k == "standalone") {
      flag(d.standalone);
    } else if (k == "libDir") {
      d.libDir = v;
    } else if (k == "configDir") {
      d.configDir = v;
    } else {
      bad("unknown parameter \"" + k + "\"");
    }
  }
  if (!hasConnect) bad("no connect parameter");
  return d;
}

}  // namespace tolvan::sqlx
