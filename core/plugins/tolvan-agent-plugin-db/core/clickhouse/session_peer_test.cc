// The ClickHouse tab's start: the protocol probe and its cache, connection
// strings, and tabs opened through the page client against a real server
// over its HTTP port and its native port.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/testpeer/clickhouse.h"
#include "core/common/testpeer/stall_relay.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/common/tls/tls.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/peer_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::clickhouse {
namespace {

using testpeer::ClickHouse;

// A loopback HTTP server answering every request with one status.
struct Answering {
  explicit Answering(int status, uint16_t port = 0)
      : server([this, status](http::ResponseWriter& w, http::Request&) {
          hits++;
          w.WriteHeader(status);
          w.Write("x");
        }),
        listener(net::ListenTcp("127.0.0.1", port)) {
    thread = std::thread([this] { server.Serve(*listener); });
  }
  ~Answering() {
    server.Close();
    thread.join();
  }
  uint16_t port() const { return listener->Port(); }
  std::atomic<int> hits{0};
  http::Server server;
  std::unique_ptr<net::Listener> listener;
  std::thread thread;
};

common::ConnConf Record(uint16_t port, const std::string& sshId = "") {
  common::ConnConf c;
  c.dbType = common::DBType::Clickhouse;
  c.host = "127.0.0.1";
  c.port = port;
  c.sshId = sshId;
  c.user = ClickHouse::kUser;
  c.password = ClickHouse::kPassword;
  c.timeout = 10;
  return c;
}

TEST(ClickhouseSessionPeerTest, ConnectionStrings) {
  common::ConnConf c = Record(1);
  c.host = "ch.example";
  c.port = 8123;
  SetCachedProtocol("", "ch.example", 8123, "http");
  SetCachedProtocol("", "ch.example", 9000, "native");
  struct Case {
    std::map<std::string, std::string> params;
    uint16_t timeout, port;
    std::string user, password, db, want;
  };
  const std::vector<Case> cases = {
      {{{"timezone", "Asia/Shanghai"}, {"max_execution_time", ""}, {"compress", "1"}}, 10, 8123, "u", "p", "",
       "http://u:p@ch.example:8123/?compress=1&dial_timeout=10s&max_execution_time=60"},
      {{{"dial_timeout", "5s"}, {"max_execution_time", "7"}}, 20, 8123, "u", "p", "shop",
       "http://u:p@ch.example:8123/shop?dial_timeout=20s&max_execution_time=7"},
      {{{"timezone", ""}}, 0, 9000, "default", "", "a b/c",
       "clickhouse://default:@ch.example:9000/a%20b%2Fc?dial_timeout=0s&max_execution_time=60&timezone="},
      {{}, 3, 9000, "it's@me", "p:w/?#", "", "clickhouse://it%27s%40me:p%3Aw%2F%3F%23@ch.example:9000/?dial_timeout=3s&max_execution_time=60"},
  };
  for (auto& k : cases) {
    c.params = k.params;
    c.timeout = k.timeout;
    c.port = k.port;
    c.user = k.user;
    c.password = k.password;
    auto [driver, dsn] = BuildConnectionString(k.db, c);
    EXPECT_EQ(driver, "clickhouse");
    EXPECT_EQ(dsn, k.want);
    // The driver reads every string it is given.
    EXPECT_NO_THROW(sqlx::DB::Open(driver, dsn));
  }
  // A Doris record builds the same strings.
  c.dbType = common::DBType::Doris;
  EXPECT_EQ(BuildConnectionString("", c).second.substr(0, 13), "clickhouse://");
}

TEST(ClickhouseSessionPeerTest, ProbeKeepsOnlyConclusiveAnswers) {
  Answering unauthorized(401), missing(404), ok(200);
  EXPECT_EQ(DetectProtocol(Record(unauthorized.port())), "native");
  EXPECT_EQ(DetectProtocol(Record(missing.port())), "native");
  EXPECT_EQ(DetectProtocol(Record(ok.port())), "http");
  EXPECT_EQ(*GetCachedProtocol("", "127.0.0.1", ok.port()), "http");
  // Two records differing only in "sshId" are probed apart; each once.
  EXPECT_EQ(DetectProtocol(Record(ok.port(), "ssh-1")), "http");
  EXPECT_EQ(DetectProtocol(Record(ok.port(), "ssh-1")), "http");
  EXPECT_EQ(ok.hits, 2);
  // The native port answers no HTTP: native, kept.
  auto& s = ClickHouse::Shared();
  EXPECT_EQ(DetectProtocol(Record(s.port())), "native");
  EXPECT_TRUE(GetCachedProtocol("", "127.0.0.1", s.port()).has_value());
  // A refused port is not kept: the server started there since is found.
  uint16_t later = testpeer::FreePort();
  EXPECT_EQ(tryHTTPProtocol(Record(later)), ProbeAnswer::NoAnswer);
  EXPECT_EQ(DetectProtocol(Record(later)), "native");
  EXPECT_FALSE(GetCachedProtocol("", "127.0.0.1", later).has_value());
  Answering started(200, later);
  EXPECT_EQ(DetectProtocol(Record(later)), "http");
}

TEST(ClickhouseSessionPeerTest, AsyncInsertsOnlyWhereTheServerHasThem) {
  auto& s = ClickHouse::Shared();
  // 18.16 has no asynchronous inserts: no native connection is opened for them.
  EXPECT_EQ(OpenAsyncInsertConnection(Context(), "", Record(s.port())), nullptr);
  EXPECT_EQ(OpenAsyncInsertConnection(Context(), "", Record(s.httpPort())), nullptr);
  {
    auto native = OpenNativeConnection("", Record(s.port()));
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(ServerSettings(*native, Context(), {"async_insert", "max_threads", "wait_for_async_insert"}),
              std::vector<std::string>{"max_threads"});
    native->Close();
  }
  // Where they are used, the statement carries both settings, the wait on.
  std::mutex mu;
  std::string target;
  http::Server rec([&](http::ResponseWriter&, http::Request& r) {
    std::lock_guard l(mu);
    target = r.target;
  });
  auto listener = net::ListenTcp("127.0.0.1", 0);
  std::thread t([&] { rec.Serve(*listener); });
  auto db = sqlx::DB::Open("clickhouse", "http://u:p@127.0.0.1:" + std::to_string(listener->Port()) + "/");
  // The connection's own first question gets an empty answer: no zone.
  AsyncInsert(*db, Context(), "INSERT INTO t VALUES (?)", {sqlx::Value(1)});
  {
    std::lock_guard l(mu);
    EXPECT_NE(target.find("async_insert=1"), std::string::npos) << target;
    EXPECT_NE(target.find("wait_for_async_insert=1"), std::string::npos) << target;
  }
  rec.Close();
  t.join();
}

// What the connect callback stored, per tab.
std::mutex seenMu;
std::vector<std::pair<std::string, int>>& Seen() {
  static std::vector<std::pair<std::string, int>> v;
  return v;
}

class ClickhouseTabPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      auto& be = pageclient::Backend::Shared();
      testing::ServeDatabaseRoutes();
      be.Register("chprobe", [](const http::RegisterFunc& reg) {
        reg("/clickhouse/ws", [](http::ResponseWriter& w, http::Request& r) {
          handfunc::InitRpc(w, r, CreatePool, [](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
            connectCallback(pool, conn);
            auto v = std::any_cast<common::Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
            auto d = std::any_cast<common::DBType>(*conn->Session().Load(std::string(handfunc::kDialectKey)));
            // The pool's handle answers a SELECT.
            auto n = pool->Get("")->QueryRow(conn->Ctx(), "SELECT 40 + 2")[0].AsInt();
            std::lock_guard l(seenMu);
            Seen().emplace_back(v.String() + "/" + std::to_string(n), static_cast<int>(d));
          });
        });
      });
    });
  }
  nlohmann::json Rec(uint16_t port, int dbType = 7, const std::string& password = ClickHouse::kPassword) {
    return {{"dbType", dbType}, {"host", "127.0.0.1"}, {"port", port}, {"user", ClickHouse::kUser},
            {"password", password}, {"timeout", 5}};
  }
  void Run(const nlohmann::json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "clickhouse", "opens", args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  ClickHouse& server_ = ClickHouse::Shared();
};

