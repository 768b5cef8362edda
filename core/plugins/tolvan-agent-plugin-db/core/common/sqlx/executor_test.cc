#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::sqlx {
namespace {

TEST(Executor, HandleAndTransactionServeTheSqlUtilityInterface) {
  auto db = DB::Open("sqlite3", "file::memory:?cache=private");
  db->SetMaxOpenConns(1);
  auto ex = NewExecutor(db);
  EXPECT_EQ(ex->DriverName(), "sqlite3");
  ex->Exec("CREATE TABLE t (id INTEGER, name TEXT, data BLOB)", {});
  EXPECT_EQ(ex->Exec("INSERT INTO t VALUES (?, ?, ?), (2, 'b', NULL)",
                     {int64_t(1), std::string("a"), sqlutil::Bytes{0, 255}})
                ->RowsAffected(),
            2);
  MapDest all;
  ex->Select(all, "SELECT * FROM t ORDER BY id", {});
  ASSERT_EQ(all.rows.size(), 2u);
  EXPECT_EQ(all.rows[0].at("data").Str(), std::string("\0\xff", 2));
  EXPECT_TRUE(all.rows[1].at("data").IsNull());
  MapDest one;
  ex->Get(one, "SELECT name FROM t WHERE id = ?", {int64_t(2)});
  EXPECT_EQ(one.rows.at(0).at("name").Str(), "b");
  EXPECT_THROW(ex->Get(one, "SELECT name FROM t WHERE id = 9", {}), NoRowsError);
  auto [sql, args] = ex->BindNamed("SELECT * FROM t WHERE id = :id", {{"id", int64_t(1)}});
  EXPECT_EQ(sql, "SELECT * FROM t WHERE id = ?");
  EXPECT_EQ(std::get<int64_t>(args.at(0)), 1);

  Context ctx;
  Tx tx = db->Begin(ctx, {sqlutil::IsolationLevel::ReadUncommitted});
  auto tex = NewExecutor(tx);
  tex->Exec("DELETE FROM t", {});
  tx.Rollback();
  EXPECT_EQ(ex->QueryRowx("SELECT count(*) FROM t", {})->Values().at(0).AsInt(), 2);
}

// The dialects' arguments keep what they say across the seam: a typed
// binary NULL stays one (SQL Server declares its parameter type by it).
TEST(Executor, ArgumentsKeepTheirKinds) {
  auto v = FromArgs({std::monostate{}, sqlutil::NilBytes{}, sqlutil::Bytes{0, 0xff}, int64_t{-1}, true});
  EXPECT_TRUE(v[0].IsNull() && !v[0].IsNullBinary());
  EXPECT_TRUE(v[1].IsNull() && v[1].IsNullBinary());
  EXPECT_EQ(v[2], Value::Binary(std::string("\0\xff", 2)));
  EXPECT_EQ(v[3].AsInt(), -1);
  EXPECT_EQ(v[4].kind(), Value::Kind::Bool);
}

TEST(Executor, RebindFollowsTheDriver) {
  EXPECT_EQ(NewExecutor(DB::Open("postgres", "postgres://u@h:1/d"))->Rebind("a = ? AND b = '?'"), "a = $1 AND b = '?'");
  EXPECT_EQ(NewExecutor(DB::Open("sqlserver", "sqlserver://h:1?"))->Rebind("a = ?"), "a = @p1");
  EXPECT_EQ(NewExecutor(DB::Open("mysql", "u:p@tcp(h:1)/d"))->Rebind("a = ?"), "a = ?");
}

}  // namespace
}  // namespace tolvan::sqlx
