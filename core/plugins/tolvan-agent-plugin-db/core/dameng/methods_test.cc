// The DM tab's request methods and editor channels through the page client,
// on the scripted stand-in server: a DM 8.1.3 (and a 7.0.0) server whose HR
// holds T (key ID) and IT (identity key ID), its users, tablespaces and V$
// rows. The method table itself is compared with the Oracle one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::dameng {
namespace {

using json = nlohmann::json;
using oracle::schema::testing::Failing;
using oracle::schema::testing::Names;
using oracle::schema::testing::Rule;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;
namespace st = oracle::schema::statements;

// Rows as they stand (braced lists of one or two cells read as something
// else).
json Rows(const std::vector<std::vector<json>>& rows) {
  // Built by push_back because nlohmann's braced lists guess: {{"MAIN", "OPEN"}} would become the
  // object {"MAIN": "OPEN"} instead of one row with two cells.
  json out = json::array();
  for (auto& r : rows) out.push_back(json(r));
  return out;
}

// The DM column statement's rows of a table: ID NUMBER NOT NULL (identity
// when asked), NAME VARCHAR2.
json ColumnRules(const std::string& table, bool identity, bool keyed) {
  // Starts from the shared column headings and adds the two identity ones at the end. The cells
  // below are matched to them by position, so a heading added here needs a cell in both rows.
  json cols = oracle::schema::testing::FieldCols();
  cols.push_back({{"name", "IDENT_SEED_VAL"}});
  cols.push_back({{"name", "IDENT_INCR_VAL"}});
  // The identity flag changes three cells of ID together: YES with seed 1 and increment 1, or NO
  // with two nulls.
  json rows = {{"HR", table, "ID", nullptr, "0", "NUMBER", "22", nullptr, nullptr, nullptr, nullptr, "1", nullptr, "NO",
                nullptr, identity ? "YES" : "NO", identity ? json("1") : json(nullptr), identity ? json("1") : json(nullptr)},
               {"HR", table, "NAME", nullptr, "1", "VARCHAR2", "20", nullptr, nullptr, "20", "C", "2", nullptr, "NO",
                nullptr, "NO", nullptr, nullptr}};
  // A keyed table has ID as its one key column, at position 1; otherwise the key statement still
  // gets an answer, with no rows.
  json keys = keyed ? Rows({{"HR", table, "ID", "1"}}) : json::array();
  return {Rule(st::kColumnsDm, cols, rows), Rule(st::kKeys, Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "POSITION"}), keys)};
}

