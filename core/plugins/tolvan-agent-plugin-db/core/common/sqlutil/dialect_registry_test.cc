// Which utility the registry hands each product after the start-up
// registration. Other tests of this binary register test dialects over some
// codes, so the check runs in a fresh process of the binary, where only the
// start-up registration has run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/clickhouse_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/duckdb_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/oracle_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/postgresql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlite_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlserver_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

template <typename D>
bool Serves(DBType type) {
  return dynamic_cast<const D*>(&GetInstance(type)->GetDbUtil()) != nullptr;
}

// Exits 0 when every product gets its family's utility.
[[noreturn]] void CheckFamilies() {
  RegisterBuiltinDbUtils();
  auto mapper = [] { return std::make_shared<testdialects::TestMapper>(); };
  for (auto t : {DBType::MySQL, DBType::PostgreSQL, DBType::KingbaseES, DBType::SQLITE, DBType::Oracle,
                 DBType::Dameng, DBType::SqlServer, DBType::Clickhouse, DBType::DUCKDB})
    RegisterMapper(t, mapper);
  bool ok = true;
  auto check = [&ok](bool cond, const char* what) {
    if (!cond) std::cerr << "failed: " << what << "\n";
    ok = ok && cond;
  };
  auto mysql = GetInstance(DBType::MySQL);
  check(Serves<mysqlDbUtil>(DBType::MySQL), "mysql utility");
  for (auto t : {DBType::MariaDB, DBType::TiDB, DBType::OceanBase, DBType::PolarDB})
    check(GetInstance(t) == mysql, "mysql family shares one util");
  check(mysql->GetCurrentDbType() == DBType::MySQL, "mysql family type");

  auto pg = GetInstance(DBType::PostgreSQL);
  check(Serves<postgresqlDbUtil>(DBType::PostgreSQL) && !Serves<kingbaseDbUtil>(DBType::PostgreSQL),
        "postgresql utility");
  check(GetInstance(DBType::OpenGauss) == pg, "opengauss shares postgresql's util");
  auto kingbase = GetInstance(DBType::KingbaseES);
  check(kingbase != pg && Serves<kingbaseDbUtil>(DBType::KingbaseES), "kingbase utility");
  check(kingbase->GetCurrentDbType() == DBType::KingbaseES, "kingbase type");
  check(kingbase->GetInitSchemaSql("s") == "SET search_path TO \"s\", sys_catalog;", "kingbase schema statement");
  check(kingbase->GetSplitConfig().standardConformingStrings, "kingbase splitter settings");

  auto oracle = GetInstance(DBType::Oracle), dm = GetInstance(DBType::Dameng);
  check(oracle != dm && &oracle->GetDbUtil() == &dm->GetDbUtil() && Serves<oracleDbUtil>(DBType::Dameng),
        "dm shares the oracle utility");
  check(dm->GetCurrentDbType() == DBType::Dameng, "dm type");
  check(GetInstance(DBType::Doris) == GetInstance(DBType::Clickhouse) && Serves<clickhouseDbUtil>(DBType::Doris),
        "doris shares clickhouse's util");
  check(Serves<sqlserverDbUtil>(DBType::SqlServer), "sql server utility");
  check(Serves<duckdbDbUtil>(DBType::DUCKDB), "duckdb utility");
  check(Serves<sqliteDbUtil>(DBType::SQLITE), "sqlite utility");
  std::exit(ok ? 0 : 1);
}

TEST(DialectRegistry, StartUpRegistrationServesEveryProduct) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(CheckFamilies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvan::sqlutil
