// The SQL editor's runs of a MySQL-family tab against a real MariaDB, driven
// by the page client; the same binary and server as the explained runs.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor_testing.h"

using namespace std::chrono_literals;

namespace tolvan::mysql {
namespace {

using editortest::Server;

class MysqlEditorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { editortest::StartBackend(); }
  void SetUp() override { editortest::LoadTables(); }
  static void Run(const std::string& scenario, const nlohmann::ordered_json& args = editortest::Args()) {
    auto r = editortest::RunScenario(scenario, args);
    EXPECT_TRUE(r.ok) << r.output;
  }
  static std::string Ids(const std::string& list) {
    return Server().Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + list + ")");
  }
};

TEST_F(MysqlEditorPeerTest, QueryRowsStreamInBatchesAndAnApprovedDeleteRuns) {
  auto args = editortest::Args();
  args["want"] = Server().Sql("SELECT seq, CONCAT('r', seq), NULL, '' FROM ex.seq_1_to_3000");
  Run("streamed", args);
  EXPECT_EQ(Server().Sql("SELECT COUNT(*) FROM ex.t WHERE id=1"), "0\n");
}

TEST_F(MysqlEditorPeerTest, EveryOtherAnswerRefuses) {
  Run("refused");
  EXPECT_EQ(Server().Sql("SELECT COUNT(*) FROM ex.t WHERE id=2"), "1\n");
}

TEST_F(MysqlEditorPeerTest, ExecutableCommentsAreAskedAbout) {
  Run("versioned");
  EXPECT_EQ(Server().Sql("SELECT COUNT(*) FROM ex.t WHERE id=1"), "1\n");
  EXPECT_EQ(Server().Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='ex' AND TABLE_NAME='tm'"),
            "1\n");
}

TEST_F(MysqlEditorPeerTest, HugeCellsEndTheirBatch) { Run("hugeCells"); }

