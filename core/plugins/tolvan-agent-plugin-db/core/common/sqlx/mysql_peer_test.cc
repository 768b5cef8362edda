// The "mysql" driver against a real MariaDB server.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/peer_test_util.h"

namespace tolvan::sqlx {
namespace {

using testpeer::MariaDb;

std::string Dsn(const std::string& db, const std::string& params = "", const std::string& password = "") {
  auto& s = MariaDb::Shared();
  return s.user() + ":" + (password.empty() ? s.password() : password) + "@tcp(" + s.host() + ":" +
         std::to_string(s.port()) + ")/" + db + "?multiStatements=true" + (params.empty() ? "" : "&" + params);
}

class MysqlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MariaDb::Shared().Sql("CREATE DATABASE IF NOT EXISTS sqlx_t; CREATE DATABASE IF NOT EXISTS sqlx_u"); }
  std::shared_ptr<DB> Open(const std::string& params = "") { return DB::Open("mysql", Dsn("sqlx_t", params)); }
  Context ctx_;
};

TEST_F(MysqlPeerTest, ColumnMetadataAndCellsRoundTrip) {
  auto db = Open();
  db->Exec(ctx_,
           "DROP TABLE IF EXISTS meta; CREATE TABLE meta (i INT NOT NULL, u BIGINT UNSIGNED, d DECIMAL(20,6), "
           "v VARCHAR(30), b BLOB, j JSON, dt DATE, ts DATETIME(6), bits BIT(3))");
  std::string blob;
  for (int c = 0; c < 256; c++) blob.push_back(static_cast<char>(c));
  db->Exec(ctx_, "INSERT INTO meta VALUES (?, ?, ?, ?, ?, ?, ?, ?, b'101')",
           {-7, uint64_t(18446744073709551615ull), "12345678901234.123456", "it's a \\ \"test\" ?", Value::Binary(blob),
            "{\"a\": [1, 2]}", "2024-02-29", "2024-02-29 13:14:15.123456"});
  db->Exec(ctx_, "INSERT INTO meta (i, v) VALUES (1, '')");
  auto rows = db->Query(ctx_, "SELECT * FROM meta ORDER BY i");
  auto& c = rows.ColumnTypes();
  ASSERT_EQ(c.size(), 9u);
  std::vector<std::string> names;
  for (auto& col : c) names.push_back(col.databaseTypeName);
  EXPECT_EQ(names, (std::vector<std::string>{"INT", "UNSIGNED BIGINT", "DECIMAL", "VARCHAR", "BLOB", "JSON", "DATE",
                                             "DATETIME", "BIT"}));
  EXPECT_EQ(c[0].nullable, false);
  EXPECT_EQ(c[1].nullable, true);
  EXPECT_EQ(c[2].precision, 20);
  EXPECT_EQ(c[2].scale, 6);
  EXPECT_EQ(c[3].length, 30);
  EXPECT_EQ(c[7].precision, 6);
  EXPECT_TRUE(c[4].binary);
  EXPECT_FALSE(c[3].binary);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("i").AsInt(), -7);
  EXPECT_EQ(rows.Get("u").AsUInt(), 18446744073709551615ull);
  EXPECT_EQ(rows.Get("d").Str(), "12345678901234.123456");
  EXPECT_EQ(rows.Get("v").Str(), "it's a \\ \"test\" ?");
  EXPECT_EQ(rows.Get("b").kind(), Value::Kind::Bytes);
  EXPECT_EQ(rows.Get("b").Str(), blob);
  EXPECT_EQ(rows.Get("dt").Str(), "2024-02-29");
  EXPECT_EQ(rows.Get("ts").Str(), "2024-02-29 13:14:15.123456");
  EXPECT_EQ(rows.Get("bits").Str(), std::string(1, '\5'));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("v").kind(), Value::Kind::Text);
  EXPECT_EQ(rows.Get("v").Str(), "");
  for (auto col : {"u", "d", "b", "j", "dt", "ts", "bits"}) EXPECT_TRUE(rows.Get(col).IsNull()) << col;
  EXPECT_FALSE(rows.Next());
}

TEST_F(MysqlPeerTest, ExecResultsAndScripts) {
  auto db = Open();
  db->Exec(ctx_, "DROP TABLE IF EXISTS ai; CREATE TABLE ai (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  auto r = db->Exec(ctx_, "INSERT INTO ai (v) VALUES (?), (?), (?)", {1, 2, 3});
  EXPECT_EQ(r.RowsAffected(), 3);
  EXPECT_EQ(r.LastInsertId(), 1);
  auto rows = db->Query(ctx_, "UPDATE ai SET v = v + 1; SELECT count(*) AS n FROM ai; SELECT 'x' AS y");
  EXPECT_TRUE(rows.ColumnTypes().empty());
  ASSERT_TRUE(rows.NextResultSet());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("n").AsInt(), 3);
  ASSERT_TRUE(rows.NextResultSet());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("y").Str(), "x");
  EXPECT_FALSE(rows.NextResultSet());
  rows.Close();
  try {
    db->Exec(ctx_, "SELECT * FROM no_such_table");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), 1146);
    EXPECT_EQ(e.sqlState(), "42S02");
  }
  // A failed statement leaves the connection usable.
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
}

