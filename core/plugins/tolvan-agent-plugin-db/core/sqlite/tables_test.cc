// deleteTable and dropTable change foreign-key checks on the connection they
// run on; the connection goes back to the pool, so the setting must come back
// with it, on success and on failure.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"

namespace tolvan::sqlite {
namespace {

// Every connection the handle keeps (it keeps two idle), held at once so
// that none is handed out twice.
std::vector<sqlx::Conn> AllConnections(const pool::Handle& h, const Context& ctx) {
  std::vector<sqlx::Conn> out;
  for (int i = 0; i < 2; i++) out.push_back(h->Connection(ctx));
  return out;
}

TEST(SqliteTables, EveryConnectionKeepsTheSessionsForeignKeySetting) {
  testpeer::TempDir dir("sqlite-tables");
  common::ConnConf conf;
  conf.dbType = common::DBType::SQLITE;
  conf.host = dir.path() + "/main.db";
  AttachmentsPtr att;
  auto made = CreatePool(att, conf);
  ASSERT_FALSE(made.err);
  auto pool = made.pool;
  Context ctx;
  auto h = pool->Get("main");  // the handle the requests of schema main take
  // No idle connection may expire between the steps on a slow machine.
  h->SetConnMaxIdleTime(Duration(0));
  for (auto sql : {"CREATE TABLE a(x)", "CREATE TABLE c(x)", "CREATE TABLE parent(id INTEGER PRIMARY KEY)",
                   "CREATE TABLE child(p REFERENCES parent(id))", "INSERT INTO parent VALUES (1)",
                   "INSERT INTO child VALUES (1)"})
    h->Exec(ctx, sql);

  struct Case {
    int64_t session;  // what the page set on every connection
    bool checks;      // what the request asks for meanwhile
  } cases[] = {{1, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    {
      auto conns = AllConnections(h, ctx);
      for (auto& conn : conns) conn.Exec(ctx, c.session ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
      for (auto& conn : conns) conn.Close();
    }
    handfunc::DelTablesReq drop;
    drop.schema = "main";
    drop.foreignKeyChecks = c.checks;
    drop.tables = {"a", "missing", "c"};
    std::vector<std::string> shown;
    try {
      RunPerTable(pool, ctx, drop, "DROP TABLE",
                  [&](const std::string&, const std::string& sql) { shown.push_back(sql); });
      ADD_FAILURE() << "dropped a missing table";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "no such table: main.missing");
    }
    EXPECT_EQ(shown, (std::vector<std::string>{R"(DROP TABLE "main"."a")", R"(DROP TABLE "main"."missing")"}));
    EXPECT_EQ(h->QueryRow(ctx, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'c')")[0].AsInt(), 1);
    auto conns = AllConnections(h, ctx);
    for (auto& conn : conns) EXPECT_EQ(conn.QueryRow(ctx, "PRAGMA foreign_keys")[0].AsInt(), c.session);
    for (auto& conn : conns) conn.Close();
    h->Exec(ctx, "CREATE TABLE a(x)");
  }

  // With checks on, a referenced parent row stays; the setting comes back all the same.
  handfunc::DelTablesReq empty;
  empty.schema = "main";
  empty.foreignKeyChecks = true;
  empty.tables = {"parent"};
  try {
    RunPerTable(pool, ctx, empty, "DELETE FROM", [](const std::string&, const std::string&) {});
    ADD_FAILURE() << "emptied a referenced parent";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
  }
  auto conns = AllConnections(h, ctx);
  for (auto& conn : conns) EXPECT_EQ(conn.QueryRow(ctx, "PRAGMA foreign_keys")[0].AsInt(), 0);
  for (auto& conn : conns) conn.Close();
  EXPECT_EQ(h->QueryRow(ctx, "SELECT count(*) FROM parent")[0].AsInt(), 1);
  pool->Close();
}

}  // namespace
}  // namespace tolvan::sqlite
