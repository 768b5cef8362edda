// The SQL Server tab's job channels through the page client against the
// TDS responder: whole-schema and table exports, a table copy between two
// tabs, structure and data syncs, a workbook import, and every request
// method from one table. The responder answers the catalogue statements of
// the scripted tables below and records every batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/workbook.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlserver {
namespace {

using namespace tabtest;

// The order must match the cells of the rows built in TableRules: eleven names here, eleven cells
// there. A name added or moved here needs the same change in the index rows.
const std::vector<std::string> kIndexCols = {"schema_name", "table_name",   "index_name",  "index_type",
                                             "is_unique",   "is_primary_key", "is_clustered", "is_disabled",
                                             "fill_factor", "filter_definition", "comment"};

// A column of a scripted table. The type is only compared with "int"; whatever else it holds is
// served as a 50-character text column.
struct Col {
  std::string name, type = "int";
  // Position in the primary key counted from 1, with 0 for a column outside the key. It also
  // decides nullability: key columns are reported as not nullable, the others as nullable.
  int key = 0;
  bool identity = false;
};
// A secondary index only. The primary key is described by Col::key and Table::pk instead.
struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> cols;
};
// A one-column foreign key. The referenced table is taken to be in the same schema as the table
// that holds the key.
struct Fk {
  std::string name, col, refTable, refCol;
};
// One scripted table: its catalogue answers, its rows (cells as text).
struct Table {
  // Tests fill this struct by position, so the order of the fields is part of its use: a field put
  // in the middle would shift the initializers below.
  std::string schema, name;
  std::vector<Col> cols;
  // Empty means the question for the primary key's name is answered with no row, as for a table
  // that has none.
  std::string pk;
  std::vector<Index> indexes;
  std::vector<Fk> fks;
  std::vector<std::string> triggers;
  // Cells stand in the order of cols, because Typed pairs them with the column list only by
  // position.
  std::vector<Row> rows;
};

// Builds a rule whose result columns carry real types. The types decide how a job writes the
// values: an INT cell 1 comes out as 1, an NVARCHAR cell ann as N'ann'. The key names how the text
// is matched, here "regex".
json Typed(const std::string& key, const std::string& text, const std::vector<Col>& cols, const std::vector<Row>& rows) {
  json c = json::array();
  for (const auto& col : cols) c.push_back({{"name", col.name}, {"type", col.type == "int" ? "INT" : "NVARCHAR(50)"}});
  return {{key, text}, {"columns", c}, {"rows", json(rows)}};
}
// Puts a backslash before each regex metacharacter, so that a quoted name is matched literally:
// [hr].[staff] becomes \[hr\]\.\[staff\]. Unescaped, the brackets would be character classes
// matching one letter each.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string("[]().*\\^$|?+{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The word in either letter case, as a pattern.
std::string AnyCase(const std::string& word) {
  std::string out;
  // Each letter becomes a two-character class, so "from" turns into [fF][rR][oO][mM]. The words
  // passed in are plain letters; a metacharacter would not be escaped here.
  for (char c : word) out += std::string("[") + char(std::tolower(c)) + char(std::toupper(c)) + "]";
  return out;
}

