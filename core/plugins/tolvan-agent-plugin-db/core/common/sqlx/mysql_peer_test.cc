// The "mysql" driver against a real MariaDB server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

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

// Reads sql through Query and QueryStream on one connection (in another
// time zone) and expects the same columns and cells, and the binary
// protocol used (one statement execution) or not.
void CompareStreamed(DB& db, const std::string& sql, bool binary) {
  Context ctx;
  auto conn = db.Connection(ctx);
  conn.Exec(ctx, "SET time_zone = '+03:00'");
  auto executed = [&] {
    return conn.QueryRow(ctx, "SHOW SESSION STATUS LIKE 'Com_stmt_execute'")[1].AsInt();
  };
  int64_t before = executed();
  auto text = conn.Query(ctx, sql);
  std::vector<std::vector<Value>> want;
  while (text.Next()) want.push_back(text.Values());
  auto wantCols = text.ColumnTypes();
  text.Close();
  auto streamed = conn.QueryStream(ctx, sql);
  const auto& cols = streamed.ColumnTypes();
  ASSERT_EQ(cols.size(), wantCols.size()) << sql;
  for (size_t i = 0; i < cols.size(); i++) {
    EXPECT_EQ(cols[i].name, wantCols[i].name);
    EXPECT_EQ(cols[i].databaseTypeName, wantCols[i].databaseTypeName) << cols[i].name;
    EXPECT_EQ(cols[i].nullable, wantCols[i].nullable) << cols[i].name;
    EXPECT_EQ(cols[i].length, wantCols[i].length) << cols[i].name;
    EXPECT_EQ(cols[i].precision, wantCols[i].precision) << cols[i].name;
    EXPECT_EQ(cols[i].scale, wantCols[i].scale) << cols[i].name;
    EXPECT_EQ(cols[i].binary, wantCols[i].binary) << cols[i].name;
  }
  size_t r = 0, mismatches = 0;
  for (; streamed.Next(); r++) {
    ASSERT_LT(r, want.size());
    for (size_t i = 0; i < cols.size() && mismatches < 20; i++) {
      const Value& got = streamed[i];
      if (got.kind() == want[r][i].kind() && (got.IsNull() || got.Str() == want[r][i].Str())) continue;
      mismatches++;
      ADD_FAILURE() << "row " << r << " column " << cols[i].name << ": "
                    << (got.IsNull() ? "NULL" : got.Str().substr(0, 40)) << " (" << got.Str().size() << " bytes) for "
                    << (want[r][i].IsNull() ? "NULL" : want[r][i].Str().substr(0, 40)) << " ("
                    << want[r][i].Str().size() << " bytes)";
    }
  }
  EXPECT_EQ(r, want.size());
  streamed.Close();
  EXPECT_EQ(executed() - before, binary ? 1 : 0) << sql;
}

// The cells of a streamed read of sql (or its error) on conn while the
// server holds at most limit prepared statements.
std::string StreamedAtPreparedLimit(DB& db, Conn& conn, const std::string& limit, const std::string& sql) {
  Context ctx;
  db.Exec(ctx, "SET GLOBAL max_prepared_stmt_count = " + limit);
  std::string got;
  try {
    auto r = conn.QueryStream(ctx, sql);
    while (r.Next()) got += r[0].Str();
  } catch (const std::exception& e) {
    got = e.what();
  }
  db.Exec(ctx, "SET GLOBAL max_prepared_stmt_count = DEFAULT");
  return got;
}

