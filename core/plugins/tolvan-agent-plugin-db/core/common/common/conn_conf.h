// ConnConf: the database connection record a tab sends with "init". The
// connection pool keeps its own copy of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"

namespace tolvan::common {

struct ConnConf {
  DBType dbType = DBType::MySQL;              // "dbType"
  std::string user;                           // "user"
  std::string password;                       // "password"
  std::string host;                           // "host"; for SQLite the database file's path
  uint16_t port = 0;                          // "port"
  uint16_t timeout = 0;                       // "timeout", seconds: the limit of a ping
  std::map<std::string, std::string> params;  // "params": driver parameters
  std::string defaultDb;                      // "defaultDb"
  std::string defaultSchema;                  // "defaultSchema"
};

// Missing fields keep their zero values; unknown fields are ignored.
void from_json(const nlohmann::json& j, ConnConf& c);

}  // namespace tolvan::common