// Every statement the catalogue and the jobs send about the table.
std::vector<json> TableRules(const Table& t) {
  // Schema and table fill the placeholders of the catalogue statements. The rules match on the
  // finished text, so a change to a statement or to how its parameters are written must reach both
  // sides through Sent.
  const std::vector<std::string> st = {t.schema, t.name};
  std::vector<json> out;
  // The row count is taken from the scripted rows, so it agrees with the COUNT(*) answer further
  // down.
  out.push_back(Rule(Sent(schema::kTableSummarySql, st), {"schema_name", "table_name", "table_type", "row_count"},
                     {{t.schema, t.name, "BASE TABLE", std::to_string(t.rows.size())}}));
  out.push_back(Rule(Sent(schema::kTableExtPropsSql, st), {"property_name", "property_value"}, {}));
  std::vector<Row> fields;
  // True once any column is an identity column. It drives the has_identity answer and whether the
  // current identity value is served at all.
  bool identity = false;
  for (size_t i = 0; i < t.cols.size(); i++) {
    const Col& c = t.cols[i];
    identity = identity || c.identity;
    // JSON null becomes a NULL cell. A column outside the key has NULL as its key position, not 0,
    // and a column without identity has NULL in both identity value cells.
    json id = c.identity ? json("1") : json(nullptr), key = c.key ? json(std::to_string(c.key)) : json(nullptr);
    const bool text = c.type != "int";
    // The cells follow kFieldCols by position. A text column reports length 50 and 100 bytes,
    // since NVARCHAR takes two bytes a character, and no precision; an int column reports
    // precision 10 and scale 0 and no length.
    fields.push_back({t.schema, t.name, c.name, std::to_string(i + 1), nullptr, nullptr, c.key ? "0" : "1", c.type,
                      text ? json("50") : json(nullptr), text ? json("100") : json(nullptr), text ? json(nullptr) : json("10"),
                      text ? json(nullptr) : json("0"),
                      nullptr, nullptr, nullptr, c.identity ? "1" : "0", id, id, "0", nullptr, "0", "0", "0", "0",
                      "0", "0", nullptr, nullptr, key});
  }
  out.push_back(Rule(Sent(schema::kFieldsSql, st), kFieldCols, fields));
  out.push_back(Rule(Sent(schema::kHasIdentitySql, st), {"has_identity"}, {{identity ? "1" : "0"}}));
  // Served only for identity tables. The value is fixed and does not follow the scripted rows.
  if (identity) out.push_back(Rule(schema::IdentityCurrentSql(t.schema, t.name), {"current_value"}, {{"9"}}));
  std::vector<Row> idx, idxCols;
  for (const auto& i : t.indexes) {
    // Secondary indexes are always nonclustered, enabled and not primary here; uniqueness is the
    // only property a test can choose.
    idx.push_back({t.schema, t.name, i.name, "NONCLUSTERED", i.unique ? "1" : "0", "0", "0", "0", "0", nullptr, nullptr});
    for (size_t k = 0; k < i.cols.size(); k++)
      idxCols.push_back({t.schema, t.name, i.name, i.cols[k], std::to_string(k + 1), "0", "0"});
  }
  // The primary key's columns join the index columns under the key's name, with Col::key as their
  // position. For dbo.orders of the paste test this gives b at 1 for UQ_b and id at 1 for
  // PK_src_orders.
  for (const auto& c : t.cols)
    if (c.key) idxCols.push_back({t.schema, t.name, t.pk, c.name, std::to_string(c.key), "0", "0"});
  out.push_back(Rule(Sent(schema::kIndexesSql, st), kIndexCols, idx));
  out.push_back(Rule(Sent(schema::kIndexColumnsSql, st),
                     {"schema_name", "table_name", "index_name", "column_name", "column_position", "is_descending",
                      "is_included_column"},
                     idxCols));
  std::vector<Row> fks, fkCols;
  for (const auto& f : t.fks) {
    // Both actions are NO_ACTION and the key is enabled. The constraint's name ties this row to
    // its column row below.
    fks.push_back({t.schema, t.name, f.name, t.schema, f.refTable, "NO_ACTION", "NO_ACTION", "0", "0", ""});
    fkCols.push_back({f.name, t.schema, t.name, f.col, "1", t.schema, f.refTable, f.refCol});
  }
  out.push_back(Rule(Sent(schema::kForeignKeysSql, st),
                     {"schema_name", "table_name", "constraint_name", "referenced_schema_name", "referenced_table_name",
                      "update_rule", "delete_rule", "is_disabled", "is_not_for_replication", "comment"},
                     fks));
  out.push_back(Rule(Sent(schema::kForeignKeyColumnsSql, st),
                     {"constraint_name", "schema_name", "table_name", "column_name", "ordinal_position",
                      "referenced_schema_name", "referenced_table_name", "referenced_column_name"},
                     fkCols));
  // Scripted tables have no check constraints, yet the statement still needs a rule, so it is
  // answered with columns and no rows.
  out.push_back(Rule(Sent(schema::kChecksSql, st),
                     {"schema_name", "table_name", "constraint_name", "check_clause", "is_disabled", "comment"}, {}));
  std::vector<Row> triggers;
  // The flags and the definition have to agree: only is_insert is set, as the text says AFTER
  // INSERT.
  for (const auto& tr : t.triggers)
    triggers.push_back({t.schema, t.name, tr, "0", "0", "1", "0", "0",
                        "CREATE TRIGGER [" + t.schema + "].[" + tr + "] ON [" + t.schema + "].[" + t.name +
                            "] AFTER INSERT AS SET NOCOUNT ON;",
                        nullptr});
  out.push_back(Rule(Sent(schema::kTriggersSql, st),
                     {"schema_name", "table_name", "trigger_name", "is_disabled", "is_instead_of_trigger", "is_insert",
                      "is_update", "is_delete", "definition", "comment"},
                     triggers));
  // A table without a key gets an empty result and not a row holding an empty name.
  out.push_back(Rule(Sent(schema::kPrimaryKeyNameSql, st), {"constraint_name"},
                     t.pk.empty() ? std::vector<Row>{} : std::vector<Row>{{t.pk}}));
  // The rows, however a job counts and reads them.
  const std::string from = Escaped("[" + t.schema + "].[" + t.name + "]");
  // The pattern ends with the closing bracket of the quoted table name, so a table such as
  // [sales].[t] does not also answer for a longer name that starts with t.
  const std::string select = "^" + AnyCase("select") + " ", in = " " + AnyCase("from") + " " + from;
  // This rule has to stand before the next one, whose .* would match a COUNT(*) query too and
  // answer it with the table's rows.
  out.push_back(Typed("regex", select + AnyCase("count") + "\\(\\*\\)" + in, {{"n"}}, {{std::to_string(t.rows.size())}}));
  // The same full set of rows is returned whatever filter, order or paging the query asks for.
  out.push_back(Typed("regex", select + ".*" + in, t.cols, t.rows));
  return out;
}

// The schema's table list in both catalogue forms.
std::vector<json> SchemaRules(const std::string& schemaName, const std::vector<std::string>& tables) {
  // An empty table list yields two rules with columns and no rows, which is how the paste test
  // presents a schema that holds no tables yet. The row count in the list is fixed at 0; the real
  // one comes from the table's own summary.
  std::vector<Row> names, summaries;
  for (const auto& t : tables) {
    names.push_back({t});
    summaries.push_back({schemaName, t, "BASE TABLE", nullptr, "0", nullptr});
  }
  return {Rule(Sent(schema::kAllTableSql, {schemaName}), {"table_name"}, names),
          Rule(Sent(schema::kTableSummaryListSql, {schemaName}),
               {"schema_name", "table_name", "table_type", "table_owner", "row_count", "comment"}, summaries)};
}

// A rule for a statement matched by its exact text that returns no result set and affects no rows.
json Ok(const std::string& sql) { return {{"sql", sql}, {"rowsAffected", 0}}; }

