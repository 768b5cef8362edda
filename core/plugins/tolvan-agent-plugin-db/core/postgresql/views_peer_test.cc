// The view and materialized-view editors and the assistant's statements on
// the fixture testdata/views.sql: requests through the page client
// (scenarios/postgresql-views.js and assistant-sql.js), the server read
// with psql.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/views.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using json = nlohmann::json;
using testing::Peers;
using testing::Record;

// The tests share one server, and SetUp runs views.sql before each of them, so that script must be
// able to run over whatever an earlier test left behind. The first Sql call also starts the server
// if nothing has done so yet.
class PostgresViewsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ServeDatabaseRoutes(); }
  void SetUp() override { Sql(testing::ReadText(TOLVAN_PG_TESTDATA "/views.sql")); }
  // Returns psql's bare output: columns parted by "|", a newline after each row, booleans as t or
  // f. That is why the expected texts look like "t|2,3\n".
  static std::string Sql(const std::string& sql) { return Peers::Shared().pg.Sql(sql, "tolvan"); }
  static void Run(const std::string& file, const std::string& scenario, const json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, scenario, args.dump());
    // EXPECT lets the test go on after a failed scenario, so the server checks that follow still
    // report what state it left.
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(PostgresViewsPeerTest, SavesKeepGrantsDependentsAndIndexes) {
  Run("postgresql-views", "views", {{"record", Record(Peers::Shared().pg.user())}, {"db", "tolvan"}});
  // Dropping a view discards its grants and is refused while another view depends on it, so both
  // the privilege and the rows of vs.dv must still be there after the saves.
  EXPECT_EQ(Sql("SELECT has_table_privilege('b64user', 'vs.gv', 'SELECT'), (SELECT string_agg(id::text, ',') FROM "
                "vs.dv)"),
            "t|2,3\n");
  // The backslash makes the underscore literal; a bare one in LIKE matches any character. No view
  // may keep the temp_<number> name it has during a rename.
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relname LIKE 'temp\\_%'"), "0\n");
  // to_regclass gives NULL for a missing name, where the ::regclass cast raises an error, so the
  // old name can be tested for absence. The quote in the comment checks escaping on the way
  // through.
  EXPECT_EQ(Sql("SELECT to_regclass('vs.old') IS NULL, obj_description('vs.newer'::regclass, 'pg_class')"), "t|it's old\n");
  // Index names are unique within a schema, so mv_id can only be used on vs.mv3 once the old
  // view's index is gone.
  EXPECT_EQ(Sql("SELECT indexrelid::regclass, indisunique FROM pg_index WHERE indrelid = 'vs.mv3'::regclass"),
            "vs.mv_id|t\n");
  EXPECT_EQ(Sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM vs.mv3"), "1,2\n");
}

TEST_F(PostgresViewsPeerTest, ScriptsOfNewRenamedAndReplacedViews) {
  schema::TableView v;
  v.Schema = "public";
  v.Name = "sales";
  v.Sql = "SELECT 1;";
  // With no OldName the script is a plain CREATE. The semicolon ending v.Sql is not doubled.
  EXPECT_EQ(schema::GetCreateViewSql(v, 1), "CREATE VIEW \"public\".\"sales\" AS SELECT 1;");
  // OldName differing from Name selects the rename path: create under a temporary name, drop the
  // old view, rename, then comment. The second argument supplies the number in the temporary name,
  // which keeps the expected text fixed.
  v.OldName = "sales";
  v.Name = "sales_2024";
  v.Comment = "O'Brien's view";
  EXPECT_EQ(schema::GetCreateViewSql(v, 1700000000000),
            "CREATE VIEW \"public\".\"temp_1700000000000\" AS SELECT 1;\n"
            "DROP VIEW IF EXISTS \"public\".\"sales\";\n"
            "ALTER VIEW \"public\".\"temp_1700000000000\" RENAME TO \"sales_2024\";\n"
            "COMMENT ON VIEW \"public\".\"sales_2024\" IS 'O''Brien''s view';");
  // Equal names select CREATE OR REPLACE, with no temporary view. The quote inside the name is
  // doubled, so a"b is written as "a""b".
  v.OldName = v.Name = "a\"b";
  v.Comment.reset();
  v.CheckOption = "LOCAL";
  EXPECT_EQ(schema::GetCreateViewSql(v, 1),
            "CREATE OR REPLACE VIEW \"public\".\"a\"\"b\" AS SELECT 1 WITH LOCAL CHECK OPTION;");
  // A check option of "none" adds no clause. The name passed as an argument is used here, not
  // v.Name.
  v.CheckOption = "none";
  EXPECT_EQ(schema::getCreateViewSql("x", false, v), "CREATE VIEW \"public\".\"x\" AS SELECT 1;");

  schema::MatView m;
  m.Schema = "s";
  m.Name = "m";
  m.Sql = "SELECT 1";
  m.Comment = "c";
  m.Owner = "o";
  EXPECT_EQ(schema::getCreateMatViewSql("m", true, m),
            "CREATE MATERIALIZED VIEW \"s\".\"m\" AS SELECT 1 ;\nCOMMENT ON MATERIALIZED VIEW \"s\".\"m\" IS 'c'; ;\n"
            "ALTER MATERIALIZED VIEW \"s\".\"m\" OWNER TO \"o\";");
}

// The assistant's scenarios of the shared route, on this tab in a schema
// whose name needs quoting.
TEST_F(PostgresViewsPeerTest, AssistantStatementsRunInTheTabsSchema) {
  json args = {{"path", "/database/postgresql/ws"}, {"init", Record(Peers::Shared().pg.user())}, {"schema", "tool x"}, {"db", "tolvan"},
               {"affected", "affected_rows: 1\tlast_insert_id: 0"}};
  Run("assistant-sql", "approvals", args);
  // The statements ran without the test naming the schema to the server, so finding 2,3,9 in "tool
  // x".t shows that they resolved there.
  EXPECT_EQ(Sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM \"tool x\".t"), "2,3,9\n");
  args["writer"] = "SELECT w() AS x";
  // Both begin with SELECT yet change something: INTO creates a table and nextval advances a
  // sequence. Two plain strings in braces make a JSON array, not a key and value.
  args["asked"] = {"SELECT 1 AS x INTO t2", "SELECT nextval('s')"};
  Run("assistant-sql", "readOnly", args);
  EXPECT_EQ(Sql("SELECT count(*) FROM \"tool x\".t WHERE id = 100"), "0\n");
  EXPECT_EQ(Sql("SELECT to_regclass('\"tool x\".t2') IS NULL"), "t\n");
  Run("postgresql-views", "currentSchema", {{"record", Record(Peers::Shared().pg.user())}, {"db", "tolvan"}});
}