// Every cell and column of a streamed read is what the text protocol gives,
// and it took the binary protocol where it can.
TEST_F(MysqlPeerTest, StreamedReadsGiveTheTextProtocolsCells) {
  auto db = Open();
  db->Exec(ctx_,
           "SET SESSION sql_mode = ''; DROP TABLE IF EXISTS wide; CREATE TABLE wide (n INT PRIMARY KEY, "
           "ti TINYINT, usi SMALLINT UNSIGNED, mi MEDIUMINT, bi BIGINT, ubi BIGINT UNSIGNED, d DOUBLE, "
           "de DECIMAL(30,10), c CHAR(5), v VARCHAR(100), vb VARBINARY(10), t TEXT, b LONGBLOB, e ENUM('a','b'), "
           "s SET('x','y'), j JSON, g POINT, da DATE, dt DATETIME, dt3 DATETIME(3), ts TIMESTAMP(6) NULL, tm TIME, "
           "tm2 TIME(2)) CHARSET utf8mb4");
  db->Exec(ctx_,
           "INSERT INTO wide VALUES (1, -128, 65535, -8388608, -9223372036854775808, 18446744073709551615, -0.0, "
           "-12345678901234567890.0123456789, 'ab', 'it''s ☃ 日本', x'00ff', REPEAT('t', 70000), REPEAT(x'fe', 200000), "
           "'b', 'x,y', '{\"k\": [1, 2.5]}', POINT(1.5, -2), '0000-00-00', '0000-00-00 00:00:00', "
           "'9999-12-31 23:59:59.999', '2038-01-19 03:14:07.5', '-838:59:59', '100:00:00.5'), "
           "(2, 127, 0, 8388607, 9223372036854775807, 0, 1e20, 0, '', '', '', '', '', 'a', '', 'null', NULL, "
           "'2024-02-29', '2024-02-29 13:14:15', '2024-02-29 13:14:15.001', '1970-01-01 00:00:01.000001', '00:00:00', "
           "'-00:00:01.25'), (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
           "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // Doubles of every magnitude and random bit patterns, each written with
  // its shortest exact digits.
  std::mt19937_64 bits(7);
  std::string values;
  int n = 4;
  auto add = [&](double d) {
    values += fmt::format("{}({}, {})", values.empty() ? "" : ",", n++, d);
  };
  for (int e = -330; e <= 308; e++)
    for (const char* m : {"1", "1.5", "1.2345678912345677", "9.999999999999998", "4.9"}) {
      double d = std::strtod((std::string(m) + "e" + std::to_string(e)).c_str(), nullptr);
      if (std::isfinite(d) && d != 0) add(e % 2 ? d : -d);
    }
  while (n < 20000) {
    uint64_t b = bits();
    double d;
    memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) add(d);
  }
  db->Exec(ctx_, "INSERT INTO wide (n, d) VALUES " + values);
  // Cells beside small ones: a buffer grown, at its end (16 KiB) and one past
  // it; read straight into their values beyond.
  db->Exec(ctx_, "INSERT INTO wide (n, b, t) VALUES (30001, REPEAT(x'ab', 2100000), 'x'), (30002, x'01', "
                 "REPEAT('y', 1100000)), (30003, REPEAT(x'cd', 3000000), NULL), (30004, REPEAT(x'01', 100), "
                 "REPEAT('☃', 40)), (30005, REPEAT(x'02', 16384), REPEAT('z', 16384)), (30006, REPEAT(x'03', 16385), "
                 "REPEAT('w', 16385)), (30007, x'04', 'v'), (30008, REPEAT(x'05', 16384), REPEAT('日', 5462))");

  auto compare = [&](const std::string& sql, bool binary) { CompareStreamed(*db, sql, binary); };
  compare("SELECT * FROM wide ORDER BY n", true);
  // The types the client library converts, and ZEROFILL, whose zeros are
  // written here: floats of random bits and every magnitude, numbers longer
  // than their column's width.
  db->Exec(ctx_,
           "DROP TABLE IF EXISTS own; CREATE TABLE own (n INT PRIMARY KEY, f FLOAT, fz FLOAT ZEROFILL, f73 FLOAT(7,3), "
           "dz DOUBLE ZEROFILL, dd DOUBLE(10,3), d25 DOUBLE(30,25), z INT(6) ZEROFILL, tz TINYINT(2) ZEROFILL, "
           "bz BIGINT UNSIGNED ZEROFILL, dez DECIMAL(10,2) ZEROFILL, y YEAR, bt BIT(10), tm TIME(6), "
           "ddz DOUBLE(12,3) ZEROFILL)");
  std::string floats;
  n = 0;
  auto addFloat = [&](float f) {
    double a = std::fabs(static_cast<double>(f));
    floats += fmt::format("{}({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, '{}', {})", floats.empty() ? "" : ",",
                          n, f, std::fabs(f), f, a, a, f, n * 37 % 1000000, n % 256, n * 1000003ull, n % 100000 / 7.0,
                          n % 5 ? 1901 + n % 255 : 0, n % 1024, n % 3 ? "-838:59:59.5" : "00:00:01", a);
    n++;
  };
  for (int e = -45; e <= 38; e++)
    for (const char* m : {"1", "1.5", "3.14159", "9.999999", "1.2345678"}) {
      float f = std::strtof((std::string(m) + "e" + std::to_string(e)).c_str(), nullptr);
      if (std::isfinite(f) && f != 0) addFloat(e % 2 ? f : -f);
    }
  for (float f : {0.0f, -0.0f, 0.1f, 123456.7f, 1234567.0f, 16777217.0f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f})
    addFloat(f);
  while (n < 5000) {
    uint32_t b = static_cast<uint32_t>(bits());
    float f;
    memcpy(&f, &b, sizeof f);
    if (std::isfinite(f)) addFloat(f);
  }
  db->Exec(ctx_, "SET SESSION sql_mode = ''; INSERT IGNORE INTO own VALUES " + floats +
                     ", (5000, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  compare("SELECT * FROM own ORDER BY n", true);
  // Expressions: their types, widths and fraction digits are their own.
  compare("SELECT n, f + 0, f * 2, ROUND(d25, 2), MAX(tz) OVER (), COALESCE(dd, 1.5), NULL, y + 0, bt + 0, "
          "CONCAT(f), 1e0 / 3, n / 3, CAST(f AS DECIMAL(20, 5)), ADDTIME(tm, '0:0:1.25'), SEC_TO_TIME(n / 4), "
          "FROM_UNIXTIME(n * 0.25e0), CAST(n AS FLOAT), LEAST(fz, 100) FROM own ORDER BY n",
          true);
  // Fixed decimals of every magnitude, to 300 digits before the point:
  // rounded, padded, ties, and zero whatever its sign.
  compare("SELECT n, ROUND(d25 * 1e290, 30), TRUNCATE(-f * 1e260, 30), ROUND(f, 2), ROUND(-ABS(f), 3), "
          "CAST(f AS DOUBLE(20, 10)), ROUND(f * 1e-40, 30), d25 + d25, ROUND(1e300, 30), ROUND(-0.0001e0, 2), "
          "CAST(-0e0 AS DOUBLE(10,3)), CAST(1.5e0 AS DOUBLE(10,0)), CAST(-2.5e0 AS DOUBLE(10,0)), "
          "CAST(0.125e0 AS DOUBLE(10,2)), CAST(0.375e0 AS DOUBLE(10,2)), ROUND(5e-324, 25), "
          "TRUNCATE(1.7976931348623157e308, 2) FROM own ORDER BY n",
          true);
  // Sums of money that come out a hair below zero.
  db->Exec(ctx_, "DROP TABLE IF EXISTS sums; CREATE TABLE sums (g INT, v DOUBLE(10,2)); INSERT INTO sums VALUES "
                 "(1, 0.3), (1, -0.1), (1, -0.2), (2, 0.1), (2, 0.2), (2, -0.3), (3, -1.5), (3, 0.25)");
  compare("SELECT g, SUM(v), SUM(v) * -1, -SUM(v) FROM sums GROUP BY g ORDER BY g", true);
  // An open read that is closed early leaves the connection usable.
  auto conn = db->Connection(ctx_);
  {
    auto rows = conn.QueryStream(ctx_, "SELECT n, b FROM wide ORDER BY n");
    ASSERT_TRUE(rows.Next());
  }
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 5")[0].AsInt(), 5);
  // A failing or unpreparable statement, and one whose error comes among
  // its rows, fail as the text protocol fails.
  for (const char* bad : {"SELECT * FROM no_such_table", "SELECT * FROM wide WHERE n = ?", "SELECT 1 FROM",
                          "SELECT n, (SELECT n FROM wide w2 WHERE w2.n IN (1, 2) AND w.n > 2) FROM wide w ORDER BY n"}) {
    // Read to the end, or one row and then the rest dropped.
    auto failure = [&](bool streamed, bool dropped) {
      try {
        auto rows = streamed ? conn.QueryStream(ctx_, bad) : conn.Query(ctx_, bad);
        if (dropped) {
          rows.Next();
          rows.NextResultSet();
        }
        while (rows.Next()) {
        }
      } catch (const DbError& e) {
        return std::string(e.what()) + " / " + std::to_string(e.code());
      }
      return std::string("<none>");
    };
    for (bool dropped : {false, true}) {
      std::string want = failure(false, dropped);
      EXPECT_NE(want, "<none>") << bad;
      EXPECT_EQ(failure(true, dropped), want) << bad << (dropped ? " (dropped)" : "");
      EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 6")[0].AsInt(), 6);
    }
  }
}

// A streamed read of a connection in another charset converts its texts.
TEST_F(MysqlPeerTest, StreamedReadsConvertTheConnectionsCharset) {
  auto db = Open("charset=gbk");
  db->Exec(ctx_, "DROP TABLE IF EXISTS gbk_t; CREATE TABLE gbk_t (v VARCHAR(20), b VARBINARY(4)) CHARSET gbk");
  db->Exec(ctx_, "INSERT INTO gbk_t VALUES (?, x'c4e3')", {"中文 it's"});
  auto rows = db->QueryStream(ctx_, "SELECT v, b FROM gbk_t");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), "中文 it's");
  EXPECT_EQ(rows[1].Str(), "\xc4\xe3");
  EXPECT_FALSE(rows.Next());
  rows.Close();
  // Long texts: 16 KiB in gbk (a grown buffer) and past it (read whole).
  std::string han;
  for (int i = 0; i < 8193; i++) han += "中";
  db->Exec(ctx_, "DROP TABLE IF EXISTS gbk_long; CREATE TABLE gbk_long (t MEDIUMTEXT) CHARSET gbk");
  db->Exec(ctx_, "INSERT INTO gbk_long VALUES (?)", {han});
  auto longRows = db->QueryStream(ctx_, "SELECT LEFT(t, 8192), t FROM gbk_long");
  ASSERT_TRUE(longRows.Next());
  EXPECT_EQ(longRows[0].Str(), han.substr(0, 8192 * 3));
  EXPECT_EQ(longRows[1].Str(), han);
}