// A test hands its rules to Serve, drives browser-side jobs with Steps, then reads what the page
// received with Seen and File and what the server received with SentSince. The responder is shared
// by the tests, so its log of batches grows from one test to the next, while each test has its own
// directory.
class SqlServerJobsPeerTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The responder, the tab's routes and the page schemas have to
  // be in place before a scenario opens a tab.
  static void SetUpTestSuite() {
    Peer::Shared();
    RegisterDatabaseRoutes();
    mysql::testing::ServePageSchemas();
  }
  void SetUp() override {
    // The responder outlives a test, so its encryption mode is set again for each one.
    tds().SetEncryption(TdsResponder::kEncryptNotSup);
    // A new directory per test keeps results apart; both sync tests, for example, write their
    // result under the name "sync".
    dir_ = std::make_unique<testpeer::TempDir>("tolvan-mssql-jobs-");
  }
  TdsResponder& tds() { return *Peer::Shared().tds; }
  // The rules, then the transactions and settings every job may send.
  void Serve(std::vector<json> rules) {
    // Appended after the test's own rules, so a rule for an exact statement comes before the broad
    // prefixes below.
    for (const char* s : {"BEGIN TRANSACTION", "COMMIT TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION",
                          "IF @@TRANCOUNT > 0 COMMIT TRANSACTION", "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
                          "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"})
      rules.push_back(Ok(s));
    // Reports no open transaction: a nesting count of 0 and a transaction state of 0.
    rules.push_back(Rule("SELECT @@TRANCOUNT, XACT_STATE()", {"a", "b"}, {{"0", "0"}}));
    // One affected row is reported however many tuples the INSERT carries, so the tests judge
    // inserts by their text and not by this count.
    rules.push_back({{"prefix", "INSERT INTO "}, {"rowsAffected", 1}});
    // A wrapped INSERT is one batch that begins with SET IDENTITY_INSERT, so the INSERT INTO
    // prefix would not match it and it needs a rule of its own.
    rules.push_back({{"prefix", "SET IDENTITY_INSERT "}, {"rowsAffected", 1}});
    rules.push_back({{"prefix", "CREATE "}, {"rowsAffected", 0}});
    rules.push_back({{"prefix", "ALTER "}, {"rowsAffected", 0}});
    rules.push_back({{"prefix", "DROP "}, {"rowsAffected", 0}});
    rules.push_back({{"prefix", "EXEC "}, {"rowsAffected", 0}});
    rules.push_back(VersionRule());
    tds().SetScript(Script(rules).dump());
  }
  // The connection settings a tab opens with. The port comes from the running responder, so the
  // record can only be built once the peer is up.
  json Record(const std::string& db = "shop") {
    return {{"dbType", 4},  {"host", "127.0.0.1"},  {"port", tds().port()}, {"user", "sa"},
            {"password", kPassword}, {"timeout", 5}, {"defaultDb", db}};
  }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return fileutil::ReadFile(Dir() + "/" + name); }
  // A step's transcript lies in the file of its name plus ".json", beside what the job wrote. For
  // the name "schemas.sql", Seen reads schemas.sql.json and File reads schemas.sql itself.
  json Seen(const std::string& name) const { return json::parse(File(name + ".json")); }
  // Runs the steps in one page client process. The function has to return void, because
  // ASSERT_TRUE leaves it with a plain return.
  void Steps(const json& steps, const std::string& scenario = "steps") {
    json args = {{"record", Record()}, {"dir", Dir()}, {"steps", steps}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlserver-jobs", scenario, args.dump(), 300);
    ASSERT_TRUE(r.ok) << r.output;
  }
  // Takes the number of batches logged before the test acted, so that earlier tests' statements do
  // not count. Calling it with 0 would include them.
  std::vector<std::string> SentSince(size_t from) {
    std::vector<std::string> out;
    auto all = tds().Batches();
    for (size_t i = from; i < all.size(); i++) out.push_back(all[i].sql);
    return out;
  }
  // How a job's channel ends on success. A refused job closes with code 1 and a reason instead.
  static json Closed() { return {{"code", 0}, {"reason", ""}}; }
  static json SqlProperty() { return {{"ddl", true}, {"dml", true}, {"batch", true}}; }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// Index of the first text at or after from that holds part; npos if none.
size_t Find(const std::string& all, const std::string& part, size_t from = 0) { return all.find(part, from); }

// Two identity tables in one schema and, below, a table without identity in another. Together they
// show that an export wraps the rows of the first two and leaves the third plain. Other tests copy
// them before changing anything.
const Table kOrders = {"sales", "orders", {{"id", "int", 1, true}, {"note", "nvarchar"}}, "PK_orders",
                       {}, {}, {}, {{"1", "a"}, {"2", "b"}}};
const Table kItems = {"sales", "items", {{"id", "int", 1, true}, {"order_id", "int"}}, "PK_items",
                      {}, {}, {}, {{"7", "1"}}};
const Table kStaff = {"hr", "staff", {{"id", "int", 1}, {"name", "nvarchar"}}, "PK_staff", {}, {}, {}, {{"1", "ann"}}};

TEST_F(SqlServerJobsPeerTest, SchemaExportWritesSchemasTablesViewsAndRoutines) {
  std::vector<json> rules;
  for (const auto& t : {kOrders, kItems, kStaff})
    for (auto& r : TableRules(t)) rules.push_back(r);
  // The order given here, items before orders, is the order the exported script is expected to
  // have.
  for (auto& r : SchemaRules("sales", {"items", "orders"})) rules.push_back(r);
  for (auto& r : SchemaRules("hr", {"staff"})) rules.push_back(r);
  // The catalogue lists hr before sales.
  rules.push_back(Rule(schema::kSchemaSummaryListSql, {"schema_name", "schema_owner", "comment"},
                       {{"dbo", "dbo", ""}, {"hr", "dbo", ""}, {"sales", "dbo", ""}}));
  const std::vector<std::string> viewCols = {"schema_name", "view_name", "view_definition", "comment",
                                             "is_schema_bound"};
  rules.push_back(Rule(Sent(schema::kViewListSql, {"sales"}), viewCols,
                       {{"sales", "v_big", "CREATE VIEW [sales].[v_big] AS SELECT id FROM sales.orders", "", "0"}}));
  rules.push_back(Rule(Sent(schema::kViewListSql, {"hr"}), viewCols, {}));
  const std::vector<std::string> routineCols = {"schema_name", "routine_name", "routine_type", "is_ms_shipped",
                                                "comment"};
  rules.push_back(Rule(Sent(schema::kRoutineListSql, {"sales"}), routineCols, {{"sales", "p_total", "PROCEDURE", "0", nullptr}}));
  rules.push_back(Rule(Sent(schema::kRoutineListSql, {"hr"}), routineCols, {}));
  rules.push_back(Rule(Sent(schema::kRoutineSql, {"sales", "p_total"}),
                       {"schema_name", "routine_name", "routine_type", "routine_definition", "is_ms_shipped", "comment"},
                       {{"sales", "p_total", "PROCEDURE", "CREATE PROCEDURE [sales].[p_total] AS SELECT COUNT(*) FROM sales.orders",
                         "0", nullptr}}));
  // The procedure has no parameters. With no rows to return, one column is enough for the answer.
  rules.push_back(Rule(Sent(schema::kRoutineParametersSql, {"sales", "p_total"}), {"schema_name"}, {}));
  Serve(rules);
  // Both jobs use the same tab. The first writes a SQL script; the second, with another export
  // type, writes a workbook that describes the table's columns.
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"db", "shop"}, {"schemas", {"sales", "hr"}}, {"property", SqlProperty()}}},
          {"name", "schemas.sql"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"db", "shop"}, {"schema", "sales"}, {"tables", {"orders"}}, {"type", 4}}},
          {"name", "orders.xlsx"}}});
  ASSERT_EQ(Seen("schemas.sql")["close"], Closed()) << Seen("schemas.sql").dump();
  ASSERT_EQ(Seen("orders.xlsx")["close"], Closed()) << Seen("orders.xlsx").dump();
  auto dict = json::parse(testpeer::ReadWorkbook(Dir() + "/orders.xlsx"));
  ASSERT_EQ(dict.size(), 1u) << dict.dump();
  // Row 0 is the heading and each later row one column of the table, so row 1 is id, a key column,
  // and row 2 is note, which is nullable.
  EXPECT_EQ(dict[0]["rows"][0], json({"PriKey", "Name", "FullType", "Length", "Scala", "Nullable", "Default", "Comment"}));
  EXPECT_EQ(dict[0]["rows"][1][0], "1") << dict.dump();
  // The sheet's widths, with the padding the workbook writer adds.
  const std::vector<std::pair<std::string, int>> widths = {{"A", 10}, {"B", 30}, {"C", 20}, {"D", 10},
                                                           {"E", 10}, {"F", 10}, {"G", 20}, {"H", 40}};
  // The cast drops the fraction before comparing, so a stored width of 10.7 counts as 10.
  for (const auto& [col, w] : widths) EXPECT_EQ(int(dict[0]["widths"][col].get<double>()), w) << col;
  EXPECT_EQ(dict[0]["rows"][1][1], "id") << dict.dump();
  EXPECT_EQ(dict[0]["rows"][2][5], "Yes") << dict.dump();
  const std::string script = File("schemas.sql");
  // Each search starts where the last one matched, so the loop checks the order as well as the
  // presence. Schemas are created in catalogue order, hr first, while their contents follow the
  // request, sales first.
  size_t at = 0;
  for (const std::string part :
       {"-- hr DDL\r\nCREATE SCHEMA [hr];", "-- sales DDL\r\nCREATE SCHEMA [sales];", "-- sales.items DDL",
        "-- sales.orders DDL", "-- sales.v_big DDL", "-- sales.p_total DDL", "-- hr.staff DDL"}) {
    size_t found = Find(script, part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found;
  }
  // Each identity table's rows between its own lines; hr.staff has none.
  for (const std::string t : {"[sales].[items]", "[sales].[orders]"}) {
    // If the ON line is missing, the later searches start at npos and find nothing, so the check
    // on off fails. A missing INSERT gives npos, which is not below off and fails as well.
    size_t on = Find(script, "SET IDENTITY_INSERT " + t + " ON;\r\n");
    size_t insert = Find(script, "INSERT INTO " + t, on);
    size_t off = Find(script, "SET IDENTITY_INSERT " + t + " OFF;\r\n", on);
    ASSERT_NE(off, std::string::npos) << t << "\n" << script;
    EXPECT_LT(insert, off) << t;
  }
  EXPECT_EQ(Find(script, "SET IDENTITY_INSERT [hr]"), std::string::npos);
  EXPECT_NE(Find(script, "INSERT INTO [hr].[staff]"), std::string::npos) << script;
  // The view ends in one GO; the routine's definition is there.
  size_t view = Find(script, "-- sales.v_big DDL");
  size_t next = Find(script, "-- sales.p_total DDL");
  // Cut from the view's heading to the routine's, so a GO that belongs to another object cannot
  // satisfy or break the checks. The stored definition has no semicolon at its end; the script
  // adds one before GO.
  std::string viewText = script.substr(view, next - view);
  EXPECT_NE(Find(viewText, "SELECT id FROM sales.orders;\nGO"), std::string::npos) << viewText;
  EXPECT_EQ(Find(viewText, "GO\nGO"), std::string::npos) << viewText;
  EXPECT_EQ(Find(viewText, "GO\r\nGO"), std::string::npos) << viewText;
  EXPECT_NE(Find(script, "CREATE PROCEDURE [sales].[p_total] AS SELECT COUNT(*) FROM sales.orders", next),
            std::string::npos)
      << script;
}


