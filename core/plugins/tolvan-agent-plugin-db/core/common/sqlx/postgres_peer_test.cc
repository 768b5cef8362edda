// The "postgres" driver against a real PostgreSQL server.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/peer_test_util.h"

namespace tolvan::sqlx {
namespace {

using testpeer::Postgres;

std::string Dsn(const std::string& params = "", const std::string& user = "", const std::string& password = "") {
  auto& s = Postgres::Shared();
  std::string u = user.empty() ? s.user() : user, p = password.empty() ? s.password() : password;
  return "postgres://" + PercentEncode(u, "-_.~") + ":" + PercentEncode(p, "-_.~") + "@" + s.host() + ":" +
         std::to_string(s.port()) + "/" + s.database() + "?sslmode=disable" + (params.empty() ? "" : "&" + params);
}

class PostgresPeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<DB> Open(const std::string& params = "") { return DB::Open("postgres", Dsn(params)); }
  Context ctx_;
};

TEST_F(PostgresPeerTest, ColumnMetadataAndCellsRoundTrip) {
  auto db = Open();
  db->Exec(ctx_,
           "DROP TABLE IF EXISTS meta; CREATE TABLE meta (i INT NOT NULL, u BIGINT, d NUMERIC(20,6), v VARCHAR(30), "
           "b BYTEA, j JSON, dt DATE, ts TIMESTAMP(6), bits BIT(3))");
  std::string blob;
  for (int c = 0; c < 256; c++) blob.push_back(static_cast<char>(c));
  db->Exec(ctx_, "INSERT INTO meta VALUES ($1, $2, $3, $4, $5, $6, $7, $8, B'101')",
           {-7, int64_t(9223372036854775807ll), "12345678901234.123456", "it's a \\ \"test\" ?", Value::Binary(blob),
            "{\"a\": [1, 2]}", "2024-02-29", "2024-02-29 13:14:15.123456"});
  db->Exec(ctx_, "INSERT INTO meta (i, v) VALUES (1, '')");
  auto rows = db->Query(ctx_, "SELECT * FROM meta ORDER BY i");
  auto& c = rows.ColumnTypes();
  ASSERT_EQ(c.size(), 9u);
  std::vector<std::string> names;
  for (auto& col : c) names.push_back(col.databaseTypeName);
  EXPECT_EQ(names, (std::vector<std::string>{"INT4", "INT8", "NUMERIC", "VARCHAR", "BYTEA", "JSON", "DATE", "TIMESTAMP",
                                             "BIT"}));
  EXPECT_EQ(c[2].precision, 20);
  EXPECT_EQ(c[2].scale, 6);
  EXPECT_EQ(c[3].length, 30);
  EXPECT_EQ(c[7].precision, 6);
  EXPECT_EQ(c[8].length, 3);
  EXPECT_TRUE(c[4].binary);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("i").AsInt(), -7);
  EXPECT_EQ(rows.Get("u").AsInt(), 9223372036854775807ll);
  EXPECT_EQ(rows.Get("d").Str(), "12345678901234.123456");
  EXPECT_EQ(rows.Get("v").Str(), "it's a \\ \"test\" ?");
  EXPECT_EQ(rows.Get("b").kind(), Value::Kind::Bytes);
  EXPECT_EQ(rows.Get("b").Str(), blob);
  EXPECT_EQ(rows.Get("j").Str(), "{\"a\": [1, 2]}");
  EXPECT_EQ(rows.Get("ts").Str(), "2024-02-29 13:14:15.123456");
  EXPECT_EQ(rows.Get("bits").Str(), "101");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("v").kind(), Value::Kind::Text);
  EXPECT_EQ(rows.Get("v").Str(), "");
  for (auto col : {"u", "d", "b", "j", "dt", "ts", "bits"}) EXPECT_TRUE(rows.Get(col).IsNull()) << col;
  EXPECT_FALSE(rows.Next());
}

