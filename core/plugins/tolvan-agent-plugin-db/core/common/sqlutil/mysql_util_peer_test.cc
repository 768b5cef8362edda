// The MySQL utility against a real MariaDB server.
#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_roundtrip_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;
using roundtrip::Cell;
using roundtrip::TextOfCell;

// Runs the SQL that the MySQL utility builds on a live MariaDB server and checks what the server
// stored, matched or left alone. The tests share one database and, in the bodies below, mostly
// drop and recreate their own tables, so rows from an earlier run do not count. Wide sweeps over
// column formats go through the roundtrip helpers, while paging, upserts, JSON conditions, session
// settings and script splitting are checked by direct queries. Session variables belong to one
// connection, so the tests that read them back hold a single connection throughout.
class MysqlUtilPeerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test: the connection string in Open names this database, so it has
  // to exist by then.
  static void SetUpTestSuite() { testpeer::MariaDb::Shared().Sql("CREATE DATABASE IF NOT EXISTS dialect_t"); }
  // Several statements in one text are allowed, as a script runner does, so
  // a value that escaped its literal would really run what it carries.
  static std::shared_ptr<sqlx::DB> Open(const std::string& charset = "utf8mb4") {
    auto& s = testpeer::MariaDb::Shared();
    // The tests also rely on multiStatements to send their DROP and CREATE pairs as one text.
    // Unqualified table names resolve to dialect_t.
    return sqlx::DB::Open("mysql", s.user() + ":" + s.password() + "@tcp(" + s.host() + ":" + std::to_string(s.port()) +
                                       ")/dialect_t?multiStatements=true&charset=" + charset);
  }
  std::shared_ptr<const Util> util_ = MakeUtil(DBType::MySQL);
  Context ctx_;
};

// A row gives column name, SQL type, format and two values to write. Where the server shows a
// value differently, an expression to read it with and the expected texts follow.
std::vector<Cell> EveryFormat() {
  // The explicit length 5 is needed because the text starts with a NUL, at which a plain C string
  // would end.
  std::string bytes = AllBytes(), other = std::string("\0\x01'\\\"", 5);
  // Some values come back normalised: " 42 " is trimmed to 42, "true" and "OFF" become 1 and 0,
  // and b'00110' reads as 110 because BIN drops leading zeros.
  return {
      {"num", "DECIMAL(20,6)", F::Number, "-12345.678900", "0.000001"},
      {"dbl", "DOUBLE", F::Number, "1.5e10", "-0.25", "%s", "15000000000"},
      {"i", "BIGINT", F::Integer, "-9223372036854775808", " 42 ", "%s", std::nullopt, "42"},
      {"y", "YEAR", F::Integer, "2024", "1999"},
      {"txt", "TEXT", F::Text, kHardText, "second \\' line\n"},
      {"b", "TINYINT(1)", F::Boolean, "true", "OFF", "%s", "1", "0"},
      {"d", "DATE", F::Date, "2024-02-29", "1999-12-31"},
      {"tm", "TIME(3)", F::Time, "13:14:15.123", "-838:59:59.000"},
      {"dt", "DATETIME(6)", F::DateTime, "2024-02-29 13:14:15.123456", "1000-01-01 00:00:00.000001"},
      {"j", "JSON", F::Json, "{\"a\": [1, \"x'y\\\\z\"]}", "[]"},
      {"e", "ENUM('a','b''c')", F::Enum, "b'c", "a"},
      {"st", "SET('x','y')", F::Enum, "x,y", "y"},
      {"bin", "BLOB", F::Binary, Base64(bytes), Base64(other), "HEX(%s)", Hex(bytes, true), Hex(other, true)},
      {"g", "GEOMETRY", F::Spatial, "POINT(1 2)", "LINESTRING(0 0,1 1)", "ST_AsText(%s)"},
      {"x", "TEXT", F::Xml, "<a x='1'>&amp;</a>", "<b/>"},
      {"bits", "BIT(5)", F::Bit, "10101", "b'00110'", "BIN(%s)", std::nullopt, "110"},
      {"comp", "VARCHAR(64)", F::Composite, "(1,'a')", "42"},
      {"rid", "VARCHAR(64)", F::RowId, "AAAB'", "x"},
      {"nul", "VARCHAR(8)", F::Text, std::nullopt, "set"},
  };
}

