// Explained runs of a MySQL-family tab against a real MariaDB that rolls a
// transaction back at a lock wait time-out (innodb_rollback_on_timeout, a
// wait of 1 s), driven by the page client.
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor_testing.h"

namespace tolvan::mysql {
namespace {

using editortest::Server;

class MysqlExplainPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { editortest::StartBackend(); }
  void SetUp() override { editortest::LoadTables(); }
  // Every row and table as it was.
  void TearDown() override {
    EXPECT_EQ(Server().Sql("SELECT * FROM ex.t ORDER BY id"), editortest::kRows);
    EXPECT_EQ(Server().Sql("SELECT * FROM ex.tm ORDER BY id"), editortest::kRows);
  }
  static void Run(const std::string& scenario, const nlohmann::ordered_json& args = editortest::Args()) {
    auto r = editortest::RunScenario(scenario, args);
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(MysqlExplainPeerTest, StatementsArePlannedRunAndRolledBack) { Run("mixedScript"); }

TEST_F(MysqlExplainPeerTest, ChangesARollbackCannotUndoAreOnlyPlanned) { Run("neverRun"); }

TEST_F(MysqlExplainPeerTest, AnEndedTransactionStopsTheRun) {
  // Another session holds row 2 until the run is over.
  auto& db = Server();
  auto holder = sqlx::DB::Open("mysql", db.user() + ":" + db.password() + "@tcp(" + db.host() + ":" +
                                            std::to_string(db.port()) + ")/ex");
  auto tx = holder->Begin(Context());
  tx.Query(Context(), "SELECT * FROM ex.t WHERE id=2 FOR UPDATE").Close();
  Run("lockTimeout");
  tx.Rollback();
}

TEST_F(MysqlExplainPeerTest, EmptyScriptsAndRunsThatCannotStart) { Run("refusals"); }

TEST_F(MysqlExplainPeerTest, ClosingTheChannelStopsTheStatementOnTheServer) {
  editortest::ExpectClosingStopsTheStatement("closedMidRun");
}

}  // namespace
}  // namespace tolvan::mysql
