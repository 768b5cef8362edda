// The one list of the dialect utilities linked into this package, as
// builtin_drivers.cc lists the drivers. Kept as an explicit call: static
// registration would be dropped by the linker from a static library. Each
// factory is defined in its dialect's own file, beside the class.
#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil::detail {

void StoreDbUtil(DBType dbType, std::shared_ptr<const dbUtil> utility);
std::shared_ptr<const dbUtil> NewMysqlDbUtil();
std::shared_ptr<const dbUtil> NewPostgresqlDbUtil();
std::shared_ptr<const dbUtil> NewKingbaseDbUtil();
std::shared_ptr<const dbUtil> NewOracleDbUtil();
std::shared_ptr<const dbUtil> NewSqlserverDbUtil();
std::shared_ptr<const dbUtil> NewSqliteDbUtil();
std::shared_ptr<const dbUtil> NewClickhouseDbUtil();
std::shared_ptr<const dbUtil> NewDuckdbDbUtil();

void StoreBuiltinDbUtils() {
  StoreDbUtil(DBType::MySQL, NewMysqlDbUtil());
  StoreDbUtil(DBType::PostgreSQL, NewPostgresqlDbUtil());
  StoreDbUtil(DBType::KingbaseES, NewKingbaseDbUtil());
  // One utility serves Oracle and DM; each type keeps its own Util.
  auto oracle = NewOracleDbUtil();
  StoreDbUtil(DBType::Oracle, oracle);
  StoreDbUtil(DBType::Dameng, oracle);
  StoreDbUtil(DBType::SqlServer, NewSqlserverDbUtil());
  StoreDbUtil(DBType::SQLITE, NewSqliteDbUtil());
  StoreDbUtil(DBType::Clickhouse, NewClickhouseDbUtil());
  StoreDbUtil(DBType::DUCKDB, NewDuckdbDbUtil());
}

}  // namespace tolvan::sqlutil::detail
