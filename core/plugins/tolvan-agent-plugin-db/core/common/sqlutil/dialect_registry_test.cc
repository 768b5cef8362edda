// Which utility the registry hands each product after the start-up
// registration. Other tests of this binary register test dialects over some
// codes, so the check runs in a fresh process of the binary, where only the
// start-up registration has run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

// What sets the families' utilities apart: the row locator, the paging
// clause, the schema statement and the quoted name.
std::string Marks(DBType type) {
  const dbUtil& d = GetInstance(type)->Dialect();
  return d.GetRowIdName() + "|" + d.GetPageSql(2, 10) + "|" + d.GetInitSchemaSql("s") + "|" + d.EscapeFieldName("x");
}

enum class Family { MySQL, PostgreSQL, KingbaseES, Oracle, SqlServer, SQLite, ClickHouse, DuckDB };

bool Serves(Family family, DBType type) {
  static const std::map<Family, std::string> marks = {
      {Family::MySQL, "_rowid|LIMIT 10,10||`x`"},
      {Family::PostgreSQL, "ctid|LIMIT 10 OFFSET 10|SET search_path TO \"s\"|\"x\""},
      {Family::KingbaseES, "ctid|LIMIT 10 OFFSET 10|SET search_path TO \"s\", sys_catalog;|\"x\""},
      {Family::Oracle, "ROWID|OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY||\"x\""},
      {Family::SqlServer, "%%physloc%%|OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY||[x]"},
      {Family::SQLite, "rowid|LIMIT 10,10||\"x\""},
      {Family::ClickHouse, "|LIMIT 10,10||\"x\""},
      {Family::DuckDB, "rowid|LIMIT 10 OFFSET 10|CREATE SCHEMA IF NOT EXISTS \"s\";|\"x\""},
  };
  std::string got = Marks(type);
  if (got != marks.at(family)) std::cerr << "type " << static_cast<int>(type) << ": " << got << "\n";
  return got == marks.at(family);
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
  check(Serves(Family::MySQL, DBType::MySQL), "mysql utility");
  for (auto t : {DBType::MariaDB, DBType::TiDB, DBType::OceanBase, DBType::PolarDB})
    check(GetInstance(t) == mysql, "mysql family shares one util");
  check(mysql->GetCurrentDbType() == DBType::MySQL, "mysql family type");

  auto pg = GetInstance(DBType::PostgreSQL);
  check(Serves(Family::PostgreSQL, DBType::PostgreSQL),
        "postgresql utility");
  check(GetInstance(DBType::OpenGauss) == pg, "opengauss shares postgresql's util");
  auto kingbase = GetInstance(DBType::KingbaseES);
  check(kingbase != pg && Serves(Family::KingbaseES, DBType::KingbaseES), "kingbase utility");
  check(kingbase->GetCurrentDbType() == DBType::KingbaseES, "kingbase type");
  check(kingbase->Dialect().GetInitSchemaSql("s") == "SET search_path TO \"s\", sys_catalog;", "kingbase schema statement");
  check(kingbase->GetSplitConfig().standardConformingStrings, "kingbase splitter settings");

  auto oracle = GetInstance(DBType::Oracle), dm = GetInstance(DBType::Dameng);
  check(oracle != dm && &oracle->Dialect() == &dm->Dialect() && Serves(Family::Oracle, DBType::Dameng),
        "dm shares the oracle utility");
  check(dm->GetCurrentDbType() == DBType::Dameng, "dm type");
  check(GetInstance(DBType::Doris) == GetInstance(DBType::Clickhouse) && Serves(Family::ClickHouse, DBType::Doris),
        "doris shares clickhouse's util");
  check(Serves(Family::SqlServer, DBType::SqlServer), "sql server utility");
  check(Serves(Family::DuckDB, DBType::DUCKDB), "duckdb utility");
  check(Serves(Family::SQLite, DBType::SQLITE), "sqlite utility");
  std::exit(ok ? 0 : 1);
}

TEST(DialectRegistry, StartUpRegistrationServesEveryProduct) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
  EXPECT_EXIT(CheckFamilies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvan::sqlutil