// Each of the two jobs waits 2.5 s on one answer: opened back to back they
// end well within the 5 s the one after the other would take, on two
// connections whose batches interleave; no USE is sent. "SQLExecute" is
// refused.
TEST_F(SqlServerJobsPeerTest, ExportAndEditorRunAtOnce) {
  std::vector<json> rules;
  // Used twice: to pick the rule that gets the delay and, later, to tell which connection the
  // export ran on.
  const std::string summary = Sent(schema::kTableSummarySql, {"hr", "staff"});
  for (auto& r : TableRules(kStaff)) {
    // The row rules are keyed by "regex" and have no "sql" entry, so the lookup falls back to an
    // empty string instead of throwing.
    if (r.value("sql", "") == summary) r["delayMs"] = 2500;
    rules.push_back(r);
  }
  json editor = Rule("SELECT 42 AS answer", {"answer"}, {{"42"}});
  editor["delayMs"] = 2500;
  rules.push_back(editor);
  Serve(rules);
  size_t from = tds().Batches().size();
  // The measured time covers opening the tab, both parallel jobs and the refused job after them.
  const auto start = std::chrono::steady_clock::now();
  Steps({{{"open", 0}},
         {{"parallel",
           {{{"tab", 0},
             {"job", "exportTable"},
             {"request", {{"db", "shop"}, {"schema", "hr"}, {"tables", {"staff"}}, {"type", 0}, {"property", SqlProperty()}}},
             {"name", "staff.sql"}},
            {{"tab", 0},
             {"job", "sqlExecute"},
             {"rawMessages", true},
             {"request", {{"db", "shop"}, {"schema", "hr"}, {"sessionId", "e1"}, {"sql", "SELECT 42 AS answer"}}},
             {"name", "editor"}}}}},
         // A kind differing in letter case only is another kind.
         {{"tab", 0}, {"job", "SQLExecute"}, {"request", {{"sql", "SELECT 42 AS answer"}}}, {"name", "case"}}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Seen("staff.sql")["close"], Closed()) << Seen("staff.sql").dump();
  ASSERT_EQ(Seen("editor")["close"], Closed()) << Seen("editor").dump();
  // Two answers of 2,500 ms in sequence would take at least 5,000 ms, so staying under 4,500 shows
  // the waits overlapped. That leaves about two seconds for everything else in the run.
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(Seen("case")["close"], json({{"code", 1}, {"reason", "illegal channel"}})) << Seen("case").dump();
  auto all = tds().Batches();
  // Stays -1 if the batch was never sent, which the two ASSERT_GE checks below turn into a
  // failure.
  int exportConn = -1, editorConn = -1;
  size_t editorAt = 0, firstExport = all.size(), lastExport = 0;
  for (size_t i = from; i < all.size(); i++) {
    if (all[i].sql == "SELECT 42 AS answer") editorConn = all[i].connection, editorAt = i;
    // Catalogue statements name the table as the literal N'staff', row reads as [hr].[staff]; both
    // forms count as the export's batches.
    if (all[i].sql.find("N'staff'") != std::string::npos || all[i].sql.find("[hr].[staff]") != std::string::npos) {
      if (all[i].sql == summary) exportConn = all[i].connection;
      firstExport = std::min(firstExport, i);
      lastExport = i;
    }
  }
  ASSERT_GE(exportConn, 0);
  ASSERT_GE(editorConn, 0);
  EXPECT_NE(exportConn, editorConn);
  // The editor's statement was logged before the export's last one, so the export did not finish
  // first.
  EXPECT_LT(editorAt, lastExport);
  EXPECT_NE(File("staff.sql").find("INSERT INTO [hr].[staff] ([id],[name]) VALUES (1,N'ann');"), std::string::npos)
      << File("staff.sql");
  // rfind with position 0 tests only the start of the text, so a USE later in a batch would not be
  // noticed.
  for (size_t i = from; i < all.size(); i++) EXPECT_NE(all[i].sql.rfind("USE ", 0), 0u) << all[i].sql;
}

// Tab A's dbo tables pasted into tab B's schema sales: CREATE TABLE names
// the target, the names the copy clears are built from it, INSERTs of a
// 30-column table stay within the server's 2,000 parameters, identity
// values go in with IDENTITY_INSERT on, a copy without them goes in plain;
// a SQLite tab's copy is refused.
TEST_F(SqlServerJobsPeerTest, PasteCreatesTheTargetAndWrapsIdentityInserts) {
  // Its key, indexes, foreign key and trigger carry names from the source, so any that slip
  // through to the target can be found in the sent text.
  Table orders = {"dbo", "orders", {{"id", "int", 1, true}, {"a", "int"}, {"b", "int"}, {"cid", "int"}}, "PK_src_orders",
                  {{"IX_a", false, {"a"}}, {"UQ_b", true, {"b"}}}, {{"FK_src", "cid", "customers", "id"}},
                  {"TR_src"}, {{"1", "1", "1", "1"}, {"2", "2", "2", "1"}}};
  // The identity column is not part of a key, so the copy leaves it out and the target numbers the
  // rows itself.
  Table logs = {"dbo", "logs", {{"id", "int", 0, true}, {"msg", "nvarchar"}}, "", {}, {}, {}, {{"1", "x"}}};
  Table wide = {"dbo", "wide", {}, "", {}, {}, {}, {}};
  for (int i = 0; i < 30; i++) wide.cols.push_back({"c" + std::to_string(i)});
  // 100 rows of 30 columns are 3,000 values, too many for one statement of at most 2,000. At most
  // 66 rows fit, 66 * 30 = 1,980, since 67 would need 2,010.
  for (int r = 0; r < 100; r++) wide.rows.push_back(Row(30, std::to_string(r)));
  std::vector<json> rules;
  for (const auto& t : {orders, logs, wide})
    for (auto& r : TableRules(t)) rules.push_back(r);
  // The target tables the copy makes, as the target's catalogue reads them.
  for (auto t : {orders, logs, wide}) {
    // The loop variable is a copy, so changing its schema leaves the source tables as they are.
    t.schema = "sales";
    for (auto& r : TableRules(t)) rules.push_back(r);
  }
  // The target schema lists no tables, so no name in it is taken before the paste.
  for (auto& r : SchemaRules("sales", {})) rules.push_back(r);
  Serve(rules);
  const std::string file = Dir() + "/other.db";
  // Makes a real SQLite file with one table, so that the third tab opens and hands out a token;
  // the refusal then concerns the dialect and not a missing source.
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('create table t (id int)'); c.commit()",
                 file},
                {});
  const json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  size_t from = tds().Batches().size();
  // The copyTable steps come before the pastes because tokenFrom refers to the reply saved under
  // that name.
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"open", 2}, {"path", "/database/sqlite/ws"}, {"record", {{"dbType", 6}, {"host", file}}}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}, {"name", "token"}},
         {{"tab", 2}, {"request", "copyTable"}, {"payload", {{"schema", "main"}}}, {"name", "sqliteToken"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"db", "shop"}, {"schema", "sales"}, {"sourceTables", {"orders", "logs", "wide"}},
                       {"property", property}}},
          {"name", "paste"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "sqliteToken"},
          {"request", {{"db", "shop"}, {"schema", "sales"}, {"sourceTables", {"t"}}, {"property", property}}},
          {"name", "other"}}});
  ASSERT_EQ(Seen("paste")["close"], Closed()) << Seen("paste").dump();
  // Another dialect's tab is refused before anything is made.
  EXPECT_EQ(Seen("other")["close"], json({{"code", 1}, {"reason", "source dialect sqlite is not supported by this tab"}}))
      << Seen("other").dump();
  auto sent = SentSince(from);
  std::string all;
  // Joins the batches of both pastes, catalogue queries included, so an absent name was not sent
  // in any of them.
  for (auto& b : sent) all += b + "\n";
  EXPECT_NE(all.find("CREATE TABLE [sales].[orders]"), std::string::npos) << all;
  EXPECT_EQ(all.find("CREATE TABLE [sales].[t]"), std::string::npos) << all;
  EXPECT_EQ(all.find("PK_src_orders"), std::string::npos) << all;
  EXPECT_EQ(all.find("[IX_a]"), std::string::npos) << all;
  EXPECT_EQ(all.find("FK_src"), std::string::npos) << all;
  EXPECT_EQ(all.find("TR_src"), std::string::npos) << all;
  // The unique index keeps its source name, while the primary key and the trigger get names built
  // from the target table.
  EXPECT_NE(all.find("[UQ_b]"), std::string::npos) << all;
  EXPECT_NE(all.find("PK_orders"), std::string::npos) << all;
  EXPECT_NE(all.find("TR_orders_1"), std::string::npos) << all;
  int wideInserts = 0;
  for (const auto& b : sent) {
    if (b.find("INSERT INTO [sales].[orders]") != std::string::npos) {
      // The batch is found by the INSERT anywhere in it and then checked from its first character,
      // so an INSERT into orders without the wrapper fails.
      EXPECT_EQ(b.rfind("SET IDENTITY_INSERT [sales].[orders] ON; BEGIN TRY INSERT INTO [sales].[orders] ([id],", 0), 0u) << b;
    }
    if (b.find("INSERT INTO [sales].[logs]") != std::string::npos) {
      EXPECT_EQ(b.rfind("INSERT INTO [sales].[logs] ([msg]) VALUES", 0), 0u) << b;
    }
    if (b.rfind("INSERT INTO [sales].[wide]", 0) == 0) {
      wideInserts++;
      // Each tuple opens one parenthesis and the column list one more, which is subtracted: 67
      // parentheses mean 66 rows. The values are plain digits and add none.
      size_t tuples = std::count(b.begin(), b.end(), '(') - 1;
      EXPECT_LE(tuples, 66u) << b.substr(0, 200);
    }
  }
  // With at most 66 rows per statement, 100 rows need two.
  EXPECT_EQ(wideInserts, 2);
}


