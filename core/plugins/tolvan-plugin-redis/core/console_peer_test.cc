// The tab's terminal ("console" channel), its status strip ("realtimeInfo")
// and the assistant's single commands ("toolCommandExec") through the page
// client (test/pageclient/scenarios/redis.js): the real server and cluster,
// and the fake server for chosen figures and silence.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/common/testpeer/fake_redis.h"
#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::redis::core {

// Declared outside the unnamed namespace on purpose of linkage: inside it they would be new
// functions local to this file. Their signatures must match the definitions they link with.
testpeer::Redis& SharedRedis();
void RegisterRedisRoutesOnce();

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using testpeer::FakeRedis;
namespace resp = testpeer::resp;

// Runs one named scenario of the "redis" group against the shared backend, with args passed as
// JSON text. A failure shows the scenario's own output and does not stop the test.
void Scenario(const std::string& name, const ordered_json& args, int timeoutSeconds = 300) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", name, args.dump(), timeoutSeconds);
  EXPECT_TRUE(r.ok) << r.output;
}

// timeout is in seconds; the console also uses it as the wait for a subscription's confirmation.
ordered_json Config(uint16_t port, int timeout = 5) { return {{"host", "127.0.0.1"}, {"port", port}, {"timeout", timeout}}; }

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
int64_t StatusKb(const std::string& field) {
  // A line looks like "VmRSS:   1234 kB". The name must start the line and be followed by the
  // colon, and stoll skips the blanks and stops before the unit.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  // The field was not found or the file could not be read.
  return -1;
}

class RedisConsolePeerTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so the backend knows the Redis routes when a scenario
  // connects.
  static void SetUpTestSuite() { RegisterRedisRoutesOnce(); }
};

TEST_F(RedisConsolePeerTest, LinesRepliesDatabasesAndSubscriptions) {
  uint16_t p = SharedRedis().port();
  Scenario("consoleLines", {{"redis", p}, {"config", Config(p)}});
}

TEST_F(RedisConsolePeerTest, OnAClusterTheConsoleStaysOnDatabaseZero) {
  auto& cl = testpeer::RedisCluster::Shared();
  // One node's address is enough for the config. On a cluster client the console accepts SELECT 0
  // without switching and refuses other databases.
  ordered_json config = Config(cl.node(0).port());
  config["mode"] = 2;
  Scenario("consoleCluster", {{"config", config}});
}

TEST_F(RedisConsolePeerTest, ASubscriptionNeverConfirmedFailsAfterTheTabsTimeout) {
  // PING and INFO are answered so that the tab and the console can open; only SUBSCRIBE gets no
  // reply. The config's timeout of 1 second and the scenario's 1000 ms are the same wait and must
  // change together.
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.15\r\n"))},
                  {"SUBSCRIBE", FakeRedis::Silent()}});
  Scenario("consoleUnconfirmed", {{"config", Config(fake.port(), 1)}, {"timeoutMs", 1000}});
}

// Refusing with the normal close's wait (100 ms each, one after another)
// would take 20 s for these.
TEST_F(RedisConsolePeerTest, OtherChannelsAreRefusedAtOnce) {
  Scenario("consoleChannels", {{"config", Config(SharedRedis().port())}, {"refusedWithinMs", 10000}});
}

