// The PostgreSQL tab's SQL editor, explained runs, grid and transactions
// through the page client (scenarios/postgresql-editor.js), on tables of
// schema "s x" made fresh for each test; what the server kept is read with
// psql, and what the tab's pool kept is read in this process when the tab
// ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using testing::Peers;
using testing::Record;

// The search path of every idle connection of the default database's handle
// of a tab's pool, read as the tab ends, before its pool closes.
struct PoolLook {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::string> paths;
  std::string error;
};

PoolLook& Look() {
  static PoolLook look;
  return look;
}

void LookAtPoolOnEnd(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  std::weak_ptr<pool::DBPool> weak = pool;
  // Added before the tab's own releases, so it runs after them.
  handfunc::OnSessionEnd(conn, [weak] {
    std::vector<std::string> paths;
    std::string error;
    try {
      auto handle = weak.lock()->Get(Peers::Shared().pg.database());
      std::vector<sqlx::Conn> conns;
      for (int i = handle->Stats().idle; i > 0; i--) conns.push_back(handle->Connection(Context()));
      for (auto& c : conns) paths.push_back(c.QueryRow(Context(), "SHOW search_path")[0].ToString());
    } catch (const std::exception& e) {
      error = e.what();
    }
    auto& look = Look();
    std::lock_guard lock(look.mu);
    look.paths = std::move(paths);
    look.error = std::move(error);
    look.done = true;
    look.cv.notify_all();
  });
  probeServer(pool, conn);
}

// The tab's own route and start, with the look above at its end.
void ServeLookedAtTab() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageclient::Backend::Shared().Register("pglook", [](const http::RegisterFunc& reg) {
      reg("/postgresql/ws", [](http::ResponseWriter& w, http::Request& r) {
        handfunc::InitRpc(w, r, CreatePool, LookAtPoolOnEnd);
      });
    });
  });
}

class PostgresEditorPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peers::Shared();
    testing::ServeDatabaseRoutes();
    ServeLookedAtTab();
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
  {
    std::lock_guard lock(Look().mu);
    Look().done = false;
  }
  Run("grid", {{"path", "/pglook/postgresql/ws"}});
  {
    // The grid's schema statements were undone before their connections went
    // back to the pool.
    std::unique_lock lock(Look().mu);
    ASSERT_TRUE(Look().cv.wait_for(lock, std::chrono::seconds(10), [] { return Look().done; }));
    EXPECT_EQ(Look().error, "");
    EXPECT_GE(Look().paths.size(), 2u);
    for (auto& path : Look().paths) EXPECT_EQ(path, "\"$user\", public");
  }
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || v, ',') FROM shop.pt"), "11:b\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM t2"), "2\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM del"), "0\n");
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM t"), "1:10,2:200,3:30\n");
  EXPECT_EQ(Sql("SELECT v FROM c"), "1\n");
}

}  // namespace
}  // namespace tolvan::postgresql
