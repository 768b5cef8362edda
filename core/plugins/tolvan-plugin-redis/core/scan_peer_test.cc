// The key browser's pages through the page client (scenarios in
// test/pageclient/scenarios/redis.js), against a real server, the cluster and,
// where only a scripted server can show a case, the fake one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "core/common/util/strutil/text.h"

#include "core/common/testpeer/fake_redis.h"
#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/core/basic/scan.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::redis::core {

// The one standalone server of this binary and the routes on the shared
// backend (redis_core_peer_test.cc).
testpeer::Redis& SharedRedis();
void RegisterRedisRoutesOnce();

namespace {

using json = nlohmann::json;
using redisclient::Args;

// Hands the arguments to the page client as JSON text. A failed run is a non-fatal expectation
// that prints the client's output, so the test goes on and its later steps, such as restoring
// server settings, still run.
void Scenario(const std::string& scenario, const json& args) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", scenario, args.dump(), 600);
  EXPECT_TRUE(r.ok) << r.output;
}

// Entries of extra are merged over the defaults and win on equal names: a user and a password are
// added while host, port and timeout stay.
json Tab(uint16_t port, const json& extra = json::object()) {
  json c = {{"host", "127.0.0.1"}, {"port", port}, {"timeout", 10}};
  c.update(extra);
  return c;
}

// Each client is bound to one database, and the tests on the shared server keep to different
// numbers (9 and 11 to 15), so what one test loads or flushes does not disturb another. The long
// read timeout leaves room for single commands that work on a million keys.
redisclient::Client ClientOf(int db) {
  redisclient::Options o;
  o.addr = SharedRedis().addr();
  o.db = db;
  o.readTimeout = std::chrono::seconds(60);
  return redisclient::Client(o);
}

// Loads names with SET in pipelines of 10,000.
template <typename C>
void Load(C& c, const std::vector<std::string>& names) {
  // Takes a plain client or a cluster client, since both offer Pipeline. Batches keep one pipeline
  // from growing with the list: 200,000 names go out as 20 pipelines, 1,000 names as one short
  // one.
  Context ctx;
  for (size_t i = 0; i < names.size(); i += 10000) {
    std::vector<Args> cmds;
    for (size_t j = i; j < std::min(names.size(), i + 10000); j++) cmds.push_back({"SET", names[j], "v"});
    for (auto& r : c.Pipeline(ctx, cmds)) r.Get();
  }
}

// Counts from 0, so 1,000 names end at 999; the expected match counts below rest on this.
std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

class RedisScanPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRedisRoutesOnce(); }
};

TEST_F(RedisScanPeerTest, TotalsAndEmptyPages) {
  // Both databases are flushed first, because the scenario checks totals and leftovers of an
  // earlier run would change them.
  auto c = ClientOf(11);
  Context ctx;
  c.FlushDB(ctx);
  Load(c, Names("k", 25));
  ClientOf(12).FlushDB(ctx);
  Scenario("keyPages", {{"redis", SharedRedis().port()}, {"db", 11}, {"emptyDb", 12}});
}

TEST_F(RedisScanPeerTest, TheTreeTheFlatListAndWhatIsShown) {
  Context ctx;
  // "a" is a key and also the folder of "a:b", and "x:" ends in the separator, which leaves an
  // empty last part. "a" also has an empty value and a time to live, so both can be told from
  // those of its neighbours.
  auto c = ClientOf(13);
  c.FlushDB(ctx);
  redisclient::SetArgs ex;
  ex.expire = redisclient::SetArgs::Expire::Seconds;
  ex.ttl = 1000;
  c.Set(ctx, "a", "", ex);
  c.Set(ctx, "a:b", "v");
  c.Set(ctx, "x:", "x");
  // The bytes ff and fe occur in no valid UTF-8 text, so this name and value cannot pass through a
  // text field unchanged. They have a database of their own to keep the tree expected from 13 as
  // it is.
  auto odd = ClientOf(14);
  odd.FlushDB(ctx);
  odd.Set(ctx, "k\xff", "v\xfe");
  Scenario("keyTree", {{"redis", SharedRedis().port()}, {"db", 13}, {"oddDb", 14}});
  // The pattern takes in "a" and "a:b" and has to leave out "x:".
  Scenario("scanOnce", {{"redis", SharedRedis().port()}, {"db", 13}, {"pattern", "a*"}, {"want", {"a", "a:b"}}});
}