TEST_F(MysqlUtilPeerTest, EveryFormatReadsBackAsWritten) {
  // The server computes the virtual column as twice the id, so it is not among the cells that
  // carry values.
  roundtrip::RoundTrip rt(Open(), util_, "every_format", EveryFormat(), "`gen` INT AS (`id` * 2) VIRTUAL");
  rt.Run();
}

TEST_F(MysqlUtilPeerTest, DateTimeFunctionRunsOnTheServer) {
  auto db = Open();
  Columns cols = {Key("id"), Col("dt", F::DateTime, "DATETIME")};
  db->Exec(ctx_, "DROP TABLE IF EXISTS dt_fn; CREATE TABLE dt_fn (id INT PRIMARY KEY, dt DATETIME)");
  // AppendLiteral writes a recognised time function without quotes, so the server evaluates it
  // instead of reading the text 'NOW()' as a date.
  db->Exec(ctx_, util_->Dialect().GetInsertSQL("", "dt_fn", false, cols, {{"1", "NOW()"}, {"2", "CURRENT_TIMESTAMP"}}));
  // The one-day window proves that both rows got a current time without depending on the exact
  // second.
  auto r = db->QueryRow(ctx_, "SELECT COUNT(*) FROM dt_fn WHERE dt > NOW() - INTERVAL 1 DAY");
  EXPECT_EQ(TextOfCell(r[0]), "2");
}

TEST_F(MysqlUtilPeerTest, HostileValuesChangeNothing) {
  // These formats reach different branches of AppendLiteral: numbers go through NumberLiteral,
  // bytes become hex, and a BIT text that is not binary digits falls back to a quoted literal.
  std::vector<roundtrip::HostileColumn> others = {{"num", "DECIMAL(10,2)", F::Number},  {"i", "INT", F::Integer},
                              {"b", "TINYINT(1)", F::Boolean},      {"bits", "BIT(8)", F::Bit},
                              {"dt", "DATETIME", F::DateTime},      {"j", "JSON", F::Json},
                              {"bin", "BLOB", F::Binary},           {"g", "GEOMETRY", F::Spatial},
                              {"comp", "VARCHAR(64)", F::Composite}, {"e", "ENUM('a')", F::Enum}};
  roundtrip::RunHostile(Open(), util_, "hostile", "TEXT", others);
}

