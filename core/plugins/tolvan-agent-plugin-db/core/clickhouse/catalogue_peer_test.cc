// The ClickHouse tab's catalogue, structure and script methods against the
// real server (Debian's 18.16) through the page client, and the key test and
// the system-table column read on the server directly.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/peer_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::clickhouse {
namespace {

using testpeer::ClickHouse;

// The fixture databases, made once per process.
void MakeFixture() {
  static std::once_flag once;
  std::call_once(once, [] {
    ClickHouse::Shared().Sql(
        "DROP DATABASE IF EXISTS shop; CREATE DATABASE shop;"
        "CREATE TABLE shop.orders (id UInt64, d Date, ts DateTime, name String COMMENT 'the name', "
        "amount Nullable(Decimal(10, 2)), e Enum8('a' = -1, 'b' = 2), total UInt64 MATERIALIZED id * 2) "
        "ENGINE = MergeTree PARTITION BY toYYYYMM(d) ORDER BY (id, toDate(ts), name);"
        "CREATE TABLE shop.latest (id UInt64, v UInt32, s String) ENGINE = ReplacingMergeTree(v) ORDER BY id;"
        "CREATE TABLE shop.mem (id UInt64, note String) ENGINE = Memory;"
        "CREATE VIEW shop.v AS SELECT id, name FROM shop.orders;"
        "CREATE MATERIALIZED VIEW shop.mv ENGINE = MergeTree ORDER BY id AS SELECT id, v FROM shop.latest;"
        "DROP DATABASE IF EXISTS sales; CREATE DATABASE sales;"
        "DROP DATABASE IF EXISTS noid; CREATE DATABASE noid; CREATE TABLE noid.t (k UInt8) ENGINE = Memory;"
        "DROP DATABASE IF EXISTS keys; CREATE DATABASE keys;"
        "CREATE TABLE keys.k (id UInt64, d Date, x String) ENGINE = MergeTree ORDER BY (id, d);"
        "CREATE TABLE keys.plain (x String) ENGINE = Memory;");
    // The client reads the rest of its text as an INSERT's data: one a call.
    ClickHouse::Shared().Sql("INSERT INTO shop.latest VALUES (1, 1, 'a'), (2, 1, 'b')");
  });
}

nlohmann::json Record(uint16_t port) {
  return {{"dbType", 7}, {"host", "127.0.0.1"}, {"port", port}, {"user", ClickHouse::kUser},
          {"password", ClickHouse::kPassword}, {"timeout", 10}};
}

// clickhouse-client's TabSeparated cell, unescaped.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
  }
  return out;
}

class ClickhouseCataloguePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MakeFixture();
    testing::ServeDatabaseRoutes();
  }
  void Run(const std::string& scenario, const nlohmann::json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "clickhouse", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  std::shared_ptr<sqlx::DB> Open() {
    common::ConnConf c;
    c.dbType = common::DBType::Clickhouse;
    c.host = "127.0.0.1";
    c.port = server_.port();
    c.user = ClickHouse::kUser;
    c.password = ClickHouse::kPassword;
    c.timeout = 10;
    auto [driver, dsn] = BuildConnectionString("", c);
    return sqlx::DB::Open(driver, dsn);
  }
  ClickHouse& server_ = ClickHouse::Shared();
};

TEST_F(ClickhouseCataloguePeerTest, CatalogueOverBothProtocols) {
  std::string create = server_.Sql("SHOW CREATE TABLE shop.orders");
  while (!create.empty() && create.back() == '\n') create.pop_back();
  Run("catalogue", {{"records", {Record(server_.httpPort()), Record(server_.port())}}, {"showCreate", Unescape(create)}});
}