// Sparse matches among many others: the filtered pages go on until every
// match was listed, once; also for users who may not run scripts (plain
// SCAN) or ask for memory (0 everywhere).
TEST_F(RedisScanPeerTest, FilteredPagesReachEveryMatchOnce) {
  Context ctx;
  auto c = ClientOf(15);
  c.FlushDB(ctx);
  // The server makes these keys itself, which spares sending 200,000 SETs. With the 1,000 loaded
  // next, about one key in 200 matches, so many SCAN steps return nothing and a page must not take
  // an empty step for the end.
  c.Do(ctx, {"DEBUG", "POPULATE", "200000", "other"});
  Load(c, Names("user:", 1000));
  uint16_t p = SharedRedis().port();
  Scenario("followPages", {{"config", Tab(p)}, {"db", 15}, {"pattern", "user:*"}, {"limit", 100}, {"prefix", "user:"},
                      {"want", 1000}, {"memory", "positive"}});
  Scenario("followPages", {{"config", Tab(p, {{"user", "noeval"}, {"password", "noeval-secret-1"}})}, {"db", 15},
                      {"pattern", "user:*"}, {"limit", 100}, {"prefix", "user:"}, {"want", 1000}});
  // 111 is the number of names from 0 to 999 that begin with 1: the name 1 itself, 10 to 19 and
  // 100 to 199, so 1 + 10 + 100.
  Scenario("followPages", {{"config", Tab(p, {{"user", "nomemory"}, {"password", "nomemory-secret-1"}})}, {"db", 15},
                      {"pattern", "user:1*"}, {"limit", 50}, {"prefix", "user:1"}, {"want", 111}, {"memory", "zero"}});
}

// A pattern that matches nothing among 1M keys: the pages end, and no
// script holds the server for more than its share of slots, whatever the
// page size.
TEST_F(RedisScanPeerTest, NoMatchAmongAMillionEndsWithShortScripts) {
  Context ctx;
  auto c = ClientOf(9);
  c.FlushDB(ctx);
  c.Do(ctx, {"DEBUG", "POPULATE", "1000000", "big"});
  // A threshold of 0 makes the server log every command with its duration, and the longer log
  // keeps early scripts from being pushed out by later ones. Both settings are server-wide, not
  // per connection.
  c.Do(ctx, {"CONFIG", "SET", "slowlog-log-slower-than", "0"});
  c.Do(ctx, {"CONFIG", "SET", "slowlog-max-len", "4096"});
  // One page size far below the number of keys and one equal to it: the second would tempt an
  // implementation to scan everything in one script.
  for (int limit : {100, 1000000}) {
    SCOPED_TRACE(limit);
    // Empties the log so that the scripts counted below belong to this page size alone.
    c.Do(ctx, {"SLOWLOG", "RESET"});
    Scenario("followPages", {{"config", Tab(SharedRedis().port())}, {"db", 9}, {"pattern", "nomatch*"}, {"limit", limit},
                             {"want", 0}, {"maxPages", 10}});
    redisclient::Value log = c.Do(ctx, {"SLOWLOG", "GET", "4096"});
    int evals = 0;
    int64_t longest = 0;
    // A slow log entry lists its id, time, duration in microseconds and arguments, hence the
    // indexes 2 and 3 below.
    for (auto& e : log.elems) {
      const auto& args = e.elems[3].elems;
      if (args.empty() || strutil::AsciiUpper(args[0].str) != "EVAL") continue;
      evals++;
      longest = std::max(longest, e.elems[2].integer);
      // EVAL script 0 cursor pattern count limit iterations
      ASSERT_EQ(args.size(), 8u);
      EXPECT_LE(std::stoll(args[5].str), 200000) << "the COUNT of one SCAN";
      // COUNT times iterations bounds the work of one script: 50,000 slots a step allow 4 steps,
      // which is exactly 200,000.
      EXPECT_LE(std::stoll(args[5].str) * std::stoll(args[7].str), 200000) << "slots one script may scan";
    }
    // A database of a million keys does not fit into one script of 200,000 slots, so a single EVAL
    // would mean that the bound was not kept or the scan stopped early.
    EXPECT_GT(evals, 1);
    std::printf("longest EVAL of the no-match scan by pages of %d: %lld us over %d scripts\n", limit, (long long)longest,
                evals);
  }
  // The server is shared, so the threshold goes back up before other tests run on it.
  c.Do(ctx, {"CONFIG", "SET", "slowlog-log-slower-than", "10000"});
  c.FlushDB(ctx);
}

