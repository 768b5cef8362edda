// The Oracle SQL editor, explained runs, the assistant's statements and
// transactions through the page client, behind the scripted stand-in
// server: HR.EMP (key ID), HR.PAIR (key A, B) and the keyless HR.LOG.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle {
namespace {

using json = nlohmann::json;
using sqlx::scripted::LogEntry;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;

constexpr const char* kHost = "editor19";
constexpr const char* kStandIn = "ORCLPDB1";
constexpr const char* kSwitchHr = "ALTER SESSION SET CURRENT_SCHEMA = \"HR\"";

json Names(std::initializer_list<const char*> names) {
  json c = json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}

// The 12c column statement's rows of a table: every column a NUMBER.
json DictRows(const std::string& table, std::initializer_list<const char*> columns) {
  json rows = json::array();
  // Feeds COLUMN_ID, the twelfth cell. The sixteen cells stand in the order of the headers
  // TableRules gives for kColumns12, so a change to either must be made in both.
  int id = 1;
  for (auto* c : columns)
    rows.push_back({"HR", table, c, nullptr, "1", "NUMBER", "22", nullptr, nullptr, nullptr, nullptr,
                    std::to_string(id++), nullptr, "NO", "NO", "NO"});
  return rows;
}

// The column and key answers for one HR table. The args keep the tables apart, since EMP, PAIR and
// LOG are asked for with the same two statements. Keys are numbered from 1 in the order given, so
// {"A", "B"} puts A at position 1 and B at position 2.
json TableRules(const std::string& table, std::initializer_list<const char*> columns, const json& keys) {
  json keyRows = json::array();
  int pos = 1;
  for (auto& k : keys) keyRows.push_back({"HR", table, k, std::to_string(pos++)});
  return json::array(
      {{{"sql", schema::statements::kColumns12},
        {"args", {"HR", table}},
        {"columns", Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_DEFAULT", "NULLABLE", "DATA_TYPE",
                           "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "CHAR_USED", "COLUMN_ID",
                           "COMMENTS", "VIRTUAL_COLUMN", "DEFAULT_ON_NULL", "IDENTITY_COLUMN"})},
        {"rows", DictRows(table, columns)}},
       {{"sql", schema::statements::kKeys},
        {"args", {"HR", table}},
        {"columns", Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "POSITION"})},
        {"rows", keyRows}}});
}

// Some rules overlap, and the narrower one stands first: the refusal of NOPE precedes the general
// ALTER SESSION prefix, and the plan read under an id ending in N0 precedes the one for any
// number. The tests expect the narrower answer in both cases, so the order matters. The id
// patterns mirror PlanStep: TV, twelve hex digits, N and the counter.
std::string Script() {
  json rules = {
      {{"sql", "SELECT 1 FROM DUAL"}, {"columns", Names({"1"})}, {"rows", {{"1"}}}},
      {{"sql", "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1"},
       {"columns", Names({"BANNER"})},
       {"rows", {{"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production"}}}},
      {{"sql", "ALTER SESSION SET CURRENT_SCHEMA = \"NOPE\""},
       {"error", {{"message", "ORA-01435: user does not exist"}, {"code", 1435}}}},
      {{"prefix", "ALTER SESSION SET "}},
      {{"sql", schema::statements::kIdentity}, {"columns", Names({"TABLE_NAME", "COLUMN_NAME"})},
       {"rows", json::array()}},
      {{"sql", "SELECT * FROM EMP"}, {"columns", Names({"ID", "NAME", "SAL"})}, {"rows", {{"1", "ann", "10"}}}},
      {{"regex", "^SELECT (id, name|NAME|ID) FROM EMP$"}, {"columns", Names({"ID"})}, {"rows", {{"1"}}}},
      {{"regex", "^SELECT (A|A, B|\\*) FROM (PAIR|LOG)$"}, {"columns", Names({"A"})}, {"rows", {{"1"}}}},
      {{"sql", "BEGIN NULL; END;"}},
      // Explained runs.
      {{"prefix", "SAVEPOINT "}},
      {{"prefix", "ROLLBACK TO SAVEPOINT "}},
      {{"regex", "^EXPLAIN PLAN SET STATEMENT_ID = 'TV[0-9A-F]{12}N[0-9]+' FOR (SELECT|UPDATE|DELETE|CREATE) "}},
      {{"regex", "^EXPLAIN PLAN SET STATEMENT_ID = '[A-Z0-9]+' FOR BEGIN"},
       {"error", {{"message", "ORA-00905: missing keyword"}, {"code", 905}}}},
      {{"regex", "^SELECT PLAN_TABLE_OUTPUT FROM TABLE\\(DBMS_XPLAN.DISPLAY\\('PLAN_TABLE', 'TV[0-9A-F]{12}N0', "
                 "'TYPICAL'\\)\\)$"},
       {"columns", Names({"PLAN_TABLE_OUTPUT"})},
       {"rows", {{"Plan hash value: 0"}, {"| TABLE ACCESS FULL | EMP |"}}}},
      {{"regex", "^SELECT PLAN_TABLE_OUTPUT FROM TABLE\\(DBMS_XPLAN.DISPLAY\\('PLAN_TABLE', 'TV[0-9A-F]{12}N([0-9]+)', "
                 "'TYPICAL'\\)\\)$"},
       {"columns", Names({"PLAN_TABLE_OUTPUT"})},
       {"rows", {{"another plan"}}}},
      {{"sql", "UPDATE EMP SET SAL = 1"}, {"rowsAffected", 3}},
      // The grid's insert in a transaction.
      {{"prefix", "BEGIN INSERT INTO \"HR\".\"EMP\""}, {"rowsAffected", 1}, {"out", {"AAAE9"}}},
      {{"sql", "SELECT * FROM \"HR\".\"EMP\" WHERE ROWID = :1"}, {"columns", Names({"ID", "NAME", "SAL"})},
       {"rows", {{"7", "new", nullptr}}}},
  };
  for (auto& r : TableRules("EMP", {"ID", "NAME", "SAL"}, {"ID"})) rules.push_back(r);
  for (auto& r : TableRules("PAIR", {"A", "B", "C"}, {"A", "B"})) rules.push_back(r);
  for (auto& r : TableRules("LOG", {"MSG", "AT"}, json::array())) rules.push_back(r);
  return json{{"rules", rules}}.dump();
}