// Only a query the binary protocol runs as the text protocol does goes
// over it; the rest, and a statement the server will not prepare, run as
// text, once.
TEST_F(MysqlPeerTest, StreamedReadsOfOtherStatementsGoAsText) {
  auto db = Open();
  db->Exec(ctx_, "DROP TABLE IF EXISTS once; CREATE TABLE once (n INT)");
  for (auto [sql, binary] : std::vector<std::pair<const char*, bool>>{
           {"  -- a comment\n# another\n/* and a third */ (select 1 AS a) UNION (SELECT 2)", true},
           {"WITH c AS (SELECT 1 AS a) SELECT a FROM c", true},
           {"select\t'it''s', _utf8mb4'☃', x'00'", true},
           {"SHOW TABLES", false},
           {"/*!40001 SELECT 1 */", false},
           {"/* ? */ SELECT 1", false},
           {"SELECT '?'", false},
           {"VALUES (1), (2)", false},
           {"SELECT 1; INSERT INTO once VALUES (1)", false}}) {
    CompareStreamed(*db, sql, binary);
  }
  // The script of two statements ran once for each read, the streamed one
  // by the text protocol after the server refused to prepare it.
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT COUNT(*) FROM once")[0].AsInt(), 2);
  auto conn = db->Connection(ctx_);
  auto rows = conn.QueryStream(ctx_, "SELECT 1; SELECT 2");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), "1");
  ASSERT_TRUE(rows.NextResultSet());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), "2");
  rows.Close();
  // A query without columns.
  auto into = conn.QueryStream(ctx_, "SELECT 7 INTO @v");
  EXPECT_TRUE(into.ColumnTypes().empty());
  EXPECT_FALSE(into.Next());
  into.Close();
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT @v")[0].AsInt(), 7);
  // A statement that fails as it runs, not at its prepare, ran once: it
  // counted as many rows as the text protocol's run.
  db->Exec(ctx_, "INSERT INTO once VALUES (2)");
  auto counted = [&](bool streamed) {
    conn.Exec(ctx_, "SET @k = 0");
    const char* sql = "SELECT @k := @k + 1, n FROM once INTO @a, @b";
    EXPECT_THROW(
        {
          auto r = streamed ? conn.QueryStream(ctx_, sql) : conn.Query(ctx_, sql);
          while (r.Next()) {
          }
        },
        DbError);
    return conn.QueryRow(ctx_, "SELECT @k")[0].AsInt();
  };
  EXPECT_EQ(counted(true), counted(false));
  // The statement's warnings are the session's after it, as after the text.
  auto warned = [&](bool streamed) {
    const char* sql = "SELECT 1 / 0, CAST('x' AS INT)";
    auto r = streamed ? conn.QueryStream(ctx_, sql) : conn.Query(ctx_, sql);
    while (r.Next()) {
    }
    r.Close();
    std::string all;
    auto w = conn.Query(ctx_, "SHOW WARNINGS");
    while (w.Next()) all += w[0].Str() + " " + w[1].Str() + " " + w[2].Str() + "\n";
    return all;
  };
  EXPECT_EQ(warned(true), warned(false));
  EXPECT_NE(warned(false), "");
  // A server that prepares nothing runs the query as text.
  EXPECT_EQ(StreamedAtPreparedLimit(*db, conn, "0", "SELECT 'as text'"), "as text");
  // Placeholders of sql_mode ORACLE: refused for their missing values,
  // then reported as the text protocol reports them.
  auto failure = [&](bool streamed, const char* sql) {
    try {
      auto r = streamed ? conn.QueryStream(ctx_, sql) : conn.Query(ctx_, sql);
      while (r.Next()) {
      }
    } catch (const DbError& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  conn.Exec(ctx_, "SET sql_mode = 'ORACLE'");
  for (const char* sql : {"SELECT :a FROM DUAL", "SELECT 1 FROM DUAL WHERE 1 = :1"}) {
    EXPECT_NE(failure(false, sql), "<none>");
    EXPECT_EQ(failure(true, sql), failure(false, sql)) << sql;
  }
  conn.Exec(ctx_, "SET sql_mode = DEFAULT");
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

// Statements whose arguments are all texts or NULLs run prepared, the
// statement kept for the next of the same text; they store what their text
// stores and fail as it fails.
TEST_F(MysqlPeerTest, PreparedInsertsStoreAndFailAsTheirText) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  const std::string columns =
      " (n INT PRIMARY KEY, i INT, bi BIGINT UNSIGNED, d DOUBLE, de DECIMAL(12,2), dt DATETIME(3), ts TIMESTAMP NULL, "
      "v VARCHAR(5), t TEXT, e ENUM('a','b'), j JSON, b BLOB, nn INT NOT NULL DEFAULT 7)";
  conn.Exec(ctx_, "SET time_zone = '+05:30'; DROP TABLE IF EXISTS pt, px; CREATE TABLE pt" + columns +
                      "; CREATE TABLE px" + columns);
  const std::string head = "INSERT INTO {} (n,i,bi,d,de,dt,ts,v,t,e,j,b) VALUES ";
  const std::string tuple = "(?,?,?,?,?,?,?,?,?,?,?,?)";
  using Cells = std::vector<std::optional<std::string>>;
  std::vector<Cells> rows = {
      {"1", "-5", "18446744073709551615", "0.1", "12.345", "2024-02-29 13:14:15.1234", "2024-01-01 00:00:00", "it's",
       "a\\b \"q\" \n\r\t ☃", "b", "{\"k\": [1, 2.5]}", std::string("z\0\xff", 3)},
      {"2", " 12 ", "1e3", "1e300", "-0.005", "2024-01-01", "1970-01-01 05:30:01", "日本語ab", "", "a", "null", ""},
      {"3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto argsOf = [](const std::vector<Cells>& rs) {
    Args args;
    for (const auto& r : rs)
      for (const auto& c : r) args.push_back(c ? Value(*c) : Value());
    return args;
  };
  auto sqlOf = [&](const std::string& table, size_t n) {
    std::string sql = fmt::format(fmt::runtime(head), table);
    for (size_t i = 0; i < n; i++) sql += (i ? "," : "") + tuple;
    return sql;
  };
  auto status = [&](const char* name) {
    return conn.QueryRow(ctx_, std::string("SHOW SESSION STATUS LIKE '") + name + "'")[1].AsInt();
  };
  // Run as the import runs them: the writer ahead, then the connection.
  auto written = [&](const std::string& sql, const Args& args) {
    auto writer = conn.Writer(ctx_);
    EXPECT_TRUE(writer);
    return conn.ExecWritten(ctx_, writer->Write(sql, args), writer.get(), sql, args);
  };
  for (const char* mode : {"", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    conn.Exec(ctx_, std::string("SET sql_mode = '") + mode + "'; DELETE FROM pt; DELETE FROM px");
    const int64_t prepares = status("Com_stmt_prepare"), executes = status("Com_stmt_execute");
    Result got = written(sqlOf("pt", 2), argsOf({rows[0], rows[1]}));
    written(sqlOf("pt", 1), argsOf({rows[2]}));
    Result want = conn.Exec(ctx_, sqlOf("px", 2), argsOf({rows[0], rows[1]}));
    conn.Exec(ctx_, sqlOf("px", 1), argsOf({rows[2]}));
    EXPECT_EQ(got.rowsAffected, want.rowsAffected);
    EXPECT_EQ(status("Com_stmt_execute") - executes, 2);
    EXPECT_EQ(status("Com_stmt_prepare") - prepares, 2);
    // The same text again uses the statement kept.
    conn.Exec(ctx_, "DELETE FROM pt WHERE n = 3");
    written(sqlOf("pt", 1), argsOf({rows[2]}));
    EXPECT_EQ(status("Com_stmt_prepare") - prepares, 2);
    auto all = [&](const std::string& table) {
      auto r = conn.Query(ctx_, "SELECT * FROM " + table + " ORDER BY n");
      std::vector<std::vector<Value>> out;
      while (r.Next()) out.push_back(r.Values());
      return out;
    };
    auto a = all("pt"), b = all("px");
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a, b);
    // Failures: a text that is no number, one too long, a bad date, a
    // second key, too large a number and, in strict mode, an empty number.
    for (const Cells& bad : std::vector<Cells>{
             {"10", "abc"}, {"11", "1", "1", "1", "1", "2024-01-01", std::nullopt, "toolong"},
             {"12", "1", "1", "1", "1", "2024-13-45"}, {"1"}, {"13", "99999999999"}, {"14", ""}}) {
      Cells row = bad;
      row.resize(12, std::nullopt);
      std::string wantErr = "<none>", gotErr = "<none>";
      try {
        conn.Exec(ctx_, sqlOf("px", 1), argsOf({row}));
      } catch (const DbError& e) {
        wantErr = e.what();
      }
      try {
        written(sqlOf("pt", 1), argsOf({row}));
      } catch (const DbError& e) {
        gotErr = e.what();
      }
      // The messages name their own table.
      if (auto at = wantErr.find("`px`"); at != std::string::npos) wantErr.replace(at, 4, "`pt`");
      EXPECT_EQ(gotErr, wantErr) << *row[0];
    }
    EXPECT_EQ(all("pt"), all("px"));
  }
  // Arguments of other kinds, and a statement the server does not prepare,
  // go as text.
  const int64_t prepares = status("Com_stmt_prepare");
  written("INSERT INTO pt (n, i) VALUES (?, ?)", {100, "1"});
  written("INSERT INTO pt (n, t) VALUES (?, ?); SELECT ?", {"101", "x", "y"});
  EXPECT_EQ(status("Com_stmt_prepare") - prepares, 1);
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT count(*) FROM pt WHERE n IN (100, 101)")[0].AsInt(), 2);
  // The statement kept goes when the connection goes back to the handle.
  // Asked on the handle's newest idle connection, the one given back, so
  // the server has taken its close before.
  auto kept = [&] { return db->QueryRow(ctx_, "SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'")[1].AsInt(); };
  Cells last{"200"};
  last.resize(12, std::nullopt);
  written(sqlOf("pt", 1), argsOf({last}));
  const int held = kept();
  EXPECT_GE(held, 1);
  // A query beside it, with the server at its count of prepared
  // statements, runs nothing of the kept one nor ends it (the execution
  // sent with a prepare names "the statement prepared last"), and the kept
  // one still serves.
  auto count = [&] { return conn.QueryRow(ctx_, "SELECT count(*) FROM pt")[0].AsInt(); };
  const int64_t stored = count();
  EXPECT_EQ(StreamedAtPreparedLimit(*db, conn, std::to_string(held), "SELECT 'x'"), "x");
  EXPECT_THROW(conn.QueryStream(ctx_, "SELECT * FROM no_such_table"), DbError);
  EXPECT_EQ(count(), stored);
  last[0] = "201";
  written(sqlOf("pt", 1), argsOf({last}));
  EXPECT_EQ(count(), stored + 1);
  EXPECT_EQ(kept(), held);
  conn.Close();
  EXPECT_EQ(kept(), held - 1);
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
  for (bool binary : {false, true}) {
    auto [c, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
    const char* sql = "SELECT seq, SLEEP(0.05) FROM seq_1_to_1000";
    auto rows = binary ? db->QueryStream(c, sql) : db->Query(c, sql);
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
