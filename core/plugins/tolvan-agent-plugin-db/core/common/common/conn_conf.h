// ConnConf: the database connection record a tab sends with "init". The
// session keeps it under "config"; the connection pool keeps its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"

namespace tolvan::common {

// How a dialect checks the server's certificate (a signed 64-bit code; other
// values are kept as sent).
enum class SSLMode : int64_t {
  Encrypt = 0,      // encrypt, accept any certificate
  VerifyChain = 1,  // the certificate chain, no host name
  VerifyFull = 2,   // chain and host name
};

struct SslConfig {
  SSLMode mode = SSLMode::Encrypt;  // "mode"
  std::string ca;                   // "ca": Base64 of PEM certificates; empty: the system's roots
  std::string clientCert;           // "clientCert": Base64 of a PEM certificate
  std::string clientKey;            // "clientKey": Base64 of a PEM key (secret)
  std::string clientSecret;         // "clientSecret": pass phrase of the key (secret)
};

struct ConnConf {
  DBType dbType = DBType::MySQL;              // "dbType"
  std::string name;                           // "name": as the page shows the connection
  std::string user;                           // "user"
  std::string host;                           // "host"; for SQLite the database file's path
  uint16_t port = 0;                          // "port"
  uint16_t timeout = 0;                       // "timeout", seconds: the limit of a ping
  std::string extra;                          // "extra": the dialect's settings as raw JSON text; "" = null
  std::map<std::string, std::string> params;  // "params": driver parameters (empty is written as null)
  std::string password;                       // "password"
  std::string defaultDb;                      // "defaultDb"
  std::string defaultSchema;                  // "defaultSchema"
  bool enableSsh = false;                     // "enableSsh"
  std::vector<std::string> allowDbList;       // "allowDbList" (empty is written as null)
  std::string sshId;                          // "sshId": the SSH host the server is reached through
  bool ssl = false;                           // "ssl"
  SslConfig sslConfig;                        // "sslConfig": read only when ssl is set
};

// Decodes the record from JSON text leniently (unknown keys ignored, keys
// matched regardless of case, null or absent = zero value); a value of the
// wrong type or range throws DecodeError, malformed JSON the parser's error.
ConnConf DecodeConnConf(std::string_view jsonText);
// Missing fields keep their zero values; unknown fields are ignored.
void from_json(const nlohmann::json& j, ConnConf& c);
void from_json(const nlohmann::ordered_json& j, ConnConf& c);
// The record's JSON: the sixteen keys in their order, "extra" as it came.
void to_json(nlohmann::ordered_json& j, const ConnConf& c);
void to_json(nlohmann::ordered_json& j, const SslConfig& s);
// The record as the page may see it again: the password and the TLS secrets emptied.
ConnConf WithoutSecrets(ConnConf c);

}  // namespace tolvan::common