// The calls made on one connection of the host, in order.
std::vector<LogEntry> OnConnection(int connection) {
  std::vector<LogEntry> out;
  for (auto& e : LogOf(kHost))
    if (e.connection == connection) out.push_back(e);
  return out;
}

// The connection that ran exactly this statement (0: none did).
int ConnectionOf(const std::string& sql) {
  // The first match in the log wins, so a statement run on several connections reports only the
  // earliest.
  for (auto& e : LogOf(kHost))
    if (e.sql == sql && (e.kind == "exec" || e.kind == "query")) return e.connection;
  return 0;
}

// "kind sql" of each call on the connection but its connect, pings and
// close.
std::vector<std::string> Calls(int connection) {
  std::vector<std::string> out;
  for (auto& e : OnConnection(connection))
    if (e.kind != "connect" && e.kind != "ping" && e.kind != "close") out.push_back(e.kind + (e.sql.empty() ? "" : " " + e.sql));
  return out;
}

// Runs page scenarios against one scripted host. The routes and the script are set up once and
// shared by the tests, while the call log is emptied and the output directory made anew for each,
// so one test's statements are not mistaken for another's.
class OracleEditorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Suite set-up can run more than once in a process, for instance with --gtest_repeat; the flag
    // keeps the routes from being registered again.
    static std::once_flag once;
    std::call_once(once, [] {
      testing::ServeDatabaseRoutes();
      ScriptedDriver::SetScript(kHost, Script());
    });
  }
  void SetUp() override {
    ScriptedDriver::ClearLog();
    dir_ = std::make_unique<testpeer::TempDir>("oracle-editor");
  }
  // Plays the steps in the page client, which writes its results to steps.json, and returns them
  // as an array with one entry per step. A failed run is recorded and gives an empty array, so
  // each test asserts the size before indexing.
  json Steps(const std::vector<json>& steps) {
    std::string out = dir_->path() + "/steps.json";
    json args = {{"path", "/database/oracle/ws"},
                 {"record", {{"dbType", 5}, {"host", kHost}, {"port", 1521}, {"user", "hr"}, {"password", "pw"},
                             {"defaultDb", kStandIn}}},
                 {"steps", steps},
                 {"out", out}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "oracle", "steps", args.dump());
    EXPECT_TRUE(r.ok) << r.output;
    return r.ok ? json::parse(fileutil::ReadFile(out)) : json::array();
  }
  static json Run(const std::string& schema, const std::string& sql, const std::string& session = "e1",
                  const std::string& db = kStandIn) {
    return {{"execute", {{"db", db}, {"schema", schema}, {"sessionId", session}, {"sql", sql}}}};
  }
  std::unique_ptr<testpeer::TempDir> dir_;
};

