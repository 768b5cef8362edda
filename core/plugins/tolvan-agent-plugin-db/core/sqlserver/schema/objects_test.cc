// Databases, schemas, routines and views: the scripts as text, and the
// reads on the scripted stand-in server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/databases.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/routines.h"

namespace tolvan::sqlserver::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::ScriptedDriver;

// Ties the script, its log and the connection string together: all three must name the same host
// for a test to see its own rules.
constexpr const char* kHost = "objects.test";

using Row = std::vector<json>;
// One scripted answer: the statement's text with the columns and rows to return for it. Cells are
// matched to columns by position, so a row needs as many cells as there are names, in the same
// order. Every column is declared NVARCHAR, even where the cells are numbers.
json Rule(const std::string& sql, const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  json cols = json::array(), cells = json::array();
  for (const auto& c : columns) cols.push_back({{"name", c}, {"type", "NVARCHAR"}});
  for (const auto& r : rows) cells.push_back(json(r));
  return {{"sql", sql}, {"columns", cols}, {"rows", cells}};
}

const std::vector<std::string> kDbCols = {"name",       "database_id", "create_date", "compatibility_level",
                                          "collation_name", "recovery_model_desc", "state_desc", "owner",
                                          "has_access"};
// The nine cells follow kDbCols; only the name and has_access differ between rows.
Row DbRow(const std::string& name, bool access) {
  return {name, 5, "2024-01-01", 150, "Latin1_General_CI_AS", "FULL", "ONLINE", "sa", access ? 1 : 0};
}
const std::vector<std::string> kRoutineCols = {"schema_name", "routine_name",  "routine_type",
                                               "routine_definition", "is_ms_shipped", "comment"};
const std::vector<std::string> kParamCols = {
    "schema_name",       "routine_name",  "ordinal_position", "parameter_mode", "parameter_name", "data_type",
    "character_maximum_length", "numeric_precision", "numeric_scale", "datetime_precision", "is_output",
    "has_default_value"};
// Describes an int parameter in the order of kParamCols: length 4, precision 10, scale 0, and a
// null datetime_precision, as the real statement gives for an int.
Row Param(const std::string& routine, int pos, json name) {
  return {"dbo", routine, pos, "IN", name, "int", 4, 10, 0, nullptr, 0, 0};
}
const std::vector<std::string> kViewCols = {"schema_name", "view_name", "view_definition", "comment",
                                            "is_schema_bound"};

// Holds what the reading tests share. A test sets its script, opens an executor and reads; it may
// call Script again later and go on with the same executor, which then answers from the new rules.
class SqlServerObjectsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because opening a connection needs the driver to be
  // registered. The plain TEST cases compare texts only and do without it.
  static void SetUpTestSuite() {
    mapper::RegisterSqlServerMapper();
    ScriptedDriver::RegisterSqlServer();
  }
  // Clearing the log makes its first entry belong to this script and not to an earlier one.
  void Script(const std::vector<json>& rules) {
    ScriptedDriver::SetScript(kHost, json{{"rules", json(rules)}}.dump());
    ScriptedDriver::ClearLog();
  }
  std::unique_ptr<Executor> Ex() {
    db_ = sqlx::DB::Open("sqlserver", std::string("sqlserver://sa:pw@") + kHost + ":1433?encrypt=disable");
    return sqlx::NewExecutor(db_, Context());
  }
  std::shared_ptr<sqlx::DB> db_;
};