TEST_F(PostgresViewsPeerTest, RoutinesByTheirOwnSignature) {
  testpeer::TempDir dir("tolvan-pg-routines-");
  const std::string file = dir.path() + "/out.json";
  // The scenario writes its answers to the file named in "out", and the checks below read them
  // from there.
  Run("postgresql-views", "routines", {{"record", Record(Peers::Shared().pg.user())}, {"db", "tolvan"}, {"out", file}});
  json out = json::parse(testing::ReadText(file));
  EXPECT_EQ(out["callAdd"], "-- add sums\n-- return integer\nSELECT add(\n    -- a integer\n    0,\n    -- b integer\n    0\n);");
  EXPECT_EQ(out["callP"], "-- p\nCALL p(\n    -- in a integer\n    0,\n    -- inout b text\n    ''\n);");
  const std::string ov = out["sqlOv"];
  // Two functions share the name ov, so the DROP has to carry the argument list to pick one. Only
  // the first line is compared; the whole text is printed on failure.
  EXPECT_EQ(ov.substr(0, ov.find('\n')), "DROP FUNCTION IF EXISTS \"rt\".\"ov\"(x integer);") << ov;
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this DROP line.
  EXPECT_EQ(out["created"].get<std::string>().rfind("DROP FUNCTION IF EXISTS \"rt\".\"add\"(a integer, b integer);\n", 0),
            0u);
  EXPECT_EQ(Sql("SELECT rt.add(1, 2), obj_description('rt.add(integer, integer)'::regprocedure)"), "3|sums\n");
  EXPECT_EQ(out["aggregate"], "unsupported routine type: AGGREGATE");
  EXPECT_EQ(out["overloaded"], "pq: function name \"rt.ov\" is not unique");
  EXPECT_EQ(out["missing"], "sql: no rows in result set");
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_proc WHERE proname = 'ov'"), "2\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_proc WHERE proname = 'p'"), "0\n");

  const std::string f = out["exampleF"], pr = out["exampleP"];
  // Newlines are counted, and the text does not end in one, so 14 means 15 lines.
  EXPECT_EQ(std::count(f.begin(), f.end(), '\n'), 14);
  EXPECT_EQ(std::count(pr.begin(), pr.end(), '\n'), 15);
  EXPECT_EQ(f.substr(f.rfind('\n') + 1), "COMMENT ON FUNCTION function_name(VARCHAR) IS 'function description';");
  // Runs both templates as they stand; their names are unqualified, so the search path puts them
  // in rt.
  Sql("SET ROLE tolvan; SET search_path = rt;\n" + f + "\n" + pr);
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_proc WHERE proname IN ('function_name', 'procedure_name')"), "2\n");

  // Before 11 only functions are asked for, and no statement runs.
  // A handle of a port nothing listens on: a query would fail otherwise.
  auto none = sqlx::NewExecutor(sqlx::DB::Open("postgres", "postgres://x@127.0.0.1:1/x"));
  // EXPECT_THROW checks only the type, so the inner catch compares the message and throws again
  // for the outer check.
  EXPECT_THROW(
      {
        try {
          schema::GetRoutine(*none, "tolvan", "rt", "p", "PROCEDURE", common::Version("10.5"));
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "PostgreSQL version 10.5.0 does not support procedures, only functions are available");
          throw;
        }
      },
      std::exception);
}

