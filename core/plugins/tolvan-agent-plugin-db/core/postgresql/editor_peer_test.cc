// The PostgreSQL tab's SQL editor, explained runs, grid and transactions
// through the page client (scenarios/postgresql-editor.js), on tables of
// schema "s x" made fresh for each test; what the server kept is read with
// psql.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using testing::Peers;
using testing::Record;

class PostgresEditorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peers::Shared();
    testing::ServeDatabaseRoutes();
  }
  void SetUp() override {
    Sql("DROP TABLE IF EXISTS t, k, u, t2, del, c CASCADE;"
        "CREATE TABLE t (id int PRIMARY KEY, v int); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);"
        "CREATE TABLE k (a int); CREATE TABLE u (a int NOT NULL UNIQUE, b int);"
        "CREATE VIEW vw AS SELECT * FROM t;"
        "CREATE TABLE t2 (id int PRIMARY KEY, v int); INSERT INTO t2 VALUES (1, 1), (2, 2), (3, 3), (4, 4);"
        "CREATE TABLE del (id int PRIMARY KEY); INSERT INTO del VALUES (1);"
        "CREATE TABLE c (id int PRIMARY KEY, v int CHECK (v > 0)); INSERT INTO c VALUES (1, 1);"
        "TRUNCATE shop.pt; INSERT INTO shop.pt VALUES (1, 'a'), (11, 'b');");
  }
  static std::string Sql(const std::string& sql) {
    auto& pg = Peers::Shared().pg;
    return pg.Sql("SET ROLE tolvan; SET search_path = \"s x\"; " + sql, pg.database());
  }
  static void Run(const std::string& scenario, nlohmann::json args = {}) {
    args["record"] = Record(Peers::Shared().pg.user());
    args["db"] = Peers::Shared().pg.database();
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-editor", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(PostgresEditorPeerTest, SchemasAndEditableResults) { Run("editor"); }

TEST_F(PostgresEditorPeerTest, ExplainedRunsChangeNothing) {
  Run("explained", {{"v", 10}});
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM t"), "1:10,2:20,3:30\n");
}

TEST_F(PostgresEditorPeerTest, GridRowIdsEditsAndTransactions) {
  Run("grid");
  EXPECT_EQ(Sql("SELECT count(*) FROM t2"), "2\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM del"), "0\n");
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM t"), "1:10,2:200,3:30\n");
  EXPECT_EQ(Sql("SELECT v FROM c"), "1\n");
}

}  // namespace
}  // namespace tolvan::postgresql