// The text holds three semicolons and a slash line but only two statements: the block keeps its
// inner semicolon, and the slash is not sent.
TEST_F(OracleEditorTest, ScriptsRunInTheChosenSchemaWithBlocksWhole) {
  auto got = Steps({Run("HR", "SELECT * FROM EMP;\nBEGIN NULL; END;\n/")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["close"], json({{"code", 0}, {"reason", ""}}));
  auto& rs = got[0]["responses"];
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]["index"], 0);
  EXPECT_EQ(rs[1]["index"], 1);
  EXPECT_EQ(rs[1]["sql"], "BEGIN NULL; END;");
  EXPECT_TRUE(rs[0]["status"] && rs[1]["status"]) << rs;
  EXPECT_EQ(got[0]["rows"][0], json({{"1", "ann", "10"}}));
  // Connection numbers are not fixed, so the pinned connection is found by what it ran. Its call
  // list then shows one schema switch ahead of both statements.
  int pinned = ConnectionOf("SELECT * FROM EMP");
  ASSERT_NE(pinned, 0);
  // The shared editor runs what it does not know as a change as a query.
  EXPECT_EQ(Calls(pinned), (std::vector<std::string>{"exec " + std::string(kSwitchHr), "query SELECT * FROM EMP",
                                                     "query BEGIN NULL; END;"}));
}

// Of the five runs, two with a blank schema succeed and three with a refused schema close with
// code 1. The name a"b is turned down while it is being quoted, before its switch is sent; NOPE is
// well formed and is refused by the server.
TEST_F(OracleEditorTest, ABlankSchemaSwitchesNothingAndBadOnesEndTheRunBeforeAnyStatement) {
  auto got = Steps({Run("", "SELECT * FROM EMP", "e2"), Run("", "SELECT * FROM EMP", "e3", ""),
                    Run("a\"b", "SELECT * FROM EMP", "e4"), Run("NOPE", "SELECT * FROM EMP", "e5"),
                    Run("a\"b", "SELECT * FROM EMP", "e6", "")});
  ASSERT_EQ(got.size(), 5u);
  for (int i : {0, 1}) {
    EXPECT_EQ(got[i]["close"], json({{"code", 0}, {"reason", ""}})) << i;
    EXPECT_EQ(got[i]["responses"][0]["status"], true) << i;
  }
  for (auto& e : LogOf(kHost, "exec")) EXPECT_EQ(e.sql.find("CURRENT_SCHEMA = \"HR\""), std::string::npos) << e.sql;
  EXPECT_EQ(got[2]["close"], json({{"code", 1}, {"reason", "invalid name: a\"b"}}));
  // switchSchema lets the server's error through as it is, so this reason lacks the "set current
  // schema failed" prefix that initConnection adds.
  EXPECT_EQ(got[3]["close"], json({{"code", 1}, {"reason", "ORA-01435: user does not exist"}}));
  // Without a database the schema names the pinned connection's handle,
  // whose opening refuses the name first.
  EXPECT_EQ(got[4]["close"], json({{"code", 1}, {"reason", "set current schema failed: invalid name: a\"b"}}));
  for (int i : {2, 3, 4}) EXPECT_EQ(got[i]["kinds"], json::array()) << i;
  // Of the five runs only the two with a blank schema reach the server with their query.
  int runs = 0;
  for (auto& e : LogOf(kHost, "query")) runs += e.sql == "SELECT * FROM EMP";
  EXPECT_EQ(runs, 2);
}

// The expected tableName is null wherever the select list misses part of the key: NAME lacks ID, A
// lacks B of PAIR, and LOG has no key at all. The script heads its answer to SELECT NAME with ID
// and to SELECT A, B with A alone, so these verdicts follow the select list, not the returned
// headers.
TEST_F(OracleEditorTest, OnlyResultsThatCoverTheKeyAreEditable) {
  auto got = Steps({Run("HR",
                        "SELECT * FROM EMP; SELECT id, name FROM EMP; SELECT NAME FROM EMP; SELECT A FROM PAIR; "
                        "SELECT A, B FROM PAIR; SELECT * FROM LOG")});
  ASSERT_EQ(got.size(), 1u);
  json tables = json::array();
  for (auto& r : got[0]["responses"]) tables.push_back(r["tableName"]);
  EXPECT_EQ(tables, json({"EMP", "EMP", nullptr, nullptr, "PAIR", nullptr}));
}

