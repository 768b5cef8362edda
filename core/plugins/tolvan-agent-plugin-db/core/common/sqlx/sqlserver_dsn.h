// The SQL Server driver's connection string:
//   sqlserver://user:password@host:port?database=x&encrypt=disable&...
//   sqlserver://host:port?integrated+security=SSPI&...   (Windows authentication)
#pragma once

#include <optional>
#include <string>

namespace tolvan::sqlx {

struct SqlServerConfig {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 1433;
  std::string instance;
  std::string database;
  std::string appName = "tolvan";
  // nullopt: the library's default (encrypt when the server offers it).
  std::optional<bool> encrypt;
  // Whether the server's certificate is taken unchecked.
  bool trustServerCertificate = false;
  // The CA file that checks the server's certificate; empty: the system's.
  std::string caFile;
  bool integratedSecurity = false;
  unsigned loginTimeoutSec = 0;
  unsigned packetSize = 0;
};

SqlServerConfig ParseSqlServerDsn(const std::string& dsn);

}  // namespace tolvan::sqlx
