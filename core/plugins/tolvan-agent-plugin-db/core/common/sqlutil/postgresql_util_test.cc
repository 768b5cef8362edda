
/*
 * Pins the SQL text that the PostgreSQL dialect produces, with KingbaseES checked beside it in a
 * few places. The first two tests pass tables of cell text, column format and expected result to
 * shared helpers, one for literals written into a statement and one for arguments handed to the
 * driver. The later tests compare whole strings, so a change in spacing, quoting or column order
 * counts as a failure. The last test turns to cutting scripts into statements, which depends on
 * the same PostgreSQL rules for quotes, comments and operators.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

// Text that does not fit its column format is quoted instead of refused, so "1; DROP TABLE t" in
// an integer column stays one string. A blank cell becomes NULL for numbers, booleans and JSON,
// while an empty text cell stays ''.
TEST(PostgresqlDbUtil, Literals) {
  ExpectLiterals(DBType::PostgreSQL, {
      {std::nullopt, F::Text, "NULL"},
      {"", F::Json, "NULL"},
      {"", F::Text, "''"},
      {"NULL", F::Text, "'NULL'"},
      {"NOW()", F::DateTime, "'NOW()'"},
      {" 42 ", F::Integer, "42"},
      {" ", F::Number, "NULL"},
      {"NaN", F::Number, "'NaN'"},
      {"1; DROP TABLE t", F::Integer, "'1; DROP TABLE t'"},
      {"(1,abc)", F::Composite, "'(1,abc)'"},
      {" T ", F::Boolean, "true"},
      {"yes", F::Boolean, "true"},
      {"0", F::Boolean, "false"},
      {"", F::Boolean, "NULL"},
      {"maybe", F::Boolean, "'maybe'"},
      // A bare 101 would be an integer, which a bit column refuses.
      {"101", F::Bit, "B'101'"},
      {"1 OR true", F::Bit, "'1 OR true'"},
      {"QQ==", F::Binary, "'QQ=='"},
      {"QQ=='); DROP TABLE t; --", F::Binary, "'QQ==''); DROP TABLE t; --'"},
      {"(1,2)", F::Spatial, "'(1,2)'"},
      {"it's", F::Text, "'it''s'"},
      // Backslashes read the same whatever standard_conforming_strings says.
      {"C:\\", F::Text, "E'C:\\\\'"},
      {"\\'; DROP TABLE t; --", F::Text, "E'\\\\''; DROP TABLE t; --'"},
      // Quotes at both ends and side by side, with and without a backslash.
      {"'a''b'", F::Text, "'''a''''b'''"},
      {"'\\\\'", F::Text, "E'''\\\\\\\\'''"},
      {"", F::Text, "''"},
  });
}

// The "s:" prefix marks a string argument, and NULL stands for a null one. A word that is no
// boolean passes through unchanged. For bits, \x\x'11' is reduced to 11, while 2 holds no binary
// digit and gives NULL.
TEST(PostgresqlDbUtil, DriverArguments) {
  ExpectArgs(DBType::PostgreSQL, {
      {std::nullopt, F::Integer, "NULL"},
      {" ", F::Integer, "NULL"},
      {"", F::Text, "s:"},
      {"1", F::Boolean, "s:true"},
      {"F", F::Boolean, "s:false"},
      {"maybe", F::Boolean, "s:maybe"},
      // Parameters travel as text: bit digits, not their number.
      {"101", F::Bit, "s:101"},
      {"\\x\\x'11'", F::Bit, "s:11"},
      {"2", F::Bit, "NULL"},
      {" QQ== ", F::Binary, "s:QQ=="},
  });
}

TEST(PostgresqlDbUtil, StatementTexts) {
  const dbUtil& d = DialectOf(DBType::PostgreSQL);
  const dbUtil& k = DialectOf(DBType::KingbaseES);
  // Pages count from 1 and the offset is (page - 1) * size, so page 3 of 20 rows starts at (3 - 1)
  // * 20 = 40.
  EXPECT_EQ(d.GetPageSql(1, 50), "LIMIT 50 OFFSET 0");
  EXPECT_EQ(d.GetPageSql(3, 20), "LIMIT 20 OFFSET 40");
  EXPECT_EQ(d.EscapeFieldName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(d.GetDropIfExists("s", "t"), "DROP TABLE IF EXISTS \"s\".\"t\";");
  // Under the replica role, ordinary triggers do not fire, including the internal ones that
  // enforce foreign keys. The true flag turns the checks off and false returns to origin, the
  // server's default.
  EXPECT_EQ(d.GetDisableForeignKey(true, ""), "SET session_replication_role = 'replica';");
  EXPECT_EQ(d.GetDisableForeignKey(false, ""), "SET session_replication_role = 'origin';");
  EXPECT_EQ(d.GetOptimalExecBegin(""), "SET session_replication_role = 'replica';");
  EXPECT_EQ(d.GetSqlBegin(""), "");
  EXPECT_EQ(d.GetSqlEnd(""), "");
  // A ctid is the physical place of a row version, so it changes when the row is updated and
  // cannot serve as a lasting key.
  EXPECT_EQ(d.GetRowIdName(), "ctid");
  // A blank schema name yields no statement, which leaves the search path as it was.
  EXPECT_EQ(d.GetInitSchemaSql(" "), "");
  EXPECT_EQ(k.GetInitSchemaSql(" "), "");
  EXPECT_EQ(d.GetInitSchemaSql("sales"), "SET search_path TO \"sales\"");
  // KingbaseES adds sys_catalog behind the schema and ends with a semicolon; the PostgreSQL text
  // has neither.
  EXPECT_EQ(k.GetInitSchemaSql("sales"), "SET search_path TO \"sales\", sys_catalog;");
  EXPECT_EQ(k.GetPageSql(2, 5), "LIMIT 5 OFFSET 5");
  // Markers inside a string or a comment are neither replaced nor counted, so c gets $2 although
  // its question mark is the fourth in the text.
  EXPECT_EQ(d.ReplaceToNativeParams("a = ? AND b = '?' -- ?\n AND c = ?", false),
            "a = $1 AND b = '?' -- ?\n AND c = $2");

  // Binary cells are held as base64 text, so each place that writes or compares one wraps it in
  // decode. A blank cell goes through decode as well and does not become NULL.
  EXPECT_EQ(d.GetSetValue(" ", T(F::Binary)), "decode('', 'base64')");
  EXPECT_EQ(d.GetSetValue("QQ==", T(F::Binary)), "decode('QQ==', 'base64')");
  EXPECT_EQ(d.GetSetVar(T(F::Binary), true), "decode(?, 'base64')");
  EXPECT_EQ(d.GetSetVar(T(F::Binary), false), "decode(${}, 'base64')");
  EXPECT_EQ(d.GetWhere("b", "QQ==", T(F::Binary)), "\"b\" = decode('QQ==', 'base64')");
  EXPECT_EQ(d.GetWhere("b", "", T(F::Binary)), "\"b\" = decode('', 'base64')");
  // The marker sits inside decode, and the blanks around the base64 text are trimmed from the
  // argument.
  auto [cond, arg] = d.GetWhereNativeVar("b", " QQ== ", T(F::Binary));
  EXPECT_EQ(cond, "\"b\" = decode(?, 'base64')");
  EXPECT_EQ(ArgText(arg), "s:QQ==");
  EXPECT_EQ(d.GetWhereVar("n", "1", T(F::Integer)).first, "\"n\" = ${}");

  EXPECT_EQ(EchoFailure(d, "${}${}", {{"1", T(F::Integer)}}), "expected 2 params, actual 1 params");
  // One call gives two forms of the statement: echo has the values written in as literals, native
  // has numbered placeholders for the driver.
  auto r = d.EchoSql("UPDATE t SET a = ${} WHERE b = ${}", {{"x", T(F::Text)}, {"2", T(F::Integer)}});
  EXPECT_EQ(r.echo, "UPDATE t SET a = 'x' WHERE b = 2");
  EXPECT_EQ(r.native, "UPDATE t SET a = $1 WHERE b = $2");
}

TEST(PostgresqlDbUtil, InsertsAndUpserts) {
  auto util = MakeUtil(DBType::PostgreSQL);
  // The column g is flagged immutable, so it is missing from the column list and from the values,
  // although each row still supplies a cell for it. Cells are matched to columns by position.
  Columns cols = {Key("id"), Col("name", F::Text), Col("b", F::Binary), Col("g", F::Integer, "", true)};
  Rows rows = {{"1", "a", "QQ==", "0"}};
  // Binary cells are decoded by the server, not stored as their base64 text.
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", false, cols, rows),
            "INSERT INTO \"t\" (\"id\",\"name\",\"b\") VALUES (1,'a',decode('QQ==', 'base64'))");
  // The key column becomes the conflict target and is left out of the SET list; only the other
  // written columns are assigned.
  EXPECT_EQ(util->Dialect().GetInsertSQL("s", "t", true, cols, rows),
            "INSERT INTO \"s\".\"t\" (\"id\",\"name\",\"b\") VALUES (1,'a',decode('QQ==', 'base64'))"
            " ON CONFLICT(\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\",\"b\" = EXCLUDED.\"b\"");
  // Placeholder numbers run on across rows, so the second row starts at $4. Two rows of three
  // written columns make six arguments, and the empty binary cell still takes one.
  auto [sql, args] = util->GetInsertSQLWithParams("", "t", true, cols, {{"1", "a", "QQ==", "0"}, {"2", "b", "", "0"}});
  EXPECT_EQ(sql,
            "INSERT INTO \"t\" (\"id\",\"name\",\"b\") VALUES ($1,$2,decode($3, 'base64')),"
            "($4,$5,decode($6, 'base64')) ON CONFLICT(\"id\") DO UPDATE SET \"name\" = EXCLUDED.\"name\","
            "\"b\" = EXCLUDED.\"b\"");
  EXPECT_EQ(args.size(), 6u);

  // No key: a plain insert; an immutable key is no key either.
  Columns noKey = {Col("a", F::Integer), Col("b", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, noKey, {{"1", "x"}}), "INSERT INTO \"t\" (\"a\",\"b\") VALUES (1,'x')");
  Columns immutableKey = {Col("id", F::Integer, "", true, true), Col("b", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, immutableKey, {{"1", "x"}}), "INSERT INTO \"t\" (\"b\") VALUES ('x')");
  // Only keys: nothing to assign, so the existing row stays.
  Columns keys = {Key("a"), Key("b", F::Text), Col("c", F::Text, "", true)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, keys, {{"1", "x", "y"}}),
            "INSERT INTO \"t\" (\"a\",\"b\") VALUES (1,'x') ON CONFLICT(\"a\",\"b\") DO NOTHING");
}

TEST(PostgresqlDbUtil, SplitterSettings) {
  auto util = MakeUtil(DBType::PostgreSQL);
  auto& cfg = util->GetSplitConfig();
  EXPECT_FALSE(cfg.allowCommentSign);
  EXPECT_TRUE(cfg.standardConformingStrings);
  // "#" is an operator, a backslash ends nothing in a standard string.
  EXPECT_EQ(util->Split("SELECT 5 # 3;\nSELECT 'C:\\';\nSELECT E'it\\'s;';"),
            (std::vector<std::string>{"SELECT 5 # 3;", "SELECT 'C:\\';", "SELECT E'it\\'s;';"}));
  // The semicolon between the $$ marks belongs to the function body, so three semicolons give only
  // two statements.
  EXPECT_EQ(util->Split("CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;\nSELECT f();"),
            (std::vector<std::string>{"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;",
                                      "SELECT f();"}));
  // The marker after # is numbered too, which would not happen if # started a comment here.
  EXPECT_EQ(util->ReplaceToNativeParams("SELECT ? # ?"), "SELECT $1 # $2");
}

}  // namespace
}  // namespace tolvan::sqlutil