// Five statements cover the outcomes: SELECT and UPDATE are planned and run, DELETE and CREATE are
// planned only, and the PL/SQL block cannot be planned. The expected plans differ because only the
// first statement's id ends in N0.
TEST_F(OracleEditorTest, ExplainedRunsPlanEachStatementUnderItsOwnIdAndRunOnlyWhatTheRollbackUndoes) {
  auto got = Steps({{{"explain",
                      {{"db", kStandIn}, {"schema", "HR"},
                       {"sql", "SELECT * FROM EMP; UPDATE EMP SET SAL = 1; DELETE FROM EMP; CREATE TABLE X (A NUMBER); "
                               "BEGIN NULL; END;"}}}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["close"], json({{"code", 0}, {"reason", ""}}));
  auto& d = got[0]["data"];
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0]["plan"], json({{"Plan hash value: 0"}, {"| TABLE ACCESS FULL | EMP |"}}));
  EXPECT_EQ(d[0]["result"], json({{"1", "ann", "10"}}));
  EXPECT_EQ(d[0]["status"], true);
  EXPECT_EQ(d[1]["plan"], json({{"another plan"}}));
  EXPECT_EQ(d[1]["rowsAffected"], "3");
  EXPECT_EQ(d[1]["status"], true);
  for (int i : {2, 3}) {
    EXPECT_EQ(d[i]["plan"], json({{"another plan"}})) << i;
    EXPECT_EQ(d[i]["status"], false) << i;
    EXPECT_EQ(d[i]["error"], "not executed in an explained run") << i;
  }
  // Here EXPLAIN PLAN itself failed, so the error is the server's and there is no plan to show.
  EXPECT_EQ(d[4]["error"], "ORA-00905: missing keyword");
  EXPECT_EQ(d[4]["plan"], nullptr);

  // One connection: savepoint, plan, read-back, statement; each plan read
  // under the id its EXPLAIN PLAN stored; ended by the rollback.
  int tx = ConnectionOf("UPDATE EMP SET SAL = 1");
  ASSERT_NE(tx, 0);
  // The handle's first connection may have served the tab's start.
  auto calls = Calls(tx);
  auto begin = std::find(calls.begin(), calls.end(), "begin");
  // Must hold before the erase: without a begin the list would be emptied and calls.back()
  // undefined.
  ASSERT_NE(begin, calls.end());
  calls.erase(calls.begin(), begin);
  EXPECT_EQ(calls.back(), "rollback");
  // The ids have a random head, so calls that carry one are reduced to fixed words before
  // comparing: the EXPLAIN PLAN of the UPDATE becomes "explain UPDATE". Calls outside the four
  // patterns are kept verbatim, so an unexpected one shows as a mismatch.
  std::vector<std::string> shape;
  std::set<std::string> ids;
  std::string pending;
  static const RE2 explainId(R"(^exec EXPLAIN PLAN SET STATEMENT_ID = '([A-Z0-9]+)' FOR (\w+))");
  static const RE2 displayId(R"(DBMS_XPLAN\.DISPLAY\('PLAN_TABLE', '([A-Z0-9]+)', 'TYPICAL'\))");
  for (auto& c : calls) {
    std::string id, word;
    if (RE2::PartialMatch(c, explainId, &id, &word)) {
      // TV, twelve hex digits and N make 15 bytes, which leaves 15 for the counter.
      EXPECT_LE(id.size(), 30u);
      // insert reports false for an id already seen, so a reused id fails here.
      EXPECT_TRUE(ids.insert(id).second) << id;
      pending = id;
      shape.push_back("explain " + word);
    } else if (RE2::PartialMatch(c, displayId, &id)) {
      // pending is the id stored last; a read-back under another id would show a different
      // statement's plan.
      EXPECT_EQ(id, pending);
      shape.push_back("plan");
    } else if (c.rfind("exec SAVEPOINT", 0) == 0) {
      shape.push_back("savepoint");
    } else if (c.rfind("exec ROLLBACK TO SAVEPOINT", 0) == 0) {
      shape.push_back("undo");
    } else {
      shape.push_back(c);
    }
  }
  // Only the block is followed by an undo, because its EXPLAIN PLAN failed. The other savepoints
  // are not rolled back one by one; the closing rollback ends them all.
  EXPECT_EQ(shape, (std::vector<std::string>{"begin",
                                             "savepoint", "explain SELECT", "plan", "query SELECT * FROM EMP",
                                             "savepoint", "explain UPDATE", "plan", "exec UPDATE EMP SET SAL = 1",
                                             "savepoint", "explain DELETE", "plan",
                                             "savepoint", "explain CREATE", "plan",
                                             "savepoint", "explain BEGIN", "undo",
                                             "rollback"}));
}

