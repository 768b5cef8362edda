/*
 * Pins the exact SQL text and driver arguments that the MySQL dialect produces, so a change in
 * spacing, quoting or order fails here. Values take two routes: as literals written into the
 * statement, or as a marker in the text plus an argument beside it. The first tests fix how a
 * single cell is rendered on each route; the later ones build conditions, echoed SQL, inserts and
 * upserts on those same rules. Each test fetches the dialect or makes a util itself, so none
 * depends on another having run.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

// Each row is the cell, its field type and the literal expected. The type decides what an empty
// cell means: NULL for a date-time, '' for a text, X'' for binary. A date-time, number, boolean or
// bit cell that does not have the form of its type is written as a quoted string, so its content
// reaches the server as data and cannot become SQL.
TEST(MysqlDbUtil, Literals) {
  ExpectLiterals(DBType::MySQL, {
      {std::nullopt, F::Text, "NULL"},
      {"", F::DateTime, "NULL"},
      {"", F::Text, "''"},
      {"null", F::Json, "NULL"},
      {"NULL", F::Date, "NULL"},
      {"null", F::Text, "'null'"},
      {"", F::Time, "''"},
      // A date-time cell may name a function, nothing more.
      {"NOW()", F::DateTime, "NOW()"},
      {"CURRENT_TIMESTAMP", F::DateTime, "CURRENT_TIMESTAMP"},
      {"CURRENT_TIMESTAMP(6)", F::DateTime, "CURRENT_TIMESTAMP(6)"},
      {"now(6)", F::DateTime, "now(6)"},
      {"LOCALTIMESTAMP", F::DateTime, "LOCALTIMESTAMP"},
      {"SLEEP(3)", F::DateTime, "'SLEEP(3)'"},
      {"RELEASE_ALL_LOCKS()", F::DateTime, "'RELEASE_ALL_LOCKS()'"},
      {"NOW", F::DateTime, "'NOW'"},
      {"NOW()", F::Date, "'NOW()'"},
      {"NOW(), (SELECT 1)", F::DateTime, "'NOW(), (SELECT 1)'"},
      {"x('a'); DROP TABLE t", F::DateTime, "'x(''a''); DROP TABLE t'"},
      {"2024-02-29 13:14:15.123456", F::DateTime, "'2024-02-29 13:14:15.123456'"},
      // Numbers stand bare only when they are numbers.
      {" 42 ", F::Integer, "42"},
      {" ", F::Integer, "NULL"},
      {"-1.5e3", F::Number, "-1.5e3"},
      {"1; DROP TABLE t", F::Integer, "'1; DROP TABLE t'"},
      // The word null is NULL, not a text that compares equal to 0.
      {"null", F::Integer, "NULL"},
      {" NULL ", F::Number, "NULL"},
      {"Null", F::Boolean, "NULL"},
      {"--1", F::Number, "'--1'"},
      {"(1,'a')", F::Composite, "'(1,''a'')'"},
      // One boolean parser: "true" from PostgreSQL is 1.
      {"true", F::Boolean, "1"},
      {" T ", F::Boolean, "1"},
      {"OFF", F::Boolean, "0"},
      {"0", F::Boolean, "0"},
      {"maybe", F::Boolean, "'maybe'"},
      // Bits as bit literals, not as the decimal number of their digits.
      {"101", F::Bit, "b'101'"},
      {"b'101'", F::Bit, "b'101'"},
      {"0B11", F::Bit, "b'11'"},
      {"5", F::Bit, "'5'"},
      {"1 OR 1=1", F::Bit, "'1 OR 1=1'"},
      // Empty bytes are no NULL: an exported empty BLOB comes back empty.
      {"AP8=", F::Binary, "X'00ff'"},
      {"", F::Binary, "X''"},
      {"!!", F::Binary, "X''"},
      {" POINT(1 2) ", F::Spatial, "'POINT(1 2)'"},
      {" ", F::Spatial, "NULL"},
      // Quotes doubled (safe under NO_BACKSLASH_ESCAPES), the rest escaped;
      // a form feed stays as it is.
      {"it's", F::Text, "'it''s'"},
      {"a\\b\n\r\t\b\f", F::Text, "'a\\\\b\\n\\r\\t\\b\f'"},
      {"\\'; DROP TABLE t; -- ", F::Enum, "'\\\\''; DROP TABLE t; -- '"},
      // Non-ASCII text as plain literals: the driver converts statements
      // whole into the connection's charset, where a backslash stays one.
      {"\xe4\xb8\xad'\n", F::Text, "'\xe4\xb8\xad''\\n'"},
      {"\xe4\xb8\xad\\", F::Text, "'\xe4\xb8\xad\\\\'"},
      {"\xe4\xb8\xad\\", F::Spatial, "'\xe4\xb8\xad\\\\'"},
      {std::string("a\0b\x1a", 4), F::Text, "'a\\0b\\Z'"},
  });
}

// The literal of a text for either reading of backslashes; sql_mode lists
// name the mode in any case and place.
TEST(MysqlDbUtil, QuotingOfTheConnectionsSqlMode) {
  EXPECT_FALSE(MysqlQuotingOf("STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION").noBackslashEscapes);
  EXPECT_TRUE(MysqlQuotingOf("ansi_quotes, no_backslash_escapes").noBackslashEscapes);
  EXPECT_TRUE(MysqlQuotingOf("NO_BACKSLASH_ESCAPES").noBackslashEscapes);
  // The whole name between commas has to match. A substring search would accept this longer name,
  // and backslashes would then stay single on a connection that still reads them as escapes.
  EXPECT_FALSE(MysqlQuotingOf("NO_BACKSLASH_ESCAPES_X").noBackslashEscapes);
  // With this flag set only quotes are doubled; backslashes and control characters stand as they
  // are, because the server would store an added backslash as part of the text.
  const MysqlQuoting raw{true};
  struct Case {
    std::string text, escaped, plain;
  } cases[] = {
      {"\xe8\xb7\xaf C:\\temp", "'\xe8\xb7\xaf C:\\\\temp'", "'\xe8\xb7\xaf C:\\temp'"},
      {"it's\n", "'it''s\\n'", "'it''s\n'"},
      {"\\'; DROP TABLE t; -- ", "'\\\\''; DROP TABLE t; -- '", "'\\''; DROP TABLE t; -- '"},
      {"", "''", "''"},
  };
  // The third case shows why the two forms must not be mixed up. Its plain form starts with a
  // backslash and two quotes: where backslashes escape, the first quote is taken as text, the
  // second closes the string, and DROP TABLE becomes a statement.
  for (const auto& c : cases) {
    EXPECT_EQ(MysqlQuoted(c.text, {}), c.escaped) << c.text;
    EXPECT_EQ(MysqlQuoted(c.text, raw), c.plain) << c.text;
  }
  // The flag has to reach the literals of typed values too. It changes the text literal, while the
  // integer is trimmed and written bare in either mode.
  EXPECT_EQ(MysqlValueLiteral("a\\b", mapper::FieldTypeInfoImpl(F::Text, "VARCHAR"), raw), "'a\\b'");
  EXPECT_EQ(MysqlValueLiteral(" 5 ", mapper::FieldTypeInfoImpl(F::Integer, "INT"), raw), "5");
}

// The prefix in the expected text shows the kind of argument: s for a string, i and u for
// integers, b for bytes in hex. Bits are bound as their number, so b'101' becomes 4 + 1 = 5. The
// rules differ from the literals in places: " 5 " is bound untrimmed, and "2" as a bit is NULL
// here but a quoted text there.
TEST(MysqlDbUtil, DriverArguments) {
  ExpectArgs(DBType::MySQL, {
      {std::nullopt, F::Text, "NULL"},
      {"", F::Text, "s:"},
      {" ", F::Number, "NULL"},
      {" 5 ", F::Number, "s: 5 "},
      {"", F::DateTime, "NULL"},
      {" 1 ", F::Boolean, "i:1"},
      {"true", F::Boolean, "i:1"},
      {"no", F::Boolean, "i:0"},
      {"maybe", F::Boolean, "s:maybe"},
      {"b'101'", F::Bit, "u:5"},
      {"0b11", F::Bit, "u:3"},
      {"2", F::Bit, "NULL"},
      {"AP8=", F::Binary, "b:00ff"},
      {"", F::Binary, "b:"},
      {"{\"a\": 1}", F::Json, "s:{\"a\": 1}"},
  });
}

TEST(MysqlDbUtil, StatementTexts) {
  const dbUtil& d = DialectOf(DBType::MySQL);
  // Pages count from 1 and the offset is (page - 1) * size, so page 3 of 20 rows starts at 40.
  EXPECT_EQ(d.GetPageSql(1, 50), "LIMIT 0,50");
  EXPECT_EQ(d.GetPageSql(3, 20), "LIMIT 40,20");
  // A backtick inside a name is doubled, or it would end the quoted name early.
  EXPECT_EQ(d.EscapeFieldName("a`b"), "`a``b`");
  EXPECT_EQ(d.GetDropIfExists("s", "t"), "DROP TABLE IF EXISTS `s`.`t`;");
  // Without a schema the dot goes as well, which leaves the table to the connection's current
  // database.
  EXPECT_EQ(d.GetDropIfExists("", "t"), "DROP TABLE IF EXISTS `t`;");
  // The argument means "disable", so true writes 0 and false writes 1.
  EXPECT_EQ(d.GetDisableForeignKey(true, "s"), "SET FOREIGN_KEY_CHECKS = 0;");
  EXPECT_EQ(d.GetDisableForeignKey(false, "s"), "SET FOREIGN_KEY_CHECKS = 1;");
  EXPECT_EQ(d.GetOptimalExecBegin(""), "SET autocommit = 0;SET FOREIGN_KEY_CHECKS = 0;SET NAMES utf8mb4;");
  // rfind with position 0 tests only for a prefix, so the text may go on after these two lines.
  EXPECT_EQ(d.GetSqlBegin("").rfind("SET FOREIGN_KEY_CHECKS = 0;\nSET NAMES utf8mb4;\n", 0), 0u);
  // 28 is the length of the expected last line with its newline. The end script switches back on
  // the foreign key checks that the begin script switched off; change the number together with the
  // text.
  EXPECT_EQ(d.GetSqlEnd("").substr(d.GetSqlEnd("").size() - 28), "SET FOREIGN_KEY_CHECKS = 1;\n");
  EXPECT_EQ(d.GetInitSchemaSql("s"), "");
  EXPECT_EQ(d.GetRowIdName(), "_rowid");
  EXPECT_EQ(d.GetInsertDefault(), "DEFAULT");
  // MySQL's own marker is already "?", so the text comes back unchanged, the quoted one included.
  EXPECT_EQ(d.ReplaceToNativeParams("a = ? AND b = '?'", true), "a = ? AND b = '?'");
  EXPECT_TRUE(d.SupportBatchInsert());
  EXPECT_FALSE(d.SupportDbSchema());
  EXPECT_TRUE(d.SupportPrepare());

  EXPECT_EQ(d.GetSetValue("POINT(1 2)", T(F::Spatial)), "ST_GeomFromText('POINT(1 2)')");
  EXPECT_EQ(d.GetSetValue(" ", T(F::Spatial)), "NULL");
  // The value mapper's SRID prefix becomes the SRID argument; a malformed prefix stays text.
  EXPECT_EQ(d.GetSetValue("SRID=4326;POINT(1 2)", T(F::Spatial)), "ST_GeomFromText('POINT(1 2)', 4326)");
  EXPECT_EQ(d.GetSetValue("SRID=x;POINT(1 2)", T(F::Spatial)), "ST_GeomFromText('SRID=x;POINT(1 2)')");
  // Decoding drops the SRID prefix and leaves the bare geometry text; the marker form below has a
  // single argument and no place for an SRID.
  EXPECT_EQ(d.DecodeValue("SRID=4326;POINT(1 2)", T(F::Spatial)).Str(), "POINT(1 2)");
  EXPECT_EQ(d.GetSetValue("x", T(F::Text)), "'x'");
  // The flag picks the marker: "?" for the driver, "${}" for texts that are filled in later. The
  // spatial wrapper is the same around both.
  EXPECT_EQ(d.GetSetVar(T(F::Spatial), true), "ST_GeomFromText(?)");
  EXPECT_EQ(d.GetSetVar(T(F::Spatial), false), "ST_GeomFromText(${})");
  EXPECT_EQ(d.GetSetVar(T(F::Text), true), "?");
  EXPECT_EQ(d.GetSetVar(T(F::Text), false), "${}");
}

TEST(MysqlDbUtil, Conditions) {
  const dbUtil& d = DialectOf(DBType::MySQL);
  // A blank integer cell counts as NULL and needs IS NULL, since a comparison with = NULL is never
  // true.
  EXPECT_EQ(d.GetWhere("c", " ", T(F::Integer)), "`c` IS NULL");
  EXPECT_EQ(d.GetWhere("c", "42", T(F::Integer)), "`c` = 42");
  EXPECT_EQ(d.GetWhere("g", "POINT(1 2)", T(F::Spatial)), "ST_Equals(`g`,ST_GeomFromText('POINT(1 2)'))");
  // Both sides pass through JSON_EXTRACT so that JSON is compared with JSON; the bare string '[1]'
  // would not equal the array [1].
  EXPECT_EQ(d.GetWhere("j", "[1]", T(F::Json)), "JSON_EXTRACT(`j`,'$') = JSON_EXTRACT('[1]','$')");

  auto [cond, param] = d.GetWhereVar("j", "[1]", T(F::Json));
  EXPECT_EQ(cond, "JSON_EXTRACT(`j`,'$') = JSON_EXTRACT(${},'$')");
  // ASSERT rather than EXPECT, because the next lines dereference the parameter.
  ASSERT_TRUE(param);
  EXPECT_EQ(param->Value, "[1]");
  EXPECT_EQ(param->ParamType.GetFormatType(), F::Json);
  // The IS NULL condition has no marker, so no parameter may come with it, or later parameters
  // would shift by one.
  auto [nullCond, noParam] = d.GetWhereVar("c", std::nullopt, T(F::Text));
  EXPECT_EQ(nullCond, "`c` IS NULL");
  EXPECT_FALSE(noParam);

  auto [native, arg] = d.GetWhereNativeVar("g", "POINT(1 2)", T(F::Spatial));
  EXPECT_EQ(native, "ST_Equals(`g`,ST_GeomFromText(?))");
  EXPECT_EQ(ArgText(arg), "s:POINT(1 2)");
  // Empty bytes are a value and are compared with =; only a missing value gives IS NULL.
  EXPECT_EQ(d.GetWhereNativeVar("b", "", T(F::Binary)).first, "`b` = ?");
  EXPECT_EQ(d.GetWhereNativeVar("b", std::nullopt, T(F::Binary)).first, "`b` IS NULL");
}

TEST(MysqlDbUtil, EchoSql) {
  const dbUtil& d = DialectOf(DBType::MySQL);
  auto text = T(F::Text), num = T(F::Integer);
  // The markers are counted against the parameters first: two markers and one parameter is an
  // error, not a half-filled statement.
  EXPECT_EQ(EchoFailure(d, "a = ${} AND b = ${}", {{"1", num}}), "expected 2 params, actual 1 params");
  // Markers are replaced inside quotes as well: the integer's literal 7 lands between the quotes
  // already there and gives '7'.
  auto r = d.EchoSql("UPDATE t SET a = ${} WHERE b = '${}'", {{"it's", text}, {"7", num}});
  EXPECT_EQ(r.echo, "UPDATE t SET a = 'it''s' WHERE b = '7'");
  EXPECT_EQ(r.native, "UPDATE t SET a = ? WHERE b = '?'");
  ASSERT_EQ(r.args.size(), 2u);
  // More parameters than markers is no failure; every one is converted.
  auto extra = d.EchoSql("a = ${}", {{"1", num}, {std::nullopt, text}});
  EXPECT_EQ(extra.echo, "a = 1");
  EXPECT_EQ(extra.args.size(), 2u);
  EXPECT_EQ(ArgText(extra.args[1]), "NULL");
}

TEST(MysqlDbUtil, InsertsAndUpserts) {
  auto util = MakeUtil(DBType::MySQL);
  // The last flag marks "v" as generated. It is left out of every column list below, although the
  // rows still carry a cell for it, because cells are matched to columns by position.
  Columns cols = {Key("id"), Col("name", F::Text), Col("g", F::Spatial), Col("v", F::Integer, "", true)};
  Rows rows = {{"1", "a", "POINT(1 2)", "9"}, {"2", std::nullopt, " ", "9"}};

  EXPECT_EQ(util->Dialect().GetInsertSQL("s", "t", false, cols, rows),
            "INSERT INTO `s`.`t` (`id`,`name`,`g`) VALUES (1,'a',ST_GeomFromText('POINT(1 2)')),(2,NULL,NULL)");
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, cols, {rows[0]}),
            "INSERT INTO `t` (`id`,`name`,`g`) VALUES (1,'a',ST_GeomFromText('POINT(1 2)'))"
            " ON DUPLICATE KEY UPDATE `id` = VALUES(`id`),`name` = VALUES(`name`),`g` = VALUES(`g`)");

  auto [sql, args] = util->GetInsertSQLWithParams("", "t", true, cols, rows);
  EXPECT_EQ(sql,
            "INSERT INTO `t` (`id`,`name`,`g`) VALUES (?,?,ST_GeomFromText(?)),(?,?,ST_GeomFromText(?))"
            " ON DUPLICATE KEY UPDATE `id` = VALUES(`id`),`name` = VALUES(`name`),`g` = VALUES(`g`)");
  // Two rows of three insertable columns give six arguments, row by row: index 3 is the second
  // row's id, and index 4 its missing name, which still fills its marker as NULL.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(ArgText(args[3]), "s:2");
  EXPECT_EQ(ArgText(args[4]), "NULL");

  // Empty cells become DEFAULT in the text and take no argument, so only the id is bound.
  auto [dsql, dargs] = util->GetInsertSQLWithDefaults("", "t", false, cols, {{"1", "", "", "9"}});
  EXPECT_EQ(dsql, "INSERT INTO `t` (`id`,`name`,`g`) VALUES (?,DEFAULT,DEFAULT)");
  EXPECT_EQ(dargs.size(), 1u);

  // Only the key is writable: it is still assigned.
  Columns keyOnly = {Key("id"), Col("v", F::Integer, "", true)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, keyOnly, {{"1", "2"}}),
            "INSERT INTO `t` (`id`) VALUES (1) ON DUPLICATE KEY UPDATE `id` = VALUES(`id`)");
  // Nothing to assign: the row is kept as it is instead of invalid SQL.
  Columns none = {Col("v", F::Integer, "", true)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, none, {{"2"}}), "INSERT IGNORE INTO `t` () VALUES ()");
}

TEST(MysqlDbUtil, SplitterSettings) {
  auto util = MakeUtil(DBType::MySQL);
  auto& cfg = util->GetSplitConfig();
  EXPECT_TRUE(cfg.allowCommentSign);
  EXPECT_FALSE(cfg.allowRemComment);
  EXPECT_FALSE(cfg.allowSlashSplit);
  EXPECT_FALSE(cfg.hasMultipleStmt);
  // The # comment is dropped up to the end of its line, its semicolon included. Neither the
  // doubled quote nor the escaped one ends the string, so the semicolons within it do not split.
  EXPECT_EQ(util->Split("SELECT 1; # a;\nSELECT 'it''s;\\';'"),
            (std::vector<std::string>{"SELECT 1;", "SELECT 'it''s;\\';'"}));
  // A bare BEGIN opens no block here: the statement runs on to the first semicolon, and COMMIT
  // stands alone.
  EXPECT_EQ(util->Split("BEGIN\nINSERT INTO t VALUES (1);\nCOMMIT;\nSELECT 2;"),
            (std::vector<std::string>{"BEGIN\nINSERT INTO t VALUES (1);", "COMMIT;", "SELECT 2;"}));
  // DELIMITER lines are consumed and never returned. The custom delimiter is cut from its
  // statement, while an ordinary semicolon stays on, and the one inside the procedure body does
  // not split.
  EXPECT_EQ(util->Split("DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nCALL p();"),
            (std::vector<std::string>{"CREATE PROCEDURE p() BEGIN SELECT 1; END", "CALL p();"}));
}

}  // namespace
}  // namespace tolvan::sqlutil
