// The Redis tab as the page drives it, through the shared page client
// (test/pageclient/scenarios/redis.js) against the in-process backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::redis::core {
namespace {

using json = nlohmann::json;

testpeer::Redis& Server() {
  static testpeer::Redis r([] {
    testpeer::RedisOptions o;
    o.tls = true;
    o.config = {"user tolvan on >tolvan-secret-1 ~* &* +@all", "user noconfig on >noconfig-secret-1 ~* &* +@all -config"};
    return o;
  }());
  return r;
}

class RedisCorePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pageclient::Backend::Shared().Register("redis", registerRoutes); }
  static void Run(const std::string& scenario, const json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(RedisCorePeerTest, InitUnderAnyNameAndTheDatabaseList) {
  Run("dbList", {{"redis", Server().port()}, {"count", 16}});
  testpeer::RedisOptions o;
  o.config = {"databases 32"};
  testpeer::Redis r32(o);
  Run("dbList", {{"redis", r32.port()}, {"count", 32}});
  Run("dbList", {{"redis", Server().port()},
                 {"count", 16},
                 {"unknown", true},
                 {"config", {{"user", "noconfig"}, {"password", "noconfig-secret-1"}}}});
}

TEST_F(RedisCorePeerTest, FailedStartsCloseTheTabWithTheirReason) {
  uint16_t p = Server().port();
  json cases = json::array({
      {{"config", {{"host", "127.0.0.1"}, {"port", p}, {"timeout", 0}}}, {"want", "timeout"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", p}, {"timeout", 5}, {"user", "tolvan"}, {"password", "wrong"}}},
       {"want", "WRONGPASS"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", "x"}}}, {"want", "json: cannot unmarshal string into field port of type uint16"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", p}, {"timeout", 5}, {"mode", 5}}}, {"want", "unsupported redis mode: 5"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", Server().tlsPort()}, {"timeout", 5}, {"ssl", true},
                   {"sslConfig", {{"mode", 1}, {"ca", "@@"}}}}},
       {"want", "failed to create TLS config: failed to decode CA certificate: illegal base64 data at input byte 0"}},
  });
  Run("failures", {{"redis", p}, {"cases", cases}});
}

TEST_F(RedisCorePeerTest, TlsModesAndTheServerCertificate) {
  std::string ca = util::Base64StdEncode(Server().caPem());
  uint16_t tp = Server().tlsPort();
  Run("connects", {{"config", {{"host", "127.0.0.1"}, {"port", tp}, {"timeout", 5}, {"ssl", true},
                               {"sslConfig", {{"mode", 1}, {"ca", ca}}}}}});
  Run("connects", {{"config", {{"host", "127.0.0.1"}, {"port", tp}, {"timeout", 5}, {"ssl", true},
                               {"sslConfig", {{"mode", 0}}}}}});
  Run("connects", {{"config", {{"host", "127.0.0.1"}, {"port", Server().port()}, {"timeout", 5}, {"ssl", false},
                               {"sslConfig", {{"mode", 1}, {"ca", "@@"}}}}}});
  testpeer::TempDir other("tolvan-otherca-");
  testpeer::Redis otherTls([] {
    testpeer::RedisOptions o;
    o.tls = true;
    return o;
  }());
  json cases = json::array({{{"config", {{"host", "127.0.0.1"}, {"port", otherTls.tlsPort()}, {"timeout", 5}, {"ssl", true},
                                          {"sslConfig", {{"mode", 1}, {"ca", ca}}}}},
                             {"want", "TLS handshake failed: "}}});
  Run("failures", {{"redis", Server().port()}, {"cases", cases}});
}

TEST_F(RedisCorePeerTest, ClosingTheTabDropsEveryDatabaseConnection) {
  Run("closeDrops", {{"redis", Server().port()}});
}

TEST_F(RedisCorePeerTest, ClusterModeListsOneDatabaseAndFlushesEveryMaster) {
  auto& cl = testpeer::RedisCluster::Shared();
  redisclient::ClusterOptions o;
  o.seeds = {cl.seed()};
  redisclient::ClusterClient c(o);
  Context ctx;
  for (int i = 0; i < 300; i++) c.Set(ctx, "ck:" + std::to_string(i), "v");
  json masters = json::array();
  for (auto& [id, port] : cl.Masters()) masters.push_back(port);
  int64_t total = c.DBSize(ctx);
  Run("cluster", {{"config", {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 5}, {"mode", 2}}},
                  {"total", total},
                  {"masters", masters}});
}

TEST(RedisConfigTest, KeysWithoutRegardToCaseAndAddresses) {
  auto c = DecodeRedisConfig(R"({"HOST":"::1","port":6380,"sentinelUser":"su","Mode":2,"nodes":["a:1"],"unknown":1,"proxy":null})");
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.SentinelUser, "su");
  EXPECT_EQ(Address(c), "[::1]:6380");
  EXPECT_EQ(SeedList(c), (std::vector<std::string>{"a:1", "[::1]:6380"}));
  c.nodes = {"[::1]:6380"};
  EXPECT_EQ(SeedList(c), (std::vector<std::string>{"[::1]:6380"}));
  EXPECT_EQ(Address(DecodeRedisConfig(R"({"host":"10.1.2.3","port":6379})")), "10.1.2.3:6379");
  EXPECT_THROW(DecodeRedisConfig(R"({"port":70000})"), Error);
  EXPECT_THROW(DecodeRedisConfig(R"({"ssl":"yes"})"), Error);
  EXPECT_EQ(DecodeDbReq(R"({"DB":3})"), 3);
  RedisConfig t;
  t.ssl = true;
  t.sslConfig.mode = 1;
  t.sslConfig.ca = util::Base64StdEncode("not a certificate");
  EXPECT_THROW(
      {
        try {
          createTLSConfig(t);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "failed to append CA certificate");
          throw;
        }
      },
      Error);
  t.sslConfig.mode = 2;
  t.sslConfig.ca = "";
  t.sslConfig.clientCert = "@@";
  t.sslConfig.clientKey = "QQ==";
  EXPECT_THROW(createTLSConfig(t), Error);
  t.ssl = false;
  EXPECT_FALSE(createTLSConfig(t));
}

}  // namespace
}  // namespace tolvan::redis::core
