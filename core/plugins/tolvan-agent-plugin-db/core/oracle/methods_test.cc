// The Oracle tab's catalogue and DDL methods through the page client, on the
// scripted stand-in server: one fixture script holds the dictionary rows of
// HR (tables EMP and DEPT, a view, a materialized view, a function, users
// and tablespaces); each test puts the rules of its case in front of it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle {
namespace {

using json = nlohmann::json;
using schema::testing::Failing;
using schema::testing::In;
using schema::testing::Names;
using schema::testing::Rule;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;
namespace st = schema::statements;

// A list of rows as it stands (a braced list of one row, or of rows of two
// cells, would read as something else).
json Rows(std::initializer_list<json> rows) {
  // Pushing one by one keeps each row an array. Written as a plain braced list, {{"HR", "x"},
  // {"SCOTT", nullptr}} would become an object with the keys HR and SCOTT, because nlohmann reads
  // a list of string-led pairs that way.
  json out = json::array();
  for (auto& r : rows) out.push_back(r);
  return out;
}

// Rows of one cell each.
json Cells(std::initializer_list<const char*> cells) {
  // Cells({"SYSTEM", "USERS"}) gives [["SYSTEM"], ["USERS"]]: two rows, not one row of two cells.
  json rows = json::array();
  for (auto* c : cells) rows.push_back(json::array({c}));
  return rows;
}

// Cells are matched to these names by position, so the order of values in Summary and Field has to
// follow the order of the column lists. Adding a column means adding a cell at the same place.
const json& kSummaryCols = schema::testing::SummaryCols();
const json& kFieldCols = schema::testing::FieldCols();
const json kViewCols = Names({"OWNER", "VIEW_NAME", "TEXT", "TYPE_TEXT", "OID_TEXT", "STATUS", "COMMENTS"});
const json kMatViewCols = Names({"OWNER", "MVIEW_NAME", "QUERY", "UPDATABLE", "REFRESH_MODE", "REFRESH_METHOD",
                                 "BUILD_MODE", "TABLESPACE_NAME", "COMMENTS"});
const json kRoutineCols = Names({"OWNER", "OBJECT_NAME", "OBJECT_TYPE", "STATUS", "CREATED", "LAST_DDL_TIME"});
// A function's return value is a row of its own: no ARGUMENT_NAME, POSITION 0 and IN_OUT "OUT".
// That is why GET_SAL, declared with one argument, has two parameter rows in the fixture.
const json kParamCols = Names({"OWNER", "OBJECT_NAME", "PACKAGE_NAME", "OBJECT_ID", "OVERLOAD", "ARGUMENT_NAME",
                               "POSITION", "SEQUENCE", "DATA_LEVEL", "DATA_TYPE", "IN_OUT"});

// Numbers are written as text, the way the scripted server delivers cells. The comment is a json
// value so that a caller can pass nullptr for SQL NULL, as DEPT does.
json Summary(const std::string& name, const json& comment) {
  return {"HR", name, "TABLE", comment, "USERS", "5", "1", "40", "2024-02-29 13:05:09", "NO", "N", nullptr, nullptr,
          "ENABLED", nullptr, nullptr};
}
// nullable is the text "0" or "1", not a bool: ID passes "0" and NAME "1". The key position is not
// part of this row; it comes from the kKeys rule.
json Field(const std::string& table, const std::string& name, const char* type, const char* nullable, int id) {
  return {"HR", table, name, nullptr, nullable, type, "22", nullptr, nullptr, nullptr, nullptr, std::to_string(id),
          nullptr, "NO", "NO", "NO"};
}
// Every materialized view made here has the same query and refresh settings and differs in name
// and comment alone. The getMatViewSql case relies on this: its request repeats these settings
// with another comment, so the answer starts with a COMMENT statement.
json Mv(const std::string& name, const json& comment) {
  return {"HR", name, "SELECT ID FROM EMP", "N", "DEMAND", "COMPLETE", "IMMEDIATE", "USERS", comment};
}

// How long the server takes to answer the counters' memory figure: a tab
// asked for them at its end stays open that long, so that the tasks its
// requests started run (they end with the tab).
constexpr int kLingerMs = 1500;

// The session start, then the dictionary of HR, then every other statement
// that changes something answered as done.
std::vector<json> Fixture() {
  // The first rule that fits answers, so narrow rules stand before wide ones. kTableExists with HR
  // and EMP finds a row, and the next rule for the same text finds none for any other table. The
  // rule that accepts every exec is last for the same reason: placed earlier, it would swallow the
  // errors that later rules describe.
  const json none = json::array();
  json linger = Rule(st::kSga, Names({"VALUE"}), Cells({"1000"}));
  // The delay sits on the statement that realtimeInfo sends for its memory figure, so any test
  // that calls realtimeInfo waits for it, not just the lingering runs.
  linger["delayMs"] = kLingerMs;
  return {
      Rule("SELECT 1 FROM DUAL", Names({"1"}), Cells({"1"})),
      Rule("SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1", Names({"BANNER"}),
           Cells({"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production"})),
      {{"prefix", "ALTER SESSION SET "}},
      // Tables, the index and the header of EMP.
      Rule(st::kTableExists, Names({"1"}), Cells({"1"}), {"HR", "EMP"}),
      Rule(st::kTableExists, Names({"1"}), none),
      Rule(st::kTableList, kSummaryCols, {Summary("DEPT", nullptr), Summary("EMP", "staff")}, json::array({"HR"})),
      Rule(st::kIndexSchema, Names({"OWNER"}), Cells({"HR"}), json::array({"HR"})),
      Rule(In(st::kIndexTables, 1, "p"), Names({"OWNER", "TABLE_NAME", "TABLE_TYPE", "COMMENTS"}),
           {{"HR", "DEPT", "TABLE", nullptr}, {"HR", "EMP", "TABLE", "staff"}}),
      Rule(In(st::kIndexColumns, 1, "p"), Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "COMMENTS"}),
           {{"HR", "EMP", "ID", "NUMBER", nullptr}, {"HR", "EMP", "NAME", "VARCHAR2", "full name"}}),
      Rule(st::kTableSummary, kSummaryCols, Rows({Summary("EMP", "staff")}), {"HR", "EMP"}),
      Rule(st::kColumns12, kFieldCols, {Field("EMP", "ID", "NUMBER", "0", 1), Field("EMP", "NAME", "VARCHAR2", "1", 2)}),
      Rule(st::kKeys, Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "POSITION"}), {{"HR", "EMP", "ID", "1"}}),
      Rule(st::kIdentity, Names({"OWNER"}), none),
      Rule(st::kIndexes, Names({"OWNER"}), none),
      Rule(st::kIndexExpressions, Names({"INDEX_OWNER"}), none),
      Rule(st::kForeignKeys, Names({"OWNER"}), none),
      Rule(st::kTriggers, Names({"OWNER"}), none),
      Rule(st::kChecks, Names({"OWNER"}), none),
      Rule(st::kUniques, Names({"OWNER"}), none),
      Rule(st::kDefaultTablespace, Names({"DEFAULT_TABLESPACE"}), Cells({"USERS"})),
      Rule(st::kTablespaceNames, Names({"TABLESPACE_NAME"}), Cells({"SYSTEM", "USERS"})),
      // Users, the schema's detail, the charset and the tablespaces.
      Rule(st::kUsers, Names({"USERNAME", "CREATED"}), Rows({{"HR", "2024-01-02 03:04:05"}, {"SCOTT", nullptr}})),
      Rule(st::kUserSettings, Names({"DEFAULT_TABLESPACE", "TEMPORARY_TABLESPACE", "PROFILE", "ACCOUNT_STATUS"}),
           {{"USERS", "TEMP", "DEFAULT", "LOCKED"}}, json::array({"HR"})),
      Rule(st::kSchemaDetail, Names({"USERNAME", "CREATED"}), Rows({{"HR", "2024-01-02 03:04:05"}}), json::array({"HR"})),
      Rule(st::kViewCount, Names({"COUNT(*)"}), Cells({"1"})),
      Rule(st::kMatViewCount, Names({"COUNT(*)"}), Cells({"1"})),
      Rule(st::kRoutineCount, Names({"COUNT(*)"}), Cells({"1"})),
      Rule(st::kCharsets, Names({"CHARSET", "NLS_CHARSET"}), Rows({{"AL32UTF8", "AL32UTF8"}})),
      Rule(st::kTablespaceUsage, Names({"TABLESPACE_NAME", "TOTAL_MB", "USED_MB", "FREE_MB", "USED_PERCENT"}),
           {{"TEMP", "20", "0", "20", "0"}, {"USERS", "100", "40", "60", "40"}}),
      Rule(st::kTablespaces, Names({"TABLESPACE_NAME", "STATUS", "CONTENTS", "BLOCK_SIZE"}),
           {{"TEMP", "ONLINE", "TEMPORARY", "8192"}, {"USERS", "ONLINE", "PERMANENT", "8192"}}),
      Rule(st::kSessionCount, Names({"VALUE"}), Cells({"7"})),
      // The tab's last request of a lingering run.
      linger,
      // Views, materialized views, routines.
      Rule(st::kViewList, kViewCols, {{"HR", "EMP_V", "SELECT ID FROM EMP", nullptr, nullptr, "VALID", "ids"}}),
      Rule(st::kView, kViewCols, {{"HR", "EMP_V", "SELECT ID FROM EMP", nullptr, nullptr, "VALID", "ids"}}),
      Rule(st::kMatViewList, kMatViewCols, Rows({Mv("EMP_MV", "snapshot")})),
      Rule(st::kMatView, kMatViewCols, Rows({Mv("NEW_MV", nullptr)}), {"HR", "NEW_MV"}),
      Rule(st::kMatView, kMatViewCols, Rows({Mv("EMP_MV", "snapshot")}), {"HR", "EMP_MV"}),
      Rule(st::kRoutineList, kRoutineCols,
           {{"HR", "GET_SAL", "FUNCTION", "VALID", "2024-01-02 03:04:05", "2024-03-04 05:06:07"}}),
      Rule(st::kRoutine, kRoutineCols,
           {{"HR", "GET_SAL", "FUNCTION", "VALID", "2024-01-02 03:04:05", "2024-03-04 05:06:07"}}),
      Rule(st::kRoutineSource, Names({"TEXT"}),
           {{"FUNCTION GET_SAL(p_id NUMBER) RETURN NUMBER IS\n"}, {"BEGIN\n  RETURN 1;\nEND;"}}),
      Rule(st::kRoutineParams, kParamCols,
           {{"HR", "GET_SAL", nullptr, "7", nullptr, nullptr, "0", "1", "0", "NUMBER", "OUT"},
            {"HR", "GET_SAL", nullptr, "7", nullptr, "P_ID", "1", "2", "0", "NUMBER", "IN"}}),
      Rule(st::kAllRoutineParams, kParamCols,
           {{"HR", "GET_SAL", nullptr, "7", nullptr, nullptr, "0", "1", "0", "NUMBER", "OUT"},
            {"HR", "GET_SAL", nullptr, "7", nullptr, "P_ID", "1", "2", "0", "NUMBER", "IN"}}),
      // Whatever changes the schema succeeds.
      {{"kind", "exec"}, {"rowsAffected", 0}},
  };
}