TEST_F(MysqlPeerTest, OutArgumentsAreRefused) {
  auto db = Open();
  try {
    db->Exec(ctx_, "SELECT ?", {Out(100)});
    FAIL() << "an out argument was bound";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: cannot bind a text out parameter");
  }
}

TEST_F(MysqlPeerTest, PinnedConnectionKeepsUserVariables) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, "SET @x = 1");
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT @x")[0].AsInt(), 1);
}

// A statement written ahead keeps its cells whatever the session did in
// between: after sql_mode NO_BACKSLASH_ESCAPES, or SET NAMES to a charset
// whose characters can end in a backslash byte, the stale text would store
// other bytes (or end the literal early), so it must be written anew.
TEST_F(MysqlPeerTest, StatementsWrittenAheadFollowTheSessionsEscaping) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, "DROP TABLE IF EXISTS esc; CREATE TABLE esc (k INT, v VARBINARY(64))");
  const std::vector<std::string> cells = {"plain", "it's", "a\\b", "q\"q", "\n\r\t", std::string("z\0z", 3),
                                          "\x1a", "\\'", "\xbf\x5c' OR 1=1 -- "};
  const std::string insert = "INSERT INTO esc VALUES (?, ?)";
  int k = 0;
  // Each cell written by the writer given, run after the session step.
  auto check = [&](const std::shared_ptr<const StatementWriter>& writer, const std::string& step) {
    ASSERT_TRUE(writer);
    if (!step.empty()) conn.Exec(ctx_, step);
    for (const auto& cell : cells) {
      SCOPED_TRACE(step + " / " + cell);
      const Args args = {++k, cell};
      conn.ExecWritten(ctx_, writer->Write(insert, args), writer.get(), insert, args);
      EXPECT_EQ(conn.QueryRow(ctx_, "SELECT v FROM esc WHERE k = ?", {k})[0].Str(), cell);
    }
  };
  auto first = conn.Writer(ctx_);
  check(first, "");
  check(first, "SET sql_mode = CONCAT_WS(',', @@sql_mode, 'NO_BACKSLASH_ESCAPES')");
  auto quotesOnly = conn.Writer(ctx_);
  EXPECT_NE(quotesOnly, first);
  check(quotesOnly, "");
  check(quotesOnly, "SET sql_mode = ''");
  check(first, "SET NAMES gbk");
  // No text is written ahead for such a charset.
  EXPECT_FALSE(conn.Writer(ctx_));
  conn.Exec(ctx_, "SET NAMES utf8mb4");
  EXPECT_TRUE(conn.Writer(ctx_));
}

TEST_F(MysqlPeerTest, CancelStopsTheQueryOnTheServer) {
  auto db = Open();
  peertest::ExpectCancelStopsOnServer(*db, "SELECT SLEEP(30) AS marker_sleep_q", [] {
    return MariaDb::Shared().Sql(
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30) AS marker_sleep_q%'");
  });
}

TEST_F(MysqlPeerTest, DeadlineEndsAStreamedResult) {
  auto db = Open();
  auto [c, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto rows = db->Query(c, "SELECT seq, SLEEP(0.05) FROM seq_1_to_1000");
  auto t0 = Clock::now();
  EXPECT_THROW(
      {
        while (rows.Next()) {
        }
      },
      DeadlineExceededError);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT 3")[0].AsInt(), 3);
}

TEST_F(MysqlPeerTest, CloseEndsEveryConnection) {
  auto db = DB::Open("mysql", Dsn("sqlx_u", "", ""));
  db->SetMaxIdleConns(5);
  {
    auto a = db->Connection(ctx_);
    auto b = db->Connection(ctx_);
    a.Ping(ctx_);
    b.Ping(ctx_);
  }
  auto count = [] {
    return MariaDb::Shared().Sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = 'sqlx_u'");
  };
  EXPECT_EQ(count(), "2\n");
  db->Close();
  for (int i = 0; i < 50 && count() != "0\n"; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(), "0\n");
}

TEST_F(MysqlPeerTest, ParametersReachTheSession) {
  auto db = Open("sql_mode=%27ANSI_QUOTES%27&time_zone=%27%2B03%3A00%27&charset=utf8mb4&parseTime=true&loc=Local");
  auto r = db->QueryRow(ctx_, "SELECT @@sql_mode, @@time_zone, @@character_set_client");
  EXPECT_EQ(r[0].Str(), "ANSI_QUOTES");
  EXPECT_EQ(r[1].Str(), "+03:00");
  EXPECT_EQ(r[2].Str(), "utf8mb4");
  EXPECT_THROW(Open("allowNativePasswords=false"), Error);
  EXPECT_THROW(Open("tls=nonsense"), Error);
  // A value can never add a statement of its own.
  auto odd = Open("sql_mode=ANSI%27%3B%20DROP%20DATABASE%20sqlx_t%3B%20--");
  EXPECT_THROW(odd->Ping(ctx_), DbError);
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'sqlx_t'")[0].AsInt(), 1);
}

TEST_F(MysqlPeerTest, ErrorsNeverShowThePassword) {
  auto db = DB::Open("mysql", Dsn("sqlx_t", "", "wrong-password-5678"));
  try {
    db->Ping(ctx_);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), 1045);
    EXPECT_EQ(std::string(e.what()).find("wrong-password-5678"), std::string::npos) << e.what();
  }
  try {
    DB::Open("mysql", "u:secret-pass-99@tcp(h:1)/d?tls=bogus");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-pass-99"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvan::sqlx