TEST_F(ClickhouseTabPeerTest, TabsOpenOverEitherProtocol) {
  {
    std::lock_guard l(seenMu);
    Seen().clear();
  }
  Run({{"path", "/chprobe/clickhouse/ws"},
       {"records", {Rec(server_.httpPort()), Rec(server_.port()), Rec(server_.port(), 12)}},
       {"want", {{{"init", true}}, {{"init", true}}, {{"init", true}}}}});
  std::lock_guard l(seenMu);
  ASSERT_EQ(Seen().size(), 3u);
  for (auto& [v, d] : Seen()) {
    EXPECT_EQ(v, "18.16.1/42");
    EXPECT_EQ(d, 7);
  }
  EXPECT_EQ(*GetCachedProtocol("", "127.0.0.1", server_.httpPort()), "http");
  EXPECT_EQ(*GetCachedProtocol("", "127.0.0.1", server_.port()), "native");
}

TEST_F(ClickhouseTabPeerTest, RefusedTabsSayWhy) {
  // The plugin's own route; a wrong password names the user only; a Doris
  // record on a MySQL-protocol port meets the native client's refusal.
  Run({{"records", {Rec(server_.httpPort()), Rec(server_.port(), 7, "Wr0ng-pw-123"),
                    Rec(testpeer::MariaDb::Shared().port(), 12)}},
       {"want", {{{"init", true}}, {{"closed", "Wrong password for user alice"}},
                 {{"closed", "clickhouse: unexpected packet"}, {"withinMs", 5000}}}}});
}

