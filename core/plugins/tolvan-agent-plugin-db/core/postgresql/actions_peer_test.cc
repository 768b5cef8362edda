// The tree's table actions and the grid's inserts on the fixture
// testdata/actions.sql: requests through the page client
// (scenarios/postgresql-actions.js), tables read with psql, what the actions
// leave on a pooled connection checked in this process.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/table_actions.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using json = nlohmann::json;
using testing::Conf;
using testing::Peers;
using testing::Record;

// SetUp runs the fixture script again before each test, and the tests lean on that: the drop test
// removes act.parent and the view act.pv, while the others count rows in parent or expect both
// relations. A test that needs another table should get it from the script, not from an earlier
// test.
class PostgresActionsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ServeDatabaseRoutes(); }
  void SetUp() override { Sql(testing::ReadText(TOLVAN_PG_TESTDATA "/actions.sql")); }
  static std::string Sql(const std::string& sql) { return Peers::Shared().pg.Sql(sql, "tolvan"); }
  static std::string Super() { return Peers::Shared().pg.superUser(); }

  // The requests' results ({reply} or {error}, and the pushes before each).
  static json Run(const std::string& user, const json& requests) {
    // The scenario answers through a file in this directory, so the directory has to live until
    // the result is read back at the end of the function.
    testpeer::TempDir dir("tolvan-pg-actions-");
    json args = {{"record", Record(user)}, {"db", "tolvan"}, {"requests", requests}, {"out", dir.path() + "/out.json"}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-actions", "run", args.dump());
    EXPECT_TRUE(r.ok) << r.output;
    // EXPECT_TRUE does not leave the function. An empty array lets the caller's ASSERT_EQ on the
    // size stop the test before it indexes a result that is not there.
    if (!r.ok) return json::array();
    return json::parse(testing::ReadText(dir.path() + "/out.json"));
  }
  static json Tables(const std::string& method, bool checks, const std::vector<std::string>& tables) {
    return {{"method", method}, {"payload", {{"foreignKeyChecks", checks}, {"tables", tables}}}};
  }
  // The announcement expected for one statement. For a rename the table is the new name, as the
  // first test shows with "b" and "m2".
  static json Push(const std::string& table, const std::string& sql) {
    return {{"db", "tolvan"}, {"schema", "act"}, {"database", ""}, {"table", table}, {"sql", sql}};
  }
  // Only ordinary tables and views are listed, so indexes and sequences in the schema do not
  // disturb the comparison. The callers compare with psql's closing newline included.
  static std::string Relations() {
    return Sql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relnamespace = 'act'::regnamespace "
               "AND relkind IN ('r', 'v')");
  }

  // A handle of one connection as the superuser, for the in-process checks.
  struct OneConnection {
    std::pair<Context, CancelFunc> ctx = WithCancel(Context());
    handfunc::PoolPtr dbs;
    pool::Handle handle;
    OneConnection() {
      auto made = CreatePool(ctx.first, Conf(Record(Super())));
      if (made.err) std::rethrow_exception(made.err);
      dbs = made.pool;
      handle = dbs->Get("tolvan");
      // With a single connection, Show and Pid look at the very connection the action just used.
      // With more, a setting left behind could sit unseen on another one.
      handle->SetMaxOpenConns(1);
    }
    ~OneConnection() {
      // The pool is closed while its context still stands; the cancel comes last.
      dbs->Close();
      ctx.second();
    }
    std::string Show(const std::string& what) {
      return handle->QueryRow(ctx.first, "SELECT current_setting('" + what + "')")[0].ToString();
    }
    // Compared before and after an action: an unchanged pid proves the connection was kept. A
    // replaced connection would start with default settings and make the checks on leftovers pass
    // for nothing.
    int64_t Pid() { return handle->QueryRow(ctx.first, "SELECT pg_backend_pid()")[0].AsInt(); }
  };
};

