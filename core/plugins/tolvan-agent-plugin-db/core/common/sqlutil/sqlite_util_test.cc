
/*
 * Pins the exact text and driver values of the SQLite dialect without opening a database. The
 * tables of literals and arguments feed the same kinds of input to both value paths, so a change
 * in one shows up beside the other. The remaining tests compare whole statements and the pieces
 * that the script splitter returns. Expected strings are matched character by character, so even a
 * change in spacing or quoting fails here.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

// Each row is the cell text, its format and the literal expected. Text that does not fit its
// format falls back to a quoted string, as with "maybe" for a boolean, so it can never run as SQL;
// NOW() is likewise kept as text and not called.
TEST(SqliteDbUtil, Literals) {
  ExpectLiterals(DBType::SQLITE, {
      {std::nullopt, F::Text, "NULL"},
      {"AAEC", F::Binary, "X'000102'"},
      {"", F::Binary, "X''"},
      {"1", F::Boolean, "1"},
      {"true", F::Boolean, "1"},
      {"Off", F::Boolean, "0"},
      {"  ", F::Boolean, "NULL"},
      {"maybe", F::Boolean, "'maybe'"},
      {"", F::Date, "NULL"},
      {"", F::DateTime, "NULL"},
      {"", F::Time, "''"},
      {"", F::Json, "''"},
      {" -7.5 ", F::Number, "-7.5"},
      {"1; DROP TABLE t", F::Integer, "'1; DROP TABLE t'"},
      {"O'Brien", F::Text, "'O''Brien'"},
      {"C:\\", F::Text, "'C:\\'"},
      {"101", F::Bit, "'101'"},
      {"NOW()", F::DateTime, "'NOW()'"},
  });
}

// The prefix shows the type that reaches the driver: i for an integer, s for text, b for bytes.
// Note that " 3 " keeps its blanks here, while the literal path trims numbers.
TEST(SqliteDbUtil, DriverArguments) {
  ExpectArgs(DBType::SQLITE, {
      {std::nullopt, F::Text, "NULL"},
      {"1", F::Boolean, "i:1"},
      {"yes", F::Boolean, "i:1"},
      {" ", F::Boolean, "NULL"},
      {"", F::Date, "s:"},
      {"", F::DateTime, "NULL"},
      {" 3 ", F::Integer, "s: 3 "},
      {"AAEC", F::Binary, "b:000102"},
      {"", F::Binary, "b:"},
  });
}

TEST(SqliteDbUtil, StatementTexts) {
  const dbUtil& d = DialectOf(DBType::SQLITE);
  EXPECT_EQ(d.EscapeFieldName("a\"b\\c"), "\"a\"\"b\\c\"");
  // Quoting applies to rowid too when it is passed as a field name; GetRowIdName returns it bare.
  EXPECT_EQ(d.EscapeFieldName("rowid"), "\"rowid\"");
  EXPECT_EQ(d.GetPageSql(3, 20), "LIMIT 40,20");
  EXPECT_EQ(d.GetPageSql(1, 50), "LIMIT 0,50");
  EXPECT_EQ(d.GetDropIfExists("main", "t"), "DROP TABLE IF EXISTS \"main\".\"t\";");
  EXPECT_EQ(d.GetDropIfExists("", "t"), "DROP TABLE IF EXISTS \"t\";");
  EXPECT_EQ(d.GetDisableForeignKey(true, ""), "PRAGMA foreign_keys = OFF");
  EXPECT_EQ(d.GetDisableForeignKey(false, ""), "PRAGMA foreign_keys = ON");
  EXPECT_EQ(d.GetOptimalExecBegin(""), "PRAGMA foreign_keys = OFF");
  EXPECT_EQ(d.GetSqlBegin(""), "PRAGMA foreign_keys = OFF;\n");
  EXPECT_EQ(d.GetSqlEnd(""), "PRAGMA foreign_keys = ON;\n");
  EXPECT_EQ(d.GetInsertDefault(), "NULL");
  EXPECT_EQ(d.GetRowIdName(), "rowid");
  EXPECT_EQ(d.GetInitSchemaSql("main"), "");
  EXPECT_FALSE(d.SupportDbSchema());
  EXPECT_EQ(d.GetWhere("name", "O'Brien", T(F::Text)), "\"name\" = 'O''Brien'");
  EXPECT_EQ(d.GetWhere("name", std::nullopt, T(F::Text)), "\"name\" IS NULL");
  EXPECT_EQ(d.GetSetValue("AAEC", T(F::Binary)), "X'000102'");
  EXPECT_EQ(d.ReplaceToNativeParams("SELECT ? # ?\n, ?", true), "SELECT ?1 # ?\n, ?2");
  // With # no longer a comment, the second ? counts as a parameter and the last one moves from ?2
  // to ?3.
  EXPECT_EQ(d.ReplaceToNativeParams("SELECT ? # ?\n, ?", false), "SELECT ?1 # ?2\n, ?3");

  // The same parameters serve both results: numbered marks in native, and literals by format in
  // echo, with the base64 text shown as a blob.
  auto r = d.EchoSql("UPDATE t SET a = ${} WHERE b = ${}", {{"x", T(F::Text)}, {"AAEC", T(F::Binary)}});
  EXPECT_EQ(r.native, "UPDATE t SET a = ?1 WHERE b = ?2");
  EXPECT_EQ(r.echo, "UPDATE t SET a = 'x' WHERE b = X'000102'");
  EXPECT_EQ(EchoFailure(d, "${}", {}), "expected 1 params, actual 0 params");
}

TEST(SqliteDbUtil, InsertsAndUpserts) {
  auto util = MakeUtil(DBType::SQLITE);
  Columns cols = {Key("id"), Col("name", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", false, cols, {{"1", "a"}}), "INSERT INTO \"t\" (\"id\",\"name\") VALUES (1,'a')");
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, cols, {{"1", "a"}}),
            "INSERT OR REPLACE INTO \"t\" (\"id\",\"name\") VALUES (1,'a')");
  auto [sql, args] = util->GetInsertSQLWithParams("main", "t", true, cols, {{"1", "a"}, {"2", "b"}});
  // Numbering runs on across rows, so the second row starts at ?3 and the arguments must be listed
  // row by row.
  EXPECT_EQ(sql, "INSERT OR REPLACE INTO \"main\".\"t\" (\"id\",\"name\") VALUES (?1,?2),(?3,?4)");
  EXPECT_EQ(args.size(), 4u);
  auto [dsql, dargs] = util->GetInsertSQLWithDefaults("", "t", false, cols, {{"", ""}});
  // Empty cells take the insert default, which for SQLite is the word NULL in the text, so nothing
  // is left to bind.
  EXPECT_EQ(dsql, "INSERT INTO \"t\" (\"id\",\"name\") VALUES (NULL,NULL)");
  EXPECT_TRUE(dargs.empty());
  // Only the key is written: replacing would delete and insert the row
  // again (and cascade), so the existing row is kept.
  Columns keyOnly = {Key("id"), Col("g", F::Integer, "", true)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, keyOnly, {{"1", "2"}}), "INSERT OR IGNORE INTO \"t\" (\"id\") VALUES (1)");
}

TEST(SqliteDbUtil, SplitterSettings) {
  auto util = MakeUtil(DBType::SQLITE);
  EXPECT_TRUE(util->GetSplitConfig().allowCommentSign);
  // A script is sent as separate statements, not as one text holding several.
  EXPECT_FALSE(util->GetSplitConfig().hasMultipleStmt);
  // A backslash ends nothing in an SQLite string.
  EXPECT_EQ(util->Split("INSERT INTO t VALUES ('C:\\');\n# note\nSELECT 1;"),
            (std::vector<std::string>{"INSERT INTO t VALUES ('C:\\');", "SELECT 1;"}));
  // The first END closes the CASE and the second the trigger, so the trigger stays in one piece.
  // BEGIN TRANSACTION then has to split off at once, or it would swallow the SELECT after it.
  EXPECT_EQ(util->Split("CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n  UPDATE t SET a = CASE WHEN a > 0 THEN 1 ELSE 0 "
                        "END;\nEND;\nBEGIN TRANSACTION;\nSELECT 2;"),
            (std::vector<std::string>{"CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n  UPDATE t SET a = CASE WHEN a > 0 "
                                      "THEN 1 ELSE 0 END;\nEND;",
                                      "BEGIN TRANSACTION;", "SELECT 2;"}));
}

}  // namespace
}  // namespace tolvan::sqlutil
