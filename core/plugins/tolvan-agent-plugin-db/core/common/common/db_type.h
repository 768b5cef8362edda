// DBType: the integer code of a database product, carried in the connection
// record and used as the key of the SQL utility registries.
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
