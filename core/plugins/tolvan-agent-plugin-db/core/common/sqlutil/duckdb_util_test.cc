
/*
 * Pins down the exact SQL text and driver arguments that the DuckDB dialect produces. Some tests
 * ask the dialect directly through DialectOf; others go through a Util from MakeUtil, which adds
 * what works on whole statements: placeholder numbering and script splitting. Literals and driver
 * arguments are checked from tables of input, format and expected result. No database is opened,
 * so the expectations are about text and values, not about what DuckDB does with them.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

TEST(DuckdbUtilTest, NamesAndStatements) {
  const dbUtil& d = DialectOf(DBType::DUCKDB);
  EXPECT_EQ(d.EscapeFieldName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(d.EscapeStrValue("it's"), "'it''s'");
  EXPECT_EQ(d.GetPageSql(2, 100), "LIMIT 100 OFFSET 100");
  EXPECT_EQ(d.GetInitSchemaSql("main"), "");
  EXPECT_EQ(d.GetInitSchemaSql("  "), "");
  EXPECT_EQ(d.GetInitSchemaSql(""), "");
  EXPECT_EQ(d.GetInitSchemaSql("Main"), "CREATE SCHEMA IF NOT EXISTS \"Main\";");
  EXPECT_EQ(d.GetDropIfExists("s", "t"), "DROP TABLE IF EXISTS \"s\".\"t\";");
  // An empty schema leaves out the qualifier and its dot.
  EXPECT_EQ(d.GetDropIfExists("", "t"), "DROP TABLE IF EXISTS \"t\";");
  EXPECT_EQ(d.GetOptimalExecBegin("s"), "BEGIN TRANSACTION");
  EXPECT_EQ(d.GetSqlBegin("s"), "BEGIN TRANSACTION;\n");
  EXPECT_EQ(d.GetSqlEnd("s"), "COMMIT;\n");
  EXPECT_EQ(d.GetRowIdName(), "rowid");
  EXPECT_EQ(d.GetDisableForeignKey(true, "s"), "");
  EXPECT_EQ(d.GetInsertDefault(), "DEFAULT");
  EXPECT_FALSE(d.SupportDbSchema());
}

TEST(DuckdbUtilTest, Literals) {
  // The doubled backslashes are C++ escapes; the literal itself holds one before each x. "101"
  // shows that the format decides and not the text: quoted as Bit, bare as Integer. The Composite
  // row with DROP TABLE must come out as one quoted string.
  ExpectLiterals(DBType::DUCKDB, {
      {std::nullopt, F::Text, "NULL"},
      {"AQID", F::Binary, "'\\x01\\x02\\x03'::BLOB"},
      {"Cv8=", F::Binary, "'\\x0a\\xff'::BLOB"},
      {"!!", F::Binary, "''::BLOB"},
      {"101", F::Bit, "'101'"},
      {"101", F::Integer, "101"},
      {"", F::Date, "NULL"},
      {"", F::DateTime, "NULL"},
      {"", F::Json, "NULL"},
      {"", F::Time, "''"},
      {" T ", F::Boolean, "true"},
      {"1", F::Boolean, "true"},
      {"no", F::Boolean, "false"},
      {"", F::Boolean, "NULL"},
      {"NULL", F::Boolean, "NULL"},
      {"[1, 2]", F::Composite, "[1, 2]"},
      {"{'a': 1}", F::Composite, "{'a': 1}"},
      {"[1]); DROP TABLE t; --", F::Composite, "'[1]); DROP TABLE t; --'"},
      {"1e3", F::Number, "1e3"},
      {"1 OR 1=1", F::Number, "'1 OR 1=1'"},
      {" {\"a\": 1} ", F::Json, "'{\"a\": 1}'"},
      {"it's", F::Text, "'it''s'"},
  });
}

TEST(DuckdbUtilTest, DriverArguments) {
  // The prefix of each expected text tells the kind of value bound, with bytes shown as hex.
  // Unlike the literal, an Integer argument keeps its blanks: " 5 " is passed on as it is.
  ExpectArgs(DBType::DUCKDB, {
      {"T", F::Boolean, "bool:1"},
      {"yes", F::Boolean, "bool:0"},
      {" ", F::Binary, "NULL"},
      {"AQID", F::Binary, "b:010203"},
      {" 5 ", F::Integer, "s: 5 "},
      {"", F::Json, "NULL"},
      {"", F::Text, "s:"},
      {"", F::Bit, "s:"},
  });
}

// Pieces with "?" joined into one statement are numbered by the Util.
TEST(DuckdbUtilTest, PlaceholdersAndEcho) {
  auto util = MakeUtil(DBType::DUCKDB);
  mapper::FieldTypeInfoImpl text = T(F::Text);
  // Each piece carries a bare "?", because a piece cannot know its position. Numbering the pieces
  // one by one would give $1 three times; numbering the joined text gives $1 to $3.
  std::string sql = "UPDATE \"t\" SET \"a\" = " + util->Dialect().GetSetVar(text, true) + ", \"b\" = " +
                    util->Dialect().GetSetVar(text, true) + " WHERE " + util->Dialect().GetWhereNativeVar("id", "1", T(F::Integer)).first;
  EXPECT_EQ(util->ReplaceToNativeParams(sql), "UPDATE \"t\" SET \"a\" = $1, \"b\" = $2 WHERE \"id\" = $3");
  // The "?" in the string and the one behind "#" stay and use up no number, so the one on the next
  // line is $2.
  EXPECT_EQ(util->ReplaceToNativeParams("SELECT '?', ? # ?\n, ?"), "SELECT '?', $1 # ?\n, $2");

  const dbUtil& d = DialectOf(DBType::DUCKDB);
  auto p = [](CellText v, F f) { return EchoSqlParam{std::move(v), T(f)}; };
  // Two markers but three parameters: the surplus one shows up in neither text, yet stays in args.
  // Too few parameters fail, as checked below.
  auto r = d.EchoSql("a = ${} AND b = ${}", {p("x", F::Text), p(std::nullopt, F::Integer), p("T", F::Boolean)});
  EXPECT_EQ(r.echo, "a = 'x' AND b = NULL");
  EXPECT_EQ(r.native, "a = $1 AND b = $2");
  EXPECT_EQ(r.args.size(), 3u);
  EXPECT_EQ(EchoFailure(d, "${}${}", {p("1", F::Integer)}), "expected 2 params, actual 1 params");
  EXPECT_EQ(d.GetWhere("b", std::nullopt, T(F::Integer)), "\"b\" IS NULL");
  EXPECT_EQ(d.GetWhereVar("b", "x", T(F::Text)).first, "\"b\" = ${}");
}

TEST(DuckdbUtilTest, Upserts) {
  auto util = MakeUtil(DBType::DUCKDB);
  // The last column is immutable: it has a cell in each row but must appear in neither the column
  // list, the values nor the update.
  Columns cols = {Key("id"), Col("name", F::Text), Col("gen", F::Text, "", true)};
  Rows rows = {{"1", "a", "x"}};
  const std::string head = "INSERT INTO \"t\" (\"id\",\"name\") VALUES ";
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", false, cols, rows), head + "(1,'a')");
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, cols, rows),
            head + "(1,'a') ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"");
  // Two rows of two writable columns make $1 to $4 and four arguments; "x" and "y" are not bound.
  auto [sql, args] = util->GetInsertSQLWithParams("", "t", true, cols, {{"1", "a", "x"}, {"2", "b", "y"}});
  EXPECT_EQ(sql, head + "($1,$2),($3,$4) ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"");
  EXPECT_EQ(args.size(), 4u);
  // The empty name becomes DEFAULT and binds nothing, so one argument is left. The update still
  // assigns the name, taking whatever the default gave.
  auto [dsql, dargs] = util->GetInsertSQLWithDefaults("", "t", true, cols, {{"1", ""}});
  EXPECT_EQ(dsql, head + "($1,DEFAULT) ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"");
  EXPECT_EQ(dargs.size(), 1u);

  // No key: the plain INSERT. A generated key still names the conflict.
  Columns noKey = {Col("a", F::Integer)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, noKey, {{"1"}}), "INSERT INTO \"t\" (\"a\") VALUES (1)");
  // The key is not inserted, so only 'a' is written, but the conflict clause still has to name it.
  Columns generatedKey = {Col("id", F::Integer, "", true, true), Col("name", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, generatedKey, {{"1", "a"}}),
            "INSERT INTO \"t\" (\"name\") VALUES ('a') ON CONFLICT (\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\"");
  // Nothing to update: rows already there stay as they are.
  Columns onlyKey = {Key("id"), Col("gen", F::Text, "", true)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, onlyKey, {{"1", "x"}}),
            "INSERT INTO \"t\" (\"id\") VALUES (1) ON CONFLICT (\"id\") DO NOTHING");
}

TEST(DuckdbUtilTest, SplitsScripts) {
  auto util = MakeUtil(DBType::DUCKDB);
  // BEGIN TRANSACTION must close its own block, or the first three statements would come back as
  // one. END closes the CASE in the macro, the semicolon between the $$ tags does not split, and
  // the "#" comment is dropped.
  EXPECT_EQ(util->Split("BEGIN TRANSACTION;\nINSERT INTO t VALUES (1);\nCOMMIT;\n"
                        "CREATE MACRO m(a) AS CASE WHEN a THEN 1 ELSE 2 END;\n"
                        "CREATE FUNCTION f() AS $$ SELECT 1; $$;\n# comment\nSELECT 1"),
            (std::vector<std::string>{"BEGIN TRANSACTION;", "INSERT INTO t VALUES (1);", "COMMIT;",
                                      "CREATE MACRO m(a) AS CASE WHEN a THEN 1 ELSE 2 END;",
                                      "CREATE FUNCTION f() AS $$ SELECT 1; $$;", "SELECT 1"}));
}

}  // namespace
}  // namespace tolvan::sqlutil
