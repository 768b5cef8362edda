
/*
 * Checks the SQL Server dialect by comparing whole generated texts and argument lists with
 * expected ones, so a change of spacing or line breaks fails as well. The tests go from names and
 * single cells, through conditions and parameter markers, to splitting scripts into statements and
 * building MERGE upserts. Dialect methods called directly show the raw output, whereas calls
 * through the Util also cover what it adds, such as the numbering of parameters. The upsert tests
 * share a fixture with one table layout and the common end of its MERGE.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

// Turns arguments into tagged texts, so that a whole list can be compared at once and a failure
// prints readable values.
std::vector<std::string> Texts(const std::vector<sqlx::Value>& args) {
  std::vector<std::string> out;
  for (auto& a : args) out.push_back(ArgText(a));
  return out;
}

TEST(SqlServerUtilTest, NamesAndStatements) {
  const dbUtil& d = DialectOf(DBType::SqlServer);
  // The row locator has to pass unchanged, while the next line shows an ordinary name with its
  // closing bracket doubled.
  EXPECT_EQ(d.EscapeFieldName("%%physloc%%"), "%%physloc%%");
  EXPECT_EQ(d.EscapeFieldName("Order]Items"), "[Order]]Items]");
  EXPECT_EQ(d.EscapeStrValue("O'Brien"), "N'O''Brien'");
  // Page 3 of 20 skips two full pages, 40 rows; page 1 below skips none, which pins the count from
  // 1.
  EXPECT_EQ(d.GetPageSql(3, 20), "OFFSET 40 ROWS FETCH NEXT 20 ROWS ONLY");
  EXPECT_EQ(d.GetPageSql(1, 50), "OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY");
  // OBJECT_ID reads a name: bracketed and escaped, as DROP TABLE names it.
  EXPECT_EQ(d.GetDropIfExists("dbo", "t'1"), "IF OBJECT_ID(N'[dbo].[t''1]', 'U') IS NOT NULL DROP TABLE [dbo].[t'1];");
  // Without a schema there is no leading dot, and the doubled bracket appears in both places
  // because both use the same quoted name.
  EXPECT_EQ(d.GetDropIfExists("", "a]b"), "IF OBJECT_ID(N'[a]]b]', 'U') IS NOT NULL DROP TABLE [a]]b];");
  // The dot stays inside the brackets, so x.y is one table and not table y in schema x.
  EXPECT_EQ(d.GetDropIfExists("", "x.y"), "IF OBJECT_ID(N'[x.y]', 'U') IS NOT NULL DROP TABLE [x.y];");
  EXPECT_EQ(d.GetOptimalExecBegin("dbo"), "SET NOCOUNT ON;");
  EXPECT_EQ(d.GetSqlBegin("dbo"), "SET NOCOUNT ON;\n");
  EXPECT_EQ(d.GetRowIdName(), "%%physloc%%");
  // These hooks add no SQL for this dialect.
  for (auto s : {d.GetSqlEnd("dbo"), d.GetInitSchemaSql("dbo"), d.GetDisableForeignKey(true, "dbo")}) EXPECT_EQ(s, "");
  EXPECT_TRUE(d.SupportBatchInsert());
  EXPECT_TRUE(d.SupportDbSchema());
  EXPECT_EQ(d.GetSetVar(T(F::DateTime), true), "?");
  EXPECT_EQ(d.GetSetVar(T(F::DateTime), false), "${}");
}

TEST(SqlServerUtilTest, Literals) {
  // Each row gives the cell, its format and the literal expected. The same text can differ by
  // format: GETDATE() stays a call for F::DateTime but is quoted for F::Date, and "null" is a bare
  // word for F::Integer. Empty cells split as well, into NULL for dates and JSON, N'' for F::Text
  // and F::Time, and 0x for F::Binary.
  ExpectLiterals(DBType::SqlServer, {
      {std::nullopt, F::Text, "NULL"},
      {"  TRUE  ", F::Boolean, "1"},
      {"yes", F::Boolean, "0"},
      {"", F::Boolean, "NULL"},
      {"GETDATE()", F::DateTime, "GETDATE()"},
      {"CURRENT_TIMESTAMP", F::DateTime, "CURRENT_TIMESTAMP"},
      {"now()", F::DateTime, "now()"},
      {"GETDATE()", F::Date, "N'GETDATE()'"},
      {"now()", F::Text, "N'now()'"},
      // Raw only as a plain call: anything else with parentheses is a text.
      {"now()); DROP TABLE t; --", F::DateTime, "N'now()); DROP TABLE t; --'"},
      {"SYSDATETIME()", F::DateTime, "SYSDATETIME()"},
      {"SLEEP(3)", F::DateTime, "N'SLEEP(3)'"},
      {"null", F::Boolean, "NULL"},
      {"f(1), (SELECT 1)", F::DateTime, "N'f(1), (SELECT 1)'"},
      {"2024-02-29 13:14:15.123", F::DateTime, "N'2024-02-29 13:14:15.123'"},
      {"", F::Text, "N''"},
      {"", F::Time, "N''"},
      {"", F::Date, "NULL"},
      {"", F::DateTime, "NULL"},
      {"", F::Json, "NULL"},
      {"O'Brien", F::Text, "N'O''Brien'"},
      {"中文", F::Text, "N'中文'"},
      {"AAEC", F::Binary, "0x000102"},
      {"q80=", F::Binary, "0xABCD"},
      {"", F::Binary, "0x"},
      {" 42 ", F::Integer, "42"},
      {"null", F::Integer, "null"},
      {"1 OR 1=1", F::Integer, "N'1 OR 1=1'"},
      {" 101 ", F::Bit, "101"},
      {"1; DROP TABLE t", F::Bit, "N'1; DROP TABLE t'"},
      {"0xE6100000", F::Spatial, "0xE6100000"},
      {"POINT(1 2)", F::Spatial, "N'POINT(1 2)'"},
      {"0x0000A1", F::RowId, "0x0000A1"},
      {"0x00; DROP TABLE t", F::RowId, "N'0x00; DROP TABLE t'"},
      {" ", F::RowId, "NULL"},
  });
}

TEST(SqlServerUtilTest, DriverArguments) {
  // The expected text is tagged by kind: "bool:" for a boolean, "b:" for bytes in hexadecimal,
  // "s:" for a string, "nilbytes" for a NULL of binary type and NULL for an untyped one. The tags
  // tell apart what would look alike, such as the empty bytes "b:" and "nilbytes", or a bad
  // spatial value, which is "nilbytes", and a bad row locator, which is NULL.
  ExpectArgs(DBType::SqlServer, {
      {"True", F::Boolean, "bool:1"},
      {"0", F::Boolean, "bool:0"},
      {" ", F::Boolean, "NULL"},
      {std::nullopt, F::Binary, "nilbytes"},
      {std::nullopt, F::Spatial, "nilbytes"},
      {std::nullopt, F::Text, "NULL"},
      {"", F::Binary, "b:"},
      {"AAEC", F::Binary, "b:000102"},
      {"0x00ff", F::Spatial, "b:00ff"},
      {"0x0g", F::Spatial, "nilbytes"},
      {"0x", F::Spatial, "nilbytes"},
      {"0x0000A1", F::RowId, "b:0000a1"},
      {"0x", F::RowId, "NULL"},
      {"0xzz", F::RowId, "NULL"},
      {" 5 ", F::Integer, "s: 5 "},
      {"", F::DateTime, "NULL"},
      {"", F::Text, "s:"},
  });
}

TEST(SqlServerUtilTest, ConditionsEchoAndPlaceholders) {
  const dbUtil& d = DialectOf(DBType::SqlServer);
  // For a number the word null means a missing value and gives IS NULL; for a text, two lines
  // down, NULL is a string like any other and is compared with "=".
  EXPECT_EQ(d.GetWhere("id", "null", T(F::Integer)), "[id] IS NULL");
  EXPECT_EQ(d.GetWhere("name", "O'Brien", T(F::Text)), "[name] = N'O''Brien'");
  EXPECT_EQ(d.GetWhere("name", "NULL", T(F::Text)), "[name] = N'NULL'");
  // A missing value needs IS NULL, since "=" with NULL matches no row; the condition then has no
  // marker.
  auto [native, arg] = d.GetWhereNativeVar("b", std::nullopt, T(F::Binary));
  EXPECT_EQ(native, "[b] IS NULL");
  EXPECT_EQ(ArgText(arg), "NULL");
  EXPECT_EQ(d.GetWhereVar("n", "x", T(F::Text)).first, "[n] = ${}");

  auto p = [](CellText v, F f) { return EchoSqlParam{std::move(v), T(f)}; };
  // Fewer parameters than markers is an error that names both counts.
  EXPECT_EQ(EchoFailure(d, "SELECT ${}, ${}", {p("1", F::Integer)}), "expected 2 params, actual 1 params");
  // One parameter more than there are markers is accepted: the echo and the native text use the
  // first two, yet all three come back in args.
  auto r = d.EchoSql("SELECT ${}, ${}", {p("1", F::Integer), p("a'b", F::Text), p("AAEC", F::Binary)});
  EXPECT_EQ(r.echo, "SELECT 1, N'a''b'");
  EXPECT_EQ(r.native, "SELECT @p1, @p2");
  EXPECT_EQ(r.args.size(), 3u);

  // The question marks inside the string and after "--" are plain text and take no number, so the
  // last marker is @p2 and not @p4.
  EXPECT_EQ(d.ReplaceToNativeParams("SELECT '?', ? -- ?\n, ?", false), "SELECT '?', @p1 -- ?\n, @p2");
}

// GO alone on its line ends a batch and is no statement; BEGIN ... END and
// BEGIN TRANSACTION are one statement each.
TEST(SqlServerUtilTest, SplitsBatches) {
  auto util = MakeUtil(DBType::SqlServer);
  // The script mixes the hard cases: GO in both letter cases, a CASE whose END must not close the
  // BEGIN block around it, a ";" inside that block, and a "#" that stays in the text of the
  // following statement. BEGIN TRANSACTION ends at its own ";" and does not wait for an END. The
  // separators themselves are missing from the expected statements.
  EXPECT_EQ(util->Split("CREATE TABLE t (a INT)\nGO\n"
                        "IF 1 = 1\nBEGIN\n  SELECT CASE WHEN a = 1 THEN 'x' END FROM t;\n  PRINT 'a';\nEND\nGO\n"
                        "BEGIN TRANSACTION;\nINSERT INTO t VALUES (1); # not a comment\nCOMMIT;\ngo\n"
                        "SELECT 1"),
            (std::vector<std::string>{"CREATE TABLE t (a INT)",
                                      "IF 1 = 1\nBEGIN\n  SELECT CASE WHEN a = 1 THEN 'x' END FROM t;\n  PRINT "
                                      "'a';\nEND",
                                      "BEGIN TRANSACTION", "INSERT INTO t VALUES (1)", "# not a comment\nCOMMIT",
                                      "SELECT 1"}));
  EXPECT_FALSE(util->GetSplitConfig().allowCommentSign);
  EXPECT_TRUE(util->GetSplitConfig().hasMultipleStmt);
}

// A routine, trigger or view body runs to the GO line or the end of the
// script, as the server ends it, whatever ";" it holds; the same words
// inside a statement start nothing.
TEST(SqlServerUtilTest, BodiesRunToTheirBatchEnd) {
  auto util = MakeUtil(DBType::SqlServer);
  using V = std::vector<std::string>;
  struct Case {
    const char* script;
    V want;
  };
  // The scripts cover bodies ended by GO and by the end of the script, a body after another
  // statement, and one after a comment, which is dropped from the result. The last two are
  // counterexamples: GRANT CREATE VIEW has the words in mid-statement, and procedure_log merely
  // begins with one, so both scripts split at each ";".
  const Case cases[] = {
      {"CREATE PROCEDURE p AS\nUPDATE t SET a=1;\nUPDATE t SET b=2;\nGO\nSELECT 1",
       {"CREATE PROCEDURE p AS\nUPDATE t SET a=1;\nUPDATE t SET b=2", "SELECT 1"}},
      {"create or alter proc dbo.p AS SELECT 1; SELECT 2", {"create or alter proc dbo.p AS SELECT 1; SELECT 2"}},
      {"ALTER FUNCTION f() RETURNS INT AS BEGIN RETURN 1; END;\ngo\nSELECT 2; SELECT 3",
       {"ALTER FUNCTION f() RETURNS INT AS BEGIN RETURN 1; END", "SELECT 2", "SELECT 3"}},
      {"SELECT 0;\nCREATE TRIGGER tr ON t AFTER INSERT AS\nUPDATE t SET a = 1;\nUPDATE t SET b = 2;\nGO",
       {"SELECT 0", "CREATE TRIGGER tr ON t AFTER INSERT AS\nUPDATE t SET a = 1;\nUPDATE t SET b = 2"}},
      {"-- the view\nCREATE VIEW v AS SELECT 'a;b' AS x; SELECT 1",
       {"CREATE VIEW v AS SELECT 'a;b' AS x; SELECT 1"}},
      {"GRANT CREATE VIEW TO u; GRANT ALTER PROCEDURE TO u; SELECT 1",
       {"GRANT CREATE VIEW TO u", "GRANT ALTER PROCEDURE TO u", "SELECT 1"}},
      {"CREATE TABLE procedure_log (a INT); DROP VIEW v; SELECT 1",
       {"CREATE TABLE procedure_log (a INT)", "DROP VIEW v", "SELECT 1"}},
  };
  // The script is printed on failure, as the loop would otherwise not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(util->Split(c.script), c.want) << c.script;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own Util and no
// statement cached by another test.
class SqlServerMergeTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Util> util = MakeUtil(DBType::SqlServer);
  // id is the key; c is computed and stands in no list.
  Columns cols = {Key("id"), Col("name", F::Text), Col("c", F::Integer, "", true)};
  // Rows carry a cell for the computed column too. Its 9 must not turn up in any statement or
  // argument list, which shows that cells are picked by column and not merely copied.
  Rows rows = {{"1", "a", "9"}, {"2", std::nullopt, "9"}};
  // What follows the source rows of the table's MERGE.
  const std::string kMergeTail =
      "ON (target.[id] = source.[id])\n"
      "WHEN MATCHED THEN\n"
      "  UPDATE SET target.[name] = source.[name]\n"
      "WHEN NOT MATCHED THEN\n"
      "  INSERT ([id], [name])\n"
      "  VALUES (source.[id], source.[name]);";
};

TEST_F(SqlServerMergeTest, LiteralMerge) {
  EXPECT_EQ(util->Dialect().GetInsertSQL("dbo", "t", true, cols, rows),
            "MERGE INTO [dbo].[t] AS target\n"
            "USING (\n"
            "  VALUES\n"
            "    (1, N'a'),\n"
            "    (2, NULL)\n"
            ") AS source ([id], [name])\n" + kMergeTail);
  // An upsert without rows yields an empty text.
  EXPECT_EQ(util->Dialect().GetInsertSQL("dbo", "t", true, cols, {}), "");
  // Without the update flag the key plays no part and a plain INSERT results, still leaving out
  // the computed column.
  EXPECT_EQ(util->Dialect().GetInsertSQL("dbo", "t", false, cols, rows),
            "INSERT INTO [dbo].[t] ([id],[name]) VALUES (1,N'a'),(2,NULL)");
  // The update flag is set here, but with no key to match rows on the result is a plain INSERT.
  Columns noKey = {Col("a", F::Integer), Col("b", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, noKey, {{"1", "x"}}), "INSERT INTO [t] ([a],[b]) VALUES (1,N'x')");
}

// The Util numbers the markers @p1, @p2, ... over all the rows.
TEST_F(SqlServerMergeTest, ParameterAndDefaultMerges) {
  auto [sql, args] = util->GetInsertSQLWithParams("dbo", "t", true, cols, rows);
  EXPECT_EQ(sql,
            "MERGE INTO [dbo].[t] AS target\n"
            "USING (\n"
            "  VALUES\n"
            "    (@p1, @p2),\n"
            "    (@p3, @p4)\n"
            ") AS source ([id], [name])\n" + kMergeTail);
  // Arguments run row by row in the order of the markers: @p1 and @p2 belong to the first row, @p3
  // and @p4 to the second. The missing name is still sent, as a NULL argument.
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"s:1", "s:a", "s:2", "NULL"}));
  // Rows of the insertable columns only give the same statement.
  auto [compact, compactArgs] = util->GetInsertSQLWithParams("dbo", "t", true, cols, {{"1", "a"}, {"2", "b"}});
  // These rows have two cells instead of three, so the values must line up with id and name
  // without a gap for c.
  EXPECT_EQ(compact, sql);
  EXPECT_EQ(Texts(compactArgs), (std::vector<std::string>{"s:1", "s:a", "s:2", "s:b"}));

  // Empty cells are NULL in the source rows and take no parameter.
  auto [dsql, dargs] = util->GetInsertSQLWithDefaults("dbo", "t", true, cols, {{"1", "", "9"}, {"2"}});
  // The second row has just one cell; its missing name counts as empty, like the "" in the first.
  // With no marker spent on either, the second id is @p2.
  EXPECT_NE(dsql.find("    (@p1, NULL),\n    (@p2, NULL)\n"), std::string::npos);
  EXPECT_EQ(Texts(dargs), (std::vector<std::string>{"s:1", "s:2"}));
  auto [plain, plainArgs] = util->GetInsertSQLWithDefaults("dbo", "t", false, cols, {{"1", "", "9"}});
  // A plain INSERT may say DEFAULT for an empty cell, which T-SQL does not allow in the VALUES
  // list of a MERGE source; there the same cell is NULL.
  EXPECT_EQ(plain, "INSERT INTO [dbo].[t] ([id],[name]) VALUES (@p1,DEFAULT)");
  EXPECT_EQ(Texts(plainArgs), (std::vector<std::string>{"s:1"}));
}

// With nothing but the key to write, the MERGE inserts what is missing.
TEST_F(SqlServerMergeTest, NothingToUpdate) {
  // Both columns are keys, so the match joins them with AND, and the WHEN MATCHED branch is left
  // out because there is no column left to set.
  Columns keys = {Key("a"), Key("b", F::Text)};
  EXPECT_EQ(util->Dialect().GetInsertSQL("", "t", true, keys, {{"1", "x"}}),
            "MERGE INTO [t] AS target\n"
            "USING (\n"
            "  VALUES\n"
            "    (1, N'x')\n"
            ") AS source ([a], [b])\n"
            "ON (target.[a] = source.[a] AND target.[b] = source.[b])\n"
            "WHEN NOT MATCHED THEN\n"
            "  INSERT ([a], [b])\n"
            "  VALUES (source.[a], source.[b]);");
}

}  // namespace
}  // namespace tolvan::sqlutil