TEST_F(ClickhouseCataloguePeerTest, SystemColumnsAndKeyTest) {
  auto db = Open();
  auto ex = sqlx::NewExecutor(db);
  auto cols = schema::SystemColumns::Read(*ex);
  // 18.16: no data_paths or totals in system.tables, no position or codec in system.columns.
  EXPECT_TRUE(cols.HasTable("data_path") && !cols.HasTable("data_paths") && !cols.HasTable("total_rows"));
  EXPECT_TRUE(cols.HasColumn("comment") && !cols.HasColumn("position") && !cols.HasColumn("compression_codec"));
  schema::Catalog c{common::Version("18.16.1"), cols};
  using Keys = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(schema::HasFullKey(*ex, c, "keys", "k", Keys{{"ID", "D", "x"}}));
  EXPECT_FALSE(schema::HasFullKey(*ex, c, "keys", "k", Keys{{"x"}}));
  EXPECT_FALSE(schema::HasFullKey(*ex, c, "keys", "k", Keys{{"id"}}));
  // Without a list: whether the table exists.
  EXPECT_TRUE(schema::HasFullKey(*ex, c, "keys", "k", std::nullopt));
  EXPECT_FALSE(schema::HasFullKey(*ex, c, "keys", "nosuch", std::nullopt));
  // A table without key columns has nothing that picks its rows.
  EXPECT_FALSE(schema::HasFullKey(*ex, c, "keys", "plain", Keys{{"x"}}));
  // Column lists of several tables: every name gets an entry.
  auto by = schema::GetFieldsByTables(*ex, c, "keys", {"k", "plain", "nosuch"}, true);
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["k"].size(), 3u);
  EXPECT_EQ(by["k"][2].Position, 3);
  EXPECT_EQ(by["plain"][0].Position, 1);
  EXPECT_TRUE(by["nosuch"].empty());
  auto columns = schema::GetColumnsByTables(*ex, c, "keys", {"k"});
  EXPECT_EQ(columns["k"][1]->GetPriPosition(), 1);
  // A missing table's summary: only its name, no error.
  auto none = schema::GetTableSummary(*ex, c, "keys", "nosuch");
  EXPECT_EQ(none.OldName, "nosuch");
  EXPECT_TRUE(none.Name.empty() && none.Settings_.empty());
}

TEST_F(ClickhouseCataloguePeerTest, ScriptsRunOnTheServer) {
  server_.Sql("DROP DATABASE IF EXISTS ddl; CREATE DATABASE ddl; DROP DATABASE IF EXISTS ddl_made;"
              "CREATE TABLE ddl.a (id UInt64) ENGINE = Memory; CREATE TABLE ddl.c (id UInt64) ENGINE = Memory;");
  server_.Sql("INSERT INTO ddl.c VALUES (1)");
  Run("ddl", {{"record", Record(server_.port())}});
  // The designer's table: the same columns and ORDER BY as the server shows.
  EXPECT_EQ(server_.Sql("SELECT sorting_key FROM system.tables WHERE database = 'ddl' AND name = 't1'"), "id\n");
  // Copies keep the engine's parameters; a Memory table has no ORDER BY.
  EXPECT_EQ(server_.Sql("SELECT engine_full FROM system.tables WHERE database = 'ddl' AND name IN ('latest_copy', "
                        "'mem_copy') ORDER BY name"),
            "ReplacingMergeTree(v) PRIMARY KEY id ORDER BY id SETTINGS index_granularity = 8192\nMemory\n");
  // The materialized view and its rows stayed.
  EXPECT_EQ(server_.Sql("SELECT count() FROM shop.mv"), "2\n");
  // a dropped, c kept (renamed to c2, emptied), nothing left of the views.
  EXPECT_EQ(server_.Sql("SELECT name FROM system.tables WHERE database = 'ddl' ORDER BY name"),
            "c2\nlatest_copy\nmem_copy\nt1\n");
  EXPECT_EQ(server_.Sql("SELECT count() FROM ddl.c2"), "0\n");
  EXPECT_EQ(server_.Sql("SELECT count() FROM system.databases WHERE name LIKE 'ddl_m%'"), "0\n");
}

}  // namespace
}  // namespace tolvan::clickhouse