TEST(SqlServerDatabaseScriptTest, CreateAndUpdate) {
  Database n;
  n.Name = "n";
  // A blank collation and an empty owner count as not given, so only the bare CREATE DATABASE
  // remains.
  n.CollationName = " ";
  n.Owner = "";
  EXPECT_EQ(GetCreateDbSql(n), "CREATE DATABASE [n];\n");
  Database full = n;
  // The bracket checks both ways of quoting in one script: "]" is doubled inside the identifier,
  // and the quote of O'Brien is doubled inside the literal.
  full.Name = "sh]op";
  full.CollationName = "Latin1_General_CI_AS";
  full.Owner = "o";
  full.Comment = "O'Brien";
  EXPECT_EQ(GetCreateDbSql(full),
            "CREATE DATABASE [sh]]op] COLLATE Latin1_General_CI_AS;\n"
            "ALTER AUTHORIZATION ON DATABASE::[sh]]op] TO [o];\n"
            "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'O''Brien', @level0type = NULL, "
            "@level0name = NULL, @level1type = NULL, @level1name = NULL;\n");

  Database server = full;
  // With the old name equal to the name and nothing else changed, the script must be empty.
  server.OldName = server.Name;
  EXPECT_EQ(GetUpdateDbSql(server, server), "");
  // Everything changes at once, which shows the order: the rename runs first under [a], and each
  // later statement that names the database must say [b].
  Database renamed = server;
  renamed.OldName = "a";
  renamed.Name = "b";
  renamed.CollationName = "Latin1_General_BIN";
  renamed.Owner = "p";
  renamed.Comment = "new";
  EXPECT_EQ(GetUpdateDbSql(renamed, server),
            "ALTER DATABASE [a] MODIFY NAME = [b];\n"
            "ALTER DATABASE [b] COLLATE Latin1_General_BIN;\n"
            "ALTER AUTHORIZATION ON DATABASE::[b] TO [p];\n"
            "EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N'new', @level0type = NULL, "
            "@level0name = NULL, @level1type = NULL, @level1name = NULL;\n");
  // A first description is added; an absent one changes nothing.
  Database before = server;
  before.Comment = std::nullopt;
  Database now = before;
  now.Comment = "x";
  // rfind with position 0 tests for a prefix, so the rest of the statement is left open.
  EXPECT_EQ(GetUpdateDbSql(now, before).rfind("EXEC sp_addextendedproperty", 0), 0u);
  // The server still has a description here; an absent one in the request means "leave it", not
  // "remove it".
  now.Comment = std::nullopt;
  EXPECT_EQ(GetUpdateDbSql(now, server), "");
}

TEST(SqlServerSchemaScriptTest, CreateAndUpdate) {
  Schema s;
  s.Name = "s]1";
  EXPECT_EQ(GetCreateSchemaSql(s), "CREATE SCHEMA [s]]1]");
  s.Owner = "o";
  EXPECT_EQ(GetCreateSchemaSql(s), "CREATE SCHEMA [s]]1] AUTHORIZATION [o]");
  Schema before;
  before.Name = before.OldName = "a";
  before.Owner = "o";
  Schema now = before;
  now.Name = "b";
  // SQL Server has no statement that renames a schema, so the script carries only an SQL comment
  // for the user.
  EXPECT_EQ(GetUpdateSchemaSql(now, before), "-- Schema rename from a to b requires manual migration");
  now.Owner = "p";
  // The line break after the comment is essential: without it the ALTER would be part of the
  // comment and never run.
  EXPECT_EQ(GetUpdateSchemaSql(now, before),
            "-- Schema rename from a to b requires manual migration;\nALTER AUTHORIZATION ON SCHEMA::[b] TO [p]");
  EXPECT_EQ(GetUpdateSchemaSql(before, before), "");
  // The list hides the twelve system schemas, dbo stays.
  std::string list = kSchemaSummaryListSql;
  for (const char* hidden : {"'guest'", "'INFORMATION_SCHEMA'", "'sys'", "'db_owner'", "'db_accessadmin'",
                             "'db_securityadmin'", "'db_ddladmin'", "'db_backupoperator'", "'db_datareader'",
                             "'db_datawriter'", "'db_denydatareader'", "'db_denydatawriter'"})
    EXPECT_NE(list.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(list.find("'dbo'"), std::string::npos);
}

// Descriptions come from each database the login may open, in one statement.
TEST_F(SqlServerObjectsTest, DatabaseDescriptionsFromTheirDatabases) {
  // Spells out the expected joined statement: the databases with access in list order, and
  // "offline" left out.
  const std::string both = DatabaseCommentSql("o'ld") + " UNION ALL " + DatabaseCommentSql("shop");
  EXPECT_EQ(DatabaseCommentSql("o'ld"),
            "SELECT N'o''ld' AS name, CAST(ep.value AS nvarchar(4000)) AS comment FROM [o'ld].sys.extended_properties "
            "ep WHERE ep.class = 0 AND ep.name = 'MS_Description'");
  // The descriptions come back with shop before o'ld, so a reader that paired them by position
  // would fail. The null text of o'ld must end up as no comment at all.
  Script({Rule(kDatabasesSql, kDbCols, {DbRow("offline", false), DbRow("o'ld", true), DbRow("shop", true)}),
          Rule(both, {"name", "comment"}, {{"shop", "the shop"}, {"o'ld", nullptr}}),
          Rule(kDatabaseSql, kDbCols, {DbRow("shop", true)}),
          Rule(DatabaseCommentSql("shop"), {"name", "comment"}, {{"shop", "the shop"}})});
  auto ex = Ex();
  auto list = GetDatabases(*ex);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Comment, std::nullopt);
  EXPECT_EQ(list[1].Comment, std::nullopt);
  EXPECT_EQ(list[2].Comment, "the shop");
  EXPECT_EQ(list[2].OldName, "shop");
  EXPECT_EQ(list[2].CollationName, "Latin1_General_CI_AS");
  // The single read asks for the description with a statement of its own, without UNION ALL.
  Database d = GetDatabase(*ex, "shop");
  EXPECT_EQ(d.Comment, "the shop");
  EXPECT_EQ(d.Owner, "sa");
  // Without the descriptions' statement the list still stands.
  Script({Rule(kDatabasesSql, kDbCols, {DbRow("shop", true)})});
  auto bare = GetDatabases(*ex);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].Comment, std::nullopt);
}

