// A MySQL-family tab against a real MariaDB, driven by the page client
// through the backend's pipeline.
#include <gtest/gtest.h>

#include <iostream>

#include <any>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::mysql {
namespace {

using testpeer::MariaDb;

// What the probe route's sessions stored, read in this process.
struct Probe {
  std::mutex mu;
  std::optional<DBType> dialect;
  std::optional<Version> version;
  handfunc::PoolPtr failedPool;
};
Probe& probe() {
  static Probe p;
  return p;
}

class MysqlTabPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MariaDb::Shared();
    auto& be = pageclient::Backend::Shared();
    testing::ServeDatabaseRoutes();
    // The MySQL tab's own start, with a look at the session it leaves.
    be.Register("dbprobe", [](const http::RegisterFunc& reg) {
      reg("/mysql/ws", [](http::ResponseWriter& w, http::Request& r) {
        handfunc::InitRpc(w, r, CreatePool, [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
          detectDialect(pool, conn);
          std::lock_guard l(probe().mu);
          probe().dialect = std::any_cast<DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
          probe().version = std::any_cast<Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
        });
      });
      // A dialect whose connect callback fails after the pool exists.
      reg("/failing/ws", [](http::ResponseWriter& w, http::Request& r) {
        handfunc::InitRpc(w, r, CreatePool, [](const handfunc::PoolPtr& pool, const rpc::ConnPtr&) {
          std::lock_guard l(probe().mu);
          probe().failedPool = pool;
          throw Error("probe failed");
        });
      });
    });
  }

  static nlohmann::ordered_json Account() {
    auto& db = MariaDb::Shared();
    return {{"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
  }

  static void Run(const std::string& scenario, nlohmann::ordered_json args = Account()) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "database", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }

  static int Count(const std::string& sql) { return std::stoi(MariaDb::Shared().Sql(sql)); }
  static int TabConnections() {
    return Count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + MariaDb::Shared().user() + "'");
  }
  static int ThreadsConnected() {
    std::string out = MariaDb::Shared().Sql("SHOW GLOBAL STATUS LIKE 'Threads_connected'");
    return std::stoi(out.substr(out.find('\t') + 1));
  }
  // Polls until pred holds or the time is up; returns whether it held.
  template <class F>
  static bool Within(Duration d, F pred) {
    auto until = Clock::now() + d;
    for (;;) {
      if (pred()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(MysqlTabPeerTest, InitAnswersTheRecordAndRefusesUnknownChannels) { Run("init"); }

TEST_F(MysqlTabPeerTest, SessionHoldsTheProbedDialectAndVersion) {
  auto args = Account();
  args["path"] = "/dbprobe/mysql/ws";
  Run("holdTab", args);
  std::lock_guard l(probe().mu);
  ASSERT_TRUE(probe().dialect && probe().version);
  EXPECT_EQ(*probe().dialect, DBType::MariaDB);  // sent as MySQL (0)
  auto segments = probe().version->Segments();
  ASSERT_EQ(segments.size(), 3u) << probe().version->String();
  EXPECT_EQ(segments[0], 10u);
  EXPECT_EQ(segments[1], 11u);
}

TEST_F(MysqlTabPeerTest, CatalogueMethods) {
  testing::LoadShopFixture();
  auto args = Account();
  args["fields"] = nlohmann::ordered_json::parse(testing::ReadTestdata("shop_t_fields.json"));
  Run("catalogue", args);
}

TEST_F(MysqlTabPeerTest, FailedStartsCloseWithTheirErrors) {
  auto args = Account();
  args["badPassword"] = "wrong-Pa55word-xyz";
  Run("refusals", args);
}

TEST_F(MysqlTabPeerTest, FailedConnectCallbackClosesThePool) {
  auto args = Account();
  args["path"] = "/dbprobe/failing/ws";
  args["want"] = "probe failed";
  Run("refusedWith", args);
  std::lock_guard l(probe().mu);
  ASSERT_TRUE(probe().failedPool);
  try {
    probe().failedPool->Close();
    ADD_FAILURE() << "the pool was still open";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pool is closed");
  }
}

TEST_F(MysqlTabPeerTest, FailedPingsLeaveNoServerConnections) {
  ASSERT_TRUE(Within(5s, [] { return TabConnections() == 0; }));
  int before = ThreadsConnected();
  auto args = Account();
  args["count"] = 20;
  Run("failingPings", args);
  EXPECT_TRUE(Within(10s, [&] { return ThreadsConnected() == before; }))
      << "before " << before << ", now " << ThreadsConnected();
}

TEST_F(MysqlTabPeerTest, ClosingATabDropsItsConnections) {
  ASSERT_TRUE(Within(5s, [] { return TabConnections() == 0; }));
  auto args = Account();
  args["holdMs"] = 3000;
  auto done = std::async(std::launch::async, [&] { Run("holdTab", args); });
  EXPECT_TRUE(Within(10s, [] { return TabConnections() > 0; })) << "the live tab has no server connection";
  done.get();
  auto closed = Clock::now();
  // Well under a second on an idle machine (printed below); the bound only
  // catches a connection that is never dropped, since CI may be busy.
  EXPECT_TRUE(Within(10s, [] { return TabConnections() == 0; })) << TabConnections() << " left";
  std::cout << "connections dropped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
            << " ms after the tab closed\n";
}

}  // namespace
}  // namespace tolvan::mysql