TEST_F(PostgresPeerTest, ScriptsErrorsAndRowsAffected) {
  auto db = Open();
  db->Exec(ctx_, "DROP TABLE IF EXISTS s; CREATE TABLE s (id SERIAL PRIMARY KEY, v INT)");
  EXPECT_EQ(db->Exec(ctx_, "INSERT INTO s (v) VALUES ($1), ($2)", {1, 2}).RowsAffected(), 2);
  auto rows = db->Query(ctx_, "UPDATE s SET v = v + 1; SELECT count(*) AS n FROM s; SELECT 'x' AS y");
  EXPECT_TRUE(rows.ColumnTypes().empty());
  ASSERT_TRUE(rows.NextResultSet());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("n").AsInt(), 2);
  ASSERT_TRUE(rows.NextResultSet());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("y").Str(), "x");
  EXPECT_FALSE(rows.NextResultSet());
  rows.Close();
  try {
    db->Exec(ctx_, "SELECT * FROM no_such_table");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.sqlState(), "42P01");
  }
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  // A large result closed early does not have to be read to its end.
  auto t0 = Clock::now();
  auto big = db->Query(ctx_, "SELECT generate_series(1, 50000000) AS g");
  ASSERT_TRUE(big.Next());
  big.Close();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 2")[0].AsInt(), 2);
}

TEST_F(PostgresPeerTest, PinnedConnectionKeepsTempTables) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, "CREATE TEMP TABLE tmp AS SELECT 42 AS v");
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT v FROM tmp")[0].AsInt(), 42);
  auto tx = conn.Begin(ctx_, {IsolationLevel::ReadUncommitted});
  tx.Exec(ctx_, "INSERT INTO tmp VALUES (43)");
  tx.Rollback();
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT count(*) FROM tmp")[0].AsInt(), 1);
}

TEST_F(PostgresPeerTest, AnErrorAbortsTheTransaction) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, "CREATE TEMP TABLE ab (v INT)");
  auto tx = conn.Begin(ctx_, {});
  tx.Exec(ctx_, "INSERT INTO ab VALUES (1)");
  EXPECT_TRUE(tx.Active(ctx_));
  EXPECT_FALSE(tx.Aborted(ctx_));
  EXPECT_THROW(tx.Exec(ctx_, "SELECT 1/0"), std::exception);
  // Still open (it needs its end), but nothing but the end runs in it.
  EXPECT_TRUE(tx.Active(ctx_));
  EXPECT_TRUE(tx.Aborted(ctx_));
  EXPECT_THROW(tx.Exec(ctx_, "INSERT INTO ab VALUES (2)"), std::exception);
  tx.Commit();  // the server answers a COMMIT here with a rollback
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT count(*) FROM ab")[0].AsInt(), 0);
}

TEST_F(PostgresPeerTest, CancelStopsTheQueryOnTheServer) {
  auto db = Open();
  peertest::ExpectCancelStopsOnServer(*db, "SELECT pg_sleep(30) AS marker_sleep_q", [] {
    return Postgres::Shared().Sql(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(30) AS marker%'");
  });
}

TEST_F(PostgresPeerTest, ParametersAndSpecialCredentials) {
  Postgres::Shared().Sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'odd user') THEN "
                         "CREATE ROLE \"odd user\" LOGIN PASSWORD 'p@ss:w/rd ?#%'; END IF; END $$");
  auto db = DB::Open("postgres", Dsn("timezone=Asia%2FTokyo&application_name=sqlx+test", "odd user", "p@ss:w/rd ?#%"));
  auto r = db->QueryRow(ctx_, "SELECT current_user, current_setting('TimeZone'), current_setting('application_name')");
  EXPECT_EQ(r[0].Str(), "odd user");
  EXPECT_EQ(r[1].Str(), "Asia/Tokyo");
  EXPECT_EQ(r[2].Str(), "sqlx test");
}

TEST_F(PostgresPeerTest, ErrorsNeverShowThePassword) {
  auto db = DB::Open("postgres", Dsn("", "", "wrong-password-5678"));
  try {
    db->Ping(ctx_);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("wrong-password-5678"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvan::sqlx
