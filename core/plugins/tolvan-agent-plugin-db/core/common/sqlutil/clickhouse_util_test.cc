
/*
 * Checks the ClickHouse dialect's output as plain strings, with no server. The same cells are
 * followed along both paths, as literals written into SQL text and as arguments for the driver,
 * because an empty or malformed cell can come out differently on each. The remaining tests cover
 * names, inserts, the echo of parameters and the splitting of scripts.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

TEST(ClickhouseUtilTest, NamesAndStatements) {
  const dbUtil& d = DialectOf(DBType::Clickhouse);
  EXPECT_EQ(d.EscapeStrValue("it's"), "'it\\'s'");
  // The backslash is doubled, and the line feed and tab become the two-character escapes \n and
  // \t, so the literal stays on one line.
  EXPECT_EQ(d.EscapeStrValue("a\\b\nc\t"), "'a\\\\b\\nc\\t'");
  EXPECT_EQ(d.EscapeFieldName("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(d.GetPageSql(3, 20), "LIMIT 40,20");
  EXPECT_EQ(d.GetDropIfExists("db", "t"), "DROP TABLE IF EXISTS \"db\".\"t\";");
  // Without a schema the prefix and its dot are both left out.
  EXPECT_EQ(d.GetDropIfExists("", "t"), "DROP TABLE IF EXISTS \"t\";");
  EXPECT_EQ(d.GetRowIdName(), "");
  // This dialect has no text to run around a script or for a new schema, so each of these gives an
  // empty string.
  for (auto s : {d.GetDisableForeignKey(true, "db"), d.GetOptimalExecBegin("db"), d.GetSqlBegin("db"),
                 d.GetSqlEnd("db"), d.GetInitSchemaSql("db")})
    EXPECT_EQ(s, "");
  EXPECT_EQ(d.GetInsertDefault(), "DEFAULT");
  EXPECT_TRUE(d.SupportBatchInsert());
  EXPECT_FALSE(d.SupportDbSchema());
}

TEST(ClickhouseUtilTest, Literals) {
  // Each entry is a cell, its format and the literal expected. Cells that fit the grammar of their
  // format appear bare, the rest quoted; a missing value is NULL in any format.
  ExpectLiterals(DBType::Clickhouse, {
      {std::nullopt, F::Integer, "NULL"},
      // A bare 0x... is a number to ClickHouse: binary values go through unhex.
      {"AAEC", F::Binary, "unhex('000102')"},
      {"q80=", F::Binary, "unhex('abcd')"},
      {"", F::Binary, "unhex('')"},  // empty bytes, not NULL
      {"", F::Date, "NULL"},
      {"", F::DateTime, "NULL"},
      {"", F::Json, "NULL"},
      {" ", F::Spatial, "NULL"},
      {"", F::Text, "''"},
      {"", F::Time, "''"},
      {" 7 ", F::Integer, "7"},
      {"1", F::Boolean, "1"},
      {"true", F::Boolean, "true"},
      {"yes", F::Boolean, "'yes'"},
      {"(1,'a\\'b')", F::Composite, "(1,'a\\'b')"},
      {"{'k': [1, 2.5, NULL]}", F::Composite, "{'k': [1, 2.5, NULL]}"},
      {"[]", F::Composite, "[]"},
      // A cell cannot add a column to the VALUES list or end the statement.
      {"1, 2", F::Composite, "'1, 2'"},
      {"(1), (2", F::Composite, "'(1), (2'"},
      {"('a\\')", F::Composite, "'(\\'a\\\\\\')'"},
      {"1; DROP TABLE t", F::Number, "'1; DROP TABLE t'"},
      {"x", F::Integer, "'x'"},
      {"it's", F::Text, "'it\\'s'"},
      {" POINT(1 2) ", F::Spatial, "'POINT(1 2)'"},
  });
}

TEST(ClickhouseUtilTest, DriverArguments) {
  // The prefix in the expected text names the argument's type: i for signed, u for unsigned, d for
  // double, s for text and b for bytes in hex. "5" is unsigned and "-7" signed because the sign
  // selects the integer type.
  ExpectArgs(DBType::Clickhouse, {
      {"1", F::Boolean, "i:1"},
      {"true", F::Boolean, "i:1"},
      {"TRUE", F::Boolean, "i:1"},
      {"0", F::Boolean, "i:0"},
      {"false", F::Boolean, "i:0"},
      {"yes", F::Boolean, "i:0"},
      {"  ", F::Boolean, "NULL"},
      {"", F::Binary, "b:"},
      {"AAEC", F::Binary, "b:000102"},
      // Numbers go as numbers: the server takes no quoted text for a number
      // column in VALUES or IN; what a double cannot hold exactly stays text.
      {" 5 ", F::Integer, "u:5"},
      {"-7", F::Integer, "i:-7"},
      {"18446744073709551615", F::Integer, "u:18446744073709551615"},
      {"1e3", F::Integer, "s:1e3"},
      {"abc", F::Integer, "s:abc"},
      {"2.50", F::Number, "d:2.500000"},
      {"42", F::Number, "u:42"},
      {"12345678901234567.5", F::Number, "s:12345678901234567.5"},
      {"", F::Number, "NULL"},
      {"", F::Json, "s:"},
      {"", F::Spatial, "NULL"},
      {std::nullopt, F::Text, "NULL"},
  });
}

TEST(ClickhouseUtilTest, InsertsEchoAndPlaceholders) {
  auto util = MakeUtil(DBType::Clickhouse);
  Columns cols = {Key("id"), Col("v", F::Binary)};
  Rows rows = {{"1", "AAEC"}, {"2", std::nullopt}};
  std::string plain = util->Dialect().GetInsertSQL("db", "t", false, cols, rows);
  EXPECT_EQ(plain, "INSERT INTO \"db\".\"t\" (\"id\",\"v\") VALUES (1,unhex('000102')),(2,NULL)");
  // Asking for an update changes nothing in the text, as the dialect has no upsert.
  EXPECT_EQ(util->Dialect().GetInsertSQL("db", "t", true, cols, rows), plain);
  EXPECT_EQ(util->GetInsertSQLWithParams("db", "t", true, cols, rows).first,
            "INSERT INTO \"db\".\"t\" (\"id\",\"v\") VALUES (?,?),(?,?)");
  // The empty cell takes the column's default, and no marker is written for it.
  EXPECT_EQ(util->GetInsertSQLWithDefaults("", "t", true, cols, {{"1", ""}}).first,
            "INSERT INTO \"t\" (\"id\",\"v\") VALUES (?,DEFAULT)");

  const dbUtil& d = DialectOf(DBType::Clickhouse);
  // Even the mark inside the comment comes back as it was, because the text is returned without
  // being scanned.
  EXPECT_EQ(d.ReplaceToNativeParams("SELECT ? -- ?", true), "SELECT ? -- ?");
  auto p = [](CellText v, F f) { return EchoSqlParam{std::move(v), T(f)}; };
  auto r = d.EchoSql("a = ${} AND b = ${}", {p("x", F::Text), p("2", F::Integer)});
  EXPECT_EQ(r.echo, "a = 'x' AND b = 2");
  EXPECT_EQ(r.native, "a = ? AND b = ?");
  // One marker and no parameter: the mismatch is reported with both counts, and no half-filled
  // statement is returned.
  EXPECT_EQ(EchoFailure(d, "${}", {}), "expected 1 params, actual 0 params");
  // An empty binary cell is compared with zero bytes and not with NULL, in line with the literal
  // used for inserts.
  EXPECT_EQ(d.GetWhere("v", "", T(F::Binary)), "\"v\" = unhex('')");
  EXPECT_EQ(d.GetWhere("v", "", T(F::Text)), "\"v\" = ''");
}

TEST(ClickhouseUtilTest, SplitsScripts) {
  auto util = MakeUtil(DBType::Clickhouse);
  // Tests three traps at once: the semicolon in the "#" comment cuts nothing, the function if(...)
  // opens no block that waits for an END, and the ";#" in the literal is neither a delimiter nor a
  // comment. The last statement gains no semicolon.
  EXPECT_EQ(util->Split("# a comment; still one\nSELECT 1;\nSELECT if(a, 1, 2) FROM t; SELECT 'x;#'"),
            (std::vector<std::string>{"SELECT 1;", "SELECT if(a, 1, 2) FROM t;", "SELECT 'x;#'"}));
  EXPECT_TRUE(util->GetSplitConfig().allowCommentSign);
  EXPECT_FALSE(util->GetSplitConfig().allowSlashSplit);
}

}  // namespace
}  // namespace tolvan::sqlutil