// The test's own rules go in first and so win over the fixture's rules for the same statement.
// With an empty list the script is the plain fixture.
std::string ScriptOf(std::vector<json> front) {
  for (auto& r : Fixture()) front.push_back(r);
  return json{{"rules", json(front)}}.dump();
}

// The table described here is NEWT, a new one, not EMP. The comments on the table and on NOTE
// matter: the save test makes COMMENT ON statements fail and needs one more statement after the
// first of them. There is no customSql, so the text to run is generated.
const json kEmpStructure = {
    {"table", {{"schema", "HR"}, {"name", "NEWT"}, {"comment", "made here"}}},
    {"fields",
     {{{"name", "ID"}, {"fieldType", "NUMBER"}, {"nullable", false}, {"priPosition", 1}},
      {{"name", "NOTE"}, {"fieldType", "VARCHAR2"}, {"length", "20"}, {"nullable", true}, {"comment", "a note"}}}}};

// Scripts and the statement log belong to the static ScriptedDriver and are shared by the whole
// process. Tests stay apart by using a host name of their own, such as "orameth" or "oradown", and
// by clearing the log before they count.
class OracleMethodsTest : public ::testing::Test {
 protected:
  // The routes are served once for the suite, while SetUp gives each test a fresh directory for
  // the files the page client writes.
  static void SetUpTestSuite() { testing::ServeDatabaseRoutes(); }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("tolvan-oracle-methods-"); }

  // The host is the one field that varies. It selects the script set under that name and marks the
  // log entries that Statements and Count pick out.
  static json Record(const std::string& host) {
    return {{"dbType", 5}, {"host", host}, {"port", 1521}, {"user", "hr"}, {"password", "pw"},
            {"defaultDb", "ORCLPDB1"}};
  }
  // Runs the calls on one tab of the host: per call {reply} or {error} and
  // the "showLastSql" statements it pushed.
  // With linger, the tab stays open kLingerMs after the last call.
  json Calls(const std::string& host, json calls, bool linger = false) {
    std::string out = dir_->path() + "/calls.json";
    // The extra realtimeInfo call keeps the tab open for about 1500 ms, because its answer is held
    // back by the fixture's delay. Work that a request started in the background can then reach
    // the log. Without it, a check that something was not sent could pass merely because the tab
    // closed too soon.
    if (linger) calls.push_back({{"method", "realtimeInfo"}, {"payload", ""}});
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "oracle", "calls",
                                     json{{"record", Record(host)}, {"calls", calls}, {"out", out}}.dump());
    // This is EXPECT and not ASSERT because the function returns a value, and a fatal gtest
    // assertion needs a void function. A missing or empty result file becomes an empty array
    // below, which the size checks in the tests then reject.
    EXPECT_TRUE(r.ok) << r.output;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    json got = text.str().empty() ? json::array() : json::parse(text.str());
    // The reply to the added call is dropped, so callers get exactly one entry for each call they
    // passed in.
    if (linger && !got.empty()) got.erase(got.size() - 1);
    return got;
  }
  // What the host was sent of that kind, without the session's own statements.
  static std::vector<std::string> Statements(const std::string& host, const std::string& kind) {
    // rfind(prefix, 0) == 0 is a "starts with" test. Leaving out the schema switches and the probe
    // lets a test compare the whole list with just the statements its requests caused.
    std::vector<std::string> out;
    for (auto& e : LogOf(host, kind))
      if (e.sql.rfind("ALTER SESSION", 0) != 0 && e.sql != "SELECT 1 FROM DUAL") out.push_back(e.sql);
    return out;
  }
  static size_t Count(const std::string& host, const std::string& sql) {
    size_t n = 0;
    // Each match adds 1 through the bool. The text must be equal in full, and the kind of entry is
    // not looked at, so queries and execs both count.
    for (auto& e : ScriptedDriver::Log()) n += e.host == host && e.sql == sql;
    return n;
  }
  // Waits (bounded) until the host was sent the statement n times.
  static bool WaitCount(const std::string& host, const std::string& sql, size_t n) {
    // At most 500 rounds of 10 ms, about five seconds. The wait is needed because the table list
    // is read again after the reply has gone out. The comparison is ">=", so further reads do not
    // fail a test; where the exact number matters, Count is used.
    for (int i = 0; i < 500; i++) {
      if (Count(host, sql) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// Sends one request for each catalogue and DDL method in a single scenario, then checks the
// replies against the fixture's rows and the log for the statements that changed something.
TEST_F(OracleMethodsTest, EveryMethodAnswersOnceWithItsRecord) {
  ScriptedDriver::SetScript("orameth", ScriptOf({}));
  const json routine = {{"schema", "HR"}, {"name", "GET_SAL"}, {"type", "FUNCTION"}};
  // Both passwords in this test end in " pw" on purpose. The masking check searches for that
  // ending, so even a password masked up to its blank would be noticed.
  const json user = {{"name", "scott2"}, {"password", "tiger pw"}, {"defaultTablespace", "USERS"}};
  // [method, body, reads, mayFail]: "none" for a method that reads no payload.
  const json table = json::array({
      {"existTable", {{"schema", "HR"}, {"table", "NOPE"}}, "json", false},
      {"getAllTable", {{"schema", "HR"}}, "json", false},
      {"getSchemaShort", {{"schema", "HR"}}, "json", false},
      {"getSchemaDetail", {{"schema", "HR"}, {"cache", false}}, "json", false},
      {"getSchemaSummary", {{"schema", "HR"}}, "json", false},
      {"getSchemaSummaryList", "", "none", false},
      {"getTableSummaryList", {{"db", ""}, {"schema", "HR"}, {"cache", true}}, "json", false},
      {"getTableFields", {{"schema", "HR"}, {"table", "EMP"}}, "json", false},
      {"getNormalIdField", json::object(), "json", false},
      {"realtimeInfo", "", "none", false},
      {"getCharset", {{"schema", "HR"}}, "json", false},
      {"createDb", user, "json", false},
      {"updateDb", {{"name", "SCOTT"}, {"password", "new pw"}}, "json", false},
      {"getCreateDbSql", user, "json", false},
      {"getUpdateDbSql", {{"name", "SCOTT"}, {"password", "new pw"}}, "json", false},
      {"deleteDb", {{"schema", "SCOTT"}}, "json", false},
      {"getTablespaces", "", "none", false},
      {"getTablespaceUsage", "", "none", false},
      {"optimizeTable", {{"schema", "HR"}, {"table", "EMP"}}, "json", false},
      {"getTableDDL", kEmpStructure, "json", false},
      {"getCreateTableDDL", {{"schema", "HR"}, {"table", "EMP"}}, "json", false},
      {"saveTableStruct", kEmpStructure, "json", false},
      {"getTableStruct", {{"schema", "HR"}, {"table", "EMP"}}, "json", false},
      {"renameTable", {{"schema", "HR"}, {"oldTable", "DEPT"}, {"newTable", "DEPT2"}}, "json", false},
      {"deleteTable", {{"schema", "HR"}, {"tables", {"EMP"}}}, "json", false},
      {"dropTable", {{"schema", "HR"}, {"tables", {"DEPT2"}}, {"foreignKeyChecks", true}}, "json", false},
      {"truncateTable", {{"schema", "HR"}, {"tables", {"EMP"}}}, "json", false},
      {"getViewList", {{"schema", "HR"}}, "json", false},
      {"getView", {{"schema", "HR"}, {"name", "EMP_V"}}, "json", false},
      {"getViewSql", {{"schema", "HR"}, {"name", "EMP_V"}, {"sql", "SELECT ID FROM EMP"}}, "json", false},
      {"saveView",
       {{"schema", "HR"}, {"oldName", "EMP_V"}, {"name", "EMP_V"}, {"sql", "SELECT ID FROM EMP"}, {"comment", "ids"}},
       "json", false},
      {"deleteView", {{"schema", "HR"}, {"name", "EMP_V"}}, "json", false},
      {"getMatViewList", {{"schema", "HR"}}, "json", false},
      {"getMatView", {{"schema", "HR"}, {"name", "EMP_MV"}}, "json", false},
      {"getMatViewSql",
       {{"schema", "HR"}, {"oldName", "EMP_MV"}, {"name", "EMP_MV"}, {"sql", "SELECT ID FROM EMP"},
        {"refreshMode", "DEMAND"}, {"refreshMethod", "COMPLETE"}, {"tablespace", "USERS"}, {"updatable", false},
        {"comment", "new"}},
       "json", false},
      {"saveMatView", {{"schema", "HR"}, {"name", "NEW_MV"}, {"sql", "SELECT ID FROM EMP"}}, "json", false},
      {"deleteMatView", {{"schema", "HR"}, {"name", "EMP_MV"}}, "json", false},
      {"getRoutineList", {{"schema", "HR"}}, "json", false},
      {"getRoutine", routine, "json", false},
      {"getRoutineSql", routine, "json", false},
      {"getCallRoutineSql", routine, "json", false},
      {"getRoutineExampleSql", {{"type", "FUNCTION"}}, "json", false},
      {"createRoutine", routine, "json", false},
      {"deleteRoutine", routine, "json", false},
  });
  // Guards the braced table itself: a row lost or merged would otherwise go unnoticed. The shared
  // grid, transaction, copy and executeSql methods are not among these 44.
  ASSERT_EQ(table.size(), 44u);
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "oracle", "methods",
                                   json{{"record", Record("orameth")}, {"dir", dir_->path()}, {"table", table}}.dump());
  ASSERT_TRUE(r.ok) << r.output;
  std::ifstream in(dir_->path() + "/methods.json");
  std::stringstream file;
  file << in.rdbuf();
  json replies = json::parse(file.str());
  // Presence is checked first because replies[...] on a missing key would insert null, and the
  // string conversion that follows would then throw instead of naming the method.
  for (auto& row : table) EXPECT_TRUE(replies.contains(row[0].get<std::string>())) << row[0];
  // Each reply is stored as a string. reply() parses it as JSON, for methods that answer with a
  // record; text() takes it as it is, for methods that answer with SQL or an empty string.
  auto reply = [&](const char* m) { return json::parse(replies[m].get<std::string>()); };
  auto text = [&](const char* m) { return replies[m].get<std::string>(); };

  // NOPE misses the narrow kTableExists rule and gets the empty answer, which the method reports
  // as an empty reply. A table that does exist is reported as the error "existed", as the cache
  // test shows.
  EXPECT_EQ(text("existTable"), "");
  EXPECT_EQ(reply("getAllTable"), json({"DEPT", "EMP"}));
  // Index 1 is EMP among the tables, after DEPT, and NAME among its columns, after ID. The comment
  // comes from the kIndexColumns rows.
  EXPECT_EQ(reply("getSchemaShort")[0]["tables"][1]["columns"][1]["comment"], "full name");
  auto detail = reply("getSchemaDetail");
  EXPECT_EQ(detail["tableCount"], 2);
  EXPECT_EQ(detail["matviewCount"], 1);
  EXPECT_EQ(detail["routineCount"], 1);
  auto summary = reply("getSchemaSummary");
  // The two values come from the kUserSettings row, where the account status is the text "LOCKED";
  // the reply turns it into a true flag.
  EXPECT_EQ(summary["temporaryTablespace"], "TEMP");
  EXPECT_EQ(summary["accountLock"], true);
  EXPECT_EQ(reply("getSchemaSummaryList")[1]["name"], "SCOTT");
  EXPECT_EQ(reply("getTableSummaryList")[1]["comment"], "staff");
  auto fields = reply("getTableFields");
  ASSERT_EQ(fields.size(), 2u);
  // The reply's key is spelled "scala", and this line pins that spelling for the page that reads
  // it.
  EXPECT_TRUE(fields[0].contains("scala"));
  // The column row carries no key position. The 1 is merged in from the kKeys row for HR, EMP and
  // ID.
  EXPECT_EQ(fields[0]["priPosition"], 1);
  auto id = reply("getNormalIdField");
  EXPECT_EQ(id["name"], "ID");
  EXPECT_EQ(id["fieldType"], "NUMBER");
  EXPECT_EQ(id["nullable"], false);
  EXPECT_EQ(id["comment"], nullptr);
  EXPECT_EQ(id["formatType"], 0);
  EXPECT_EQ(id["fullType"], "");
  EXPECT_EQ(reply("realtimeInfo")["connections"], 7);
  EXPECT_EQ(reply("getCharset")[0]["charset"], "AL32UTF8");
  // The statements run answer with the password masked; the previews keep it.
  for (auto* m : {"createDb", "updateDb"}) {
    // What createDb and updateDb ran comes back with "****" in place of the password. Looking for
    // the mask alone would not be enough, so the text is also searched for what is left of the
    // real one.
    std::string sql = text(m);
    EXPECT_NE(sql.find("****"), std::string::npos) << m << ": " << sql;
    EXPECT_EQ(sql.find(" pw"), std::string::npos) << m << ": " << sql;
  }
  EXPECT_NE(text("getCreateDbSql").find("tiger pw"), std::string::npos);
  EXPECT_NE(text("deleteDb").find("DROP USER"), std::string::npos);
  EXPECT_EQ(reply("getTablespaces"), json({"SYSTEM", "USERS"}));
  auto usage = reply("getTablespaceUsage");
  // Entry 1 is USERS, put together from two statements: the 100 comes from the usage rows,
  // PERMANENT from the tablespace rows.
  EXPECT_EQ(usage[1]["totalMb"], 100);
  EXPECT_EQ(usage[1]["contents"], "PERMANENT");
  EXPECT_EQ(text("optimizeTable"), "");
  std::string ddl = text("getTableDDL");
  EXPECT_EQ(ddl.rfind("CREATE TABLE \"HR\".\"NEWT\"", 0), 0u) << ddl;
  // Preview and save get the same payload, so the text that was saved must equal the text that was
  // previewed, character for character.
  EXPECT_EQ(text("saveTableStruct"), ddl);
  // The stored table's DDL names "EMP" without a schema, whereas the designer's text for NEWT
  // above is qualified with "HR".
  EXPECT_EQ(text("getCreateTableDDL").rfind("CREATE TABLE \"EMP\"", 0), 0u);
  EXPECT_EQ(reply("getTableStruct")["table"]["name"], "EMP");
  for (auto* m : {"renameTable", "deleteTable", "dropTable", "truncateTable", "deleteView", "deleteMatView",
                  "deleteRoutine"})
    EXPECT_EQ(text(m), "") << m;
  EXPECT_EQ(reply("getViewList")[0]["oldName"], "EMP_V");
  EXPECT_NE(reply("getView")["fullSql"].get<std::string>().find("CREATE OR REPLACE VIEW"), std::string::npos);
  EXPECT_EQ(text("getViewSql").rfind("CREATE OR REPLACE VIEW \"HR\".\"EMP_V\"", 0), 0u);
  EXPECT_EQ(reply("saveView")["name"], "EMP_V");
  EXPECT_EQ(reply("getMatViewList")[0]["name"], "EMP_MV");
  EXPECT_EQ(reply("getMatView")["comment"], "snapshot");
  // A comment change alone.
  EXPECT_EQ(text("getMatViewSql").rfind("COMMENT ON MATERIALIZED VIEW", 0), 0u) << text("getMatViewSql");
  // A saved view is read back from the server, so this name depends on the fixture's own kMatView
  // rule for HR and NEW_MV.
  EXPECT_EQ(reply("saveMatView")["name"], "NEW_MV");
  EXPECT_EQ(reply("getRoutineList")[0]["parameters"].size(), 2u);
  auto got = reply("getRoutine");
  EXPECT_EQ(got["lastDdlTime"], "2024-03-04 05:06:07");
  EXPECT_EQ(got["oldName"], "GET_SAL");
  EXPECT_EQ(text("getRoutineSql").rfind("CREATE OR REPLACE FUNCTION \"HR\".\"GET_SAL\"", 0), 0u);
  EXPECT_NE(text("getCallRoutineSql").find("GET_SAL"), std::string::npos);
  EXPECT_NE(text("getRoutineExampleSql").find("CREATE OR REPLACE FUNCTION"), std::string::npos);
  EXPECT_EQ(reply("createRoutine")["name"], "GET_SAL");

  // What ran, in the page's order.
  auto ran = Statements("orameth", "exec");
  // at() gives a statement's index, or ran.size() when it is absent. Comparing with the size
  // therefore proves presence, and the cast avoids mixing signed and unsigned numbers.
  auto at = [&](const std::string& sql) { return std::find(ran.begin(), ran.end(), sql) - ran.begin(); };
  for (auto* sql : {"ANALYZE TABLE \"HR\".\"EMP\" COMPUTE STATISTICS", "RENAME \"DEPT\" TO \"DEPT2\"",
                    "DELETE FROM \"HR\".\"EMP\"", "DROP TABLE \"HR\".\"DEPT2\"", "TRUNCATE TABLE \"HR\".\"EMP\""})
    EXPECT_LT(at(sql), static_cast<long>(ran.size())) << sql;
  // Both statements are known to be present from the loop above, so this compares real positions:
  // DEPT2 has to exist through the rename before it is dropped.
  EXPECT_LT(at("RENAME \"DEPT\" TO \"DEPT2\""), at("DROP TABLE \"HR\".\"DEPT2\""));
}

// Separates requests that can be answered from the payload alone from those that need the
// dictionary, by letting every statement after the session's start fail.
TEST_F(OracleMethodsTest, TextsThatNeedNoServerAnswerWhenItFailsEverything) {
  json down = {{"error", "ORA-03113: end-of-file on communication channel"}};
  // Picks the fixture's first three rules by index: the probe, the version banner and the schema
  // switch. They must stay at the front of Fixture, or the session could not open here. The down
  // rule names no statement and so answers whatever is left.
  ScriptedDriver::SetScript("oradown", json{{"rules", {Fixture()[0], Fixture()[1], Fixture()[2], down}}}.dump());
  ScriptedDriver::ClearLog();
  const json user = {{"name", "scott"}, {"password", "tiger"}, {"defaultTablespace", "USERS"}};
  const json view = {{"schema", "HR"}, {"name", "V"}, {"sql", "SELECT 1 FROM DUAL"}};
  auto got = Calls("oradown", {{{"method", "getCreateDbSql"}, {"text", true}, {"payload", user}},
                               {{"method", "getUpdateDbSql"}, {"text", true}, {"payload", user}},
                               {{"method", "getViewSql"}, {"text", true}, {"payload", view}},
                               {{"method", "getRoutineExampleSql"}, {"text", true},
                                {"payload", {{"type", "procedure"}}}},
                               {{"method", "getNormalIdField"}, {"payload", {{"schema", "HR"}}}},
                               {{"method", "getNormalIdField"}, {"payload", "not an object"}},
                               {{"method", "getTableFields"}, {"payload", {{"schema", "HR"}, {"table", "EMP"}}}}});
  ASSERT_EQ(got.size(), 7u);
  // Calls 0 to 4 must succeed although the server is down. Call 5 has a payload of the wrong type,
  // and call 6 really asks the server.
  for (size_t i = 0; i < 5; i++) EXPECT_FALSE(got[i].contains("error")) << got[i];
  EXPECT_NE(got[0]["reply"].get<std::string>().find("CREATE USER scott IDENTIFIED BY"), std::string::npos);
  // The request says "procedure" in lower case; the example must still come back with the keyword
  // in upper case.
  EXPECT_NE(got[3]["reply"].get<std::string>().find("PROCEDURE"), std::string::npos);
  EXPECT_EQ(got[4]["reply"]["name"], "ID");
  EXPECT_EQ(got[4]["reply"]["fieldType"], "NUMBER");
  EXPECT_EQ(got[4]["reply"]["nullable"], false);
  // The decoder's text for a payload that is no record.
  EXPECT_EQ(got[5]["error"].get<std::string>().rfind("json: cannot unmarshal string", 0), 0u) << got[5];
  // The driver's text reaches the page unchanged, with no prefix added.
  EXPECT_EQ(got[6]["error"], "ORA-03113: end-of-file on communication channel");
  // Only the session's start and the one read that needed the server.
  std::vector<std::string> sent;
  for (auto& e : ScriptedDriver::Log())
    if (e.host == "oradown" && (e.kind == "query" || e.kind == "exec")) sent.push_back(e.sql);
  ASSERT_FALSE(sent.empty());
  // The failed column read is the last statement and occurs once, so the error neither led to
  // another attempt nor to a further query.
  EXPECT_EQ(sent.back(), st::kColumns12);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(st::kColumns12)), 1);
  // The bound i + 1 < size leaves out the last entry, which was checked above, and allows nothing
  // before it but the probe, the banner and the switch to HR.
  for (size_t i = 0; i + 1 < sent.size(); i++)
    EXPECT_TRUE(sent[i] == "SELECT 1 FROM DUAL" || sent[i].rfind("SELECT BANNER", 0) == 0 ||
                sent[i] == "ALTER SESSION SET CURRENT_SCHEMA = \"HR\"")
        << sent[i];
}

