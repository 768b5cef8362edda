// The Redis tab as the page drives it, through the shared page client
// (test/pageclient/scenarios/redis.js) against the in-process backend.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/testpeer/fake_redis.h"
#include "core/common/testpeer/redis.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::redis::core {

// The one standalone server of this binary, shared by its tests.
testpeer::Redis& SharedRedis() {
  // The server starts on the first call and lives until the process exits, so keys one test leaves
  // behind are there for the next.
  static testpeer::Redis r([] {
    testpeer::RedisOptions o;
    o.tls = true;
    // Each of the no... users may do everything except the commands taken away at the end of its
    // rule, so a test can log in as one and see how the backend copes when the server refuses
    // them.
    o.config = {"user tolvan on >tolvan-secret-1 ~* &* +@all", "user noconfig on >noconfig-secret-1 ~* &* +@all -config",
                "user noeval on >noeval-secret-1 ~* &* +@all -eval -evalsha",
                "user nomemory on >nomemory-secret-1 ~* &* +@all -memory", "enable-debug-command local"};
    return o;
  }());
  return r;
}

namespace {

testpeer::Redis& Server() { return SharedRedis(); }

using json = nlohmann::json;

constexpr const char* kTunnelToken = "terminal-7";
// Atomic because the route's handler raises it in the backend while a test reads it.
std::atomic<int> tunnelsOpened{0};

// Copies one direction until its source ends, then ends the other side's writing.
void Pump(const net::ConnPtr& from, const net::ConnPtr& to) {
  char b[16384];
  try {
    for (;;) {
      size_t n = from->Read(b, sizeof b);
      // A read of 0 bytes is the end of the stream.
      if (n == 0) break;
      to->Write(b, n);
    }
  } catch (const std::exception&) {
    // The relay ends with either side.
  }
  try {
    // Only the writing half is closed, since the other direction may still have replies to carry.
    to->CloseWrite();
  } catch (const std::exception&) {
    // The other side is gone already.
  }
}

// The SSH tunnel route as the remote-control plugin answers it, dialling
// from this process where the real one dials through an SSH connection.
void TunnelStandIn(http::ResponseWriter& w, http::Request& r) {
  // The token compared here is the one NewSshTunnelConn in redis_cli.cc passes from the same
  // plugin environment.
  if (r.header.Get("Token") != plugin::Env().Token || r.header.Get("Upgrade") != "tcp") {
    w.WriteHeader(401);
    return;
  }
  if (r.Query().Get("token") != kTunnelToken) return httputil::OutError(w, "ssh connection disconnected");
  if (r.Query().Get("protocol") != "tcp") return httputil::OutError(w, "unsupported network");
  net::ConnPtr target;
  // The target is dialled before the connection is hijacked, so a failed dial can still be
  // answered as a plain HTTP error.
  try {
    auto [host, port] = net::SplitHostPort(r.Query().Get("addr"));
    target = net::DialTcp(Context(), host, port);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  // From here on the HTTP server no longer writes the response, so the 101 answer is written by
  // hand and every byte after its blank line belongs to the tunnel.
  net::ConnPtr c = w.Hijack();
  c->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
  tunnelsOpened++;
  // One thread per direction. Both lambdas hold the connections by shared pointer, so these
  // outlive the handler's return, and the join comes before the closes so that neither is closed
  // under a running Pump.
  std::thread([c, target] {
    std::thread back([c, target] { Pump(target, c); });
    Pump(c, target);
    back.join();
    c->Close();
    target->Close();
  }).detach();
}

// The proxies the tabs go through; each dials Redis from a loopback address
// of its own, so the server's client list shows who carried a connection.
struct Proxies {
  Proxies() : dir("redis-proxies-") {
    socksPort = testpeer::FreePort();
    // The -b option sets the address microsocks dials out from, which is what the Redis server
    // then sees as its client.
    socks = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"microsocks"}), "-i", "127.0.0.1", "-p", std::to_string(socksPort),
                                 "-b", kSocksFrom, "-u", "proxy-user", "-P", "proxy-secret-1"},
        testpeer::ProcessOptions{});
    httpPort = testpeer::FreePort();
    std::string conf = dir.Write("tinyproxy.conf",
                                 "Port " + std::to_string(httpPort) + "\nListen 127.0.0.1\nBind " + kHttpFrom +
                                     "\nTimeout 30\nMaxClients 50\nBasicAuth proxy-user proxy-secret-1\nLogLevel Warning\n",
                                 0644);
    testpeer::ProcessOptions o;
    o.logFile = dir.path() + "/tinyproxy.out";
    http = std::make_unique<testpeer::Process>(std::vector<std::string>{testpeer::FindProgram({"tinyproxy"}), "-d", "-c", conf}, o);
    // Each port gets up to 30 seconds to accept connections. A throw here leaves the static in
    // Shared() unmade, so the next call starts the proxies afresh.
    if (!testpeer::WaitPort(socksPort, std::chrono::seconds(30)) || !testpeer::WaitPort(httpPort, std::chrono::seconds(30)))
      throw Error("the proxies did not start: " + testpeer::Tail(o.logFile));
  }
  static Proxies& Shared() {
    static Proxies p;
    return p;
  }
  static constexpr const char* kSocksFrom = "127.0.0.2";
  static constexpr const char* kHttpFrom = "127.0.0.3";
  // Declared before the processes, so it is destroyed after them and the configuration and log
  // files stay in place while they run.
  testpeer::TempDir dir;
  uint16_t socksPort = 0, httpPort = 0;
  std::unique_ptr<testpeer::Process> socks, http;
};

}  // namespace

