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

}  // namespace
}  // namespace tolvan::mysql
