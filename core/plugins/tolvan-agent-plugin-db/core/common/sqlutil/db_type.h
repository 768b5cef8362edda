// Several database products speak one dialect; FoldDBType gives the code
// whose SQL utility serves them.
#pragma once

#include <cstdint>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"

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
