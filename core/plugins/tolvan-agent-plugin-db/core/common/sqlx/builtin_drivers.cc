#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"

namespace tolvan::sqlx::detail {

void StoreDriver(const std::string& name, std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> NewMysqlDriver();
std::shared_ptr<Driver> NewPostgresDriver();
std::shared_ptr<Driver> NewSqliteDriver();
std::shared_ptr<Driver> NewSqlServerDriver();
std::shared_ptr<Driver> NewDuckdbDriver();
std::shared_ptr<Driver> NewOracleThinDriver();
std::shared_ptr<Driver> NewOracleOciDriver();
std::shared_ptr<Driver> NewDmDriver();
std::shared_ptr<Driver> NewClickhouseDriver();

void RegisterBuiltinDrivers() {
  StoreDriver("mysql", NewMysqlDriver());
  StoreDriver("postgres", NewPostgresDriver());
  StoreDriver("sqlite3", NewSqliteDriver());
  StoreDriver("sqlserver", NewSqlServerDriver());
  StoreDriver("duckdb", NewDuckdbDriver());
  StoreDriver("oracle", NewOracleThinDriver());
  StoreDriver("oci", NewOracleOciDriver());
  StoreDriver("dm", NewDmDriver());
  StoreDriver("clickhouse", NewClickhouseDriver());
}

}  // namespace tolvan::sqlx::detail