TEST_F(RedisScanPeerTest, VanishedKeysAndTheCommandsOfAPage) {
  using testpeer::FakeRedis;
  namespace resp = testpeer::resp;
  // The replies describe a server with two keys of which one disappears between SCAN and the
  // detail commands, a race that a real server could not be made to show reliably.
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.15\r\n\r\n# Keyspace\r\ndb0:keys=2,expires=1\r\n"))},
                  // The first page's vanished name sorts first, the second's last.
                  {"SCAN", [scans = std::make_shared<std::atomic<int>>(0)](FakeRedis::Conn&, const std::vector<std::string>&) {
                     // The counter sits behind a shared pointer because the handler must be
                     // copyable and an atomic is not. The first SCAN gets one list, every later
                     // one the other; cursor 0 ends each scan after one reply.
                     std::vector<std::string> names = (*scans)++ == 0 ? std::vector<std::string>{"gone", "here"}
                                                                      : std::vector<std::string>{"z-gone", "here"};
                     return std::optional<std::string>(resp::Array({resp::Bulk("0"), resp::Bulks(names)}));
                   }},
                  {"TYPE", [](FakeRedis::Conn&, const std::vector<std::string>& a) {
                     // "none" is what TYPE answers for a missing key, as -2 is for TTL and nil for
                     // MEMORY USAGE. The page is expected to keep such a name, with the type
                     // "none" and a time to live of 0.
                     return std::optional<std::string>(resp::Simple(a[1] == "here" ? "string" : "none"));
                   }},
                  {"TTL", [](FakeRedis::Conn&, const std::vector<std::string>& a) {
                     return std::optional<std::string>(resp::Int(a[1] == "here" ? 50 : -2));
                   }},
                  {"MEMORY USAGE", [](FakeRedis::Conn&, const std::vector<std::string>& a) {
                     // Index 2, not 1, because USAGE is a word of its own in front of the name.
                     return std::optional<std::string>(a[2] == "here" ? resp::Int(72) : resp::Nil());
                   }}});
  // "gone" is first: its batch asks no memory; "z-gone" is not: only it has none.
  Scenario("vanished", {{"redis", fake.port()},
                        {"want", {{{"gone", "none", "0", "0"}, {"here", "string", "50", "0"}},
                                  {{"here", "string", "50", "72"}, {"z-gone", "none", "0", "-1"}}}}});
  // Shows that the zeros of the first page come from a probe of its first name that found nothing,
  // and not from memory never being asked for.
  bool probed = false;
  for (auto& r : fake.Record()) {
    if (r.args[0] == "MEMORY") {
      if (r.args[2] == "gone") probed = true;
    }
    EXPECT_NE(r.args[0], "MGET") << "values were not asked for";
  }
  EXPECT_TRUE(probed);
}

TEST_F(RedisScanPeerTest, ClusterPagesListEveryKeyOnce) {
  auto& cl = testpeer::RedisCluster::Shared();
  redisclient::ClusterOptions o;
  // One seed is enough, as the client learns the other nodes from it.
  o.seeds = {cl.seed()};
  redisclient::ClusterClient c(o);
  Context ctx;
  // Only masters are flushed; replicas refuse writes and follow their master.
  c.ForEachMaster(ctx, [&](redisclient::Client& n, const redisclient::NodeInfo&) { n.FlushDB(ctx); });
  Load(c, Names("other:", 200000));
  Load(c, Names("user:", 1000));
  // Replicas hold copies: wait until they have them all, so that a scan of
  // every node would show each key twice.
  for (int i = 0; i < cl.size(); i++) {
    // Each node gets its own two minutes. When they run out the loop moves on, so a stuck replica
    // slows the test down and does not hang it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::stoll(cl.node(i).Cli({"DBSIZE"})) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The tab names just one node, yet the counts below cover the keys of all masters, so the pages
  // have to reach the others by themselves.
  json tab = {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 10}, {"mode", 2}};
  Scenario("followPages", {{"config", tab}, {"pattern", "user:*"}, {"limit", 100}, {"prefix", "user:"}, {"want", 1000}});
  // 201,000 is the 200,000 "other:" keys plus the 1,000 "user:" keys. Keys that were also listed
  // from a replica would push the count above it.
  Scenario("followPages", {{"config", tab}, {"pattern", "*"}, {"limit", 5000}, {"want", 201000}, {"rounds", 2},
                      {"showValue", true}});
}

}  // namespace
}  // namespace tolvan::redis::core