// dbo of tab A onto sales of tab B: t altered to the source's definition
// without reseeding, newt created in sales with its extra DDL, NEWT (only
// in sales: the names are compared exactly) and old_t dropped.
TEST_F(SqlServerJobsPeerTest, StructureSyncAltersCreatesAndDrops) {
  // Differs from the target's t only by the column note, so the expected change is a single added
  // column.
  Table src = {"dbo", "t", {{"id", "int", 1, true}, {"note", "nvarchar"}}, "PK_t", {}, {}, {}, {}};
  Table dst = {"sales", "t", {{"id", "int", 1, true}}, "PK_t", {}, {}, {}, {}};
  Table created = {"dbo", "newt", {{"id", "int", 1}}, "PK_newt", {{"IX_n", false, {"id"}}}, {}, {}, {}};
  // Spelled like newt except for case. Were names compared without case, the two would pair up and
  // there would be neither a CREATE nor a DROP.
  Table upper = {"sales", "NEWT", {{"id", "int", 1}}, "PK_NEWT", {}, {}, {}, {}};
  Table old = {"sales", "old_t", {{"id", "int", 1}}, "PK_old_t", {}, {}, {}, {}};
  std::vector<json> rules;
  for (const auto& t : {src, dst, created, upper, old})
    for (auto& r : TableRules(t)) rules.push_back(r);
  for (auto& r : SchemaRules("dbo", {"t", "newt"})) rules.push_back(r);
  for (auto& r : SchemaRules("sales", {"t", "NEWT", "old_t"})) rules.push_back(r);
  Serve(rules);
  size_t from = tds().Batches().size();
  // The source token is fetched from the first tab before the second one uses it. execAfter equals
  // the number of compared tables, t, newt, NEWT and old_t, which is also the size checked for
  // byTable.
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "structSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "structSync"},
          {"tokenFrom", "token"},
          {"execAfter", 4},
          {"request", {{"db", "shop"}, {"schema", "sales"}, {"property", {{"allTable", true}}}}},
          {"name", "sync"}}});
  auto sync = Seen("sync");
  ASSERT_EQ(sync["close"], Closed()) << sync.dump();
  std::map<std::string, json> byTable;
  for (auto& m : sync["messages"])
    if (m["method"] == "structSyncProcess") {
      // The message text is itself JSON inside a string, so it is parsed a second time. Keying by
      // exact name keeps newt and NEWT as separate entries.
      auto p = json::parse(m["text"].get<std::string>());
      byTable[p["name"]] = p;
    }
  ASSERT_EQ(byTable.size(), 4u) << sync.dump();
  const std::string alter = byTable["t"]["sql"];
  EXPECT_NE(alter.find("ALTER TABLE [sales].[t] ADD [note]"), std::string::npos) << alter;
  // CHECKIDENT is the command that reseeds an identity column; adding note must not bring it in.
  EXPECT_EQ(alter.find("CHECKIDENT"), std::string::npos) << alter;
  const std::string create = byTable["newt"]["sql"];
  EXPECT_NE(create.find("CREATE TABLE [sales].[newt]"), std::string::npos) << create;
  EXPECT_NE(create.find("[IX_n] ON [sales].[newt]"), std::string::npos) << create;
  EXPECT_EQ(byTable["NEWT"]["sql"], "DROP TABLE [sales].[NEWT]");
  EXPECT_EQ(byTable["old_t"]["sql"], "DROP TABLE [sales].[old_t]");
  auto sent = SentSince(from);
  // The checks above read the SQL shown to the page; this one shows that a statement also reached
  // the server.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DROP TABLE [sales].[old_t]"), sent.end());
}

