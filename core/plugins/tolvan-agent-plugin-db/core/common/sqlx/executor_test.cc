/*
 * Runs executors against in-memory SQLite databases to check that rows, binary values and NULLs
 * come back as they were written, and that an executor made from a transaction works inside it.
 * Named parameters are checked by the text and argument list that BindNamed returns. The rebinding
 * test runs no statement and only compares the placeholders written for three other drivers.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::sqlx {
namespace {

TEST(Executor, HandleAndTransactionServeTheSqlUtilityInterface) {
  auto db = DB::Open("sqlite3", "file::memory:?cache=private");
  // SQLite gives each connection to a private in-memory database a database of its own, so the
  // pool is held to one connection for later calls to find table t.
  db->SetMaxOpenConns(1);
  auto ex = NewExecutor(db);
  EXPECT_EQ(ex->DriverName(), "sqlite3");
  ex->Exec("CREATE TABLE t (id INTEGER, name TEXT, data BLOB)", {});
  // The binary value has an explicit length of 2, since a string built from the bare literal would
  // stop at its leading NUL and be empty. The count of 2 covers the bound row and the literal one.
  EXPECT_EQ(ex->Exec("INSERT INTO t VALUES (?, ?, ?), (2, 'b', NULL)",
                     {int64_t(1), std::string("a"), Value::Binary(std::string("\0\xff", 2))})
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
  EXPECT_EQ(args.at(0).AsInt(), 1);

  Context ctx;
  Tx tx = db->Begin(ctx, {sqlx::IsolationLevel::ReadUncommitted});
  auto tex = NewExecutor(tx);
  tex->Exec("DELETE FROM t", {});
  tx.Rollback();
  // Read through the handle after the rollback: 2 shows that the delete ran inside tx, as one run
  // outside it would have left 0.
  EXPECT_EQ(ex->QueryRowx("SELECT count(*) FROM t", {})->Values().at(0).AsInt(), 2);
}

// The dialects' arguments reach the driver as they are: a typed binary NULL
// stays one (SQL Server declares its parameter type by it), and named
// parameters keep their kinds through the rewrite.
TEST(Executor, ArgumentsKeepTheirKinds) {
  auto ex = NewExecutor(DB::Open("sqlite3", "file::memory:?cache=private"));
  ex->Exec("CREATE TABLE t (b BLOB, i INTEGER)", {});
  ex->Exec("INSERT INTO t VALUES (?, ?)", {Value::NullBinary(), int64_t{-1}});
  MapDest all;
  ex->Select(all, "SELECT b, i FROM t", {});
  ASSERT_EQ(all.rows.size(), 1u);
  EXPECT_TRUE(all.rows[0].at("b").IsNull());
  EXPECT_EQ(all.rows[0].at("i").AsInt(), -1);
  auto [sql, args] = ex->BindNamed("SELECT :a, :b, :c", {{"a", Value::NullBinary()},
                                                         {"b", Value::Binary(std::string("\0\xff", 2))},
                                                         {"c", true}});
  ASSERT_EQ(args.size(), 3u);
  EXPECT_TRUE(args[0].IsNullBinary());
  EXPECT_EQ(args[1], Value::Binary(std::string("\0\xff", 2)));
  EXPECT_EQ(args[2].kind(), Value::Kind::Bool);
}

TEST(Executor, RebindFollowsTheDriver) {
  // The quoted question mark must stay, so only the first becomes $1.
  EXPECT_EQ(NewExecutor(DB::Open("postgres", "postgres://u@h:1/d"))->Rebind("a = ? AND b = '?'"), "a = $1 AND b = '?'");
  EXPECT_EQ(NewExecutor(DB::Open("sqlserver", "sqlserver://h:1?"))->Rebind("a = ?"), "a = @p1");
  EXPECT_EQ(NewExecutor(DB::Open("mysql", "u:p@tcp(h:1)/d"))->Rebind("a = ?"), "a = ?");
}

}  // namespace
}  // namespace tolvan::sqlx