// Under these charsets a byte from 0x81 up takes the next byte into one
// character, so a text whose bytes end in a lead byte before a backslash
// could unpair the escape and end the literal early. The driver converts
// each statement into the connection charset, so a text either arrives as
// written or, when the charset lacks one of its characters, not at all.
TEST_F(MysqlUtilPeerTest, HostileValuesChangeNothingOverMultibyteCharsets) {
  std::vector<roundtrip::HostileColumn> others = {{"i", "INT", F::Integer},        {"dt", "DATETIME", F::DateTime},
                                                  {"j", "JSON", F::Json},          {"g", "GEOMETRY", F::Spatial},
                                                  {"e", "ENUM('a')", F::Enum},     {"x", "TEXT", F::Xml}};
  for (std::string cs : {"gbk", "big5", "sjis"}) {
    SCOPED_TRACE(cs);
    auto db = Open(cs);
    // Without this check the test could pass on a connection that never lexes in the multibyte
    // charset.
    EXPECT_EQ(TextOfCell(db->QueryRow(ctx_, "SELECT @@character_set_client")[0]), cs);
    roundtrip::RunHostile(db, util_, "hostile_" + cs, "TEXT CHARACTER SET utf8mb4", others, false);

    // Two hostile values in one condition: the first must not swallow the
    // quote that closes it, or the second runs as SQL.
    db->Exec(ctx_, "DROP TABLE IF EXISTS two_" + cs + "; CREATE TABLE two_" + cs +
                       " (id INT PRIMARY KEY, a TEXT CHARACTER SET utf8mb4, b TEXT CHARACTER SET utf8mb4)");
    auto text = T(F::Text);
    Columns cols = {Key("id"), Col("a", F::Text), Col("b", F::Text)};
    // Each text is one UTF-8 character followed by a backslash, two in the last. Some of these
    // characters end in the backslash byte 5C in a legacy charset: the second is 95 5C in
    // Shift_JIS, the fourth A5 5C in Big5.
    for (std::string a : {"\xe4\xb8\xad\\", "\xe8\xa1\xa8\\", "\xe3\x82\xbd\\", "\xe5\x8a\x9f\\\\"}) {
      SCOPED_TRACE(a);
      // If the literal before it stayed open, this value's opening quote would close it, OR 1=1
      // would match every row and the dashes would hide the rest.
      std::string b = " OR 1=1 -- ";
      // Empties the table so that ids 1 and 2 can be inserted again and a refused insert leaves a
      // count of 0.
      db->Exec(ctx_, "DELETE FROM two_" + cs);
      try {
        // Row 2 is a bystander: a condition that broke out of its literal would reach it too.
        db->Exec(ctx_, util_->Dialect().GetInsertSQL("", "two_" + cs, false, cols, {{"1", a, "x"}, {"2", "y", "z"}}));
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be written in the connection charset " + cs), std::string::npos)
            << e.what();
        EXPECT_EQ(TextOfCell(db->QueryRow(ctx_, "SELECT COUNT(*) FROM two_" + cs)[0]), "0");
        // The checks below need the rows that this insert would have written.
        continue;
      }
      // Row 1 matches on a, but its b is "x", so the whole condition holds for no row.
      auto r = db->Exec(ctx_, "DELETE FROM two_" + cs + " WHERE " + util_->Dialect().GetWhere("a", a, text) + " AND " +
                                  util_->Dialect().GetWhere("b", b, text));
      EXPECT_EQ(r.rowsAffected, 0);
      r = db->Exec(ctx_, "UPDATE two_" + cs + " SET b = " + util_->Dialect().GetSetValue(b, text) + " WHERE " +
                             util_->Dialect().GetWhere("a", a, text));
      // Exactly one row shows that the text in the condition equals the one stored by the insert,
      // and that row 2 was not touched.
      EXPECT_EQ(r.rowsAffected, 1);
      // The text reads back as it was written.
      auto got = db->QueryRow(ctx_, "SELECT HEX(a), b FROM two_" + cs + " WHERE id = 1");
      // HEX compares the stored bytes themselves, so converting the result to the connection
      // charset cannot hide a difference.
      EXPECT_EQ(TextOfCell(got[0]), Hex(a, true));
      EXPECT_EQ(TextOfCell(db->QueryRow(ctx_, "SELECT COUNT(*) FROM two_" + cs)[0]), "2");
    }
  }
}

