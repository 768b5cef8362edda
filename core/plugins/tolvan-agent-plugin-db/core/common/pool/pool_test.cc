#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::pool {
namespace {

ConnConf Conf(DBType t, std::string user = "u", std::string password = "p", std::string host = "h", uint16_t port = 3306) {
  ConnConf c;
  c.dbType = t;
  c.user = std::move(user);
  c.password = std::move(password);
  c.host = std::move(host);
  c.port = port;
  return c;
}

TEST(ConnSource, FormatsEachFamily) {
  struct Case {
    ConnConf conf;
    std::string db;
    std::string driver;
    std::string dsn;
  };
  auto mysql = Conf(DBType::MySQL);
  mysql.params = {{"timezone", "x"}, {"charset", "utf8mb4"}, {"multiStatements", "false"}};
  auto pg = Conf(DBType::PostgreSQL, "a user", "p@ss", "h", 5432);
  pg.params = {{"timezone", "UTC"}, {"sslmode", "disable"}};
  auto lite = Conf(DBType::SQLITE, "", "pw", "/data/x.db", 0);
  auto liteUser = Conf(DBType::SQLITE, "admin", "pw", "/data/x.db", 0);
  auto liteBare = Conf(DBType::SQLITE, "", "", "/data/x.db", 0);
  liteBare.params = {{"timezone", "x"}, {"_fk", "1"}};
  auto win = Conf(DBType::SqlServer, "u", "p", "h", 1433);
  win.params = {{"authentication", "Windows"}, {"encrypt", "disable"}, {"driver", "x"}, {"app", ""}};
  auto winLower = win;
  winLower.params["authentication"] = "windows";
  auto dom = Conf(DBType::SqlServer, "dom\\user", "p w", "h", 1433);
  auto odd = Conf(DBType::MariaDB, "u@x", "p/w:%", "h", 3306);
  for (const auto& c : std::vector<Case>{
           {mysql, "d", "mysql", "u:p@tcp(h:3306)/d?charset=utf8mb4&multiStatements=true"},
           {odd, "d", "mysql", "u%40x:p%2Fw%3A%25@tcp(h:3306)/d?multiStatements=true"},
           {pg, "db", "postgres", "postgres://a%20user:p%40ss@h:5432/db?sslmode=disable&timezone=UTC"},
           {lite, "", "sqlite3", "file:/data/x.db?_auth=&_auth_pass=pw"},
           {liteUser, "", "sqlite3", "file:/data/x.db?_auth=&_auth_pass=pw&_auth_user=admin"},
           {liteBare, "", "sqlite3", "file:/data/x.db?_fk=1"},
           {win, "sales", "sqlserver", "sqlserver://h:1433?database=sales&encrypt=disable&integrated+security=SSPI"},
           {winLower, "sales", "sqlserver", "sqlserver://u:p@h:1433?database=sales&encrypt=disable"},
           {dom, "", "sqlserver", "sqlserver://dom%5Cuser:p+w@h:1433?"},
       }) {
    DBPool p(c.conf);
    auto [driver, dsn] = p.connSourceFormat(c.db);
    EXPECT_EQ(driver, c.driver);
    EXPECT_EQ(dsn, c.dsn);
  }
}

TEST(ConnSource, TypesWithoutAFormatAreRefused) {
  for (DBType t : {DBType::DUCKDB, DBType::OceanBase, DBType::PolarDB, static_cast<DBType>(3)}) {
    DBPool p(Conf(t));
    for (auto op : std::vector<std::function<void()>>{[&] { p.Get("x"); }, [&] { p.TempConn("x"); },
                                                      [&] { p.DisposableConn("x"); }, [&] { p.Ping(); }}) {
      try {
        op();
        FAIL();
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "undefined db type");
      }
    }
  }
  // A dialect that formats its own source gets the hook's result, errors
  // included; Doris records take ClickHouse's hook.
  for (DBType t : {DBType::Clickhouse, DBType::Doris}) {
    DBPool ch(Conf(t));
    ch.RegisterSourceFormat([](const std::string& db) -> std::pair<std::string, std::string> {
      if (db == "bad") throw Error("build connection string failed: x");
      return {"sqlite3", "file::memory:?db=" + db};
    });
    EXPECT_EQ(ch.connSourceFormat("a").second, "file::memory:?db=a");
    EXPECT_THROW(ch.Get("bad"), Error);
  }
}

class SqlitePool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pool-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    conf_ = Conf(DBType::SQLITE, "", "", (dir_ / "main.db").string(), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  ConnConf conf_;
};

TEST_F(SqlitePool, DefaultNamesAndTheCache) {
  conf_.defaultDb = "app";
  DBPool p(conf_);
  auto a = p.Get("");
  EXPECT_EQ(p.Get("app"), a);
  p.CloseConn("");
  EXPECT_FALSE(a->Closed());
  p.CloseConn("app");
  EXPECT_TRUE(a->Closed());
  EXPECT_NE(p.Get("app"), a);
  // The pool's copy is its own.
  conf_.defaultDb = "changed";
  EXPECT_EQ(p.GetConf().defaultDb, "app");
}

