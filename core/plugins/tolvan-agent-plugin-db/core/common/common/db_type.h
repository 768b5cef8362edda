// DBType: the integer code of a database product, carried in the connection
// record and used as the key of the SQL utility registries.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvan::common {

enum class DBType : int64_t {  // a signed 64-bit integer on the wire
  MySQL = 0,
  PostgreSQL = 1,
  SqlServer = 4,
  Oracle = 5,
  SQLITE = 6,
  Clickhouse = 7,
  MariaDB = 8,
  TiDB = 9,
  KingbaseES = 10,
  OpenGauss = 11,
  Doris = 12,
  OceanBase = 13,
  DUCKDB = 14,
  PolarDB = 15,
  Dameng = 16,
};

// The product's name as messages give it, lower case; "unknown" for a code
// that names none.
constexpr std::string_view DBTypeName(DBType t) {
  switch (t) {
    case DBType::MySQL: return "mysql";
    case DBType::PostgreSQL: return "postgresql";
    case DBType::SqlServer: return "sqlserver";
    case DBType::Oracle: return "oracle";
    case DBType::SQLITE: return "sqlite";
    case DBType::Clickhouse: return "clickhouse";
    case DBType::MariaDB: return "mariadb";
    case DBType::TiDB: return "tidb";
    case DBType::KingbaseES: return "kingbasees";
    case DBType::OpenGauss: return "opengauss";
    case DBType::Doris: return "doris";
    case DBType::OceanBase: return "oceanbase";
    case DBType::DUCKDB: return "duckdb";
    case DBType::PolarDB: return "polardb";
    case DBType::Dameng: return "dameng";
  }
  return "unknown";
}

}  // namespace tolvan::common