// A DM server of the banner: the session start, the front rules, the
// dictionary, every other change answered as done.
std::string Server(const std::string& banner, json front, json columns = ColumnRules("T", false, true)) {
  // Order decides which answer wins. The caller's front rules come before the general ones, so a
  // test can make SET SCHEMA "HR" fail although a later prefix rule accepts any SET SCHEMA.
  json rules = {Rule("SELECT 1 FROM DUAL", Names({"1"}), Rows({{"1"}})), Rule("SELECT * FROM V$VERSION", Names({"BANNER"}), Rows({{banner}}))};
  for (auto& r : front) rules.push_back(r);
  for (auto& r : columns) rules.push_back(r);
  // The first tablespace statement fails here on purpose, so the names can only come from the DM
  // one. The last rule matches any exec at all and has to stay last, or it would hide the rules
  // after it.
  json more = {
      {{"prefix", "SET SCHEMA "}},
      Rule("select ROWID from \"HR\".\"T\" WHERE ROWNUM = 1", Names({"ROWID"}), Rows({{"AAB1"}})),
      Rule("SELECT count(1) AS totalCount FROM \"HR\".\"T\" WHERE ID > 1\r\n", Names({"TOTALCOUNT"}), Rows({{"120"}})),
      {{"prefix", "SELECT ROWID,\"HR\".\"T\".* FROM"}, {"columns", Names({"ROWID", "ID", "NAME"})}, {"rows", Rows({{"AAB1", "1", "a"}})}},
      Rule(st::kTableList, oracle::schema::testing::SummaryCols(), json::array()),
      Failing(st::kTablespaceNames, "DM-5504: no such view DBA_TABLESPACES"),
      Rule(st::kTablespaceNamesDm, Names({"TABLESPACE_NAME"}), Rows({{"MAIN"}, {"TEMP"}})),
      Rule(st::kUserSettingsDm, Names({"DEFAULT_TABLESPACE", "ACCOUNT_STATUS"}), Rows({{"MAIN", "OPEN"}}), json::array({"HR"})),
      Rule(st::kSessionCountDm, Names({"VALUE"}), Rows({{"9"}})),
      Rule(st::kStatsDm, Names({"NAME", "VALUE"}), Rows({{"sql executed count", "42"}})),
      {{"regex", "V\\$(MEM_POOL|BUFFERPOOL|SESSIONS)"}, {"columns", Names({"VALUE"})}, {"rows", Rows({{"0"}})}},
      Rule(st::kMatViewListDm,
           Names({"OWNER", "MVIEW_NAME", "QUERY", "REFRESH_MODE", "REFRESH_METHOD", "LAST_REFRESH_DATE"}),
           Rows({{"HR", "T_MV", "SELECT ID FROM T", "DEMAND", "COMPLETE", nullptr}})),
      Rule("EXPLAIN SELECT * FROM T", Names({"PLAN"}), Rows({{"1 #NSET2: [1, 1, 1]"}, {"2 #CSCN2: [1, 1, 1]; T"}})),
      Rule("SELECT * FROM T", Names({"ID", "NAME"}), Rows({{"1", "a"}})),
      {{"prefix", "SAVEPOINT "}},
      {{"prefix", "ROLLBACK TO SAVEPOINT "}},
      {{"kind", "exec"}, {"rowsAffected", 1}},
  };
  for (auto& r : more) rules.push_back(r);
  // Returned as text, the form in which SetScript takes a script.
  return json{{"rules", rules}}.dump();
}

// The banner is what the scripted server reports as its version; the paging test sets an older one
// beside it.
constexpr const char* kV8 = "DM Database Server 64 V8 8.1.3.62";

// Ties a test together through a host name. The test scripts a server under that name, Run has the
// page client open a tab to it and act, the client writes the replies to a file that is parsed
// here, and Sent reads which statements the driver logged for the host. Checks can thus compare
// what the page saw with what reached the server.
class DamengMethodsTest : public ::testing::Test {
 protected:
  // The routes are set up once for the whole suite, not for each test.
  static void SetUpTestSuite() { oracle::testing::ServeDatabaseRoutes(); }
  void SetUp() override {
    // The log belongs to the driver, not to this object, so it would otherwise carry over
    // statements from earlier tests.
    ScriptedDriver::ClearLog();
    dir_ = std::make_unique<testpeer::TempDir>("tolvan-dameng-methods-");
  }
  static json Record(const std::string& host) {
    return {{"dbType", 16}, {"host", host}, {"port", 5236}, {"user", "SYSDBA"}, {"password", "pw"}};
  }
  // Runs one client scenario and returns its results, one entry per list item. The key is the name
  // under which the scenario expects its list, "calls" or "steps".
  json Run(const char* scenario, const std::string& host, const char* key, const std::vector<json>& list,
           int holdMs = 0) {
    // The same path is used by each run of a test, so the file is read before the next run
    // overwrites it.
    std::string out = dir_->path() + "/out.json";
    json args{{"record", Record(host)}, {key, list}, {"out", out}};
    // Passed only when set: it keeps the tab open after the calls, for work that goes on in the
    // background.
    if (holdMs) args["holdMs"] = holdMs;
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "dameng", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
    // A failed run gives an empty array. Callers must therefore assert the size before they index
    // into the result.
    return r.ok ? json::parse(fileutil::ReadFile(out)) : json::array();
  }
  // Sends request methods one after another; got[i] belongs to calls[i].
  json Calls(const std::string& host, const std::vector<json>& calls, int holdMs = 0) {
    return Run("calls", host, "calls", calls, holdMs);
  }
  // Drives the channels instead: editor runs, explain runs and the assistant's tool calls.
  json Steps(const std::string& host, const std::vector<json>& steps) { return Run("steps", host, "steps", steps); }
  // The host's statements of the kind, without the ping and the version.
  static std::vector<std::string> Sent(const std::string& host, const std::string& kind = "") {
    std::vector<std::string> out;
    // The ping and the version query belong to opening a connection and may come more than once,
    // which would upset checks on positions.
    for (auto& e : LogOf(host, kind))
      if ((e.kind == "exec" || e.kind == "query") && e.sql != "SELECT 1 FROM DUAL" && e.sql != "SELECT * FROM V$VERSION")
        out.push_back(e.sql);
    return out;
  }
  static bool Has(const std::vector<std::string>& sent, const std::string& sql) {
    // Compares whole statements, so a different space or line break counts as absent.
    return std::find(sent.begin(), sent.end(), sql) != sent.end();
  }
  std::unique_ptr<testpeer::TempDir> dir_;
};

