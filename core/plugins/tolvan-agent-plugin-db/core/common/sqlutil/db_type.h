// DBType: the integer code of a database product, carried in the connection
// record and used as the key of the SQL utility registries. Several products
// speak one dialect; FoldDBType gives the code whose utility serves them.
#pragma once

#include <cstdint>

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

}  // namespace tolvan::common

namespace tolvan::sqlutil {

using common::DBType;

// MariaDB, TiDB, OceanBase and PolarDB speak MySQL; openGauss speaks
// PostgreSQL; Doris speaks ClickHouse. Every other code, KingbaseES and
// Dameng included, stays as it is.
constexpr DBType FoldDBType(DBType t) {
  switch (t) {
    case DBType::MariaDB:
    case DBType::TiDB:
    case DBType::OceanBase:
    case DBType::PolarDB:
      return DBType::MySQL;
    case DBType::OpenGauss:
      return DBType::PostgreSQL;
    case DBType::Doris:
      return DBType::Clickhouse;
    default:
      return t;
  }
}

constexpr int64_t DBTypeCode(DBType t) { return static_cast<int64_t>(t); }

}  // namespace tolvan::sqlutil
