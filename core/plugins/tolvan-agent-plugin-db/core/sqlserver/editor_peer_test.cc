// The SQL Server editor through the page client against the TDS responder:
// scripts on the "sqlExecute" channel and the assistant's statement run
// with nothing selected before them, the statement only after approval, and
// the hand-over methods of the two-tab jobs answer their tokens.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/tab_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlserver {
namespace {

using namespace tabtest;

// Differs in text from kPlanned on purpose: rules are keyed by the statement, so this one gets two
// rows and the other gets a plan.
const std::string kSelect = "SELECT name FROM dbo.t";
// Under SHOWPLAN_TEXT the responder answers these with their plans.
const std::string kUpdate = "UPDATE t SET name = N'x' WHERE id = 1";
const std::string kPlanned = "SELECT name FROM t";

class SqlServerEditorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peer::Shared();
    RegisterDatabaseRoutes();
    mysql::testing::ServePageSchemas();
  }
  // Serving the script again before each test also replaces a refusing one left by the test
  // before.
  void SetUp() override { Serve(); }
  // offFails: the server refuses to turn the plan setting off.
  void Serve(bool offFails = false) {
    tds().SetEncryption(TdsResponder::kEncryptNotSup);
    json off = {{"sql", "SET SHOWPLAN_TEXT OFF"}, {"rowsAffected", 0}};
    if (offFails) off = {{"sql", "SET SHOWPLAN_TEXT OFF"}, {"error", {{"message", "no"}, {"code", 50000}}}};
    std::vector<json> rules = {Rule(kSelect, {"name"}, {{"a"}, {"b"}}),
                               Rule(kUpdate, {"StmtText"}, {{"|--Table Update(OBJECT:([shop].[dbo].[t]))"}}),
                               Rule(kPlanned, {"StmtText"}, {{"|--Table Scan(OBJECT:([shop].[dbo].[t]))"}}),
                               {{"sql", "SET SHOWPLAN_TEXT ON"}, {"rowsAffected", 0}},
                               off, VersionRule()};
    tds().SetScript(Script(rules).dump());
  }
  TdsResponder& tds() { return *Peer::Shared().tds; }
  // Runs the steps through the page client, which leaves its results in a file that is read before
  // the temporary directory goes. A failed run is recorded and gives an empty array, so callers
  // must assert the size before they index. ASSERT macros cannot be used here because the method
  // returns a value.
  json Steps(const std::vector<json>& steps) {
    testpeer::TempDir dir("tolvan-mssql-editor-");
    std::string out = dir.path() + "/steps.json";
    json rec = {{"dbType", 4},  {"host", "127.0.0.1"},  {"port", tds().port()}, {"user", "sa"},
                {"password", kPassword}, {"timeout", 5}, {"defaultDb", "shop"}};
    json args = {{"path", "/database/sqlserver/ws"}, {"record", rec}, {"steps", steps}, {"out", out}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlserver-grid", "steps", args.dump());
    EXPECT_TRUE(r.ok) << r.output;
    return r.ok ? json::parse(fileutil::ReadFile(out)) : json::array();
  }
  // The batches received from the index on.
  std::vector<std::string> SentSince(size_t from) {
    // The responder is shared by the suite, so a test notes the batch count before its steps and
    // passes it here to leave out earlier traffic.
    std::vector<std::string> out;
    auto all = tds().Batches();
    for (size_t i = from; i < all.size(); i++) out.push_back(all[i].sql);
    return out;
  }
  // Compares the first four characters without regard to case, so "use shop" matches. A shorter
  // text is simply no match, as substr from 0 does not throw.
  static bool SelectsDatabase(const std::string& sql) {
    std::string head = sql.substr(0, 4);
    std::transform(head.begin(), head.end(), head.begin(), ::toupper);
    return head == "USE ";
  }
};