// Guards the merge in MethodRows, which starts from the Oracle rows and swaps handlers by name.
// Names and groups have to stay equal, and the rows whose handler differs must be exactly the
// listed ones.
TEST(DamengMethodTable, TheOracleNamesInTheirOrderWithDmsOwnHandlersInPlace) {
  auto names = [](const std::vector<handfunc::MethodRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.name);
    return out;
  };
  const auto& dm = MethodRows();
  const auto& ora = oracle::MethodRows();
  // Must hold before the loop, which pairs the two tables by index.
  ASSERT_EQ(names(dm), names(ora));
  std::vector<std::string> own;
  for (size_t i = 0; i < dm.size(); i++) {
    EXPECT_EQ(dm[i].group, ora[i].group) << dm[i].name;
    if (dm[i].fn != ora[i].fn) own.push_back(dm[i].name);
  }
  // Listed in the Oracle table's order, not that of the handler map. The merge looks only at
  // Oracle names, so a misspelt name in the map would silently change nothing; it would show here
  // as a missing entry.
  EXPECT_EQ(own, (std::vector<std::string>{"getSchemaSummary", "getNormalIdField", "realtimeInfo", "createDb",
                                           "updateDb", "getCreateDbSql", "getUpdateDbSql", "deleteDb",
                                           "getTablespaces", "getTableData", "insertTableData", "renameTable",
                                           "dropTable", "executeSql"}));
}

