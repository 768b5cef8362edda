// The MySQL driver's connection string:
//   [user[:password]@][tcp(host:port)|unix(path)]/dbname[?param=value&...]
// User and password may carry %XX escapes for the characters the form
// reserves. Parameters are those of the MySQL driver pages send; a key the
// driver does not know is a session system variable, set on every new
// connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::sqlx {

struct MysqlTlsConfig;

struct MysqlConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string dbname;
  std::string charset = "utf8mb4";
  // The iconv name of a charset other than UTF-8 ("GBK"): statements go out
  // converted into it from UTF-8, text comes back converted from it. Empty
  // for utf8, utf8mb3 and utf8mb4.
  std::string iconvCharset;
  std::string collation;
  unsigned connectTimeoutMs = 0;
  unsigned readTimeoutSec = 0;
  unsigned writeTimeoutSec = 0;
  bool multiStatements = false;
  bool clientFoundRows = false;
  bool allowCleartextPasswords = false;
  // "", "false", "true", "skip-verify" or "preferred"; or the name of
  // registered settings (mysql_tls.h), which tlsConfig then holds.
  std::string tls;
  std::shared_ptr<const MysqlTlsConfig> tlsConfig;
  unsigned long maxAllowedPacket = 0;
  // Statements run on every new connection (system variables, collation).
  std::vector<std::string> initStatements;
};

// Parses the connection string; throws on bad syntax or a refused parameter
// ("unsupported charset: x" for a charset whose text cannot be converted).
MysqlConfig ParseMysqlDsn(const std::string& dsn);

// The iconv name of a MySQL connection charset: "" for the UTF-8 ones,
// nullopt for one that cannot be converted here.
std::optional<std::string> MysqlIconvCharset(const std::string& charset);

}  // namespace tolvan::sqlx