TEST_F(RedisConsolePeerTest, AHugeValueTravelsInPiecesWithoutBeingHeld) {
  // 512 MiB, or 536870912 bytes. The script's 64 steps of 8388608 bytes fill exactly this length.
  constexpr uint64_t kSize = 512ull << 20;
  redisclient::Options o;
  o.addr = SharedRedis().addr();
  // Generous, because the server answers EVAL only after all 64 steps are written.
  o.readTimeout = o.writeTimeout = std::chrono::seconds(120);
  {
    // Lives in its own block, so this client is gone before memory is measured.
    redisclient::Client c(o);
    Context ctx;
    // Made by the server itself, the whole length first so that it does not
    // grow (and copy) the value at every step.
    c.Do(ctx, {"SETRANGE", "console:huge", std::to_string(kSize - 1), "a"});
    c.Do(ctx, {"EVAL",
               "local s = string.rep('a', 8388608) for i = 0, 63 do redis.call('SETRANGE', KEYS[1], i * 8388608, s) end return 1",
               "1", "console:huge"});
  }
  // The peak from here on: writing 5 resets the high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the mark is reset, so the later peak covers only what the scenario adds. Both
  // figures are for this very process, so the test depends on the backend running inside it.
  int64_t before = StatusKb("VmRSS");
  ordered_json config = Config(SharedRedis().port(), 120);
  Scenario("consoleHuge", {{"config", config}, {"key", "console:huge"}, {"size", kSize}}, 600);
  int64_t peak = StatusKb("VmHWM");
  // The growth allowed is 64 MiB, an eighth of the value, so holding the whole reply even once
  // would fail. EXPECT lets the test go on and delete the key.
  EXPECT_LT(peak - before, 64 * 1024) << "kB before " << before << ", peak " << peak;
  redisclient::Client c(o);
  c.Do(Context(), {"DEL", "console:huge"});
}

TEST_F(RedisConsolePeerTest, ServerFiguresFromInfo) {
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk(
                               "# Server\r\nredis_version:7.2.4\r\nuptime_in_seconds:86400\r\n\r\n"
                               "# Clients\r\nconnected_clients:7\r\n\r\n# Memory\r\nused_memory:2097152\r\n\r\n"
                               "# Stats\r\ninstantaneous_ops_per_sec:12\r\ninstantaneous_input_kbps:1.50\r\n"
                               "instantaneous_output_kbps:2.25\r\n\r\n# CPU\r\nused_cpu_sys:0.5\r\nused_cpu_user:1.25\r\n\r\n"
                               "# Keyspace\r\ndb0:keys=11,expires=0,avg_ttl=0\r\n"))}});
  // cpu is 0.5 + 1.25, and the network figures are 1.50 * 1024 = 1536 and 2.25 * 1024 = 2304
  // bytes. keys is 0 because the scenario asks for database 3 and the INFO text lists only db0.
  ordered_json want = {{"keys", 0},     {"cpu", 1.75},   {"mem", 2097152},       {"ops", 12},     {"connections", 7},
               {"netRx", 1536}, {"netTx", 2304}, {"version", "7.2.4"}, {"uptime", 86400}};
  Scenario("realtime", {{"config", Config(fake.port())}, {"db", 3}, {"want", want}});
  // The same text asked for database 0 gives that line's 11 keys; the other figures do not depend
  // on the database.
  want["keys"] = 11;
  Scenario("realtime", {{"config", Config(fake.port())}, {"db", 0}, {"want", want}});

  ordered_json cluster = Config(testpeer::RedisCluster::Shared().node(0).port());
  cluster["mode"] = 2;
  // On a cluster the strip is expected to stay at zeros and an empty version, although the nodes
  // are real servers.
  ordered_json zero = {{"keys", 0},  {"cpu", 0},   {"mem", 0},      {"ops", 0},   {"connections", 0},
               {"netRx", 0}, {"netTx", 0}, {"version", ""}, {"uptime", 0}};
  Scenario("realtime", {{"config", cluster}, {"db", 0}, {"want", zero}});
}

TEST_F(RedisConsolePeerTest, TheAssistantsCommandsAndTheirApproval) {
  uint16_t p = SharedRedis().port();
  Scenario("toolCommands", {{"redis", p}, {"config", Config(p)}});
}

TEST_F(RedisConsolePeerTest, ASilentServerTimesTheAssistantsCommandOut) {
  // The tab's own connection is answered; the command's connection is not.
  FakeRedis fake({{"PING", [](FakeRedis::Conn& c, const std::vector<std::string>&) {
                     // Connections are told apart by id, so this relies on the tab's connection
                     // being the first one the fake server accepts. An empty optional sends no
                     // reply.
                     return c.id == 1 ? std::optional<std::string>(resp::Simple("PONG")) : std::nullopt;
                   }},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.15\r\n"))}});
  // The config keeps its default timeout of 5 seconds; 15000 ms is the upper bound for the failure
  // to show.
  Scenario("toolSilent", {{"config", Config(fake.port())}, {"withinMs", 15000}});
}

}  // namespace
}  // namespace tolvan::redis::core