TEST_F(OracleMethodsTest, TableListKeptForTheTabUntilTheCacheIsRefused) {
  // The first read finds DEPT alone, every later one DEPT and EMP.
  json first = Rule(st::kTableList, kSummaryCols, json::array({Summary("DEPT", nullptr)}), json::array({"HR"}));
  // The rule is used up after one answer. The second read then falls through to the fixture's rule
  // with DEPT and EMP, which makes a fresh read distinguishable from a kept one.
  first["times"] = 1;
  ScriptedDriver::SetScript(
      "oralist", ScriptOf({first, Failing(st::kTableExists, "ORA-00942: table or view does not exist", {"HR", "X"})}));
  ScriptedDriver::ClearLog();
  const json asked = {{"db", ""}, {"schema", "HR"}};
  // Builds the same request with just the cache flag changed, so a difference between replies can
  // come only from that flag or from the server's rows.
  auto with = [&](bool cache) {
    json p = asked;
    p["cache"] = cache;
    return json{{"method", "getTableSummaryList"}, {"payload", p}};
  };
  auto got = Calls("oralist", {with(false), with(true), with(false), with(true),
                               {{"method", "existTable"}, {"text", true}, {"payload", {{"schema", "HR"}, {"table", "X"}}}},
                               {{"method", "existTable"}, {"text", true}, {"payload", {{"schema", "HR"}, {"table", "EMP"}}}}});
  ASSERT_EQ(got.size(), 6u);
  auto names = [&](size_t i) {
    std::vector<std::string> out;
    for (auto& t : got[i]["reply"]) out.push_back(t["name"]);
    return out;
  };
  // Request 0 refuses the cache and reads DEPT; request 1 accepts it and gets the same list.
  // Request 2 refuses again and sees both tables, and request 3 shows that this second read
  // replaced the kept list.
  EXPECT_EQ(names(0), std::vector<std::string>{"DEPT"});
  EXPECT_EQ(names(1), std::vector<std::string>{"DEPT"});
  EXPECT_EQ(names(2), (std::vector<std::string>{"DEPT", "EMP"}));
  EXPECT_EQ(names(3), (std::vector<std::string>{"DEPT", "EMP"}));
  // The cached answers sent nothing: two reads for four requests.
  EXPECT_EQ(Count("oralist", st::kTableList), 2u);
  // A failing check is no answer of absence.
  EXPECT_EQ(got[4]["error"], "ORA-00942: table or view does not exist");
  // EMP is there, and the method says so through an error with the text "existed", not through a
  // reply.
  EXPECT_EQ(got[5]["error"], "existed");
}

