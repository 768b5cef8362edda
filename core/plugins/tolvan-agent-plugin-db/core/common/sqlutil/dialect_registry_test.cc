// Which utility the registry hands each product. Other tests of this binary
// register their own test dialects under the same codes, so the check runs
// in a fresh process of the binary, where only the dialects' own start-up
// registration has run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/postgresql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlite_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

template <typename D>
bool Serves(DBType type) {
  return dynamic_cast<const D*>(&GetInstance(type)->GetDbUtil()) != nullptr;
}

// Exits 0 when every product gets its family's utility.
[[noreturn]] void CheckFamilies() {
  auto mapper = [] { return std::make_shared<testdialects::TestMapper>(); };
  for (auto t : {DBType::MySQL, DBType::PostgreSQL, DBType::KingbaseES, DBType::SQLITE}) RegisterMapper(t, mapper);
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

  check(Serves<sqliteDbUtil>(DBType::SQLITE), "sqlite utility");
  std::exit(ok ? 0 : 1);
}

TEST(DialectRegistry, ProductsGetTheirFamilysUtility) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(CheckFamilies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvan::sqlutil