namespace tolvan::redis::basic {
namespace {

// The backslash is escaped too, otherwise it would turn the character after it into a literal. The
// colon has no meaning in a pattern and stays bare.
TEST(RedisScanTest, EscapedPatternsMatchLiterally) {
  EXPECT_EQ(EscapeRedisPattern("a*b?c[d]e"), R"(a\*b\?c\[d\]e)");
  EXPECT_EQ(EscapeRedisPattern(R"(a\b)"), R"(a\\b)");
  EXPECT_EQ(EscapeRedisPattern(""), "");
  EXPECT_EQ(EscapeRedisPattern("plain:key"), "plain:key");
}

TEST(RedisScanTest, ScriptRepliesAndTheirFaults) {
  using redisclient::Type;
  using redisclient::Value;
  auto bulk = [](std::string s) {
    Value v;
    v.type = Type::Bulk;
    v.str = std::move(s);
    return v;
  };
  auto arr = [](std::vector<Value> e) {
    Value v;
    v.type = Type::Array;
    v.elems = std::move(e);
    return v;
  };
  // Used in two places: among the names an integer is skipped, as a cursor it is accepted.
  Value n;
  n.type = Type::Integer;
  n.integer = 7;
  // The largest 64-bit unsigned value, which a signed integer could not hold; it has to survive
  // the way from text to number.
  ScanBatch b = parseLuaScanResult(arr({bulk("18446744073709551615"), arr({bulk("a"), n, bulk("b")})}));
  EXPECT_EQ(b.cursor, 18446744073709551615ull);
  EXPECT_EQ(b.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseLuaScanResult(arr({n, arr({})})).cursor, 7u);
  struct Case {
    Value v;
    std::string want;
  };
  // Each case breaks one thing, from the outside in: the shape of the pair, the type of the
  // cursor, the type of the list, the digits of the cursor. The texts are compared in full, so a
  // change of wording fails here.
  std::vector<Case> cases = {
      {arr({bulk("0")}), "invalid lua script result format"},
      {bulk("0"), "invalid lua script result format"},
      {arr({arr({}), arr({})}), "invalid cursor type in lua script result"},
      {arr({bulk("0"), bulk("a")}), "invalid keys format in lua script result"},
      {arr({bulk("x1"), arr({})}), "strconv.ParseUint: parsing \"x1\": invalid syntax"},
  };
  for (auto& c : cases) {
    try {
      parseLuaScanResult(c.v);
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
  // 4 steps of 50,000 make up the 200,000 slots of one script. A COUNT already above that still
  // gives 1, since 0 steps would never move the cursor.
  EXPECT_EQ(ScanIterations(50000), 4);
  EXPECT_EQ(ScanIterations(800000), 1);
}

TEST(RedisScanTest, KeyspaceCounts) {
  // db10 is listed and db1 is not, so a match by prefix would give database 1 a count of 3. The
  // entry of db2 has its fields in another order and a count that is no number.
  std::string info = "# Server\r\nredis_version:7.0.15\r\n\r\n# Keyspace\r\ndb0:keys=25,expires=0,avg_ttl=0\r\n"
                     "db10:keys=3,expires=0\r\ndb2:expires=1,keys=x\r\n";
  EXPECT_EQ(KeyspaceCount(info, 0), 25);
  EXPECT_EQ(KeyspaceCount(info, 1), -1);
  EXPECT_EQ(KeyspaceCount(info, 10), 3);
  EXPECT_EQ(KeyspaceCount(info, 2), -1);
  // The same kind of line outside the Keyspace section does not count.
  EXPECT_EQ(KeyspaceCount("# Server\r\ndb0:keys=5\r\n", 0), -1);
}

TEST(RedisScanTest, TreeFoldingKeepsEmptyPartsAndCountsBelow) {
  std::vector<proto_model::KeyInfo> entries;
  // Already in byte order, as ':' sorts before 'b'. The three keys share the first part "a" and so
  // must fold into one folder.
  for (const char* k : {"a::b", "a:b", "a:c:d"}) {
    proto_model::KeyInfo e;
    e.set_key(k);
    e.set_name(k);
    entries.push_back(e);
  }
  google::protobuf::RepeatedPtrField<proto_model::KeyInfo> top;
  FoldKeyTree(entries, ":", top);
  ASSERT_EQ(top.size(), 1);
  const auto& a = top[0];
  // The prefix "dir:" tells a folder from a real key that is also called "a".
  EXPECT_EQ(a.key(), "dir:a");
  // Counts the keys at any depth below, here a::b, a:b and a:c:d, and not the direct children,
  // which happen to be three as well.
  EXPECT_EQ(a.subcount(), 3);
  ASSERT_EQ(a.children_size(), 3);
  EXPECT_EQ(a.children(0).key(), "dir:a:");  // the empty part of a::b
  EXPECT_EQ(a.children(0).name(), "");
  EXPECT_EQ(a.children(0).children(0).name(), "b");
  // A key's depth is its number of parts, with the empty one included: "a", "" and "b" make 3. The
  // folder a:c further down has depth 1, the number of separators in its path.
  EXPECT_EQ(a.children(0).children(0).depth(), 3);
  EXPECT_EQ(a.children(1).key(), "a:b");
  EXPECT_EQ(a.children(2).key(), "dir:a:c");
  EXPECT_EQ(a.children(2).depth(), 1);
  EXPECT_EQ(a.children(2).children(0).name(), "d");
  EXPECT_EQ(a.children(2).children(0).depth(), 3);
}

}  // namespace
}  // namespace tolvan::redis::basic