// A script of many small queries keeps near the command-line client's pace
// over the same server. Each round times the client and then the tab; a
// moment of load on a shared machine can slow one side of a round, so the
// pace must hold in one of three rounds.
TEST_F(MysqlEditorPeerTest, ManySmallQueriesKeepTheClientsPace) {
  constexpr int kCount = 5000;
  std::string script;
  for (int i = 0; i < kCount; i++) script += "SELECT 1;\n";
  pageclient::ScenarioResult r;
  for (int round = 0; round < 3; round++) {
    const auto t0 = std::chrono::steady_clock::now();
    testpeer::Run({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "--batch", "--quick", "-h",
                   Server().host(), "-P", std::to_string(Server().port()), "-u", Server().user(),
                   "-p" + Server().password(), "ex", "-e", script},
                  {});
    const auto clientMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    auto args = editortest::Args();
    args["count"] = kCount;
    args["clientMs"] = std::max<int64_t>(clientMs.count(), 1);
    r = editortest::RunScenario("manySelects", args);
    if (r.ok) break;
  }
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(MysqlEditorPeerTest, SessionIdsKeepTheirConnectionsUntilClosed) {
  testpeer::TempDir dir("editor-ids");
  auto args = editortest::Args();
  args["out"] = dir.path() + "/ids.json";
  Run("pinned", args);
  std::ifstream in(dir.path() + "/ids.json");
  auto ids = nlohmann::json::parse(in);
  ASSERT_EQ(ids.size(), 2u);
  std::string list = ids[0].get<std::string>() + "," + ids[1].get<std::string>();
  std::string left;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    left = Ids(list);
    if (left == "0\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "0\n") << "pinned connections left after the tab closed";
}

TEST_F(MysqlEditorPeerTest, SchemaSelectionAndRunsThatCannotStart) {
  Server().Sql("DROP DATABASE IF EXISTS `we``ird`; CREATE DATABASE `we``ird`");
  Run("schemas");
}

TEST_F(MysqlEditorPeerTest, FailuresOfStatementsAndOfStreaming) { Run("failures"); }

TEST_F(MysqlEditorPeerTest, ClosingTheChannelStopsTheStatementOnTheServer) {
  editortest::ExpectClosingStopsTheStatement("closedDuringStatement");
}

TEST_F(MysqlEditorPeerTest, SingleTableQueriesNameTheirTable) { Run("editable"); }

TEST_F(MysqlEditorPeerTest, RunsOfOneIdTakeTurns) { Run("oneRunAtATime"); }

// The assistant's statements ("executeSql") on the same tab and server.
class MysqlAssistantSqlPeerTest : public MysqlEditorPeerTest {
 protected:
  static nlohmann::ordered_json ToolArgs() {
    auto a = editortest::Args();
    nlohmann::ordered_json init = {{"dbType", 0}, {"host", a["host"]}, {"port", a["port"]}, {"user", a["user"]},
                                   {"password", a["password"]}};
    return {{"path", "/database/mysql/ws"}, {"init", init}, {"schema", "ex"}};
  }
  static void Tool(const std::string& scenario, const nlohmann::ordered_json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "assistant-sql", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  static std::string Count(const std::string& where) {
    return Server().Sql("SELECT COUNT(*) FROM ex.t WHERE " + where);
  }
};

TEST_F(MysqlAssistantSqlPeerTest, ApprovalIsBoundToTheStatementAndUsedOnce) {
  auto args = ToolArgs();
  args["affected"] = "affected_rows: 1\tlast_insert_id: 0";
  Tool("approvals", args);
  EXPECT_EQ(Count("id=1"), "0\n");
  EXPECT_EQ(Count("id=9"), "1\n") << "the approved insert";
}

TEST_F(MysqlAssistantSqlPeerTest, UnapprovedReadsRunReadOnly) {
  Server().Sql(
      "DELIMITER //\nCREATE FUNCTION ex.w() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO ex.t VALUES (100, 1); "
      "RETURN 1; END//\nDELIMITER ;");
  testpeer::TempDir dir("assistant-outfile");
  const std::string file = dir.path() + "/x.txt";
  auto args = ToolArgs();
  args["writer"] = "SELECT w() AS x";
  args["asked"] = {"SELECT 1 INTO OUTFILE '" + file + "'", "SELECT NEXTVAL(s)"};
  Tool("readOnly", args);
  EXPECT_EQ(Count("id=100"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(MysqlAssistantSqlPeerTest, StatementsAreSplitAsTheSessionsSqlModeReadsThem) {
  std::string saved = Server().Sql("SELECT @@GLOBAL.sql_mode");
  saved.erase(saved.find_last_not_of('\n') + 1);
  Server().Sql("SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'");
  auto args = ToolArgs();
  args["hostile"] = {"SELECT 'x\\'; RENAME TABLE t TO gone; SELECT '",
                     "SELECT 'x\\'; CREATE OR REPLACE TABLE t (id INT); SELECT '"};
  args["plain"] = "SELECT 'a\\' AS v";
  args["plainOut"] = "a\\";
  Tool("sessionMode", args);
  Server().Sql("SET GLOBAL sql_mode = '" + saved + "'");
  EXPECT_EQ(Count("1=1"), "3\n") << "t is there with its rows";
}

TEST_F(MysqlAssistantSqlPeerTest, ReadsInsideTheEditorsTransactionNeedApproval) {
  testpeer::TempDir dir("assistant-tx");
  auto args = ToolArgs();
  args["gate"] = dir.path() + "/gate";
  std::thread scenario([&] { Tool("inTransaction", args); });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !std::filesystem::exists(args["gate"].get<std::string>()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count("id=7"), "0\n") << "the editor's row is not committed";
  std::filesystem::remove(args["gate"].get<std::string>());
  scenario.join();
  // Closing the tab closed the pinned connection: its transaction rolled back.
  std::string left;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    left = Count("id=7");
    if (left == "0\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "0\n");
}

TEST_F(MysqlAssistantSqlPeerTest, TimeLimitStopsTheStatementAndBigResultsAreCut) {
  auto args = ToolArgs();
  args["sleep"] = "SELECT SLEEP(5)";
  Tool("timeLimit", args);
  EXPECT_EQ(Server().Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(5)%'"),
            "0\n");
  args["big"] = "SELECT seq, REPEAT('x', 20) AS pad FROM seq_1_to_10000000";
  Tool("bigResult", args);
}

}  // namespace
}  // namespace tolvan::mysql