TEST_F(SqlServerEditorPeerTest, ScriptsAndAssistantStatementsRunWithNothingBefore) {
  json tool = {{"db", "shop"}, {"schema", "dbo"}, {"sql", kSelect}, {"session_id", "a1"}};
  size_t from = tds().Batches().size();
  auto got = Steps({{{"execute", {{"db", "shop"}, {"schema", "dbo"}, {"sessionId", "e1"}, {"sql", kSelect}}}},
                    {{"method", "closeExecuteSession"}, {"payload", {{"sessionId", "e1"}}}},
                    {{"tool", tool}, {"approve", true}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["close"], json({{"code", 0}, {"reason", ""}})) << got[0];
  ASSERT_EQ(got[0]["responses"].size(), 1u) << got[0];
  EXPECT_EQ(got[0]["responses"][0]["sql"], kSelect);
  EXPECT_EQ(got[0]["rows"][0], json({{"a"}, {"b"}})) << got[0];
  EXPECT_EQ(got[1]["reply"], "") << got[1];
  // No read-only form: even a SELECT waits for approval.
  EXPECT_EQ(got[2]["asked"]["needs_confirmation"], true) << got[2];
  EXPECT_EQ(got[2]["ran"]["needs_confirmation"], false) << got[2];
  EXPECT_NE(got[2]["ran"]["output"].get<std::string>().find("rows: 2"), std::string::npos) << got[2];
  auto sent = SentSince(from);
  // One run comes from the editor and one from the approved tool call; a third would mean the
  // statement also ran before approval. The comparison is on the whole batch, so a prefix added to
  // the statement would lower the count.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kSelect), 2) << json(sent);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), SelectsDatabase), 0) << json(sent);
}

TEST_F(SqlServerEditorPeerTest, ExplainPlansEachStatementUnderTheSettingAndRunsNone) {
  size_t from = tds().Batches().size();
  // The two statements go in as one text and must come back as two entries, in order.
  auto got = Steps({{{"explain", {{"db", "shop"}, {"schema", "dbo"}, {"sql", kUpdate + ";\n" + kPlanned}}}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["close"], json({{"code", 0}, {"reason", ""}})) << got[0];
  ASSERT_EQ(got[0]["data"].size(), 2u) << got[0];
  EXPECT_EQ(got[0]["data"][0]["plan"], json({{"|--Table Update(OBJECT:([shop].[dbo].[t]))"}})) << got[0];
  EXPECT_EQ(got[0]["data"][1]["plan"], json({{"|--Table Scan(OBJECT:([shop].[dbo].[t]))"}})) << got[0];
  for (auto& d : got[0]["data"]) EXPECT_TRUE(d["result"].is_null()) << d;
  // From the setting on, the explain's connection (the session's first,
  // which read the version) gets these and nothing else (the pool's ping
  // aside), and no other connection sees the statements.
  auto all = tds().Batches();
  // Stands for "not found yet". If the setting is never sent, the scan reaches the end, sent keeps
  // only its first entry and the comparison below fails.
  int on = -1;
  size_t at = from;
  // The index moves on before the condition is tested again, so a setting found at index 7 leaves
  // at on 8. The next loop therefore starts after it, which is why sent is seeded with that batch.
  for (; at < all.size() && on < 0; at++)
    if (all[at].sql == "SET SHOWPLAN_TEXT ON") on = all[at].connection;
  std::vector<std::string> sent = {"SET SHOWPLAN_TEXT ON"};
  size_t elsewhere = 0;
  for (size_t i = at; i < all.size(); i++) {
    if (all[i].connection != on) {
      // The comparison adds 1 for a planned statement seen on another connection, where it would
      // have been run, and 0 otherwise.
      elsewhere += all[i].sql == kUpdate || all[i].sql == kPlanned;
    } else if (all[i].sql != "select 1" && all[i].sql != "SELECT 1") {
      sent.push_back(all[i].sql);
    }
  }
  // Equality checks the order as well: the setting goes off last, and nothing more than pings
  // follows on that connection.
  EXPECT_EQ(sent, (std::vector<std::string>{"SET SHOWPLAN_TEXT ON", kUpdate, kPlanned, "SET SHOWPLAN_TEXT OFF"}));
  EXPECT_EQ(elsewhere, 0u);
}

// The connections that got the setting, one per explain, in order.
std::vector<int> PlanConnections(const std::vector<TdsResponder::Batch>& all, size_t from) {
  std::vector<int> out;
  for (size_t i = from; i < all.size(); i++)
    if (all[i].sql == "SET SHOWPLAN_TEXT ON") out.push_back(all[i].connection);
  return out;
}

// Runs the same explain twice in each round and compares the connections used, first with a server
// that turns the setting off and then with one that refuses.
TEST_F(SqlServerEditorPeerTest, AConnectionStillPlanningIsNeverHandedBack) {
  json run = {{"explain", {{"db", "shop"}, {"schema", "dbo"}, {"sql", kPlanned}}}};
  for (bool offFails : {false, true}) {
    Serve(offFails);
    // Taken inside the loop, so the second round does not count the first round's connections.
    size_t from = tds().Batches().size();
    auto got = Steps({run, run});
    ASSERT_EQ(got.size(), 2u);
    // A refused OFF does not fail the explain: the plans are already read, and the failure is only
    // logged before the connection is discarded.
    for (auto& g : got) EXPECT_EQ(g["close"], json({{"code", 0}, {"reason", ""}})) << g;
    auto conns = PlanConnections(tds().Batches(), from);
    ASSERT_EQ(conns.size(), 2u);
    // Given back, the same connection serves the next run; closed, another.
    EXPECT_EQ(conns[0] == conns[1], !offFails) << offFails;
  }
}

TEST_F(SqlServerEditorPeerTest, HandOverMethodsAnswerTokens) {
  // The last step sends a payload that is not JSON to a method that answers a good payload with an
  // empty reply, so it must show an error instead.
  auto got = Steps({{{"method", "copyTable"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "dataSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "structSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "closeExecuteSession"}, {"payload", "not json"}}});
  ASSERT_EQ(got.size(), 4u);
  // Only the length of the first three replies is checked, since the token's value is not known
  // beforehand.
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i]["reply"].get<std::string>().size(), 36u) << got[i];
  EXPECT_TRUE(got[3].contains("error")) << got[3];
}

}  // namespace
}  // namespace tolvan::sqlserver