// Sends nine requests through one tab and checks them from three sides: the reply, the SQL shown
// to the user, and the statements that reached the server. The second and third can differ, so
// neither stands in for the other.
TEST_F(DamengMethodsTest, DmStatementsForUsersCountersTablespacesTablesAndMatViews) {
  ScriptedDriver::SetScript("dmmeth", Server(kV8, json::array()));
  // Serves as the payload of the CREATE USER preview, which only builds text and needs no server.
  const json user = {{"name", "APP"}, {"password", "Secret123"}, {"defaultTablespace", "MAIN"}};
  auto got = Calls("dmmeth", {{{"method", "getNormalIdField"}, {"payload", json::object()}},
                              {{"method", "getCreateDbSql"}, {"text", true}, {"payload", user}},
                              {{"method", "getSchemaSummary"}, {"payload", {{"schema", "HR"}}}},
                              {{"method", "realtimeInfo"}, {"payload", ""}},
                              {{"method", "getTablespaces"}, {"payload", ""}},
                              {{"method", "getMatViewList"}, {"payload", {{"schema", "HR"}}}},
                              {{"method", "dropTable"}, {"text", true}, {"payload", {{"schema", "HR"}, {"tables", {"A", "B"}}, {"foreignKeyChecks", false}}}},
                              {{"method", "dropTable"}, {"text", true}, {"payload", {{"schema", "HR"}, {"tables", json::array({"C"})}, {"foreignKeyChecks", true}}}},
                              {{"method", "renameTable"}, {"text", true}, {"payload", {{"schema", "HR"}, {"oldTable", "A"}, {"newTable", "B"}}}}},
                   // The tab stays open for the table list the rename reads again in the background.
                   3000);
  // The indexes below follow the order of the calls above, so a call added in the middle shifts
  // them.
  ASSERT_EQ(got.size(), 9u);
  for (auto& g : got) EXPECT_FALSE(g.contains("error")) << g;
  auto& id = got[0]["reply"];
  // Picks out three fields so that others in the reply can change without breaking this
  // comparison.
  EXPECT_EQ(json({{"name", id["name"]}, {"fieldType", id["fieldType"]}, {"nullable", id["nullable"]}}),
            json({{"name", "ID"}, {"fieldType", "INT"}, {"nullable", false}}));
  EXPECT_EQ(id["formatType"], 0);
  EXPECT_EQ(got[1]["reply"].get<std::string>().rfind("CREATE USER", 0), 0u) << got[1];
  auto& summary = got[2]["reply"];
  EXPECT_EQ(summary["defaultTablespace"], "MAIN");
  // The DM settings statement yields just a default tablespace and a status, and the fields it
  // cannot fill are left out of the reply rather than sent empty.
  EXPECT_FALSE(summary.contains("temporaryTablespace")) << summary;
  EXPECT_FALSE(summary.contains("profile")) << summary;
  // The 9 is the scripted answer to the session count statement, so it shows where the number
  // comes from.
  EXPECT_EQ(got[3]["reply"]["connections"], 9);
  // These names prove the fallback: the first statement failed with an error, yet the reply is
  // complete and carries none.
  EXPECT_EQ(got[4]["reply"], json({"MAIN", "TEMP"}));
  EXPECT_EQ(got[5]["reply"][0]["schema"], "HR");
  EXPECT_EQ(got[5]["reply"][0]["name"], "T_MV");
  // Each table gets its own statement. CASCADE appears because foreignKeyChecks is false; the next
  // request sets it to true and gets the plain form.
  EXPECT_EQ(got[6]["shown"], json({"DROP TABLE \"HR\".\"A\" CASCADE", "DROP TABLE \"HR\".\"B\" CASCADE"}));
  EXPECT_EQ(got[7]["shown"], json::array({"DROP TABLE \"HR\".\"C\""}));
  // The old name carries its schema, but the new one stands alone, as DM's RENAME TO expects.
  EXPECT_EQ(got[8]["shown"], json::array({"ALTER TABLE \"HR\".\"A\" RENAME TO \"B\""}));

  auto sent = Sent("dmmeth");
  // The preview and the id column sent nothing.
  ASSERT_FALSE(sent.empty());
  // The settings query belongs to the third call. Finding it first in the log shows that the two
  // calls before it sent nothing.
  EXPECT_EQ(sent[0], st::kUserSettingsDm) << sent[0];
  for (auto* sql : {st::kSessionCountDm, st::kStatsDm, st::kTablespaceNames, st::kTablespaceNamesDm, st::kMatViewListDm})
    EXPECT_TRUE(Has(sent, sql)) << sql;
  // The drops and the rename without the schema switches, whose number and place depend on how
  // connections are opened.
  auto ran = [&] {
    std::vector<std::string> out;
    for (auto& s : Sent("dmmeth", "exec"))
      if (s.rfind("SET SCHEMA", 0) != 0) out.push_back(s);
    return out;
  };
  // Compares the full list, so it also shows that nothing ran twice and that the order was kept.
  EXPECT_EQ(ran(), (std::vector<std::string>{"DROP TABLE \"HR\".\"A\" CASCADE", "DROP TABLE \"HR\".\"B\" CASCADE",
                                             "DROP TABLE \"HR\".\"C\"", "ALTER TABLE \"HR\".\"A\" RENAME TO \"B\""}));
  // The rename read the table list again while the tab was held open.
  bool refreshed = false;
  // The refresh runs in the background and has no reply to wait for, so the log is polled for up
  // to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && !refreshed; i++) {
    refreshed = Has(Sent("dmmeth", "query"), st::kTableList);
    if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refreshed);
}