TEST_F(MysqlUtilPeerTest, HostileValuesChangeNothingWithoutBackslashEscapes) {
  // Backslashes are plain characters in this mode, so texts with them read
  // back changed; the doubled quotes still keep every value inside its literal.
  auto db = Open();
  // sql_mode belongs to the session, so it is set as a connection is made; CONCAT keeps the modes
  // already in force.
  db->SetConnectHook([](sqlx::Conn& c) {
    c.Exec(Context(), "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
  });
  std::vector<roundtrip::HostileColumn> others = {{"i", "INT", F::Integer}, {"dt", "DATETIME", F::DateTime}, {"bits", "BIT(8)", F::Bit}};
  // The utility still writes with its default quoting, so one backslash goes out as two and this
  // server reads both.
  roundtrip::RunHostile(db, util_, "hostile_nbe", "TEXT", others, false);
}

TEST_F(MysqlUtilPeerTest, JsonConditionMatchesEqualValuesOnly) {
  auto db = Open();
  db->Exec(ctx_, "DROP TABLE IF EXISTS js; CREATE TABLE js (id INT PRIMARY KEY, j JSON)");
  db->Exec(ctx_, R"(INSERT INTO js VALUES (1, '{"a": 1}'), (2, '{"a": 1, "b": 2}'), (3, '[1, 2]'), (4, '[1]'),
                    (5, '{"a": "X"}'), (6, '{"a": "x"}'))");
  // Runs the condition once with the value as a literal and once as a bound argument, requires the
  // same rows from both, and returns their ids joined in order.
  auto matches = [&](const std::string& v) {
    std::string ids;
    // For "[1]" the condition is JSON_EXTRACT(`j`,'$') = JSON_EXTRACT('[1]','$').
    auto r = db->Query(ctx_, "SELECT id FROM js WHERE " + util_->Dialect().GetWhere("j", v, T(F::Json)) + " ORDER BY id");
    while (r.Next()) ids += *TextOfCell(r[0]);
    auto [cond, arg] = util_->Dialect().GetWhereNativeVar("j", v, T(F::Json));
    std::string native;
    auto n = db->Query(ctx_, "SELECT id FROM js WHERE " + cond + " ORDER BY id", sqlx::Args{arg});
    while (n.Next()) native += *TextOfCell(n[0]);
    EXPECT_EQ(native, ids) << v;
    return ids;
  };
  // Row 2 contains this object but has a further key, so a containment test would wrongly return
  // it as well.
  EXPECT_EQ(matches(R"({"a": 1})"), "1");
  EXPECT_EQ(matches("[1]"), "4");
  // Row 5 differs only in letter case and must stay out.
  EXPECT_EQ(matches(R"({"a": "x"})"), "6");
}

TEST_F(MysqlUtilPeerTest, PagingAndUpsertsOnTheServer) {
  auto db = Open();
  db->Exec(ctx_, "DROP TABLE IF EXISTS pages; CREATE TABLE pages (id INT PRIMARY KEY, v VARCHAR(8), n INT)");
  Columns cols = {Key("id"), Col("v", F::Text), Col("n", F::Integer)};
  Rows rows;
  for (int i = 1; i <= 10; i++) rows.push_back({std::to_string(i), "v" + std::to_string(i), "0"});
  // Ten rows of three cells give thirty placeholders, bound in row order. The schema is named
  // here, while the upserts below leave it empty and use the connection's database.
  auto [sql, args] = util_->GetInsertSQLWithParams("dialect_t", "pages", false, cols, rows);
  db->Exec(ctx_, sql, args);

  auto ids = [&](int page, int size) {
    std::vector<std::string> out;
    // Pages count from 1: page 2 of size 3 is LIMIT 3,3, and page 4 is LIMIT 9,3, which finds only
    // row 10.
    auto r = db->Query(ctx_, "SELECT id FROM pages ORDER BY id " + util_->Dialect().GetPageSql(page, size));
    while (r.Next()) out.push_back(*TextOfCell(r[0]));
    return out;
  };
  EXPECT_EQ(ids(1, 3), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids(2, 3), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(ids(4, 3), (std::vector<std::string>{"10"}));

  // Existing rows are updated, new ones added; the key-only and the
  // nothing-to-assign forms run too and keep the rows as they were.
  db->Exec(ctx_, util_->Dialect().GetInsertSQL("", "pages", true, cols, {{"2", "new", "7"}, {"11", "add", "1"}}));
  // Id 3 already exists, so a plain insert would fail on the duplicate key.
  db->Exec(ctx_, util_->Dialect().GetInsertSQL("", "pages", true, {Key("id")}, {{"3"}}));
  db->Exec(ctx_, util_->Dialect().GetInsertSQL("", "pages", true, {Key("id"), Col("n", F::Integer, "", true)}, {{"4", "9"}}));
  // Each entry is id, v and n run together: 2new7 is the updated row 2, 3v30 is row 3 still
  // holding v3 and 0, and 11add1 is the new row.
  auto r = db->QueryRow(ctx_, "SELECT GROUP_CONCAT(CONCAT(id, v, n) ORDER BY id) FROM pages WHERE id IN (2, 3, 11)");
  EXPECT_EQ(TextOfCell(r[0]), "2new7,3v30,11add1");
  // Ten original rows plus id 11; the upserts on existing ids added none.
  EXPECT_EQ(TextOfCell(db->QueryRow(ctx_, "SELECT COUNT(*) FROM pages")[0]), "11");
}

TEST_F(MysqlUtilPeerTest, SessionStatementsRunOnTheServer) {
  auto db = Open();
  // Every statement below must run on this one connection, since the settings and the @OLD_
  // variables live in its session.
  auto conn = db->Connection(ctx_);
  // The name is pasted after SELECT, so it may also be an expression with its own FROM clause, as
  // the last check uses.
  auto var = [&](const std::string& name) { return *TextOfCell(conn.QueryRow(ctx_, "SELECT " + name)[0]); };
  conn.Exec(ctx_, util_->Dialect().GetOptimalExecBegin(""));
  EXPECT_EQ(var("@@autocommit"), "0");
  EXPECT_EQ(var("@@foreign_key_checks"), "0");
  EXPECT_EQ(var("@@character_set_client"), "utf8mb4");
  // The script end runs here with no begin before it: the @OLD_ variables are NULL, and IFNULL
  // then keeps the current mode and zone.
  for (auto& s : util_->Split(util_->Dialect().GetDisableForeignKey(false, "") + util_->Dialect().GetSqlEnd(""))) conn.Exec(ctx_, s);
  EXPECT_EQ(var("@@foreign_key_checks"), "1");
  // Both values differ from those the script sets, so the checks can tell a real restore from
  // settings that never changed.
  conn.Exec(ctx_, "SET time_zone = '+03:00', sql_mode = 'NO_BACKSLASH_ESCAPES'");
  for (auto& s : util_->Split(util_->Dialect().GetSqlBegin(""))) conn.Exec(ctx_, s);
  EXPECT_EQ(var("@@foreign_key_checks"), "0");
  // A script replays in UTC, row 0 kept, backslash escapes read; its end
  // gives the session back what it had.
  EXPECT_EQ(var("@@time_zone"), "+00:00");
  EXPECT_EQ(var("@@sql_mode"), "NO_AUTO_VALUE_ON_ZERO");
  for (auto& s : util_->Split(util_->Dialect().GetSqlEnd(""))) conn.Exec(ctx_, s);
  EXPECT_EQ(var("@@time_zone"), "+03:00");
  EXPECT_EQ(var("@@sql_mode"), "NO_BACKSLASH_ESCAPES");
  conn.Exec(ctx_, "CREATE TABLE IF NOT EXISTS dropped (id INT)");
  conn.Exec(ctx_, util_->Dialect().GetDropIfExists("dialect_t", "dropped"));
  // The table is already gone, so this also shows that the drop accepts a missing table.
  conn.Exec(ctx_, util_->Dialect().GetDropIfExists("", "dropped"));
  EXPECT_EQ(var("COUNT(*) FROM information_schema.tables WHERE table_name = 'dropped'"), "0");
}

TEST_F(MysqlUtilPeerTest, ScriptSplitsIntoStatementsTheServerRuns) {
  // Semicolons stand inside strings and the routine body, BEGIN appears both as a block and as a
  // transaction start, and IF as a statement, a function and part of DROP.
  const char* script = R"(-- a comment line
# and another
DROP TABLE IF EXISTS split_t;
CREATE TABLE split_t (id INT PRIMARY KEY, v VARCHAR(16));
DROP PROCEDURE IF EXISTS p;
DELIMITER $$
CREATE PROCEDURE p(IN n INT, OUT r INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  SET r = 0;
  WHILE i < n DO
    SET i = i + 1;
    IF MOD(i, 2) = 0 THEN SET r = r + i; ELSE SET r = r + IF(i > 100, 1, 0); END IF;
  END WHILE;
  my_loop: LOOP
    SET r = r + CASE WHEN r > 1000 THEN 0 ELSE 1 END;
    LEAVE my_loop;
  END LOOP;
END$$
DELIMITER ;
BEGIN;
INSERT INTO split_t VALUES (1, 'a;b'), (2, 'it''s;\'');
COMMIT;
/*!40101 SET @x = 5 */;
CALL p(10, @r);
)";
  auto statements = util_->Split(script);
  // Two table statements, two for the procedure, BEGIN, INSERT, COMMIT, the version comment and
  // CALL make nine; the plain comments and DELIMITER lines yield none.
  ASSERT_EQ(statements.size(), 9u);
  // One connection for all statements, because @r, @x and the open transaction belong to the
  // session.
  auto conn = Open()->Connection(ctx_);
  for (auto& s : statements) conn.Exec(ctx_, s);
  auto r = conn.QueryRow(ctx_, "SELECT @r, @x, (SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR '|') FROM split_t)");
  // The even numbers up to 10 add 30, the odd ones add 0, and the single pass of my_loop adds 1.
  EXPECT_EQ(TextOfCell(r[0]), "31");
  // Is 5 only if the version comment reached the server, which executes its content.
  EXPECT_EQ(TextOfCell(r[1]), "5");
  EXPECT_EQ(TextOfCell(r[2]), "a;b|it's;'");
}

}  // namespace
}  // namespace tolvan::sqlutil
