// Named TLS settings of the "mysql" driver: a connection string with
// "tls=<name>" takes the settings registered under that name when it is
// opened, for every connection of the handle, the side connection that
// cancels a statement included. Names are process-wide; each session
// registers its own and removes it when it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvan::sqlx {

struct MysqlTlsConfig {
  // Trusted roots (a PEM file); with one the server's chain is checked,
  // intermediates the server sends included. Empty: no check at all.
  std::string caFile;
  // The client's certificate and key (PEM files); used only as a pair.
  std::string certFile, keyFile;
  // The server's name is checked against the address dialled as well.
  bool verifyServerCert = false;
};

// Registers (or replaces) the settings under name; throws for an empty name
// or one of the driver's own "tls" values (true, false, skip-verify,
// preferred).
void RegisterMysqlTlsConfig(const std::string& name, MysqlTlsConfig config);
// Forgets the name; handles opened with it keep their settings.
void RemoveMysqlTlsConfig(const std::string& name);
// The settings under name, null when none.
std::shared_ptr<const MysqlTlsConfig> FindMysqlTlsConfig(const std::string& name);
// Every registered name, in order.
std::vector<std::string> MysqlTlsConfigNames();

}  // namespace tolvan::sqlx