// Checks that the version does not influence the paging form: the same request goes to a V7 and a
// V8 server and must give the same statement.
TEST_F(DamengMethodsTest, PagesUseOffsetOnEveryVersion) {
  for (const char* banner : {"DM Database Server x64 V7.0.0.1", kV8}) {
    SCOPED_TRACE(banner);
    ScriptedDriver::SetScript("dmpage", Server(banner, json::array()));
    ScriptedDriver::ClearLog();
    // Page 3 of size 50 skips (3 - 1) * 50 = 100 rows, and the scripted count of 120 rows makes
    // three pages, the last one with 20 rows.
    json page = {{"schema", "HR"}, {"table", "T"}, {"size", 50}, {"page", 3}, {"where", "ID > 1"}, {"countable", true}};
    json bad = page;
    // Pages count from 1; page 0 would give a negative offset, so it is refused with an error.
    bad["page"] = 0;
    auto got = Calls("dmpage", {{{"method", "getTableData"}, {"payload", page}, {"table", true}},
                                {{"method", "getTableData"}, {"payload", bad}, {"table", true}}});
    ASSERT_EQ(got.size(), 2u);
    // Stops before the index below. Only the page query is shown; the count and the ROWID probe
    // are not.
    ASSERT_EQ(got[0]["shown"].size(), 1u) << got[0];
    std::string shown = got[0]["shown"][0];
    EXPECT_EQ(shown, "SELECT ROWID,\"HR\".\"T\".* FROM \"HR\".\"T\" WHERE ID > 1\r\n  OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY");
    // The numbers travel as strings in this reply, so comparing them with plain numbers would
    // fail.
    EXPECT_EQ(got[0]["reply"]["offset"], "100");
    EXPECT_EQ(got[0]["reply"]["totalCount"], "120");
    EXPECT_EQ(got[0]["reply"]["totalPage"], "3");
    EXPECT_EQ(got[0]["reply"]["rows"][0]["rowId"], "AAB1");
    EXPECT_EQ(got[1]["error"], "page must be at least 1");
  }
}