TEST_F(PostgresActionsPeerTest, RenameShowsTheStatementFirstAndLeavesNoSearchPath) {
  auto out = Run(Super(), {{{"method", "renameTable"}, {"payload", {{"oldTable", "o\"rders"}, {"newTable", "b"}}}},
                           {{"method", "renameTable"}, {"payload", {{"oldTable", "missing"}, {"newTable", "m2"}}}}});
  ASSERT_EQ(out.size(), 2u);
  // The quote inside the name is doubled: o"rders is written "o""rders". The statement names no
  // schema, so the search path decides which table it finds.
  EXPECT_EQ(out[0], json({{"reply", ""}, {"pushes", {Push("b", "ALTER TABLE \"o\"\"rders\" RENAME TO \"b\";")}}}));
  EXPECT_EQ(out[1]["error"], "pq: relation \"missing\" does not exist");
  // The second rename fails, yet its statement was announced, so showing must come before running.
  EXPECT_EQ(out[1]["pushes"], json({Push("m2", "ALTER TABLE \"missing\" RENAME TO \"m2\";")}));
  // to_regclass gives NULL for an unknown name instead of an error, so the new name's presence and
  // the old one's absence fit in one query.
  EXPECT_EQ(Sql("SELECT to_regclass('act.b') IS NOT NULL, to_regclass('act.\"o\"\"rders\"') IS NULL"), "t|t\n");

  OneConnection one;
  int64_t pid = one.Pid();
  const std::string original = one.Show("search_path");
  // Renames b back to its first name, once with success and then once with failure. The search
  // path has to be restored on both ways out, or the next user of the pooled connection would
  // resolve unqualified names in act.
  RenameTable(one.ctx.first, *one.handle, "SET search_path TO \"act\"", RenameTableSql("b", "o\"rders"));
  EXPECT_THROW(RenameTable(one.ctx.first, *one.handle, "SET search_path TO \"act\"", RenameTableSql("nope", "x")),
               std::exception);
  EXPECT_EQ(one.Pid(), pid);
  EXPECT_EQ(one.Show("search_path"), original);
  EXPECT_EQ(Sql("SELECT to_regclass('act.\"o\"\"rders\"') IS NOT NULL"), "t\n");
}

TEST_F(PostgresActionsPeerTest, EmptyingWithTheChecksOffNeedsTheRightAndResetsTheRole) {
  // The ordinary role may not switch the checks off: nothing is emptied.
  auto refused = Run(Peers::Shared().pg.user(), json::array({Tables("deleteTable", false, {"parent"})}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"], "pq: permission denied to set parameter \"session_replication_role\"");
  // Both rows are still there: the refusal came before any DELETE took effect.
  EXPECT_EQ(Sql("SELECT count(*) FROM act.parent"), "2\n");

  // With the checks off, parent can be emptied although child still refers to it. The list then
  // fails at "missing" and never reaches c, so only two statements are announced and c keeps its 3
  // rows: "0|3" below. The second request deletes from the referencing side, which the foreign key
  // allows.
  auto out = Run(Super(), {Tables("deleteTable", false, {"parent", "missing", "c"}),
                           Tables("deleteTable", true, {"child"})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["error"], "pq: relation \"act.missing\" does not exist");
  EXPECT_EQ(out[0]["pushes"], json({Push("parent", "DELETE FROM \"act\".\"parent\""),
                                    Push("missing", "DELETE FROM \"act\".\"missing\"")}));
  EXPECT_EQ(out[1], json({{"reply", ""}, {"pushes", {Push("child", "DELETE FROM \"act\".\"child\"")}}}));
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM act.parent), (SELECT count(*) FROM act.c)"), "0|3\n");

  OneConnection one;
  int64_t pid = one.Pid();
  handfunc::DelTablesReq req{false, "tolvan", "act", {"c", "missing"}};
  // The list fails halfway, after the role was switched for c. The setting would outlast the call
  // on a pooled connection, so it must read "origin" again even after an exception.
  EXPECT_THROW(EmptyTables(one.ctx.first, *one.handle, "DELETE FROM", req, [](auto&, auto&) {}), std::exception);
  EXPECT_EQ(one.Pid(), pid);
  EXPECT_EQ(one.Show("session_replication_role"), "origin");
  // Read over psql's own connection: the emptying of c was committed and stays, although a later
  // table in the same list failed.
  EXPECT_EQ(Sql("SELECT count(*) FROM act.c"), "0\n");
}

TEST_F(PostgresActionsPeerTest, TruncateOfAReferencedTableFails) {
  // Nothing refers to c, so it is truncated. PostgreSQL refuses to truncate a referenced table
  // alone whatever its rows, so parent fails with the checks off as well as on and keeps its 2
  // rows.
  auto out = Run(Super(), {Tables("truncateTable", false, {"c"}), Tables("truncateTable", false, {"parent"}),
                           Tables("truncateTable", true, {"parent"})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], json({{"reply", ""}, {"pushes", {Push("c", "TRUNCATE TABLE \"act\".\"c\"")}}}));
  for (int i : {1, 2})
    EXPECT_EQ(out[i]["error"], "pq: cannot truncate a table referenced in a foreign key constraint") << i;
  EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM act.c), (SELECT count(*) FROM act.parent)"), "0|2\n");
}