// A data sync of dbo.orders into the empty sales.orders: the rows go in
// with their identity values, IDENTITY_INSERT on around each batch.
TEST_F(SqlServerJobsPeerTest, DataSyncWrapsIdentityBatches) {
  Table src = kOrders;
  src.schema = "dbo";
  // Same columns and key as the source but no rows, so both source rows are missing from the
  // target and have to be inserted.
  Table dst = kOrders;
  dst.rows.clear();
  std::vector<json> rules;
  for (const auto& t : {src, dst})
    for (auto& r : TableRules(t)) rules.push_back(r);
  for (auto& r : SchemaRules("dbo", {"orders"})) rules.push_back(r);
  for (auto& r : SchemaRules("sales", {"orders"})) rules.push_back(r);
  Serve(rules);
  size_t from = tds().Batches().size();
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "dataSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "token"},
          {"request", {{"db", "shop"}, {"schema", "sales"}, {"property", {{"stream", true}, {"tables", {"orders"}}}}}},
          {"name", "sync"}}});
  ASSERT_EQ(Seen("sync")["close"], Closed()) << Seen("sync").dump();
  int inserts = 0;
  for (const auto& b : SentSince(from)) {
    if (b.find("INSERT INTO [sales].[orders]") == std::string::npos) continue;
    inserts++;
    EXPECT_EQ(b.rfind("SET IDENTITY_INSERT [sales].[orders] ON; BEGIN TRY INSERT INTO [sales].[orders] ([id],", 0), 0u) << b;
  }
  // Both rows travel in a single INSERT.
  EXPECT_EQ(inserts, 1);
}

