// Connection strings of the Oracle and DM drivers. Every component is
// percent-encoded (RFC 3986, a blank as %20), so any user, password,
// service, alias or option value goes through unchanged.
//
//   thin ("oracle"):  oracle://user:password@host:port/service?key=value&...
//                     oracle://user:password@host:port?sid=X&...
//                     oracle://user:password@alias?...      (a TNS alias, no port)
//                     oracle://user@host:port/service       (no password)
//   OCI ("oci"):      connect=...&user=...&password=...&adminRole=SYSDBA&externalAuth=true
//                     &waitTimeout=10&sessionIncrement=2&standalone=true&libDir=...&configDir=...
//   DM ("dm"):        dm://user:password@host:port?key=value&...
//                     dm://@host:port?osAuthType=...         (no credentials)
//
// Thin options keep their order and may repeat: the driver honours the first
// of a key ("timeout" from the settings before the tab's own). Keys the thin
// driver reads: "sid", "ssl", "ssl verify", "ssl verify host", "ssl ca",
// "wallet", "wallet password", "DBA PRIVILEGE", "timeout" (seconds),
// "tns admin"; any other key is a free driver option, passed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvan::sqlx {

using DsnOptions = std::vector<std::pair<std::string, std::string>>;

// The URL forms of the thin and DM drivers, decoded.
struct UrlDsn {
  std::string user;
  std::string password;  // empty: none written
  std::string host;      // the host, or the TNS alias when port is 0
  uint16_t port = 0;     // 0: no port (the alias form)
  std::string service;   // the path; empty: none written
  DsnOptions options;    // in their order, repeats kept

  // The value of the first option of that key, or nullptr.
  const std::string* Option(std::string_view key) const;
  // The text, each part encoded; Parse of it gives this record back.
  std::string String(std::string_view scheme) const;
};

// Parses "oracle://..." (driver "oracle"). Throws "oracle: bad connection
// string: <what>"; <what> never holds the password.
UrlDsn ParseOracleThinDsn(std::string_view text);
// Parses "dm://..."; the errors begin "dm: bad connection string: ".
UrlDsn ParseDmDsn(std::string_view text);

// The OCI parameters, decoded.
struct OciDsn {
  std::string connect;  // "host:port/service", a DESCRIPTION=... text or a TNS alias
  std::string user;
  std::string password;
  std::string adminRole;  // "", "SYSDBA" or "SYSOPER"
  bool externalAuth = false;
  int64_t waitTimeout = 0;  // seconds; 0: none
  int64_t sessionIncrement = 0;
  bool standalone = false;
  std::string libDir;
  std::string configDir;

  std::string String() const;
};

// Parses the "&"-joined OCI pairs. Throws "oracle: bad connection string:
// <what>" for an unknown or repeated key, a bad number or flag, or no connect.
OciDsn ParseOciDsn(std::string_view text);

// "key=value" pairs joined by "&" in their order, each side encoded.
std::string EncodeDsnOptions(const DsnOptions& options);
// The pairs of such a text in their order; "+" is a plus sign.
DsnOptions DecodeDsnOptions(std::string_view text);

}  // namespace tolvan::sqlx