TEST_F(PostgresActionsPeerTest, DropTakesTheReferencingKeysOnlyWithTheChecksOff) {
  const std::string all = "c,child,idt,o\"rders,parent,pv\n";
  // The view stops the drop either way; nothing is dropped.
  auto blocked = Run(Super(), {Tables("dropTable", false, {"parent"}), Tables("dropTable", true, {"parent"})});
  ASSERT_EQ(blocked.size(), 2u);
  for (const auto& r : blocked)
    EXPECT_EQ(r["error"], "pq: cannot drop table act.parent because other objects depend on it") << r.dump();
  EXPECT_EQ(Relations(), all);
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_constraint WHERE conname = 'child_parent'"), "1\n");

  // Without the view, the foreign key is all that still blocks the drop, so the two requests now
  // differ: refused with the checks on, done with them off.
  Sql("DROP VIEW act.pv");
  auto out = Run(Super(), {Tables("dropTable", true, {"parent"}), Tables("dropTable", false, {"parent"})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["error"], "pq: cannot drop table act.parent because other objects depend on it");
  // The order matters: the key goes first, because the DROP TABLE has no CASCADE and would be
  // refused while child refers to parent.
  EXPECT_EQ(out[1], json({{"reply", ""},
                          {"pushes",
                           {Push("child", "ALTER TABLE \"act\".\"child\" DROP CONSTRAINT \"child_parent\""),
                            Push("parent", "DROP TABLE \"act\".\"parent\"")}}}));
  EXPECT_EQ(Relations(), "c,child,idt,o\"rders\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_constraint WHERE conname = 'child_parent'"), "0\n");
  // Only the constraint is taken from child; its rows stay.
  EXPECT_EQ(Sql("SELECT count(*) FROM act.child"), "2\n");
}

TEST_F(PostgresActionsPeerTest, VacuumGivesTheSpaceBack) {
  // Deleted rows keep their room in the table's file. The check for a size other than 0 secures
  // the premise: without it, the 0 at the end would prove nothing.
  Sql("INSERT INTO act.c SELECT generate_series(1, 100000); DELETE FROM act.c");
  EXPECT_NE(Sql("SELECT pg_relation_size('act.c')"), "0\n");
  auto out = Run(Peers::Shared().pg.user(),
                 {{{"method", "optimizeTable"}, {"payload", {{"table", "c"}}}},
                  {{"method", "optimizeTable"}, {"payload", {{"table", "missing"}}}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["reply"], "");
  EXPECT_EQ(out[1]["error"], "pq: relation \"act.missing\" does not exist");
  EXPECT_EQ(Sql("SELECT pg_relation_size('act.c')"), "0\n");
}

TEST_F(PostgresActionsPeerTest, InsertsAnswerTheStoredRow) {
  testpeer::TempDir dir("tolvan-pg-inserts-");
  // The two files pace the page and the test: the page leaves the row it was answered inside its
  // open transaction in "out", and the test writes "commit" when it has looked at the table from
  // outside.
  const std::string out = dir.path() + "/row.json", commit = dir.path() + "/commit";
  json args = {{"record", Record(Peers::Shared().pg.user())}, {"db", "tolvan"}, {"out", out}, {"commit", commit}};
  pageclient::ScenarioResult r;
  // RunScenario returns only when the scenario is over, so it runs on a thread of its own while
  // the test looks at the table in between.
  std::thread page([&] {
    r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-actions", "inserts", args.dump());
  });
  // Waits at most 600 times 50 ms, 30 seconds. If the file never comes, inTx stays empty and the
  // test goes on to the join; returning early would destroy a running thread and end the process.
  for (int i = 0; i < 600 && !std::ifstream(out).good(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string inTx = std::ifstream(out).good() ? testing::ReadText(out) : "";
  // The row of the open transaction is not there for others yet.
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM act.idt"), "1:dflt,2:x\n");
  // Must come before the join, since the page waits for this file. The result r is read only after
  // the join, when the thread no longer writes it.
  std::ofstream(commit) << "go";
  page.join();
  EXPECT_TRUE(r.ok) << r.output;
  // The answer holds the id the server assigned, 3 after the rows 1 and 2, although nothing is
  // committed yet.
  EXPECT_EQ(inTx, R"(["3","tx",""])");
  EXPECT_EQ(Sql("SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM act.idt"), "1:dflt,2:x,3:tx\n");
  // Compared as hex because the value holds a zero byte: the three bytes 00, 01 and ff must be
  // stored as they are.
  EXPECT_EQ(Sql("SELECT encode(b, 'hex') FROM act.idt WHERE id = 1"), "0001ff\n");
}

}  // namespace
}  // namespace tolvan::postgresql