// After an insert the new row is selected again by the key values that the request itself carried.
// The test covers a key that is present, a later item that fails, a read-back that fails and a key
// the server assigns; the last two still count as successful inserts with an empty row.
TEST_F(DamengMethodsTest, InsertsAreReadBackByTheirKeyOrGiveAnEmptyRow) {
  // Answers only when the bound value is "7", so a read-back with a wrong key would not find the
  // row.
  json readBack = Rule("SELECT * FROM \"HR\".\"T\" WHERE \"ID\" = :1", Names({"ID", "NAME"}), Rows({{"7", "new"}}), json::array({"7"}));
  ScriptedDriver::SetScript("dmins", Server(kV8, {readBack}));
  ScriptedDriver::SetScript("dmident", Server(kV8, json::array(), ColumnRules("IT", true, true)));
  auto insert = [](const std::string& table, const std::vector<json>& list, const json& select = json::array()) {
    return json{{"method", "insertTableData"},
                {"payload", {{"schema", "HR"}, {"table", table}, {"select", select}, {"list", list}}}};
  };
  const json item = {{"fields", {"ID", "NAME"}}, {"values", {"7", "new"}}};
  // Three requests: one good row, a good row followed by one with an unknown field, and a good row
  // read back through a column that does not exist.
  auto got = Calls("dmins", {insert("T", {item}),
                             insert("T", {item, {{"fields", json::array({"X"})}, {"values", json::array({"1"})}}}),
                             insert("T", {item}, json::array({"NOPE"}))});
  ASSERT_EQ(got.size(), 3u);
  const json row = {{"nulls", {false, false}}, {"cols", {"7", "new"}}, {"rowId", ""}};
  const json empty = {{"nulls", json::array()}, {"cols", json::array()}, {"rowId", ""}};
  // rowsAffected stays 0 although the scripted server reports 1 for each exec, so the page cannot
  // use it here to tell whether the insert worked.
  EXPECT_EQ(got[0]["reply"], json({{"data", json::array({row})}, {"error", ""}, {"lastId", ""}, {"rowsAffected", 0}}));
  // The shown text has the values written in, with the numeric ID unquoted, while the statement
  // that is really sent binds them, as the log check below shows.
  EXPECT_EQ(got[0]["shown"], json::array({"INSERT INTO \"HR\".\"T\" (\"ID\",\"NAME\") VALUES (7 , 'new')"}));
  // One failing item does not undo the others: its place in data is null, the first row is still
  // returned, and the error names the unknown field.
  EXPECT_EQ(got[1]["reply"]["data"], json({row, nullptr}));
  EXPECT_EQ(got[1]["reply"]["error"], "field X does not exist");
  // The row is already inserted when the read-back fails, so an error would be misleading; the
  // reply holds an empty row instead.
  EXPECT_EQ(got[2]["reply"]["data"], json::array({empty}));
  EXPECT_EQ(got[2]["reply"]["error"], "");
  auto sent = Sent("dmins");
  // One insert of the good item per request makes three. Two of them are read back with *, and the
  // third selects NOPE instead.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "INSERT INTO \"HR\".\"T\" (\"ID\",\"NAME\") VALUES (:1 , :2)"), 3);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "SELECT * FROM \"HR\".\"T\" WHERE \"ID\" = :1"), 2);
  EXPECT_TRUE(Has(sent, "SELECT \"NOPE\" FROM \"HR\".\"T\" WHERE \"ID\" = :1"));

  // The identity key is the server's: nothing to read the row back by.
  got = Calls("dmident", {insert("IT", {{{"fields", json::array({"NAME"})}, {"values", json::array({"x"})}}})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reply"]["data"], json::array({empty}));
  EXPECT_EQ(got[0]["reply"]["error"], "");
  sent = Sent("dmident");
  EXPECT_TRUE(Has(sent, "INSERT INTO \"HR\".\"IT\" (\"NAME\") VALUES (:1)"));
  // Rules out other ways of finding the new row: guessing by the highest ROWID, a RETURNING
  // clause, or selecting from the table without a key.
  for (auto& s : sent) {
    EXPECT_EQ(s.find("MAX(ROWID)"), std::string::npos) << s;
    EXPECT_EQ(s.find("RETURNING"), std::string::npos) << s;
    EXPECT_NE(s.rfind("SELECT * FROM \"HR\".\"IT\"", 0), 0u) << s;
  }
}

// Uses three servers for the three outcomes of a schema switch: SET SCHEMA works, only ALTER
// SESSION works, or both fail. What matters most is the last one, where the user's statement must
// not run in whatever schema the connection happens to have.
TEST_F(DamengMethodsTest, TheEditorAndTheAssistantSwitchTheSchemaTheDmWay) {
  const std::string alterHr = "ALTER SESSION SET CURRENT_SCHEMA = \"HR\"";
  ScriptedDriver::SetScript("dmset", Server(kV8, json::array()));
  ScriptedDriver::SetScript("dmalter2", Server(kV8, {Failing("SET SCHEMA \"HR\"", "DM-2007: syntax error")}));
  ScriptedDriver::SetScript("dmboth", Server(kV8, {Failing("SET SCHEMA \"HR\"", "DM-2007: syntax error"),
                                                   Failing(alterHr, "DM-2207: no such schema [HR]")}));
  auto run = [](const std::string& schema, const std::string& session) {
    return json{{"execute", {{"db", "APP"}, {"schema", schema}, {"sessionId", session}, {"sql", "SELECT * FROM T"}}}};
  };
  // The assistant's call waits for the user's consent, so the step has to approve it to get as far
  // as the switch.
  auto tool = [](const std::string& schema, const std::string& session) {
    return json{{"tool", {{"db", "APP"}, {"schema", schema}, {"sql", "SELECT * FROM T"}, {"session_id", session}}},
                {"approve", true}};
  };
  const json ok = {{"code", 0}, {"reason", ""}};
  // The middle run names no schema and must work without a switch.
  auto got = Steps("dmset", {run("HR", "e1"), run("", "e2"),
                             {{"explain", {{"db", "APP"}, {"schema", "HR"}, {"sql", "SELECT * FROM T"}}}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["close"], ok);
  EXPECT_EQ(got[0]["rows"][0], Rows({{"1", "a"}}));
  EXPECT_EQ(got[1]["close"], ok);
  EXPECT_EQ(got[2]["close"], ok);
  ASSERT_EQ(got[2]["data"].size(), 1u);
  // The explain step returns both parts: the plan, as the rows that EXPLAIN gave, and the result
  // of the statement itself.
  EXPECT_EQ(got[2]["data"][0]["plan"], json(Rows({{"1 #NSET2: [1, 1, 1]"}, {"2 #CSCN2: [1, 1, 1]; T"}})));
  EXPECT_EQ(got[2]["data"][0]["result"], Rows({{"1", "a"}}));
  auto sent = Sent("dmset");
  // Two of the three steps name HR, yet a single switch is sent, and the step without a schema
  // adds none.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "SET SCHEMA \"HR\""), 1);
  EXPECT_TRUE(Has(sent, "EXPLAIN SELECT * FROM T"));
  // ALTER SESSION is only the second choice, so it must not appear where SET SCHEMA succeeds.
  for (auto& s : sent) EXPECT_EQ(s.rfind("ALTER SESSION", 0), std::string::npos) << s;

  got = Steps("dmalter2", {run("HR", "e3")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["close"], ok);
  sent = Sent("dmalter2");
  // Gives the position of the first match, or the size of the log when the statement is absent.
  auto at = [&](const std::string& sql) { return std::find(sent.begin(), sent.end(), sql) - sent.begin(); };
  EXPECT_LT(at("SET SCHEMA \"HR\""), at(alterHr));
  EXPECT_LT(at(alterHr), at("SELECT * FROM T"));
  // Completes the chain: the query is really in the log, and since the other two come before it,
  // they are as well.
  EXPECT_LT(at("SELECT * FROM T"), static_cast<long>(sent.size()));

  got = Steps("dmboth", {run("HR", "e4"), tool("HR", "a1"), run("a\"b", "e5")});
  ASSERT_EQ(got.size(), 3u);
  // The reported reason is that of the second attempt; the syntax error of the first, which only
  // led to the fallback, is not shown.
  EXPECT_EQ(got[0]["close"], json({{"code", 1}, {"reason", "DM-2207: no such schema [HR]"}}));
  EXPECT_EQ(got[0]["kinds"], json::array());
  // The failure may arrive as an error or inside the tool's answer, so the text is looked for in
  // whichever one is there.
  std::string answered = got[1].contains("error") ? got[1]["error"].dump() : got[1].dump();
  EXPECT_NE(answered.find("DM-2207: no such schema [HR]"), std::string::npos) << got[1];
  // A quote inside the name is refused, as it could end the quoted identifier early in the SET
  // SCHEMA statement.
  EXPECT_EQ(got[2]["close"], json({{"code", 1}, {"reason", "invalid name: a\"b"}}));
  // Holds for the editor runs and the assistant alike: without a successful switch the query is
  // never sent.
  for (auto& s : Sent("dmboth")) EXPECT_NE(s, "SELECT * FROM T");
}

// Shows that both job kinds are passed on to the Oracle jobs. No data is moved: it is enough that
// the request fails inside a job and not at the choice of the channel kind.
TEST_F(DamengMethodsTest, TheDataMovementKindsAreTheOracleJobs) {
  ScriptedDriver::SetScript("dmjobs", Server(kV8, json::array()));
  // Takes the job scenario that the MySQL tab uses and points it at the DM path. The token
  // "nobody" belongs to no open source, so each job must fail at its first lookup.
  json args = {{"record", Record("dmjobs")},
               {"path", "/database/dameng/ws"},
               {"dir", dir_->path()},
               {"steps",
                {{{"open", 0}},
                 {{"tab", 0},
                  {"job", "pasteTable"},
                  {"request", {{"token", "nobody"}, {"schema", "HR"}, {"sourceTables", json::array({"T"})}}},
                  {"name", "paste"}},
                 {{"tab", 0},
                  {"job", "dataSync"},
                  {"request", {{"token", "nobody"}, {"schema", "HR"}, {"property", {{"allTable", true}}}}},
                  {"name", "sync"}}}}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-jobs", "steps", args.dump(), 120);
  ASSERT_TRUE(r.ok) << r.output;
  // Served by the jobs, which look the source up: not refused as a kind.
  for (const char* name : {"paste", "sync"}) {
    json seen = json::parse(fileutil::ReadFile(dir_->path() + "/" + name + ".json"));
    EXPECT_EQ(seen["close"]["code"], 1) << seen;
    // Code 1 alone proves little, as any failure could give it. This text comes from looking up
    // the source, whereas an unserved kind would say "channel type not implemented".
    EXPECT_NE(seen.dump().find("invalid data source"), std::string::npos) << seen;
  }
}

}  // namespace
}  // namespace tolvan::dameng
