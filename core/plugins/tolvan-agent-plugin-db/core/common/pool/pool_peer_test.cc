// The pool against real MariaDB and PostgreSQL servers.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::pool {
namespace {

using testpeer::MariaDb;
using testpeer::Postgres;

// The MySQL family's init hook: switch every new connection to the database.
void UseDatabase(sqlx::SqlxExecutor& h, const std::string& name) {
  if (name.empty()) return;
  std::string quoted;
  for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
  h.Exec("use `" + quoted + "`", {});
}

template <typename Server>
ConnConf PeerConf(DBType t, const Server& s, const std::string& defaultDb) {
  ConnConf c;
  c.dbType = t;
  c.user = s.user();
  c.password = s.password();
  c.host = s.host();
  c.port = s.port();
  c.timeout = 5;
  c.defaultDb = defaultDb;
  return c;
}

ConnConf MariaConf() { return PeerConf(DBType::MariaDB, MariaDb::Shared(), "pool_a"); }

int MariaSessions(const std::string& db) {
  return std::stoi(MariaDb::Shared().Sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "'"));
}

class PoolMysqlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MariaDb::Shared().Sql("CREATE DATABASE IF NOT EXISTS pool_a; CREATE DATABASE IF NOT EXISTS pool_b; "
                          "CREATE DATABASE IF NOT EXISTS `pool_c`");
  }
  Context ctx_;
};

TEST_F(PoolMysqlPeerTest, OneHandlePerDatabaseAndTheHookOnEveryConnection) {
  DBPool p(MariaConf());
  p.RegisterInit(UseDatabase);
  p.Ping();
  auto a = p.Get("");
  auto b = p.Get("pool_b");
  EXPECT_EQ(p.Get("pool_a"), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->QueryRow(ctx_, "SELECT DATABASE()")[0].Str(), "pool_a");
  EXPECT_EQ(b->QueryRow(ctx_, "SELECT DATABASE()")[0].Str(), "pool_b");
  // A hook that switches elsewhere shows that it ran on each connection,
  // not only on the first one.
  DBPool q(MariaConf());
  q.RegisterInit([](sqlx::SqlxExecutor& h, const std::string&) { UseDatabase(h, "pool_c"); });
  auto c = q.Get("pool_a");
  auto c1 = c->Connection(ctx_);
  auto c2 = c->Connection(ctx_);
  EXPECT_EQ(c1.QueryRow(ctx_, "SELECT DATABASE()")[0].Str(), "pool_c");
  EXPECT_EQ(c2.QueryRow(ctx_, "SELECT DATABASE()")[0].Str(), "pool_c");
  c1.Close();
  c2.Close();
  q.Close();
  p.Close();
}

TEST_F(PoolMysqlPeerTest, TempRawConnKeepsSessionState) {
  DBPool p(MariaConf());
  p.RegisterInit(UseDatabase);
  auto ex = p.TempRawConn(ctx_, "pool_b");
  ex->ExecContext(ctx_, "SET @x = 1", {});
  auto rows = ex->QueryContext(ctx_, "SELECT @x, DATABASE()", {});
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ((*rows)[0].AsInt(), 1);
  EXPECT_EQ((*rows)[1].Str(), "pool_b");
  rows->Close();
  ex->Close();
}

TEST_F(PoolMysqlPeerTest, CloseEndsEveryServerSession) {
  auto conf = MariaConf();
  conf.defaultDb = "pool_c";
  DBPool p(conf);
  auto h = p.Get("");
  {
    auto c1 = h->Connection(ctx_);
    auto c2 = h->Connection(ctx_);
    c1.Ping(ctx_);
    c2.Ping(ctx_);
  }
  EXPECT_EQ(MariaSessions("pool_c"), 2);
  p.Close();
  for (int i = 0; i < 50 && MariaSessions("pool_c") != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(MariaSessions("pool_c"), 0);
  EXPECT_THROW(p.Close(), Error);
}

TEST(PoolPostgresPeerTest, HandlesPingAndTempRawConn) {
  auto& s = Postgres::Shared();
  s.Sql("SELECT 1");
  Postgres::Shared().Sql("DROP DATABASE IF EXISTS pool_two");
  Postgres::Shared().Sql("CREATE DATABASE pool_two OWNER " + s.user());
  ConnConf c = PeerConf(DBType::PostgreSQL, s, s.database());
  c.params = {{"sslmode", "disable"}};
  DBPool p(c);
  p.Ping();
  Context ctx;
  EXPECT_EQ(p.Get("")->QueryRow(ctx, "SELECT current_database()")[0].Str(), s.database());
  EXPECT_EQ(p.Get("pool_two")->QueryRow(ctx, "SELECT current_database()")[0].Str(), "pool_two");
  auto ex = p.TempRawConn(ctx, "");
  ex->ExecContext(ctx, "CREATE TEMP TABLE t AS SELECT 7 AS v", {});
  auto rows = ex->QueryContext(ctx, "SELECT v FROM t", {});
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ((*rows)[0].AsInt(), 7);
  rows->Close();
  ex->Close();
  p.Close();
}

}  // namespace
}  // namespace tolvan::pool