// The Redis routes, and the stand-in tunnel route, on the shared backend.
void RegisterRedisRoutesOnce() {
  // The initializer of a function-local static runs once, so any suite may call this without
  // registering a route twice.
  static bool registered = [] {
    pageclient::Backend::Shared().Register("redis", registerRoutes);
    pageclient::Backend::Shared().Register("remote-control", [](const http::RegisterFunc& reg) { reg("/ssh-tunnel", TunnelStandIn); });
    return true;
  }();
  (void)registered;
}

namespace {

class RedisCorePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRedisRoutesOnce(); }
  static void Run(const std::string& scenario, const json& args) {
    // The scenario gets its arguments as JSON text; its output is shown only when it fails.
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(RedisCorePeerTest, InitUnderAnyNameAndTheDatabaseList) {
  // 16 is the number of databases Redis has unless told otherwise; the second server is set to 32
  // to show that the count is really read.
  Run("dbList", {{"redis", Server().port()}, {"count", 16}});
  testpeer::RedisOptions o;
  o.config = {"databases 32"};
  testpeer::Redis r32(o);
  Run("dbList", {{"redis", r32.port()}, {"count", 32}});
  // This user may not run CONFIG, so the count cannot be read and the list falls back to 16
  // entries.
  Run("dbList", {{"redis", Server().port()},
                 {"count", 16},
                 {"unknown", true},
                 {"config", {{"user", "noconfig"}, {"password", "noconfig-secret-1"}}}});
}

TEST_F(RedisCorePeerTest, FailedStartsCloseTheTabWithTheirReason) {
  uint16_t p = Server().port();
  // Each case pairs settings with the reason the tab must show. They fail at different stages: the
  // port "x" while the settings are decoded, mode 5 in MakeClient's default branch, and the CA
  // "@@" in createTLSConfig, whose message MakeClient prefixes.
  json cases = json::array({
      {{"config", {{"host", "127.0.0.1"}, {"port", p}, {"timeout", 0}}}, {"want", "timeout"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", p}, {"timeout", 5}, {"user", "tolvan"}, {"password", "wrong"}}},
       {"want", "WRONGPASS"}},
      {{"config", {{"host", "127.0.0.1"}, {"port", "x"}}}, {"want", "json: cannot unmarshal string into field RedisConfig.port of type uint16"}},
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
  // Mode 0 connects without being given a CA.
  Run("connects", {{"config", {{"host", "127.0.0.1"}, {"port", tp}, {"timeout", 5}, {"ssl", true},
                               {"sslConfig", {{"mode", 0}}}}}});
  // With ssl off the undecodable CA must not matter, because no TLS configuration is made.
  Run("connects", {{"config", {{"host", "127.0.0.1"}, {"port", Server().port()}, {"timeout", 5}, {"ssl", false},
                               {"sslConfig", {{"mode", 1}, {"ca", "@@"}}}}}});
  testpeer::TempDir other("tolvan-otherca-");
  testpeer::Redis otherTls([] {
    testpeer::RedisOptions o;
    o.tls = true;
    return o;
  }());
  // This server is checked against the first server's CA, which did not sign its certificate, so
  // the handshake has to fail.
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
  // Keys are spread over the slots by hash, so 300 different names leave some on each master in
  // practice.
  for (int i = 0; i < 300; i++) c.Set(ctx, "ck:" + std::to_string(i), "v");
  json masters = json::array();
  for (auto& [id, port] : cl.Masters()) masters.push_back(port);
  // Counted rather than taken as 300, since the cluster is shared and may hold other tests' keys,
  // and before the scenario, which flushes them.
  int64_t total = c.DBSize(ctx);
  Run("cluster", {{"config", {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 5}, {"mode", 2}}},
                  {"total", total},
                  {"masters", masters}});
}

// An old server (no HELLO, version 4) is asked database by database: a
// SELECT, then a DBSIZE, each after the previous answer; a failed DBSIZE
// counts 0, and the count of databases is read through the blanks around it.
TEST_F(RedisCorePeerTest, AnOldServerIsCountedOneDatabaseAtATime) {
  using testpeer::FakeRedis;
  namespace resp = testpeer::resp;
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:4.0.14\r\nredis_mode:standalone\r\n"))},
                  {"CONFIG GET", FakeRedis::Fixed(resp::Bulks({"databases", " 4 "}))},
                  {"DBSIZE", [](FakeRedis::Conn& c, const std::vector<std::string>&) {
                     // The answer depends on the database selected on that connection: 1, 11, an
                     // error and 31 for databases 0 to 3. An answer taken for the wrong database
                     // would therefore show in the list, where 2 must appear with 0 keys.
                     return std::optional<std::string>(c.db == 2 ? resp::Err("ERR out of order") : resp::Int(c.db * 10 + 1));
                   }}});
  json want = json::array();
  for (int i : {0, 1, 2, 3}) want.push_back({{"db", i}, {"name", "db" + std::to_string(i)}, {"keys", i == 2 ? 0 : i * 10 + 1}});
  Run("dbListIs", {{"config", {{"host", "127.0.0.1"}, {"port", fake.port()}, {"timeout", 5}}}, {"want", want}});
  // The tab may open several connections; the one that asked for CONFIG is the one that does the
  // counting, so only its commands are compared.
  int listConn = 0;
  for (auto& r : fake.Record())
    if (r.args[0] == "CONFIG") listConn = r.conn;
  ASSERT_NE(listConn, 0);
  std::vector<std::vector<std::string>> after;
  bool seen = false;
  for (auto& r : fake.Record()) {
    if (r.conn != listConn) continue;
    // QUIT belongs to closing the connection, not to the count.
    if (seen && r.args[0] != "QUIT") {
      after.push_back(r.args);
      EXPECT_FALSE(r.pipelined) << r.args[0] << " was sent before the previous answer came";
    }
    if (r.args[0] == "CONFIG") seen = true;
  }
  std::vector<std::vector<std::string>> oneByOne;
  for (int i : {0, 1, 2, 3}) {
    oneByOne.push_back({"SELECT", std::to_string(i)});
    oneByOne.push_back({"DBSIZE"});
  }
  // Eight commands are expected, from SELECT 0, DBSIZE up to SELECT 3, DBSIZE, with nothing in
  // between.
  EXPECT_EQ(after, oneByOne);
}

// The list has one entry per database, so a count the server claims past
// what any real server is set up with is taken as unknown: the backend's
// memory does not follow it, and the session and other tabs go on.
TEST_F(RedisCorePeerTest, AHugeDatabaseCountIsUnknown) {
  using testpeer::FakeRedis;
  namespace resp = testpeer::resp;
  // The backend runs in this process, so the process's own resident size covers it. The number is
  // in KiB; stol skips the blanks before it and stops at the unit.
  auto rssKiB = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  // 1024 is the largest count believed. 1025 already falls back to 16 entries, just as the huge
  // one does.
  struct Case {
    std::string count;
    size_t entries;
    bool known;
  } cases[] = {{"100000000", 16, false}, {"1025", 16, false}, {"1024", 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                    {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.0\r\n"))},
                    {"CONFIG GET", FakeRedis::Fixed(resp::Bulks({"databases", c.count}))},
                    {"DBSIZE", [](FakeRedis::Conn& conn, const std::vector<std::string>&) {
                       // Each database reports its own number as its key count, so a mixed-up
                       // entry would be noticed.
                       return std::optional<std::string>(resp::Int(conn.db));
                     }}});
    json want = json::array();
    // When the count is unknown, each entry carries -1 keys instead of a figure.
    for (size_t i = 0; i < c.entries; i++)
      want.push_back({{"db", i}, {"name", "db" + std::to_string(i)}, {"keys", c.known ? int64_t(i) : -1}});
    long before = rssKiB();
    Run("dbListIs", {{"config", {{"host", "127.0.0.1"}, {"port", fake.port()}, {"timeout", 5}}}, {"want", want},
                     {"withinMs", 2000}});
    // The limit is 32 MiB of growth, far less than a list of a hundred million entries would take.
    EXPECT_LT(rssKiB() - before, 32 * 1024);
  }
  // A tab on a real server must still work after the false counts.
  Run("dbList", {{"redis", Server().port()}, {"count", 16}});
}

TEST_F(RedisCorePeerTest, ProxiesAndTheSshTunnelCarryTheConnection) {
  auto& p = Proxies::Shared();
  uint16_t r = Server().port();
  json base = {{"host", "127.0.0.1"}, {"port", r}, {"timeout", 5}};
  json socks = base, httpProxy = base;
  // Method 2 is the SOCKS proxy and method 3, below, the HTTP one. The scenario is given the
  // address each proxy dials from, to tell that the connection really went through it.
  socks["proxy"] = {{"method", 2}, {"host", "127.0.0.1"}, {"port", p.socksPort}, {"user", "proxy-user"}, {"password", "proxy-secret-1"}};
  httpProxy["proxy"] = {{"method", 3}, {"host", "127.0.0.1"}, {"port", p.httpPort}, {"user", "proxy-user"}, {"password", "proxy-secret-1"}};
  Run("viaProxy", {{"redis", r}, {"config", socks}, {"from", Proxies::kSocksFrom}});
  Run("viaProxy", {{"redis", r}, {"config", httpProxy}, {"from", Proxies::kHttpFrom}});
  // With a terminal's token the tunnel carries it, whatever the proxy says
  // (this one leads nowhere).
  json tunnel = base;
  tunnel["sshConnToken"] = kTunnelToken;
  tunnel["proxy"] = {{"method", 2}, {"host", "127.0.0.1"}, {"port", testpeer::FreePort()}};
  // The counter is never reset, so the test looks for growth over this value.
  int opened = tunnelsOpened;
  Run("connects", {{"config", tunnel}});
  EXPECT_GT(tunnelsOpened.load(), opened);
  // TunnelStandIn refuses an unknown token before it dials, and the tab must show both the status
  // and the reason in the body.
  tunnel["sshConnToken"] = "no-such-terminal";
  json cases = json::array({{{"config", tunnel}, {"want", "tunnel upgrade failed: 400 "}, {"contains", "ssh connection disconnected"}}});
  Run("failures", {{"redis", r}, {"cases", cases}});
}

TEST_F(RedisCorePeerTest, SentinelModeReachesTheMasterByName) {
  auto& g = testpeer::RedisSentinelGroup::Shared();
  // The port in the settings is a sentinel's; the master's own port is passed only for the
  // scenario to compare with.
  Run("sentinel", {{"master", g.MasterPort()},
                   {"config", {{"host", "127.0.0.1"}, {"port", g.sentinelPort(0)}, {"timeout", 5}, {"mode", 1},
                               {"masterName", g.masterName()}, {"sentinelPassword", g.sentinelPassword()}}}});
}

TEST_F(RedisCorePeerTest, ClusterDiscoveryRunsOnceAndClosingDropsEveryNodesConnections) {
  auto& cl = testpeer::RedisCluster::Shared();
  json nodes = json::array(), masters = json::array();
  for (int i = 0; i < cl.size(); i++) {
    // ACL users are not passed between cluster nodes, so the user is created on each one. Having
    // its own user sets this tab's connections apart from others on the shared cluster.
    cl.node(i).Cli({"ACL", "SETUSER", "clustertab", "on", ">clustertab-secret-1", "~*", "&*", "+@all"});
    nodes.push_back(cl.node(i).port());
  }
  for (auto& [id, port] : cl.Masters()) masters.push_back(port);
  // The settings list no nodes, which is what makes getTempRedisCli run discovery for the first
  // client.
  Run("clusterClients", {{"nodes", nodes},
                         {"masters", masters},
                         {"user", "clustertab"},
                         {"withinMs", 5000},
                         {"config", {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 5}, {"mode", 2},
                                     {"user", "clustertab"}, {"password", "clustertab-secret-1"}}}});
}