// Workbooks into identity tables: sales.logs, whose identity column is no
// key and is left out of its INSERTs, gets plain ones; sales.orders, whose
// identity key is written, wrapped ones; a table whose identity question
// fails is asked once and gets plain INSERTs.
TEST_F(SqlServerJobsPeerTest, WorkbookImportWrapsOnlyIdentityValues) {
  Table flaky = {"sales", "flaky", {{"id", "int", 1}, {"note", "nvarchar"}}, "PK_flaky", {}, {}, {}, {}};
  std::vector<json> rules;
  // Pushed before the rules of flaky, which also answer this statement. The earlier rule has to be
  // the one used, so moving this line below the loop would take the failure away.
  rules.push_back({{"sql", Sent(schema::kHasIdentitySql, {"sales", "flaky"})},
                   {"error", {{"message", "denied"}, {"code", 229}}}});
  Table logs = {"sales", "logs", {{"id", "int", 0, true}, {"msg", "nvarchar"}}, "", {}, {}, {}, {}};
  for (const auto& t : {kOrders, logs, flaky})
    for (auto& r : TableRules(t)) rules.push_back(r);
  Serve(rules);
  // Writes a workbook with one sheet, named after the table it is meant for. N in the row pattern
  // becomes the row's number from 1, so "N,vN" gives "3,v3" in the third data row. The cells are
  // stored as strings, which is why ids arrive as N'1'.
  auto book = [&](const std::string& name, const std::string& sheet, const std::string& header, int rows,
                  const std::string& row) {
    const std::string path = Dir() + "/" + name;
    testpeer::Run({"/usr/bin/python3", "-c",
                   "import sys, openpyxl\n"
                   "wb = openpyxl.Workbook(); ws = wb.active; ws.title = sys.argv[2]\n"
                   "ws.append(sys.argv[3].split(','))\n"
                   "for i in range(1, int(sys.argv[4]) + 1): ws.append([c.replace('N', str(i)) for c in sys.argv[5].split(',')])\n"
                   "wb.save(sys.argv[1])\n",
                   path, sheet, header, std::to_string(rows), row},
                  {});
    return path;
  };
  // Cells go to the columns by position: the first, logs' identity, is
  // not written.
  const std::string noId = book("noid.xlsx", "logs", "id,msg", 3, "N,vN");
  const std::string withId = book("withid.xlsx", "orders", "id,note", 3, "N,vN");
  // 600 rows are enough for two INSERTs, so the test also sees what happens after the identity
  // question has failed once.
  const std::string failing = book("flaky.xlsx", "flaky", "id,note", 600, "N,vN");
  size_t from = tds().Batches().size();
  json jobs = json::array();
  // One job per workbook, with the same request for the three of them; the sheet name alone
  // selects the table.
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"noid", noId}, {"withid", withId}, {"flaky", failing}})
    jobs.push_back({{"kind", "importXlsx"},
                    {"request", {{"db", "shop"}, {"schema", "sales"}, {"batch", true}}},
                    {"name", name},
                    {"files", {file}}});
  json args = {{"record", Record()}, {"path", "/database/sqlserver/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 300);
  ASSERT_TRUE(r.ok) << r.output;
  for (const std::string name : {"noid", "withid", "flaky"})
    ASSERT_EQ(Seen(name)["close"], Closed()) << name << ": " << Seen(name).dump();
  std::vector<std::string> orders, plain;
  int flakyInserts = 0, flakyAsked = 0;
  for (const auto& b : SentSince(from)) {
    if (b.find("INSERT INTO [sales].[orders]") != std::string::npos) orders.push_back(b);
    if (b.find("INSERT INTO [sales].[logs]") != std::string::npos) plain.push_back(b);
    if (b.find("INSERT INTO [sales].[flaky]") != std::string::npos) {
      flakyInserts++;
      EXPECT_EQ(b.rfind("INSERT INTO [sales].[flaky]", 0), 0u) << b.substr(0, 200);
    }
    // The comparison adds 1 for each batch that is exactly the identity question for flaky.
    flakyAsked += b == Sent(schema::kHasIdentitySql, {"sales", "flaky"});
  }
  ASSERT_EQ(plain.size(), 1u) << json(plain).dump();
  // Only msg is written. The id cells 1 to 3 of the sheet are dropped, while the second cells
  // still land in msg.
  EXPECT_EQ(plain[0].rfind("INSERT INTO [sales].[logs] ([msg]) VALUES (N'v1'),(N'v2'),(N'v3')", 0), 0u) << plain[0];
  ASSERT_EQ(orders.size(), 1u) << json(orders).dump();
  EXPECT_EQ(orders[0].rfind("SET IDENTITY_INSERT [sales].[orders] ON; BEGIN TRY INSERT INTO [sales].[orders] ([id],[note]) "
                            "VALUES (N'1',N'v1'),", 0),
            0u)
      << orders[0];
  EXPECT_EQ(flakyInserts, 2);
  // Its question failed: asked again for its second insert.
  EXPECT_EQ(flakyAsked, 2);
}

// Every request method once: one answer each (under its name, or "error"
// where the responder has no answer), "error" for a payload that is not
// JSON where one is read, and no request answered twice.
TEST_F(SqlServerJobsPeerTest, EveryMethodAnswersOnce) {
  // Only two statements get an answer of their own besides what Serve adds, so methods that ask
  // for other things are expected to reply with "error".
  Serve({Rule("SELECT 1 AS x", {"x"}, {{"1"}}), Rule(Sent(schema::kTableExistSql, {"dbo", "nope"}), {"x"}, {})});
  json args = {{"record", Record()}, {"dir", Dir()}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlserver-jobs", "methods", args.dump(), 300);
  ASSERT_TRUE(r.ok) << r.output;
  auto replies = json::parse(File("methods.json"));
  // The replies are keyed by method, so the size counts distinct methods; adding or removing a
  // request method changes this number.
  EXPECT_EQ(replies.size(), 59u) << replies.dump();
  // The reply is the token that a paste takes as its source; only its length is checked.
  EXPECT_EQ(replies["copyTable"].get<std::string>().size(), 36u);
}

}  // namespace
}  // namespace tolvan::sqlserver