TEST_F(SqlServerObjectsTest, RoutineScriptsAndCalls) {
  const std::string proc = "CREATE PROCEDURE dbo.p @a int, @b varchar(10) AS SELECT @a, @b";
  // The stored text has a line break at each end; the expected script further down shows both
  // trimmed.
  Script({Rule(kRoutineSql, kRoutineCols,
               {{"dbo", "p", "PROCEDURE", "\n" + proc + "\n", 0, "calls"}}),
          Rule(kRoutineParametersSql, kParamCols, {Param("p", 1, "@a"), Param("p", 2, "@b")})});
  auto ex = Ex();
  Routine p = GetRoutine(*ex, "shop", "dbo", "p", "PROCEDURE");
  EXPECT_EQ(p.Db, "shop");
  EXPECT_EQ(p.OldName, "p");
  ASSERT_TRUE(p.Parameters);
  EXPECT_EQ(p.Parameters->size(), 2u);
  // The script can be run again as it stands: it drops an existing procedure first, and GO
  // separates the batches because CREATE PROCEDURE must be the first statement of its batch.
  EXPECT_EQ(p.FullSql, "IF OBJECT_ID(N'[dbo].[p]', 'P') IS NOT NULL DROP PROCEDURE [dbo].[p];\nGO\n" + proc);
  EXPECT_EQ(GetCallRoutineSql(*ex, "shop", "dbo", "p", "PROCEDURE"), "EXEC [dbo].[p] @a = NULL, @b = NULL");
  auto log = sqlx::scripted::LogOf(kHost, "query");
  ASSERT_FALSE(log.empty());
  // The schema goes to @p1 and the routine to @p2; the database name is not bound.
  EXPECT_EQ(log[0].args, (sqlx::Args{"dbo", "p"}));

  Script({Rule(kRoutineSql, kRoutineCols, {{"dbo", "p", "PROCEDURE", "CREATE PROCEDURE p AS SELECT 1", 0, nullptr}}),
          Rule(kRoutineParametersSql, kParamCols, {})});
  EXPECT_EQ(GetCallRoutineSql(*ex, "shop", "dbo", "p", "PROCEDURE"), "EXEC [dbo].[p]");
  // A scalar function's return value has no name and takes no argument.
  Script({Rule(kRoutineSql, kRoutineCols, {{"dbo", "f", "FUNCTION", "CREATE FUNCTION f", 0, nullptr}}),
          Rule(kRoutineParametersSql, kParamCols, {Param("f", 0, ""), Param("f", 1, "@x")})});
  EXPECT_EQ(GetCallRoutineSql(*ex, "shop", "dbo", "f", "FUNCTION"), "SELECT [dbo].[f](NULL)");
  Script({Rule(kRoutineSql, kRoutineCols, {{"dbo", "f", "FUNCTION", "CREATE FUNCTION f", 0, nullptr}}),
          Rule(kRoutineParametersSql, kParamCols, {Param("f", 0, "")})});
  // Even with nothing to pass, a function call keeps its parentheses, unlike EXEC above.
  EXPECT_EQ(GetCallRoutineSql(*ex, "shop", "dbo", "f", "FUNCTION"), "SELECT [dbo].[f]()");
  // A missing routine is the access layer's no-rows error.
  Script({Rule(kRoutineSql, kRoutineCols, {})});
  EXPECT_THROW(GetCallRoutineSql(*ex, "shop", "dbo", "nosuch", "PROCEDURE"), sqlx::NoRowsError);

  // An empty schema leaves out the prefix and its dot. The name f] becomes [f]]]: the doubled
  // bracket, then the closing one.
  EXPECT_EQ(GetCreateFunctionSql("", "f]", std::string("CREATE FUNCTION f")),
            "IF OBJECT_ID(N'[f]]]', 'FN') IS NOT NULL DROP FUNCTION [f]]];\nGO\nCREATE FUNCTION f");
  // Without a definition there must be no script at all, since a lone DROP would remove the
  // routine and put nothing back.
  EXPECT_EQ(GetCreateProcedureSql("dbo", "p", std::nullopt), "");
  EXPECT_EQ(GetCreateProcedureSql("dbo", "p", std::string()), "");
  std::string example = GetRoutineExampleSql("s]", "PROCEDURE");
  // 46 characters reach just into the first parameter's name, so the test fixes the heading and
  // leaves the sample parameters free.
  EXPECT_EQ(example.substr(0, 46), "CREATE PROCEDURE [s]]].[procedure_name]\n    @p");
  EXPECT_NE(example.find("\nBEGIN\n    SET NOCOUNT ON;\n    \n    -- Your code here\n"), std::string::npos);
  EXPECT_EQ(example.substr(example.size() - 7), "END;\nGO");
  // The lower-case type shows that the letter case of the routine type does not matter.
  std::string fn = GetRoutineExampleSql("dbo", "function");
  EXPECT_EQ(fn.substr(0, 46), "CREATE FUNCTION [dbo].[function_name]\n(\n    @p");
  EXPECT_NE(fn.find(")\nRETURNS INT\nAS\nBEGIN\n    DECLARE @result INT;\n"), std::string::npos);
}

