/*
 * Turns a MySQL connection string of the form user:password@net(address)/dbname?params into a
 * MysqlConfig. ParseMysqlDsn splits the text at its delimiters, then hands each query parameter to
 * ApplyParam, which fills the same config. Known parameters set fields or are checked and dropped,
 * while other names that are identifiers become SET statements in initStatements. Bad input is
 * reported by throwing Error, so a caller gets either a complete config or none. MysqlIconvCharset
 * maps server charset names to iconv names.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"

#include <cctype>
#include <cmath>
#include <map>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"

namespace tolvan::sqlx {

namespace {

bool IsIdentifier(std::string_view s) {
  // The cast matters: isdigit and isalnum are undefined for negative char values, which bytes
  // above 127 can be.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Decides which values SysVarValue may leave unquoted. The dot lets 0.5 through; an empty value
// fails and so ends up as the literal ''.
bool IsPlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  return true;
}

// A system variable's value: a plain word or number goes in as it is, a
// value the page quoted itself is unquoted, anything else becomes a string
// literal. No value can add to the statement it is written into.
std::string SysVarValue(std::string v) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // quote. A value that arrives quoted stays a string: "ON" with its double quotes becomes 'ON',
  // while bare ON is returned unchanged.
  if (v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"')))
    v = v.substr(1, v.size() - 2);
  else if (IsPlainWord(v))
    return v;
  std::string out = "'";
  // Quotes doubled and backslashes escaped: safe whether or not the server
  // treats the backslash as an escape (NO_BACKSLASH_ESCAPES).
  for (char c : v) {
    // The extra character goes in before the original, so it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Converts a duration to whole seconds and names the offending parameter in the error.
unsigned Seconds(std::string_view key, const std::string& v) {
  try {
    auto ms = ParseDuration(v).count();
    // Rounds up, so a short non-zero timeout never turns into 0: 1 ms gives 1, 1500 ms gives 2,
    // and 0 stays 0.
    return static_cast<unsigned>((ms + 999) / 1000);
  } catch (const std::exception& e) {
    throw Error("invalid " + std::string(key) + ": " + e.what());
  }
}

}  // namespace

// Has three outcomes: nullopt for a charset that cannot be used, an empty string for the UTF-8
// family, which needs no conversion, and otherwise the iconv name. Callers must test the optional
// itself before looking at the string. Lookup ignores case.
std::optional<std::string> MysqlIconvCharset(const std::string& charset) {
  static const std::map<std::string, std::string> kCharsets = {
      {"utf8", ""},           {"utf8mb3", ""},           {"utf8mb4", ""},          {"ascii", "ASCII"},
      // The server's latin1 is Windows-1252.
      {"latin1", "CP1252"},   {"latin2", "ISO-8859-2"}, {"latin5", "ISO-8859-9"}, {"latin7", "ISO-8859-13"},
      {"greek", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"}, {"cp1250", "CP1250"},     {"cp1251", "CP1251"},
      {"cp1256", "CP1256"},   {"cp1257", "CP1257"},     {"cp850", "CP850"},       {"cp852", "CP852"},
      {"cp866", "CP866"},     {"koi8r", "KOI8-R"},      {"koi8u", "KOI8-U"},      {"tis620", "TIS-620"},
      {"macroman", "MACINTOSH"}, {"armscii8", "ARMSCII-8"}, {"geostd8", "GEORGIAN-PS"},
      {"gbk", "GBK"},         {"gb2312", "GB2312"},     {"gb18030", "GB18030"},   {"big5", "BIG5"},
      {"sjis", "SHIFT_JIS"},  {"cp932", "CP932"},       {"ujis", "EUC-JP"},       {"eucjpms", "EUC-JP-MS"},
      {"euckr", "EUC-KR"},
  };
  std::string lower = charset;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = kCharsets.find(lower);
  if (it == kCharsets.end()) return std::nullopt;
  if (!it->second.empty()) {
    try {
      // iconv implementations differ in the charsets they know, so a converter is built and
      // discarded just to see whether this one works here. A failure then shows up while the DSN
      // is parsed.
      charsetutil::ExactConverter probe("UTF-8", it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return it->second;
}

namespace {

// Names are matched with exact case, so Charset is not charset and falls through to the SET branch
// near the end.
void ApplyParam(MysqlConfig& c, const std::string& k, const std::string& v) {
  if (k == "charset") {
    // The first of a list of candidates.
    std::string cs = v.substr(0, v.find(','));
    // The name is later written unquoted into SET NAMES, so only identifier characters may pass.
    // With utf8mb4,latin1 only utf8mb4 is looked at; an unsupported first entry is an error even
    // if a later one would work.
    if (!IsIdentifier(cs)) throw Error("invalid charset: " + v);
    auto converted = MysqlIconvCharset(cs);
    if (!converted) throw Error("unsupported charset: " + cs);
    c.charset = cs;
    c.iconvCharset = *converted;
  } else if (k == "collation") {
    if (!IsIdentifier(v)) throw Error("invalid collation: " + v);
    c.collation = v;
  } else if (k == "timeout") {
    try {
      // Kept in milliseconds, unlike the read and write timeouts, which are whole seconds.
      c.connectTimeoutMs = static_cast<unsigned>(ParseDuration(v).count());
    } catch (const std::exception& e) {
      throw Error("invalid timeout: " + std::string(e.what()));
    }
  } else if (k == "readTimeout") {
    c.readTimeoutSec = Seconds(k, v);
  } else if (k == "writeTimeout") {
    c.writeTimeoutSec = Seconds(k, v);
  } else if (k == "multiStatements") {
    c.multiStatements = ParseBool(k, v);
  } else if (k == "clientFoundRows") {
    c.clientFoundRows = ParseBool(k, v);
  } else if (k == "allowCleartextPasswords") {
    c.allowCleartextPasswords = ParseBool(k, v);
  } else if (k == "tls") {
    std::string t = v;
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (t == "1") t = "true";
    if (t == "0") t = "false";
    // The built-in words are compared in lower case and win over registered configs. A registered
    // name is looked up with the spelling given in v.
    if (t == "true" || t == "false" || t == "skip-verify" || t == "preferred") {
      c.tls = t;
    } else if (auto named = FindMysqlTlsConfig(v)) {
      c.tls = v;
      c.tlsConfig = std::move(named);
    } else {
      throw Error("invalid value / unknown config name: " + v);
    }
  } else if (k == "maxAllowedPacket") {
    try {
      c.maxAllowedPacket = std::stoul(v);
    } catch (...) {
      throw Error("invalid maxAllowedPacket: " + v);
    }
  } else if (k == "allowNativePasswords") {
    if (!ParseBool(k, v)) throw Error("allowNativePasswords=false is not supported");
  } else if (k == "allowOldPasswords" || k == "columnsWithAlias" || k == "allowAllFiles") {
    if (ParseBool(k, v)) throw Error(k + "=true is not supported");
  } else if (k == "interpolateParams" || k == "checkConnLiveness" || k == "allowFallbackToPlaintext") {
    // Arguments are always written into the text with the connection's own
    // escaping, idle connections are always checked before reuse, and
    // "preferred" TLS falls back to plain text already.
    ParseBool(k, v);
  } else if (k == "parseTime" || k == "loc" || k == "timeTruncate" || k == "rejectReadOnly" ||
             k == "connectionAttributes" || k == "serverPubKey") {
    log::Info("mysql: parameter {} has no effect: cells come as text", k);
  } else if (IsIdentifier(k)) {
    // This must stay behind the named parameters, since their names are identifiers too. The name
    // goes into the statement unquoted, hence the check. For example, sql_mode with the value ANSI
    // gives SET sql_mode=ANSI.
    c.initStatements.push_back("SET " + k + "=" + SysVarValue(v));
  } else {
    throw Error("invalid DSN: parameter name " + k);
  }
}

}  // namespace

MysqlConfig ParseMysqlDsn(const std::string& dsn) {
  MysqlConfig c;
  // Searching from the end lets a socket path contain slashes: in unix(/run/m.sock)/shop the split
  // falls before shop.
  size_t slash = dsn.rfind('/');
  // The database name and parameters follow the last '/', which the
  // escaped parameter text never holds.
  size_t q = dsn.find('?', slash == std::string::npos ? 0 : slash);
  if (slash == std::string::npos || (q != std::string::npos && slash > q))
    throw Error("invalid DSN: missing the slash separating the database name");
  std::string_view left(dsn.data(), slash);
  // The last '@' ends the user information, so bob:p@ss@tcp(db:3306) yields the password p@ss.
  size_t at = left.rfind('@');
  std::string_view addrPart = left;
  if (at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    // The first colon splits user from password, so a password may hold more colons. Decoding
    // comes after the split, so an encoded colon in the user name is not taken for the separator.
    size_t colon = userinfo.find(':');
    c.user = PercentDecode(userinfo.substr(0, colon), false);
    if (colon != std::string_view::npos) c.password = PercentDecode(userinfo.substr(colon + 1), false);
    addrPart = left.substr(at + 1);
  }
  if (!addrPart.empty()) {
    size_t open = addrPart.find('(');
    if (open == std::string_view::npos) {
      // A bare network name leaves host, port and socket at their defaults. Without an '@', the
      // text in root/shop lands here too and is rejected below as an unknown network.
      c.net = std::string(addrPart);
    } else {
      if (addrPart.back() != ')') throw Error("invalid DSN: did you forget to escape a param value?");
      c.net = std::string(addrPart.substr(0, open));
      // The closing parenthesis was checked above, so the length cannot underflow. For
      // tcp(db:3306) it is 12 - 3 - 2 = 7, which gives db:3306.
      std::string addr(addrPart.substr(open + 1, addrPart.size() - open - 2));
      if (c.net == "unix") {
        c.socket = addr;
      } else if (!addr.empty()) {
        size_t colon = addr.rfind(':');
        std::string host = addr, port;
        // Brackets keep the colons of an IPv6 address apart from the port separator: [::1]:3307
        // gives host ::1 and port 3307.
        if (addr.front() == '[') {
          size_t close = addr.find(']');
          host = addr.substr(1, close - 1);
          if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
        } else if (colon != std::string::npos) {
          host = addr.substr(0, colon);
          port = addr.substr(colon + 1);
        }
        c.host = host;
        // With no port, or nothing after the colon, the config's default port stays.
        if (!port.empty()) {
          try {
            c.port = static_cast<unsigned>(std::stoul(port));
          } catch (...) {
            throw Error("invalid DSN: invalid port " + port);
          }
        }
      }
    }
    if (c.net != "tcp" && c.net != "unix") throw Error("invalid DSN: unknown network " + c.net);
  }
  std::string tail = dsn.substr(slash + 1);
  size_t qq = tail.find('?');
  c.dbname = PercentDecode(tail.substr(0, qq), false);
  if (qq != std::string::npos)
    for (auto& [k, v] : ParseQuery(tail.substr(qq + 1))) ApplyParam(c, k, v);
  // Runs after the loop so that charset and collation may come in either order. It goes to the
  // front because SET NAMES also sets session variables such as character_set_results, and would
  // otherwise override an explicit SET from the parameters.
  if (!c.collation.empty()) c.initStatements.insert(c.initStatements.begin(), "SET NAMES " + c.charset + " COLLATE " + c.collation);
  return c;
}

}  // namespace tolvan::sqlx