TEST(PostgresRoutineTemplateTest, PlaceholdersAndSizes) {
  // information_schema reports types such as enums as USER-DEFINED, where no typed literal can be
  // chosen, hence NULL. The bytea case is '\x', the empty value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"interval", "0"},          {"point", "0"},
      {"jsonb", "'{}'::jsonb"},   {"json", "'{}'::json"},
      {"timestamp with time zone", "'2024-01-01 12:00:00'"},
      {"time with time zone", "'12:00:00'"},
      {"numeric", "0.0"},         {"bytea", "'\\x'"},
      {"USER-DEFINED", "NULL"},   {"boolean", "FALSE"}};
  for (const auto& [type, want] : cases) EXPECT_EQ(schema::generateParameterPlaceholder(type), want) << type;

  schema::Routine f;
  f.Name = "f";
  f.Type = "FUNCTION";
  // With no parameters the call stays on one line, and with no comment set the heading falls back
  // to the name.
  EXPECT_EQ(schema::generateFunctionCallSql(f), "-- f\nSELECT f();");
  schema::RoutineParameter name, amount, out;
  name.ParamName = "name";
  name.DataType = "character varying";
  name.CharMaxLen = 20;
  amount.OrdinalPos = 2;
  amount.DataType = "numeric";
  amount.NumPrecision = 10;
  amount.NumScale = 2;
  out.ParamMode = "OUT";
  out.ParamName = "o";
  out.DataType = "integer";
  f.Parameters = {{name, amount, out}};
  // amount has no name, so its position 2 gives p2, and precision 10 with scale 2 gives
  // numeric(10,2). The OUT parameter is left out, as a SELECT call passes no argument for it.
  EXPECT_EQ(schema::generateFunctionCallSql(f),
            "-- f\nSELECT f(\n    -- name character varying(20)\n    '',\n    -- p2 numeric(10,2)\n    0.0\n);");
  f.Type = "function";
  EXPECT_EQ(schema::GetCreateRoutineSql(f), "");
}

}  // namespace
}  // namespace tolvan::postgresql