TEST_F(SqlitePool, InitHookRunsOnEveryConnectionAndItsFailureCachesNothing) {
  DBPool p(conf_);
  int calls = 0;
  bool fail = true;
  p.RegisterInit([&](sqlx::SqlxExecutor& h, const std::string&) {
    calls++;
    if (fail) throw Error("attach failed");
    h.Exec("ATTACH DATABASE '" + (dir_ / "other.db").string() + "' AS other", {});
  });
  EXPECT_THROW(p.Get("x"), Error);
  fail = false;
  auto h = p.Get("x");
  EXPECT_EQ(calls, 2);
  // A second connection of the same handle has the attachment too.
  Context ctx;
  auto c1 = h->Connection(ctx);
  auto c2 = h->Connection(ctx);
  c1.Exec(ctx, "CREATE TABLE other.t (v)");
  EXPECT_EQ(c2.QueryRow(ctx, "SELECT count(*) FROM other.t")[0].AsInt(), 0);
  EXPECT_EQ(calls, 3);
  // A disposable handle skips the hook.
  auto d = p.DisposableConn("x");
  EXPECT_THROW(d->Exec(ctx, "SELECT * FROM other.t"), Error);
  d->Close();
}

TEST_F(SqlitePool, PoolMaxCloseAndReOpen) {
  int before = PoolMax();
  {
    DBPool p(conf_);
    p.SetPoolMax(2);
    DBPool later(conf_);
    EXPECT_EQ(later.Get("")->Stats().maxOpenConnections, 2);
    EXPECT_EQ(p.Get("a")->Stats().maxOpenConnections, 2);
    p.Close();
    try {
      p.Close();
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "pool is closed");
    }
    // A user on another task that asks a closed pool gets an error, not a
    // handle nobody would close.
    EXPECT_THROW(p.Get("a"), Error);
    p.ReOpen();
    EXPECT_NO_THROW(p.Get("a"));
    EXPECT_NO_THROW(p.Close());
  }
  DBPool(conf_).SetPoolMax(before);
  // A pool's own limit leaves the next pools alone.
  DBPool own(conf_);
  own.SetHandleMax(2);
  EXPECT_EQ(own.Get("")->Stats().maxOpenConnections, 2);
  EXPECT_EQ(PoolMax(), before);
  EXPECT_EQ(DBPool(conf_).Get("")->Stats().maxOpenConnections, before);
}

TEST_F(SqlitePool, TempRawConnIsOneConnectionOfItsOwnHandle) {
  DBPool p(conf_);
  Context ctx;
  auto ex = p.TempRawConn(ctx, "");
  ex->ExecContext(ctx, "CREATE TEMP TABLE tmp (v)", {});
  ex->ExecContext(ctx, "INSERT INTO tmp VALUES (?)", {int64_t(5)});
  auto rows = ex->QueryContext(ctx, "SELECT v FROM tmp", {});
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ((*rows)[0].AsInt(), 5);
  rows->Close();
  ex->Close();
}

TEST(PoolPing, ListenerThatNeverAnswersTimesOut) {
  auto l = net::ListenTcp("127.0.0.1", 0);
  std::vector<net::ConnPtr> held;
  std::mutex mu;
  auto* raw = l.get();
  // The taker uses the listener and the locals: the test waits for it to end.
  std::promise<void> taken;
  auto takerDone = taken.get_future();
  Go("silent-listener", [raw, &held, &mu, &taken] {
    try {
      for (;;) {
        auto c = raw->Accept();
        std::lock_guard g(mu);
        held.push_back(c);
      }
    } catch (...) {
      // The listener was closed under the taker: the test is done with it.
    }
    taken.set_value();
  });
  for (DBType t : {DBType::MySQL, DBType::PostgreSQL}) {
    // With an init hook, as the dialects' pools have, and without.
    for (bool hook : {true, false}) {
      auto c = Conf(t, "u", "p", "127.0.0.1", l->Port());
      c.timeout = 1;
      DBPool p(c);
      if (hook) p.RegisterInit([](sqlx::SqlxExecutor&, const std::string&) {});
      auto t0 = Clock::now();
      EXPECT_THROW(p.Ping(), TimeoutError) << hook;
      auto took = Clock::now() - t0;
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::seconds(3));
    }
  }
  l->Close();
  takerDone.wait();
  std::lock_guard g(mu);
  for (auto& c : held) c->Close();
}

TEST(PoolPing, RefusedConnectionGivesTheDriverErrorAtOnce) {
  auto l = net::ListenTcp("127.0.0.1", 0);
  uint16_t port = l->Port();
  l->Close();
  auto c = Conf(DBType::MySQL, "u", "p", "127.0.0.1", port);
  c.timeout = 5;
  DBPool p(c);
  auto t0 = Clock::now();
  try {
    p.Ping();
    FAIL();
  } catch (const TimeoutError&) {
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Can't connect"), std::string::npos) << e.what();
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tolvan::pool
