#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::sqlx {

namespace {
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Replaces the occurrences of what that no letter, digit or underscore
// touches on either side (a quoted 'pw', :pw@, "pw").
void ReplaceStandalone(std::string& s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    bool apart = (at == 0 || !IsWordChar(s[at - 1])) &&
                 (at + what.size() == s.size() || !IsWordChar(s[at + what.size()]));
    if (!apart) {
      at++;
      continue;
    }
    s.replace(at, what.size(), with);
    at += with.size();
  }
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) s.replace(pos, what.size(), with);
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  size_t bad = 0;
  auto out = strutil::PercentDecode(s, plusIsSpace, &bad);
  if (!out) throw Error("invalid URL escape \"" + std::string(s.substr(bad, 3)) + "\"");
  return std::move(*out);
}

std::string PercentEncode(std::string_view s, std::string_view safe) { return strutil::PercentEncode(s, safe); }

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    out[key] = value;
  }
  return out;
}

std::chrono::milliseconds ParseDuration(std::string_view s) {
  std::string text(s);
  auto bad = [&] { return Error("invalid duration \"" + text + "\""); };
  if (s.empty()) throw bad();
  // A bare number: seconds.
  char* end = nullptr;
  double plain = std::strtod(text.c_str(), &end);
  if (end && *end == '\0') {
    if (plain < 0) throw bad();
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(plain * 1000)));
  }
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (start == i) throw bad();
    double n = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
    size_t u = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) i++;
    std::string_view unit = s.substr(u, i - u);
    double ms;
    if (unit == "ms") ms = 1;
    else if (unit == "s") ms = 1000;
    else if (unit == "m") ms = 60000;
    else if (unit == "h") ms = 3600000;
    else if (unit == "us" || unit == "µs") ms = 0.001;
    else if (unit == "ns") ms = 0.000001;
    else throw bad();
    total += n * ms;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

bool ParseBool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "FALSE" || v == "False") return false;
  throw Error("invalid bool value for " + std::string(key) + ": " + std::string(v));
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (auto& s : secrets) {
    if (s.empty()) continue;
    if (s.size() < 4) {
      // A short one is masked where it stands apart, so that words around
      // it stay readable; it is never left in the clear.
      ReplaceStandalone(out, s, "xxxxx");
      continue;
    }
    ReplaceAll(out, s, "xxxxx");
    ReplaceAll(out, PercentEncode(s, "-_.~"), "xxxxx");
    ReplaceAll(out, PercentEncode(s, "-_.~$&+,;="), "xxxxx");
  }
  return out;
}

std::string RedactDsn(std::string_view text, std::string_view dsn) {
  std::string out(text);
  // user:password@ ... : the password is what lies between the first ':'
  // after the scheme and the last '@' before the host part.
  std::string_view rest = dsn;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  std::string pass(userinfo.substr(colon + 1));
  if (pass.empty()) return out;
  ReplaceAll(out, std::string(userinfo.substr(0, colon)) + ":" + pass + "@", std::string(userinfo.substr(0, colon)) + ":xxxxx@");
  return RedactSecrets(out, {pass});
}

}  // namespace tolvan::sqlx
