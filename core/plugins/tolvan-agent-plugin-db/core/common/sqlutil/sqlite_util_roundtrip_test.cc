// The SQLite utility against the SQLite library, in a database file of a
// temporary folder.
#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_roundtrip_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;
using roundtrip::Cell;
using roundtrip::TextOfCell;

class SqliteUtilRoundTrip : public ::testing::Test {
 protected:
  std::shared_ptr<sqlx::DB> Open() {
    // Foreign keys are switched on here because the upsert test depends on it: without
    // enforcement, a replaced parent would never cascade and the check on its child rows would
    // prove nothing.
    return sqlx::DB::Open("sqlite3", "file:" + dir_.path() + "/t.db?_busy_timeout=2000&_foreign_keys=1&_synchronous=off");
  }
  testpeer::TempDir dir_{"tolvan-sqlite-util-"};
  std::shared_ptr<const Util> util_ = MakeUtil(DBType::SQLITE);
  Context ctx_;
};

// Each row gives a column, its type and format, and two values to write. The later fields matter
// where SQLite returns another spelling: 1.5e10 in a REAL column reads back as 15000000000, " 42 "
// as 42, true as 1, and blobs are compared through hex().
std::vector<Cell> EveryFormat() {
  // The length 5 is needed because the text starts with a zero byte; without it the string would
  // be empty.
  std::string bytes = AllBytes(), other = std::string("\0\x01'\\\"", 5);
  return {
      {"num", "NUMERIC", F::Number, "-12345.5", "0.25"},
      {"dbl", "REAL", F::Number, "1.5e10", "-0.25", "%s", "15000000000"},
      {"i", "INTEGER", F::Integer, "-9223372036854775808", " 42 ", "%s", std::nullopt, "42"},
      {"txt", "TEXT", F::Text, kHardText, "second \\' line\n"},
      {"b", "BOOLEAN", F::Boolean, "true", "no", "%s", "1", "0"},
      {"d", "DATE", F::Date, "2024-02-29", "1999-12-31"},
      {"tm", "TIME", F::Time, "13:14:15.123", "00:00:00"},
      {"dt", "DATETIME", F::DateTime, "2024-02-29 13:14:15.123456", "1000-01-01 00:00:00"},
      {"j", "JSON", F::Json, "{\"a\": [1, \"x'y\\\\z\"]}", "[]"},
      {"e", "TEXT CHECK (e IN ('ok', 'it''s'))", F::Enum, "it's", "ok"},
      {"bin", "BLOB", F::Binary, Base64(bytes), Base64(other), "hex(%s)", Hex(bytes, true), Hex(other, true)},
      {"g", "TEXT", F::Spatial, "POINT(1 2)", "POINT(0 0)"},
      {"x", "TEXT", F::Xml, "<a x='1'>&amp;</a>", "<b/>"},
      {"bits", "TEXT", F::Bit, "10101", "0"},
      {"comp", "TEXT", F::Composite, "(1,'a')", "42"},
      {"rid", "TEXT", F::RowId, "7'", "x"},
      {"nul", "TEXT", F::Text, std::nullopt, "set"},
  };
}

TEST_F(SqliteUtilRoundTrip, EveryFormatReadsBackAsWritten) {
  // The generated column is computed by SQLite, which rejects an insert that names it, so the
  // builders have to leave it out.
  roundtrip::RoundTrip rt(Open(), util_, "every_format", EveryFormat(), "\"gen\" INT AS (\"id\" * 2)");
  rt.Run();
}

// Covers the formats whose values may go in without quotes or are converted first, where odd input
// could otherwise turn into SQL.
TEST_F(SqliteUtilRoundTrip, HostileValuesChangeNothing) {
  roundtrip::RunHostile(Open(), util_, "hostile", "TEXT",
                        {{"num", "NUMERIC", F::Number},
                         {"i", "INTEGER", F::Integer},
                         {"b", "BOOLEAN", F::Boolean},
                         {"dt", "DATETIME", F::DateTime},
                         {"bin", "BLOB", F::Binary},
                         {"comp", "TEXT", F::Composite}});
}