TEST(SqlServerViewScriptTest, QueryOfTheStoredText) {
  // The query starts after the first AS that stands as a word of its own: the "as" inside "basis"
  // does not count, and the AS in the CAST comes too late to matter. A text that does not begin
  // with CREATE, or has no such AS, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE VIEW dbo.v AS SELECT CAST(a AS int) AS x FROM t", "SELECT CAST(a AS int) AS x FROM t"},
      {"  create view [v]\r\nas\n  SELECT 1\n", "SELECT 1"},
      {"CREATE VIEW v WITH SCHEMABINDING AS\tSELECT a FROM dbo.t", "SELECT a FROM dbo.t"},
      {"CREATE VIEW basis AS SELECT 1", "SELECT 1"},
      {"-- note\nCREATE VIEW v AS SELECT 1", "-- note\nCREATE VIEW v AS SELECT 1"},
      {"CREATE VIEW v", "CREATE VIEW v"},
      {"CREATE", "CREATE"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extractViewQuery(text), want) << text;
}

TEST(SqlServerViewScriptTest, CreateRenameAlterDescribe) {
  TableView v;
  v.Schema = "dbo";
  v.Name = "v";
  v.Sql = "SELECT 1 AS a";
  v.Schemabinding = true;
  v.CheckOption = "CASCADED";
  v.Comment = "O'Brien";
  // A new view: neither binding nor check option; the description added.
  EXPECT_EQ(GetCreateViewSql(v),
            "CREATE VIEW [dbo].[v] AS\nSELECT 1 AS a;\nGO\n"
            "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'O''Brien', @level0type = N'SCHEMA', "
            "@level0name = N'dbo', @level1type = N'VIEW', @level1name = N'v';\n");
  // A differing old name means rename first, then alter under the new name. The new name goes to
  // sp_rename without brackets, which would otherwise become part of the name. The blank comment
  // adds no description statement.
  v.OldName = "o'ld";
  v.Name = "v2";
  v.Comment = " ";
  EXPECT_EQ(GetCreateViewSql(v),
            "EXEC sp_rename '[dbo].[o''ld]', 'v2', 'OBJECT';\n"
            "ALTER VIEW [dbo].[v2] WITH SCHEMABINDING AS\nSELECT 1 AS a\nWITH CHECK OPTION;\nGO\n");
  v.OldName = "v2";
  // A complete CREATE VIEW text is kept as written except for its first word, which becomes ALTER.
  // The "create" inside created_at must survive, and the binding and check option still set on v
  // are not added.
  v.Sql = "create view dbo.v2 AS SELECT created_at FROM t";
  v.Comment = "c";
  EXPECT_EQ(CreateViewStatements(v),
            (std::vector<std::string>{
                "ALTER view dbo.v2 AS SELECT created_at FROM t",
                "EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N'c', @level0type = N'SCHEMA', "
                "@level0name = N'dbo', @level1type = N'VIEW', @level1name = N'v2'"}));
  // With false as second argument the description is added rather than updated, though the view
  // itself exists.
  EXPECT_EQ(CreateViewStatements(v, false)[1].rfind("EXEC sp_addextendedproperty", 0), 0u);
  // An existing view without a query only changes what else is asked.
  v.Sql = "";
  v.Comment = std::nullopt;
  EXPECT_EQ(GetCreateViewSql(v), "");
}

