// The statement size limits each dialect reports, and SQLite's checked
// against the library itself.
#include <gtest/gtest.h>

#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::sqlutil {
namespace {

// GetInstance throws for a type without a mapper, so registration comes first. MariaDB and
// OpenGauss get no mapper of their own there; their rows depend on FoldDBType leading them to a
// registered type.
TEST(StatementLimits, PerDialect) {
  testdialects::RegisterTestMappers();
  struct Case {
    DBType type;
    int values, rows;
  };
  for (auto c : {Case{DBType::MySQL, 65535, 0}, Case{DBType::MariaDB, 65535, 0}, Case{DBType::PostgreSQL, 65535, 0},
                 Case{DBType::KingbaseES, 65535, 0}, Case{DBType::OpenGauss, 65535, 0},
                 Case{DBType::SqlServer, 2000, 1000},
                 Case{DBType::Oracle, 15000, 2500}, Case{DBType::Dameng, 15000, 2500},
                 Case{DBType::Clickhouse, 15000, 2500}, Case{DBType::DUCKDB, 15000, 2500}}) {
    auto u = GetInstance(c.type);
    EXPECT_EQ(u->Dialect().MaxBindValues(), c.values) << static_cast<int>(c.type);
    EXPECT_EQ(u->Dialect().MaxValuesRows(), c.rows) << static_cast<int>(c.type);
  }
  EXPECT_EQ(GetInstance(DBType::SQLITE)->Dialect().MaxValuesRows(), 0);
}

// The library binds exactly as many values as the utility says, not one more.
TEST(StatementLimits, SqliteBindsItsLimitAndRefusesOneMore) {
  testdialects::RegisterTestMappers();
  const int limit = GetInstance(DBType::SQLITE)->Dialect().MaxBindValues();
  auto db = sqlx::DB::Open("sqlite3", "file::memory:");
  // The first marker is in the literal, so the loop starts at 1: n = 3 gives "SELECT 1 IN
  // (?,?,?)".
  auto statement = [](int n) {
    std::string sql = "SELECT 1 IN (?";
    for (int i = 1; i < n; i++) sql += ",?";
    return sql + ")";
  };
  Context ctx;
  // Every argument is 1, so the IN test yields 1 once the statement has run.
  sqlx::Args args(limit, sqlx::Value(int64_t{1}));
  EXPECT_EQ(db->QueryRow(ctx, statement(limit), args)[0].AsInt(), 1);
  // Marker and argument counts grow together, so the throw cannot come from a mismatch between
  // them.
  args.push_back(sqlx::Value(int64_t{1}));
  EXPECT_ANY_THROW(db->QueryRow(ctx, statement(limit + 1), args));
  db->Close();
}

}  // namespace
}  // namespace tolvan::sqlutil