// Covers the three methods that work through a list of tables: statements go one at a time, each
// shown to the page before it runs, and the first error ends the list.
TEST_F(OracleMethodsTest, TableStatementsShownThenRunInOrderUntilOneFails) {
  // Table B fails both for DROP with the cascade and for DELETE, while A and C succeed, so the
  // point where a list stops can be seen from what was sent.
  ScriptedDriver::SetScript("oradrop",
                            ScriptOf({Failing("DROP TABLE \"HR\".\"B\" CASCADE CONSTRAINTS", "ORA-00054: resource busy"),
                                      Failing("DELETE FROM \"HR\".\"B\"", "ORA-02292: child record found")}));
  ScriptedDriver::ClearLog();
  // checks stands for foreignKeyChecks. Its default of false is the case in which a drop ends in
  // CASCADE CONSTRAINTS; C is dropped with true and so without that ending.
  auto tables = [](json names, bool checks = false) {
    return json{{"schema", "HR"}, {"tables", names}, {"foreignKeyChecks", checks}};
  };
  auto got = Calls("oradrop", {{{"method", "dropTable"}, {"text", true}, {"payload", tables({"A", "B"})}},
                               {{"method", "dropTable"}, {"text", true}, {"payload", tables({"C"}, true)}},
                               {{"method", "truncateTable"}, {"text", true}, {"payload", tables({"C"})}},
                               {{"method", "deleteTable"}, {"text", true}, {"payload", tables({"A", "B", "C"})}},
                               {{"method", "dropTable"}, {"text", true}, {"payload", tables({"D", "E\"F"})}}},
                   true);
  ASSERT_EQ(got.size(), 5u);
  // The failing statement for B is in the shown list too, because showing comes before running.
  EXPECT_EQ(got[0]["shown"], json({"DROP TABLE \"HR\".\"A\" CASCADE CONSTRAINTS",
                                   "DROP TABLE \"HR\".\"B\" CASCADE CONSTRAINTS"}));
  EXPECT_EQ(got[0]["error"], "ORA-00054: resource busy");
  EXPECT_EQ(got[1]["shown"], json({"DROP TABLE \"HR\".\"C\""}));
  EXPECT_EQ(got[1]["reply"], "");
  EXPECT_EQ(got[2]["shown"], json({"TRUNCATE TABLE \"HR\".\"C\""}));
  // The request named A, B and C. C is neither shown nor run, since the error on B ends the work;
  // the DELETE on A is not followed by any statement that undoes it.
  EXPECT_EQ(got[3]["shown"], json({"DELETE FROM \"HR\".\"A\"", "DELETE FROM \"HR\".\"B\""}));
  EXPECT_EQ(got[3]["error"], "ORA-02292: child record found");
  // A name no quoting can hold: nothing shown, nothing run.
  EXPECT_EQ(got[4]["error"], "invalid name: E\"F");
  // D stands before the bad name in that request and is a valid name, yet it is not shown either:
  // the names are checked as a whole before the first statement goes out.
  EXPECT_EQ(got[4]["shown"], json::array());
  // The full list in order, across five requests. The log was cleared at the start, and D does not
  // appear in it.
  EXPECT_EQ(Statements("oradrop", "exec"),
            (std::vector<std::string>{"DROP TABLE \"HR\".\"A\" CASCADE CONSTRAINTS",
                                      "DROP TABLE \"HR\".\"B\" CASCADE CONSTRAINTS", "DROP TABLE \"HR\".\"C\"",
                                      "TRUNCATE TABLE \"HR\".\"C\"", "DELETE FROM \"HR\".\"A\"",
                                      "DELETE FROM \"HR\".\"B\""}));
  // Neither the drops nor the failed empty read the table list again.
  EXPECT_EQ(Count("oradrop", st::kTableList), 0u);

  // An empty list runs nothing and still reads the list again.
  ScriptedDriver::ClearLog();
  // With no table to empty, the method still counts as successful and reads the list again. The
  // log was cleared just before, so the one read waited for below belongs to this request.
  got = Calls("oradrop", {{{"method", "deleteTable"}, {"text", true}, {"payload", tables(json::array())}}}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reply"], "");
  EXPECT_EQ(got[0]["shown"], json::array());
  EXPECT_TRUE(Statements("oradrop", "exec").empty());
  EXPECT_TRUE(WaitCount("oradrop", st::kTableList, 1));
}

// Follows a rename through its stages: the names are checked, the statement is shown, the schema's
// handle is opened, the statement runs, and the table list is read again. Each request stops at a
// different stage.
TEST_F(OracleMethodsTest, RenameShowsItsStatementBeforeTheHandleOpens) {
  // The rule for GONE must stand before the fixture's rule that accepts any ALTER SESSION SET, or
  // the switch would succeed.
  ScriptedDriver::SetScript(
      "oraren", ScriptOf({Failing("ALTER SESSION SET CURRENT_SCHEMA = \"GONE\"", "ORA-01435: user does not exist")}));
  ScriptedDriver::ClearLog();
  auto got = Calls("oraren", {{{"method", "renameTable"}, {"text", true},
                               {"payload", {{"schema", "GONE"}, {"oldTable", "A"}, {"newTable", "B"}}}},
                              {{"method", "renameTable"}, {"text", true},
                               {"payload", {{"schema", "HR"}, {"oldTable", "A"}, {"newTable", "b\""}}}},
                              {{"method", "renameTable"}, {"text", true},
                               {"payload", {{"schema", "HR"}, {"oldTable", "A"}, {"newTable", "a b"}}}}},
                   true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["shown"], json({"RENAME \"A\" TO \"B\""}));
  // The server's text gets the prefix "set current schema failed: ", which tells a failed switch
  // from a failed rename.
  EXPECT_EQ(got[0]["error"], "set current schema failed: ORA-01435: user does not exist");
  // A double quote in the new name is refused before anything is shown. The blank in "a b" is
  // fine, as the name is quoted in the statement.
  EXPECT_EQ(got[1]["error"], "invalid name: b\"");
  EXPECT_EQ(got[1]["shown"], json::array());
  EXPECT_EQ(got[2]["shown"], json({"RENAME \"A\" TO \"a b\""}));
  EXPECT_EQ(got[2]["reply"], "");
  // Of three requests one reached the server: the first stopped at the schema switch and the
  // second at the name check.
  EXPECT_EQ(Statements("oraren", "exec"), std::vector<std::string>{"RENAME \"A\" TO \"a b\""});
  // The rename reads the table list again, on the schema's own handle.
  EXPECT_TRUE(WaitCount("oraren", st::kTableList, 1));
}

// Saves a structure twice, first from the user's own text and then from generated text that fails
// part of the way.
TEST_F(OracleMethodsTest, SavedStructureRunsItsTextStatementByStatement) {
  // Failing every COMMENT ON does not touch the first save, whose custom text has none.
  ScriptedDriver::SetScript("orasave", ScriptOf({{{"prefix", "COMMENT ON"}, {"error", "ORA-00904: invalid"}}}));
  ScriptedDriver::ClearLog();
  json custom = kEmpStructure;
  // A line holding just "/" separates the two statements. It is part of the reply, which repeats
  // the custom text whole, but it is not sent to the server.
  custom["customSql"] = "CREATE TABLE \"HR\".\"T1\" (A NUMBER)\n/\nGRANT SELECT ON \"HR\".\"T1\" TO PUBLIC";
  auto got = Calls("orasave", {{{"method", "saveTableStruct"}, {"text", true}, {"payload", custom}}}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reply"], custom["customSql"]);
  // Unlike drops and renames, a save pushes no statement to the page; its text comes back as the
  // reply.
  EXPECT_EQ(got[0]["shown"], json::array());
  EXPECT_EQ(Statements("orasave", "exec"), (std::vector<std::string>{"CREATE TABLE \"HR\".\"T1\" (A NUMBER)",
                                                                     "GRANT SELECT ON \"HR\".\"T1\" TO PUBLIC"}));
  EXPECT_TRUE(WaitCount("orasave", st::kTableList, 1));

  // The generated text: the statements in order up to the failing one.
  schema::TableStructure s;
  // The structure is dumped and parsed again because from_json is given an ordered_json here,
  // while the constant is a plain json.
  schema::from_json(nlohmann::ordered_json::parse(kEmpStructure.dump()), s);
  // The expected statements come from the same generator and splitter, so this test is about where
  // running stops, not about the wording. The version has to agree with the fixture's banner,
  // Release 19.0.0.0.0, in case the text depends on it.
  auto statements = sqlutil::GetInstance(common::DBType::Oracle)
                        ->Split(schema::GetCreateTableDDL(true, common::DBType::Oracle, s, common::Version("19.0.0")));
  auto failing = std::find_if(statements.begin(), statements.end(),
                              [](const std::string& x) { return x.rfind("COMMENT ON", 0) == 0; });
  ASSERT_NE(failing, statements.end());
  // Without a statement after the failing one, a save that ignored errors would look the same as
  // one that stops.
  ASSERT_NE(failing + 1, statements.end()) << "a statement after the failing one";
  ScriptedDriver::ClearLog();
  got = Calls("orasave", {{{"method", "saveTableStruct"}, {"text", true}, {"payload", kEmpStructure}}}, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"], "ORA-00904: invalid");
  EXPECT_EQ(got[0]["shown"], json::array());
  // The end of the range is failing + 1, so the failing statement itself is included: if it had
  // index 1, two statements would be expected.
  EXPECT_EQ(Statements("orasave", "exec"), std::vector<std::string>(statements.begin(), failing + 1));
  // A save that failed does not read the table list again; the successful one above did.
  EXPECT_EQ(Count("orasave", st::kTableList), 0u);
}

// Looks at what is read before and after a save: the stored view to compare with, the new view for
// the reply, and the source of a routine.
TEST_F(OracleMethodsTest, MaterializedViewAndRoutineSavesReadWhatTheyNeed) {
  // OLD_MV cannot be read at all, while LOST can be found as a procedure but its source cannot.
  // NOHANDLE would fail on opening, so any attempt to use it would show.
  ScriptedDriver::SetScript(
      "oramv",
      ScriptOf({Failing("ALTER SESSION SET CURRENT_SCHEMA = \"NOHANDLE\"", "ORA-01435: user does not exist"),
                Failing(st::kMatView, "ORA-00942: table or view does not exist", {"HR", "OLD_MV"}),
                Failing(st::kRoutineSource, "ORA-00942: table or view does not exist", {"HR", "LOST", "PROCEDURE"}),
                Rule(st::kRoutine, kRoutineCols,
                     {{"HR", "LOST", "PROCEDURE", "VALID", "2024-01-02 03:04:05", "2024-03-04 05:06:07"}},
                     {"HR", "LOST", "PROCEDURE"})}));
  ScriptedDriver::ClearLog();
  // The old name is one blank, not an empty string, so this also checks that a blank name counts
  // as no old view.
  const json fresh = {{"schema", "NOHANDLE"}, {"oldName", " "}, {"name", "M1"}, {"sql", "SELECT 1 FROM DUAL"}};
  const json lost = {{"schema", "HR"}, {"oldName", "OLD_MV"}, {"name", "M2"}, {"sql", "SELECT 2 FROM DUAL"}};
  auto got = Calls("oramv", {{{"method", "getMatViewSql"}, {"text", true}, {"payload", fresh}},
                             {{"method", "getMatViewSql"}, {"text", true}, {"payload", lost}},
                             {{"method", "saveMatView"},
                              {"payload", {{"schema", "HR"}, {"name", "NEW_MV"}, {"sql", "SELECT ID FROM EMP"}}}},
                             {{"method", "createRoutine"},
                              {"payload", {{"schema", "HR"}, {"name", "LOST"}, {"type", "PROCEDURE"}}}}});
  ASSERT_EQ(got.size(), 4u);
  // Builds the expected text with nullptr for the stored view, that is, as for a view that does
  // not exist yet.
  auto newText = [](const json& j) {
    schema::MatView m;
    schema::from_json(nlohmann::ordered_json::parse(j.dump()), m);
    return schema::GetCreateMatViewSql(nullptr, m);
  };
  EXPECT_EQ(got[0]["reply"], newText(fresh));
  // The stored one could not be read: made as a new one.
  EXPECT_EQ(got[1]["reply"], newText(lost));
  EXPECT_EQ(got[2]["reply"]["name"], "NEW_MV");
  // A routine whose source is unreadable gives an error naming it, in place of a reply with empty
  // text. The last loop of the test confirms that no statement with its name was run.
  EXPECT_EQ(got[3]["error"], "the source of routine LOST could not be read");
  // No handle for the blank name's schema; the new name read back.
  for (auto& e : ScriptedDriver::Log()) EXPECT_EQ(e.sql.find("NOHANDLE"), std::string::npos) << e.sql;
  bool readBack = false;
  // The size is checked before args[1] is read, as the && stops there for a query with fewer
  // arguments. The second argument is the view's name.
  for (auto& e : LogOf("oramv", "query"))
    readBack = readBack || (e.sql == st::kMatView && e.args.size() == 2 && e.args[1].ToString() == "NEW_MV");
  EXPECT_TRUE(readBack);
  auto ran = Statements("oramv", "exec");
  ASSERT_FALSE(ran.empty());
  // The first statement creates the view under its schema-qualified name; an empty list was ruled
  // out before indexing it.
  EXPECT_EQ(ran[0].rfind("CREATE MATERIALIZED VIEW \"HR\".\"NEW_MV\"", 0), 0u) << ran[0];
  for (auto& sql : ran) EXPECT_EQ(sql.find("LOST"), std::string::npos) << sql;
}

}  // namespace
}  // namespace tolvan::oracle