TEST(RedisConfigTest, KeysWithoutRegardToCaseAndAddresses) {
  // Mixes key spellings and adds an unknown key and a null proxy, none of which may make decoding
  // fail.
  auto c = DecodeRedisConfig(R"({"HOST":"::1","port":6380,"sentinelUser":"su","Mode":2,"nodes":["a:1"],"unknown":1,"proxy":null})");
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.SentinelUser, "su");
  EXPECT_EQ(Address(c), "[::1]:6380");
  // The listed nodes come first and the host's address is added at the end; when it is already
  // listed, as below, it is not repeated.
  EXPECT_EQ(SeedList(c), (std::vector<std::string>{"a:1", "[::1]:6380"}));
  c.nodes = {"[::1]:6380"};
  EXPECT_EQ(SeedList(c), (std::vector<std::string>{"[::1]:6380"}));
  EXPECT_EQ(Address(DecodeRedisConfig(R"({"host":"10.1.2.3","port":6379})")), "10.1.2.3:6379");
  // 70000 is past 65535, the largest value of a 16-bit port.
  EXPECT_THROW(DecodeRedisConfig(R"({"port":70000})"), Error);
  EXPECT_THROW(DecodeRedisConfig(R"({"ssl":"yes"})"), Error);
  EXPECT_EQ(DecodeDbReq(R"({"DB":3})"), 3);
  RedisConfig t;
  t.ssl = true;
  t.sslConfig.mode = 1;
  // This is valid base64, so decoding succeeds and the failure comes one step later, when the text
  // is not found to be a certificate.
  t.sslConfig.ca = util::Base64StdEncode("not a certificate");
  EXPECT_THROW(
      {
        try {
          createTLSConfig(t);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "failed to append CA certificate");
          // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check
          // the type.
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
  // The same broken certificate settings raise nothing once ssl is off; the result is simply
  // empty.
  EXPECT_FALSE(createTLSConfig(t));
}

}  // namespace
}  // namespace tolvan::redis::core