TEST_F(SqlServerObjectsTest, ViewsReadBackAsAlterScripts) {
  // The first view is schema-bound and described, the second is neither, so the two scripts show
  // that both parts appear only where the row asks for them.
  Script({Rule(kViewListSql, kViewCols,
               {{"dbo", "v", "CREATE VIEW dbo.v WITH SCHEMABINDING AS SELECT a FROM dbo.t", "the view", 1},
                {"dbo", "w", "CREATE VIEW w AS SELECT 1", "", 0}}),
          Rule(kViewSql, kViewCols, {})});
  auto ex = Ex();
  auto list = GetTableViewList(*ex, "shop", "dbo");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Db, "shop");
  EXPECT_EQ(list[0].OldName, "v");
  // Sql holds the bare query only; the binding from the stored text returns in FullSql by way of
  // the is_schema_bound column.
  EXPECT_EQ(list[0].Sql, "SELECT a FROM dbo.t");
  EXPECT_EQ(list[0].FullSql,
            "ALTER VIEW [dbo].[v] WITH SCHEMABINDING AS\nSELECT a FROM dbo.t;\nGO\n"
            "EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N'the view', @level0type = "
            "N'SCHEMA', @level0name = N'dbo', @level1type = N'VIEW', @level1name = N'v';\n");
  EXPECT_EQ(list[1].FullSql, "ALTER VIEW [dbo].[w] AS\nSELECT 1;\nGO\n");
  EXPECT_THROW(GetTableView(*ex, "shop", "dbo", "nosuch"), sqlx::NoRowsError);
}

}  // namespace
}  // namespace tolvan::sqlserver::schema