TEST_F(SqliteUtilRoundTrip, PagingUpsertsAndSessionStatements) {
  auto db = Open();
  auto conn = db->Connection(ctx_);
  conn.Exec(ctx_, "CREATE TABLE parent (id INTEGER PRIMARY KEY, v TEXT, n INT)");
  conn.Exec(ctx_, "CREATE TABLE child (id INTEGER PRIMARY KEY, p INT REFERENCES parent(id) ON DELETE CASCADE)");
  Columns cols = {Key("id"), Col("v", F::Text), Col("n", F::Integer)};
  Rows rows;
  for (int i = 1; i <= 10; i++) rows.push_back({std::to_string(i), "v" + std::to_string(i), "0"});
  auto [sql, args] = util_->GetInsertSQLWithParams("main", "parent", false, cols, rows);
  conn.Exec(ctx_, sql, args);
  // Child 1 hangs on parent 3 and child 2 on parent 2, so deleting either parent would remove its
  // child.
  conn.Exec(ctx_, "INSERT INTO child VALUES (1, 3), (2, 2)");

  auto ids = [&](int page, int size) {
    std::vector<std::string> out;
    auto r = conn.Query(ctx_, "SELECT id FROM parent ORDER BY id " + util_->Dialect().GetPageSql(page, size));
    while (r.Next()) out.push_back(*TextOfCell(r[0]));
    return out;
  };
  EXPECT_EQ(ids(2, 3), (std::vector<std::string>{"4", "5", "6"}));
  // Page 4 starts at offset 9, so only the last of the ten rows is left.
  EXPECT_EQ(ids(4, 3), (std::vector<std::string>{"10"}));

  // A key-only upsert keeps the row, and so the child rows that hang on it.
  conn.Exec(ctx_, util_->Dialect().GetInsertSQL("", "parent", true, cols, {{"2", "new", "7"}, {"11", "add", "1"}}));
  // Only the key is written, so this must become INSERT OR IGNORE.
  conn.Exec(ctx_, util_->Dialect().GetInsertSQL("", "parent", true, {Key("id")}, {{"3"}}));
  auto r = conn.QueryRow(ctx_, "SELECT group_concat(id || v || n, ',') FROM (SELECT * FROM parent WHERE id IN "
                               "(2, 3, 11) ORDER BY id)");
  // Each item is id, v and n run together: row 2 was replaced (2, new, 7), row 3 is untouched (3,
  // v3, 0) and row 11 was added.
  EXPECT_EQ(TextOfCell(r[0]), "2new7,3v30,11add1");
  // Had row 3 been replaced, the cascade would have deleted this child.
  EXPECT_EQ(TextOfCell(conn.QueryRow(ctx_, "SELECT p FROM child WHERE id = 1")[0]), "3");

  auto foreignKeys = [&] { return *TextOfCell(conn.QueryRow(ctx_, "PRAGMA foreign_keys")[0]); };
  conn.Exec(ctx_, util_->Dialect().GetOptimalExecBegin(""));
  EXPECT_EQ(foreignKeys(), "0");
  conn.Exec(ctx_, util_->Dialect().GetDisableForeignKey(false, ""));
  EXPECT_EQ(foreignKeys(), "1");
  conn.Exec(ctx_, util_->Dialect().GetSqlBegin(""));
  EXPECT_EQ(foreignKeys(), "0");
  conn.Exec(ctx_, util_->Dialect().GetSqlEnd(""));
  EXPECT_EQ(foreignKeys(), "1");
  conn.Exec(ctx_, util_->Dialect().GetDropIfExists("main", "child"));
  EXPECT_EQ(TextOfCell(conn.QueryRow(ctx_, "SELECT count(*) FROM sqlite_master WHERE name = 'child'")[0]), "0");
}

TEST_F(SqliteUtilRoundTrip, ScriptSplitsIntoStatementsTheLibraryRuns) {
  const char* script = R"(-- a table with a trigger
CREATE TABLE split_t (id INTEGER PRIMARY KEY, v TEXT, n INT);
CREATE TRIGGER tr AFTER INSERT ON split_t BEGIN
  UPDATE split_t SET n = CASE WHEN new.id > 1 THEN 2 ELSE 1 END WHERE id = new.id;
END;
# a remark the library would not take
BEGIN TRANSACTION;
INSERT INTO split_t (id, v) VALUES (1, 'C:\');
INSERT INTO split_t (id, v) VALUES (2, 'it''s;');
COMMIT;
)";
  auto statements = util_->Split(script);
  // The six are the table, the whole trigger, BEGIN, two inserts and COMMIT. The remarks add none,
  // and neither the semicolons in the trigger body nor the one inside 'it''s;' split anything.
  ASSERT_EQ(statements.size(), 6u);
  auto conn = Open()->Connection(ctx_);
  // BEGIN and COMMIT only pair up on the same connection, so the statements run in order on one.
  for (auto& s : statements) conn.Exec(ctx_, s);
  auto r = conn.QueryRow(ctx_, "SELECT group_concat(v || n, '|') FROM (SELECT * FROM split_t ORDER BY id)");
  // The trigger set n to 1 for id 1 and to 2 for id 2, which shows that its body arrived whole.
  EXPECT_EQ(TextOfCell(r[0]), "C:\\1|it's;2");
}

}  // namespace
}  // namespace tolvan::sqlutil