TEST_F(ClickhouseTabPeerTest, TlsWhenTheRecordAsks) {
  auto tlsRec = [&](uint16_t port, int mode, const std::string& caPem) {
    auto r = Rec(port);
    r["ssl"] = true;
    r["sslConfig"] = {{"mode", mode}, {"ca", caPem.empty() ? "" : util::Base64StdEncode(caPem)}};
    return r;
  };
  std::string ca = tls::testcert::ReadText(server_.caFile());
  testpeer::TempDir other("tolvan-ch-tab-ca-");
  auto foreign = tls::testcert::Make(other.path());
  // Over https and the secure native port, checked against the test CA; an
  // unrelated CA is refused in both checking modes; mode 0 checks nothing.
  Run({{"records",
        {tlsRec(server_.httpsPort(), 2, ca), tlsRec(server_.securePort(), 2, ca), tlsRec(server_.securePort(), 0, ""),
         tlsRec(server_.httpsPort(), 2, foreign.caPem), tlsRec(server_.securePort(), 1, foreign.caPem)}},
       {"want", {{{"init", true}}, {{"init", true}}, {{"init", true}}, {{"closed", "tls"}}, {{"closed", "tls"}}}}});
  EXPECT_EQ(*GetCachedProtocol("", "127.0.0.1", server_.httpsPort(), true), "http");
  EXPECT_EQ(*GetCachedProtocol("", "127.0.0.1", server_.securePort(), true), "native");
  // Without "ssl", the TLS port closes the tab with an error rather than hanging.
  Run({{"records", {Rec(server_.securePort())}}, {"want", {{{"closed", "clickhouse"}}}}});
}

TEST_F(ClickhouseTabPeerTest, TlsModeTwoChecksTheName) {
  // TLS relays in front of the server's plain HTTP and native ports, showing
  // a certificate for another name (and 127.0.0.1); the tabs reach them as localhost.
  testpeer::TempDir dir("tolvan-ch-tab-name-");
  auto certs = tls::testcert::Make(dir.path(), "other.example");
  tls::ServerConfig config({certs.serverCertPem, certs.serverKeyPem, "", {}});
  testpeer::StallRelay http(tls::Listen(net::ListenTcp("127.0.0.1", 0), config), server_.httpPort(), "");
  testpeer::StallRelay native(tls::Listen(net::ListenTcp("127.0.0.1", 0), config), server_.port(), "");
  http.SetStalling(false);
  native.SetStalling(false);
  auto rec = [&](uint16_t port, int mode) {
    auto r = Rec(port);
    r["host"] = "localhost";
    r["ssl"] = true;
    r["sslConfig"] = {{"mode", mode}, {"ca", util::Base64StdEncode(certs.caPem)}};
    return r;
  };
  Run({{"records", {rec(http.port(), 2), rec(native.port(), 2), rec(http.port(), 1), rec(native.port(), 1)}},
       {"want", {{{"closed", "tls"}}, {{"closed", "tls"}}, {{"init", true}}, {{"init", true}}}}});
  EXPECT_EQ(*GetCachedProtocol("", "localhost", http.port(), true), "http");
  EXPECT_EQ(*GetCachedProtocol("", "localhost", native.port(), true), "native");
}

}  // namespace
}  // namespace tolvan::clickhouse
