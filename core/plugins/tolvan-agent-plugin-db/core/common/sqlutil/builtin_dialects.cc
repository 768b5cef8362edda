// The one list of the dialect utilities linked into this package. Kept as an
// explicit call: static registration would be dropped by the linker from a
// static library.
#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/clickhouse_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/duckdb_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/oracle_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/postgresql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlite_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlserver_util.h"

namespace tolvan::sqlutil::detail {

void StoreDbUtil(DBType dbType, std::shared_ptr<const dbUtil> utility);

void StoreBuiltinDbUtils() {
  StoreDbUtil(DBType::MySQL, std::make_shared<const mysqlDbUtil>());
  StoreDbUtil(DBType::PostgreSQL, std::make_shared<const postgresqlDbUtil>());
  StoreDbUtil(DBType::KingbaseES, std::make_shared<const kingbaseDbUtil>());
  // One utility serves Oracle and DM; each type keeps its own Util.
  auto oracle = std::make_shared<const oracleDbUtil>();
  StoreDbUtil(DBType::Oracle, oracle);
  StoreDbUtil(DBType::Dameng, oracle);
  StoreDbUtil(DBType::SqlServer, std::make_shared<const sqlserverDbUtil>());
  StoreDbUtil(DBType::SQLITE, std::make_shared<const sqliteDbUtil>());
  StoreDbUtil(DBType::Clickhouse, std::make_shared<const clickhouseDbUtil>());
  StoreDbUtil(DBType::DUCKDB, std::make_shared<const duckdbDbUtil>());
}

}  // namespace tolvan::sqlutil::detail
