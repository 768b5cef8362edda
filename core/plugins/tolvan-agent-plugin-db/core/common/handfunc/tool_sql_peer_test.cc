// The assistant's statements and the grid's transactions on PostgreSQL,
// through a tab route of this test (the backend has no PostgreSQL tab yet):
// the shared pool, "executeSql" without a prepare step, a plain text mapper;
// driven by the page client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::handfunc {
namespace {

// Cells as the server's text.
class TextMapper : public mapper::MapperApi {
 public:
  // Gives every column the text format under its own type name, so no type needs a rule of its
  // own.
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& name) const override {
    return {mapper::FieldFormatType::Text, name};
  }
  std::optional<std::string> ToStr(const mapper::FieldTypeInfo&, const std::any& v, bool) const override {
    const auto* value = std::any_cast<sqlx::Value>(&v);
    // A value of another type than sqlx::Value reads as null here, just like an SQL NULL.
    if (!value || value->IsNull()) return std::nullopt;
    return value->ToString();
  }
  // Must return the type that ToStr casts to; with another one every cell would come out as null.
  std::any ValueTypeProvider(const sqlx::ColumnType&) const override { return sqlx::Value(); }
};

class ToolSqlPostgresPeerTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The mapper and the route are registered here because the server and
  // the backend are shared by all the tests.
  static void SetUpTestSuite() {
    auto& pg = testpeer::Postgres::Shared();
    pg.Sql("SELECT 1");
    sqlutil::RegisterMapper(common::DBType::PostgreSQL,
                            [] { return std::make_shared<TextMapper>(); });
    pageclient::Backend::Shared().Register("pgtool", [](const http::RegisterFunc& reg) {
      reg("/postgres/ws", [](http::ResponseWriter& w, http::Request& r) {
        InitRpc(
            w, r,
            [](const Context&, common::ConnConf c) {
              // Replaces the parameters sent by the page, so the test server is reached without
              // TLS.
              c.params = {{"sslmode", "disable"}};
              auto p = std::make_shared<pool::DBPool>(c);
              // Makes bad connection settings fail when the tab opens and not at its first
              // statement.
              p->Ping();
              return PoolResult{p, nullptr};
            },
            [](const PoolPtr&, const rpc::ConnPtr& conn) {
              conn->HandleFuncAsync("executeSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
                ExecuteSqlHandle(conn, p, nullptr);
              });
              conn->HandleFuncAsync("closeExecuteSession", CloseExecuteSessionHandle);
              // The grid's transactions and reads, for the transaction test.
              RegisterTxHandles(conn);
              // Supplies no column descriptions to the grid's handlers.
              RegisterCrudHandles(conn, [](const rpc::ConnPtr&, sqlx::SqlxExecutor&, const TableReq&) {
                return sqlutil::Columns{};
              });
            });
      });
    });
  }
  void SetUp() override {
    // Rebuilt before each test: rows 1 to 3, an unused sequence, and w(), a function that writes
    // although it is called from a SELECT. The grants go to the user the tab logs in as; without
    // them w() or nextval could fail for missing rights, and the read-only checks would prove
    // nothing.
    Sql("DROP TABLE IF EXISTS t, t2; DROP SEQUENCE IF EXISTS s; DROP FUNCTION IF EXISTS w();"
        "CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1,10),(2,20),(3,30);"
        "CREATE SEQUENCE s; CREATE FUNCTION w() RETURNS INT LANGUAGE SQL AS 'INSERT INTO t VALUES (100, 1) "
        "RETURNING 1';"
        "GRANT ALL ON t, s TO " +
        Pg().user());
  }

  static testpeer::Postgres& Pg() { return testpeer::Postgres::Shared(); }
  static std::string Sql(const std::string& sql) { return Pg().Sql(sql, Pg().database()); }
  static nlohmann::ordered_json Args() {
    auto& pg = Pg();
    nlohmann::ordered_json init = {{"dbType", 1},        {"host", pg.host()},         {"port", pg.port()},
                                   {"user", pg.user()},  {"password", pg.password()}, {"defaultDb", pg.database()}};
    // The path is the name the backend registered plus the route's own path. Tests add their
    // scenario's values to this object or overwrite them.
    return {{"path", "/pgtool/postgres/ws"}, {"init", init}, {"schema", ""}};
  }
  static void Run(const std::string& scenario, const nlohmann::ordered_json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "assistant-sql", scenario, args.dump());
    // EXPECT lets the caller go on to its checks on the server even when the page's side failed.
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(ToolSqlPostgresPeerTest, ApprovalsAndReadOnlyReads) {
  auto args = Args();
  // PostgreSQL reports no insert id, so the reply carries 0.
  args["affected"] = "affected_rows: 1\tlast_insert_id: 0";
  Run("approvals", args);
  // Read over a separate connection to the server: row 1 is gone and row 9 has been added to the
  // three from SetUp.
  EXPECT_EQ(Sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM t"), "2,3,9\n");

  args["writer"] = "SELECT w() AS x";
  // Both begin with SELECT and yet write: one creates a table, the other advances a sequence.
  args["asked"] = {"SELECT 1 AS x INTO t2", "SELECT nextval('s')"};
  Run("readOnly", args);
  EXPECT_EQ(Sql("SELECT count(*) FROM t WHERE id = 100"), "0\n");
  EXPECT_EQ(Sql("SELECT to_regclass('t2') IS NULL"), "t\n");
  // 1|f is the state of a sequence never used. PostgreSQL does not roll nextval back, so a call
  // that had run would show as 1|t even after a rollback.
  EXPECT_EQ(Sql("SELECT last_value, is_called FROM s"), "1|f\n");
}

TEST_F(ToolSqlPostgresPeerTest, ReadsInsideTheEditorsTransactionNeedApproval) {
  testpeer::TempDir dir("pg-tool-tx");
  auto args = Args();
  args["gate"] = dir.path() + "/gate";
  // The transaction is begun by the assistant's own approved BEGIN and
  // INSERT here: this route has no editor channel.
  std::thread scenario([&] { Run("inTransactionByTool", args); });
  const std::string gate = args["gate"].get<std::string>();
  // The gate file appears when the scenario has reached its pause. The 60 s bound keeps a scenario
  // that failed early from hanging the test.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !std::filesystem::exists(gate) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Sql("SELECT count(*) FROM t WHERE id = 7"), "0\n") << "the open transaction's row is invisible";
  // Removing the file lets the scenario go on, so it must happen before the join.
  std::filesystem::remove(gate);
  scenario.join();
  std::string left;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    left = Sql("SELECT count(*) FROM t WHERE id = 7");
    if (left == "0\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "0\n") << "rolled back when the tab closed";
}

TEST_F(ToolSqlPostgresPeerTest, TimeLimitCancelsTheStatementOnTheServer) {
  auto args = Args();
  args["sleep"] = "SELECT pg_sleep(5)";
  Run("timeLimit", args);
  // A statement only abandoned by the client would stay active here until its 5 s were over. The
  // counting query contains the same text but is not equal to it, so it does not count itself.
  EXPECT_EQ(Pg().Sql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' AND state = 'active'"),
            "0\n");
}

// PostgreSQL answers COMMIT of an aborted transaction with a rollback and no error, so a plain
// success would hide from the user that the changes were lost.
TEST_F(ToolSqlPostgresPeerTest, GridCommitOfAnAbortedTransactionIsRefused) {
  auto args = Args();
  args["db"] = Pg().database();
  args["schema"] = "public";
  // Called directly because Run is tied to the "assistant-sql" page script.
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgres-grid", "abortedTransaction",
                                   args.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::handfunc
