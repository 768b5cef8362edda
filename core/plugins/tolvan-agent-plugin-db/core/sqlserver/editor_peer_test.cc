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

const std::string kSelect = "SELECT name FROM dbo.t";

class SqlServerEditorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peer::Shared();
    RegisterDatabaseRoutes();
    mysql::testing::ServePageSchemas();
  }
  void SetUp() override {
    tds().SetEncryption(TdsResponder::kEncryptNotSup);
    std::vector<json> rules = {Rule(kSelect, {"name"}, {{"a"}, {"b"}}), VersionRule()};
    tds().SetScript(Script(rules).dump());
  }
  TdsResponder& tds() { return *Peer::Shared().tds; }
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
    std::vector<std::string> out;
    auto all = tds().Batches();
    for (size_t i = from; i < all.size(); i++) out.push_back(all[i].sql);
    return out;
  }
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
  EXPECT_EQ(std::count(sent.begin(), sent.end(), kSelect), 2) << json(sent);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), SelectsDatabase), 0) << json(sent);
}

TEST_F(SqlServerEditorPeerTest, HandOverMethodsAnswerTokens) {
  auto got = Steps({{{"method", "copyTable"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "dataSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "structSyncSource"}, {"payload", {{"db", "shop"}, {"schema", "dbo"}}}},
                    {{"method", "closeExecuteSession"}, {"payload", "not json"}}});
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i]["reply"].get<std::string>().size(), 36u) << got[i];
  EXPECT_TRUE(got[3].contains("error")) << got[3];
}

}  // namespace
}  // namespace tolvan::sqlserver