// Each step calls the tool and then approves it: asked is the reply that wants confirmation, ran
// the reply after approval. In the output the scripted column's header 1 and its value 1 take a
// line each.
TEST_F(OracleEditorTest, AssistantStatementsAreApprovedThenRunInTheSchema) {
  json hr = {{"db", kStandIn}, {"schema", "HR"}, {"sql", "SELECT 1 FROM DUAL"}, {"session_id", "a1"}};
  json none = {{"db", kStandIn}, {"schema", ""}, {"sql", "SELECT 1 FROM DUAL"}, {"session_id", "a2"}};
  auto got = Steps({{{"tool", hr}, {"approve", true}}, {{"tool", none}, {"approve", true}}});
  ASSERT_EQ(got.size(), 2u);
  for (auto& g : got) {
    EXPECT_EQ(g["asked"]["needs_confirmation"], true) << g;
    EXPECT_EQ(g["ran"]["needs_confirmation"], false) << g;
    EXPECT_EQ(g["ran"]["output"], "-- statement 1\nSELECT 1 FROM DUAL\n1\n1\nrows: 1") << g;
  }
  std::vector<int> ran;
  for (auto& e : LogOf(kHost, "query"))
    if (e.sql == "SELECT 1 FROM DUAL") ran.push_back(e.connection);
  ASSERT_EQ(ran.size(), 2u);
  // The call that asks readies the connection too.
  EXPECT_EQ(Calls(ran[0]), (std::vector<std::string>{"exec " + std::string(kSwitchHr), "exec " + std::string(kSwitchHr),
                                                     "query SELECT 1 FROM DUAL"}));
  // With a blank schema neither the asking call nor the approved one sends a switch.
  EXPECT_EQ(Calls(ran[1]), (std::vector<std::string>{"query SELECT 1 FROM DUAL"}));
}

// The insert names the same txId as beginTx, so it must run on that transaction's connection. The
// later editor run has a session of its own, which closeExecuteSession ends.
TEST_F(OracleEditorTest, GridEditsJoinTheTransactionAndEditorSessionsClose) {
  json insert = {{"method", "insertTableData"},
                 {"payload", {{"schema", "HR"}, {"table", "EMP"}, {"txId", "t1"},
                              {"list", {{{"fields", {"ID", "NAME"}}, {"values", {"7", "new"}}}}}}}};
  auto got = Steps({{{"method", "beginTx"}, {"payload", {{"schema", "HR"}, {"txId", "t1"}}}}, insert,
                    {{"method", "rollbackTx"}, {"payload", {{"schema", "HR"}, {"txId", "t1"}}}},
                    Run("HR", "SELECT * FROM EMP", "e9"),
                    {{"method", "closeExecuteSession"}, {"payload", {{"sessionId", "e9"}}}}});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["reply"], "");
  // The reply is text that itself holds JSON, hence the second parse. AAAE9 is the value the
  // script returns through the insert block's out parameter.
  EXPECT_EQ(json::parse(got[1]["reply"].get<std::string>())["data"][0]["rowId"], "AAAE9") << got[1];
  EXPECT_EQ(got[2]["reply"], "");
  // The transaction's connection is found through the insert block; begin, the block and rollback
  // must then appear on it in that order.
  int block = 0;
  for (auto& e : LogOf(kHost, "exec"))
    if (e.sql.rfind("BEGIN INSERT INTO \"HR\".\"EMP\"", 0) == 0) block = e.connection;
  ASSERT_NE(block, 0);
  std::vector<std::string> kinds;
  for (auto& e : OnConnection(block))
    if (e.kind == "begin" || e.kind == "rollback" || e.sql.rfind("BEGIN INSERT", 0) == 0) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"begin", "exec", "rollback"}));

  EXPECT_EQ(got[4]["reply"], "");
  int pinned = ConnectionOf("SELECT * FROM EMP");
  ASSERT_NE(pinned, 0);
  // Read through OnConnection because Calls leaves out close entries.
  EXPECT_EQ(OnConnection(pinned).back().kind, "close");
}

}  // namespace
}  // namespace tolvan::oracle
