// Key details and changes through the page client (scenario "steps" and
// "renamePrefix" in test/pageclient/scenarios/redis.js): the real server and
// cluster, and the fake server for the JSON module and a lost transaction.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "core/common/testpeer/fake_redis.h"
#include "core/common/testpeer/redis.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-redis/core/create/create.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::redis::core {

// Declared outside the anonymous namespace to keep external linkage; inside it they would name
// different functions and fail to link.
testpeer::Redis& SharedRedis();
void RegisterRedisRoutesOnce();

namespace {

using json = nlohmann::json;

// EXPECT rather than ASSERT lets a test go on after a failed scenario to its own checks and
// cleanup; the scenario's output is printed as the reason.
void Scenario(const std::string& name, const json& args) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", name, args.dump(), 300);
  EXPECT_TRUE(r.ok) << r.output;
}

// A client of the database, emptied first.
std::unique_ptr<redisclient::Client> Db(int db) {
  redisclient::Options o;
  o.addr = SharedRedis().addr();
  o.db = db;
  auto c = std::make_unique<redisclient::Client>(o);
  // The tests share one server and database 7 serves two of them, so leftovers would change scan
  // results and counts.
  c->FlushDB(Context());
  return c;
}

// A step is a request plus what it must give. Callers merge in "text", "error" or "json" for the
// reply and "checks" for the server's state afterwards.
json Step(const std::string& method, const json& payload) { return {{"method", method}, {"payload", payload}}; }
// args is a command for the server itself, so a check does not depend on the handlers under test.
json Check(const std::vector<std::string>& args, const json& want) { return {{"args", args}, {"eq", want}}; }
// For times that run down during the test, where an exact number cannot be expected.
json Range(const std::vector<std::string>& args, int64_t lo, int64_t hi) { return {{"args", args}, {"range", {lo, hi}}}; }

class RedisKeysPeerTest : public ::testing::Test {
 protected:
  // The routes must exist before the first scenario calls the backend.
  static void SetUpTestSuite() { RegisterRedisRoutesOnce(); }
};

// Covers the two expiry rules side by side: "set" takes milliseconds and treats 0 as keep,
// "setTTL" takes seconds and treats 0 as remove. The steps are collected first and sent as one
// scenario, and they depend on their order: s2 gets its expiry from "set" before "setTTL" removes
// it.
TEST_F(RedisKeysPeerTest, SetAndExpiry) {
  auto cp = Db(5);
  auto& c = *cp;
  Context ctx;
  redisclient::SetArgs ex;
  ex.expire = redisclient::SetArgs::Expire::Seconds;
  ex.ttl = 90;
  c.Set(ctx, "exp90", "old", ex);
  c.Set(ctx, "hadttl", "old", ex);
  c.Set(ctx, "plain", "old");
  json steps = json::array();
  // Merges the expectations into the request; a name present in both would take the value from
  // extra.
  auto step = [&](const std::string& m, const json& p, const json& extra) {
    json st = Step(m, p);
    st.update(extra);
    steps.push_back(st);
  };
  // 1500 ms is not a whole number of seconds and goes out as PX 1500. A value given as an object
  // with "b64" arrives as the base64 of that text, which is why GET reads back "v1".
  step("set", {{"key", "s1"}, {"value", {{"b64", "v1"}}}, {"ttl", 1500}},
       {{"text", "success"}, {"checks", {Range({"PTTL", "s1"}, 1, 1500), Check({"GET", "s1"}, "v1")}}});
  // 2000 ms is whole seconds and takes the EX 2 path.
  step("set", {{"key", "s2"}, {"value", {{"b64", "v2"}}}, {"ttl", 2000}},
       {{"text", "success"}, {"checks", {Range({"PTTL", "s2"}, 1, 2000)}}});
  // 0 keeps the expiry the key has.
  step("set", {{"key", "exp90"}, {"value", {{"b64", "new"}}}, {"ttl", 0}},
       {{"text", "success"}, {"checks", {Range({"TTL", "exp90"}, 30, 90), Check({"GET", "exp90"}, "new")}}});
  // Keeping the expiry of a key that has none must leave it without one; -1 is how TTL says so.
  step("set", {{"key", "plain"}, {"value", {{"b64", "p"}}}, {"ttl", 0}}, {{"checks", {Check({"TTL", "plain"}, -1)}}});
  // A negative ttl drops the 90 seconds set above.
  step("set", {{"key", "hadttl"}, {"value", {{"b64", "x"}}}, {"ttl", -1}}, {{"checks", {Check({"TTL", "hadttl"}, -1)}}});
  // A null value is not an error; it stores an empty string.
  step("set", {{"key", "nul"}, {"value", nullptr}, {"ttl", 0}}, {{"checks", {Check({"GET", "nul"}, "")}}});
  // "@@" is sent as it is to reach the decoder. Decoding comes before the write, so the key must
  // not exist afterwards.
  step("set", {{"key", "bad"}, {"value", "@@"}, {"ttl", 0}},
       {{"error", "illegal base64 data at input byte 0"}, {"checks", {Check({"EXISTS", "bad"}, 0)}}});
  step("setTTL", {{"key", "s2"}, {"ttl", 0}}, {{"text", "success"}, {"checks", {Check({"TTL", "s2"}, -1)}}});
  step("setTTL", {{"key", "plain"}, {"ttl", 50}}, {{"text", "success"}, {"checks", {Range({"TTL", "plain"}, 1, 50)}}});
  // EXPIRE answers 0 for a missing key, which the handler does not treat as a failure.
  step("setTTL", {{"key", "missing"}, {"ttl", 50}}, {{"text", "success"}});
  Scenario("steps", {{"redis", SharedRedis().port()}, {"db", 5}, {"steps", steps}});
}

TEST_F(RedisKeysPeerTest, KeyDetails) {
  auto cp = Db(6);
  auto& c = *cp;
  Context ctx;
  // The byte ff alone is not valid UTF-8, so value and text must differ for this key.
  c.Set(ctx, "bin", "\xff");
  c.HSet(ctx, "h", {{"f", "v"}});
  c.Do(ctx, {"EXPIRE", "h", "100"});
  // 4 MiB is 4194304 bytes, above the limit of 3145728, so the handler stops after STRLEN and
  // reports the size instead of the value.
  c.Set(ctx, "big", std::string(4 << 20, 'x'));
  json steps = json::array();
  // positive names the fields that vary from run to run, such as the remaining time, and so get no
  // exact value.
  auto step = [&](const std::string& key, const json& want, const json& positive = json::array()) {
    json st = Step("getKeyInfo", {{"key", key}});
    st["json"] = want;
    st["positive"] = positive;
    steps.push_back(st);
  };
  // A missing key is an ordinary answer: TYPE says "none" and the other fields keep their
  // defaults.
  step("missing", {{"key", "missing"}, {"type", "none"}, {"ttl", 0}, {"mem", 0}, {"value", nullptr}, {"text", ""}});
  step("h", {{"type", "hash"}, {"value", nullptr}, {"text", ""}}, {"ttl", "mem"});
  step("bin", {{"type", "string"}, {"value", "/w=="}, {"text", "\\u00ff"}});
  step("big", {{"type", "string"}, {"value", nullptr}, {"text", ""}, {"tooLarge", true}, {"size", 4 << 20}});
  Scenario("steps", {{"redis", SharedRedis().port()}, {"db", 6}, {"steps", steps}});
}

// A key whose name is no UTF-8 and a key named like its display text are
// two keys on the page, and reading, renaming and deleting each by its exact
// name changes that key only.
TEST_F(RedisKeysPeerTest, BinaryKeyNamesAreExact) {
  auto cp = Db(7);
  auto& c = *cp;
  Context ctx;
  // The second name is plain ASCII: a backslash, u00ff and no special byte. It equals the display
  // text of the first, so code that looked keys up by display text would mix the two.
  const std::string binary = "bin\xff", literal = "bin\\u00ff";
  c.Set(ctx, binary, "raw");
  c.Set(ctx, literal, "lit");
  c.Set(ctx, "d\xff:x", "v");
  // JSON text cannot carry the byte ff, so the binary name travels as base64.
  Scenario("binaryKeys", {{"redis", SharedRedis().port()}, {"db", 7}, {"binary", util::Base64StdEncode(binary)},
                          {"literal", literal}});
  std::vector<std::string> left;
  uint64_t cursor = 0;
  // The result is read with this client rather than through the page, to compare the names byte
  // for byte.
  do {
    auto p = c.Scan(ctx, cursor, "*", 100);
    left.insert(left.end(), p.keys.begin(), p.keys.end());
    cursor = p.cursor;
  } while (cursor != 0);
  // SCAN returns names in no fixed order.
  std::sort(left.begin(), left.end());
  // The literal key is gone and the binary one carries the new ending. Nothing above writes
  // "h\xff", so it comes from the scenario.
  EXPECT_EQ(left, (std::vector<std::string>{"bin\xff-r", "d\xff:x", "h\xff"}));
  // The value shows that the binary key was renamed, not the literal one, which held "lit".
  EXPECT_EQ(c.Get(ctx, "bin\xff-r"), "raw");
}

// Slots move to another master behind an open tab: key creation and list
// edits, which hold one node's connection, follow the cluster to the new
// owner instead of failing with MOVED.
TEST_F(RedisKeysPeerTest, HeldConnectionsFollowMovedSlots) {
  auto& cl = testpeer::RedisCluster::Shared();
  auto masters = cl.Masters();
  // ASSERT, because masters[1] is read below.
  ASSERT_GE(masters.size(), 2u);
  redisclient::ClusterOptions o;
  o.seeds = {cl.seed()};
  redisclient::ClusterClient c(o);
  Context ctx;
  const std::string fromAddr = "127.0.0.1:" + std::to_string(masters[0].second);
  json keys = json::array(), lists = json::array();
  // Collects names whose slots belong to the first master: the first 20 become lists, the next 400
  // stay free for creation. If that master holds 5461 slots, moving 2000 of them takes about 146
  // of the 400 keys along, so both moved and unmoved slots are met.
  for (int i = 0; keys.size() < 400 || lists.size() < 20; i++) {
    std::string k = "reshard:" + std::to_string(i);
    int slot = redisclient::KeySlot(k);
    if (c.SlotOwner(ctx, slot) != fromAddr) continue;
    if (lists.size() < 20) {
      // The cluster is not flushed, and RPUSH would append to a list left by an earlier run.
      c.Do(ctx, {"DEL", k});
      c.Do(ctx, {"RPUSH", k, "a", "b"});
      lists.push_back({{"key", k}, {"slot", slot}});
    } else {
      // Key creation refuses an existing key, so the name must be free.
      c.Do(ctx, {"DEL", k});
      keys.push_back({{"key", k}, {"slot", slot}});
    }
  }
  // The direction is a parameter so that the same command can bring the slots back; --cluster-yes
  // skips the question the tool would otherwise wait on.
  auto reshard = [&](size_t from, size_t to) {
    return std::vector<std::string>{testpeer::Redis::CliProgram(), "--cluster", "reshard", cl.seed(),
                                    "--cluster-from", masters[from].first, "--cluster-to", masters[to].first,
                                    "--cluster-slots", "2000", "--cluster-yes"};
  };
  json config = {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 5}, {"mode", 2}};
  Scenario("afterReshard", {{"config", config}, {"reshard", reshard(0, 1)}, {"to", masters[1].second},
                            {"keys", keys}, {"lists", lists}});
  // The slots go home again for the other tests, once every node knows where
  // they went (the cluster tool refuses to move slots of a map in dispute).
  cl.WaitHealthy();
  std::vector<std::string> back = reshard(1, 0);
  testpeer::Run(back, {}, std::chrono::seconds(300));
  // Without this wait the next test could start while nodes still disagree about slot owners.
  cl.WaitHealthy();
}

// Prefix batches on the cluster: keys of many slots all deleted; renames
// by prefix refused with nothing renamed.
TEST_F(RedisKeysPeerTest, ClusterBatches) {
  auto& cl = testpeer::RedisCluster::Shared();
  redisclient::ClusterOptions o;
  o.seeds = {cl.seed()};
  redisclient::ClusterClient c(o);
  Context ctx;
  // The names have no hash tag and spread over many slots. With 301 names they fit in one chunk,
  // so the joint DEL is refused and the handler falls back to one DEL per key.
  for (int i = 0; i < 300; i++) {
    c.Set(ctx, "bd:" + std::to_string(i), "v");
    c.Set(ctx, "keep:" + std::to_string(i), "v");
  }
  // "keep:0x" does not exist: deleting it must not fail the batch, and an explicit key must not
  // act as a prefix or touch "keep:0".
  json steps = {{{"method", "batchDelete"}, {"payload", {{"keys", {"keep:0x"}}, {"prefixes", {"bd:"}}}}, {"text", ""}},
                {{"method", "batchRenamePrefix"}, {"payload", {{"old", "keep:"}, {"new", "kept:"}}},
                 {"error", "redis cluster client batch rename not implement"}}};
  Scenario("steps", {{"config", {{"host", "127.0.0.1"}, {"port", cl.node(0).port()}, {"timeout", 10}, {"mode", 2}}},
                     {"steps", steps}});
  int left = 0, kept = 0;
  for (int i = 0; i < 300; i++) {
    left += int(c.Exists(ctx, {"bd:" + std::to_string(i)}));
    kept += int(c.Exists(ctx, {"keep:" + std::to_string(i)}));
  }
  EXPECT_EQ(left, 0);
  // Covers both steps: the delete stayed within its prefix and the refused rename moved nothing.
  EXPECT_EQ(kept, 300);
}

TEST_F(RedisKeysPeerTest, RenameDeleteAndBatches) {
  auto cp = Db(7);
  auto& c = *cp;
  Context ctx;
  // Some names are decoys: an unescaped "a*b:*" would also match axb:1, and an unescaped "s\q:*"
  // would match sq:1. Each value equals its key's name, so a later GET tells which key ended up
  // where.
  for (const char* k : {"a*b:1", "axb:1", "zz:1", "keep", "ra", "rb", "rc", "d1", "d2", "bs1", R"(s\q:1)", "sq:1",
                        "x]:1"})
    c.Set(ctx, k, k);
  c.Do(ctx, {"EXPIRE", "bs1", "100"});
  json steps = json::array();
  auto step = [&](const std::string& m, const json& p, const json& extra) {
    json st = Step(m, p);
    st.update(extra);
    steps.push_back(st);
  };
  step("rename", {{"old", "ra"}, {"new", "rb"}},
       {{"error", "key rb already exists"}, {"checks", {Check({"GET", "ra"}, "ra"), Check({"GET", "rb"}, "rb")}}});
  // The value "rc" under the name rd shows that the key was moved, not created anew.
  step("rename", {{"old", "rc"}, {"new", "rd"}}, {{"text", "success"}, {"checks", {Check({"GET", "rd"}, "rc")}}});
  step("delete", {{"keys", {"d1", "d2"}}}, {{"text", "success"}, {"checks", {Check({"EXISTS", "d1", "d2"}, 0)}}});
  // Both lists empty is an error, unlike a prefix that matches nothing.
  step("batchDelete", {{"keys", json::array()}, {"prefixes", json::array()}}, {{"error", "keys is empty"}});
  // The "*" of a prefix is literal; an empty prefix matches nothing.
  step("batchDelete", {{"keys", {"zz:1"}}, {"prefixes", {"", "a*b:", "zz:"}}},
       {{"text", ""},
        {"checks", {Check({"EXISTS", "a*b:1"}, 0), Check({"EXISTS", "zz:1"}, 0), Check({"EXISTS", "axb:1"}, 1),
                    Check({"EXISTS", "keep"}, 1)}}});
  // A backslash is literal too, and a "]" matches itself.
  step("batchDelete", {{"keys", json::array()}, {"prefixes", {R"(s\q:)", "x]:"}}},
       {{"text", ""},
        {"checks", {Check({"EXISTS", R"(s\q:1)"}, 0), Check({"EXISTS", "x]:1"}, 0), Check({"EXISTS", "sq:1"}, 1)}}});
  // The value is not valid base64, yet the reply is empty and without error, because a batch with
  // no names ends before decoding.
  step("batchSet", {{"keys", json::array()}, {"prefixes", {"nomatch:"}}, {"value", "@@"}}, {{"text", ""}});
  // ttl 0 clears the 100 seconds on bs1, where "set" would have kept them. bs2 did not exist and
  // is created, since explicit keys are not looked up first.
  step("batchSet", {{"keys", {"bs1", "bs2"}}, {"value", {{"b64", "q"}}}, {"ttl", 0}},
       {{"text", "success"}, {"checks", {Check({"TTL", "bs1"}, -1), Check({"GET", "bs2"}, "q")}}});
  // bs1 is named by key and by prefix and must be handled once; bs2 is found through the prefix
  // because the step before created it.
  step("batchSet", {{"keys", {"bs1"}}, {"prefixes", {"bs"}}, {"value", {{"b64", "t"}}}, {"ttl", 1500}},
       {{"text", "success"}, {"checks", {Range({"PTTL", "bs1"}, 1, 1500), Range({"PTTL", "bs2"}, 1, 1500)}}});
  Scenario("steps", {{"redis", SharedRedis().port()}, {"db", 7}, {"steps", steps}});

  // a1 and ab1 renamed from "a" to "ab": a1 may not overwrite ab1.
  auto rp = Db(8);
  auto& r = *rp;
  r.Set(ctx, "a1", "v1");
  r.Set(ctx, "ab1", "v2");
  // The outcome depends on scan order. If ab1 comes first it becomes abb1 and a1 can take its
  // place; if a1 comes first it is refused and stays. Hence three possible names but two values,
  // both of which must survive.
  Scenario("renamePrefix", {{"redis", SharedRedis().port()}, {"db", 8}, {"old", "a"}, {"new", "ab"}, {"total", 2},
                            {"names", {"a1", "ab1", "abb1"}}, {"values", {"v1", "v2"}}});
  r.FlushDB(ctx);
  r.Set(ctx, "x", "1");
  r.Set(ctx, "y", "2");
  // An empty old prefix selects every key and puts the new one in front, unlike the empty prefix
  // of "batchDelete".
  Scenario("renamePrefix", {{"redis", SharedRedis().port()}, {"db", 8}, {"old", ""}, {"new", "n:"}, {"total", 2},
                            {"noFailures", true}, {"names", {"n:x", "n:y"}}, {"values", {"1", "2"}}});
}

TEST_F(RedisKeysPeerTest, CreateKeysOfEveryType) {
  auto cp = Db(10);
  auto& c = *cp;
  Context ctx;
  c.Set(ctx, "k", "there");
  json steps = json::array();
  auto step = [&](const std::string& key, const std::string& type, const json& value, const json& extra) {
    json p = {{"key", key}, {"type", type}};
    // A discarded value marks a request without the field, which differs from sending null.
    if (!value.is_discarded()) p["value"] = value;
    json st = Step("createKey", p);
    st.update(extra);
    steps.push_back(st);
  };
  const json none = json(json::value_t::discarded);
  // The existing key has another type; it must keep its value and not be written to.
  step("k", "hash", none, {{"error", "key k already exists"}, {"checks", {Check({"GET", "k"}, "there")}}});
  // Redis does not keep an empty hash, so a first member is needed for the key to exist.
  step("h", "hash", none, {{"text", ""}, {"checks", {Check({"HGETALL", "h"}, {"placeholder", ""}), Check({"TTL", "h"}, -1)}}});
  // Numbers and booleans become command arguments: 2.5 as "2.5" and true as "1".
  step("h2", "hash", {{"f", 2.5}, {"g", true}}, {{"checks", {Check({"HGETALL", "h2"}, {"f", "2.5", "g", "1"})}}});
  // The list reads back reversed, as when each value is pushed to the head in turn.
  step("l", "list", {"a", "b", "c"}, {{"checks", {Check({"LRANGE", "l", "0", "-1"}, {"c", "b", "a"})}}});
  // An empty array counts as no members and gets the placeholder.
  step("st", "set", json::array(), {{"checks", {Check({"SMEMBERS", "st"}, {"placeholder"})}}});
  // An empty object is refused, while null in the next step is accepted. Both use the name z, so
  // the refusal must leave no key behind.
  step("z", "zset", json::object(), {{"error", "unsupported value type for zset key"}, {"checks", {Check({"EXISTS", "z"}, 0)}}});
  step("z", "zset", nullptr, {{"checks", {Check({"ZSCORE", "z", "placeholder"}, "0")}}});
  // A stream, unlike a hash, can exist with no entries, so no placeholder is expected.
  step("x", "stream", none, {{"checks", {Check({"TYPE", "x"}, "stream"), Check({"XLEN", "x"}, 0)}}});
  step("x2", "stream", {{"f", "v"}}, {{"checks", {Check({"XLEN", "x2"}, 1)}}});
  step("n", "string", 10, {{"checks", {Check({"GET", "n"}, "10")}}});
  step("big", "string", 1e21, {{"checks", {Check({"GET", "big"}, "1000000000000000000000")}}});
  // A boolean is refused as a whole string value, although it is accepted as a hash field above.
  step("t", "string", true, {{"error", "unsupported value type for string key"}});
  // The array inside the field is refused before anything is written.
  step("arr", "hash", {{"f", {1, 2}}}, {{"error", "redis: can't marshal"}, {"checks", {Check({"EXISTS", "arr"}, 0)}}});
  // Type names are matched with their case.
  step("S", "String", "v", {{"error", "unsupported key type: String"}});
  Scenario("steps", {{"redis", SharedRedis().port()}, {"db", 10}, {"steps", steps}});
}

// The JSON type needs a module Debian does not carry, and a lost race needs
// a writer between EXISTS and EXEC: both from the scripted server.
TEST_F(RedisKeysPeerTest, JsonDocumentsAndALostRace) {
  using testpeer::FakeRedis;
  namespace resp = testpeer::resp;
  // Commands between MULTI and EXEC are answered with QUEUED, as a real server does; their results
  // come with EXEC.
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.15\r\n"))},
                  {"WATCH", FakeRedis::Fixed(resp::Simple("OK"))},
                  {"EXISTS", FakeRedis::Fixed(resp::Int(0))},
                  {"MULTI", FakeRedis::Fixed(resp::Simple("OK"))},
                  {"JSON.SET", FakeRedis::Fixed(resp::Simple("QUEUED"))},
                  {"SET", FakeRedis::Fixed(resp::Simple("QUEUED"))},
                  // The first transaction commits; the second finds its
                  // watched key written by someone else (EXEC answers nil).
                  {"EXEC", [n = std::make_shared<int>(0)](FakeRedis::Conn&, const std::vector<std::string>&) {
                     return std::optional<std::string>((*n)++ == 0 ? resp::Array({resp::Simple("OK")}) : "*-1\r\n");
                   }}});
  // The order matters: the first request takes the committing EXEC and the second the nil one,
  // which must read like a key that EXISTS had found.
  json steps = {{{"method", "createKey"},
                 {"payload", {{"key", "doc"}, {"type", "ReJSON-RL"}, {"value", {{"b", 1}, {"a", "<"}}}}},
                 {"text", ""}},
                {{"method", "createKey"}, {"payload", {{"key", "k"}, {"type", "string"}, {"value", "v"}}}, {"error", "key k already exists"}}};
  Scenario("steps", {{"config", {{"host", "127.0.0.1"}, {"port", fake.port()}, {"timeout", 10}}}, {"steps", steps}});
  std::vector<std::string> doc;
  for (auto& r : fake.Record())
    if (r.args[0] == "JSON.SET") doc = r.args;
  // "b" was given first, but the stored document has its members sorted and "<" escaped.
  EXPECT_EQ(doc, (std::vector<std::string>{"JSON.SET", "doc", ".", R"({"a":"\u003c","b":1})"}));
}

}  // namespace
}  // namespace tolvan::redis::core

namespace tolvan::redis::create {
namespace {

TEST(RedisCreateTest, ArgumentsAndJsonDocuments) {
  using nlohmann::json;
  EXPECT_EQ(ArgumentForm(json(1)), "1");
  EXPECT_EQ(ArgumentForm(json(2.5)), "2.5");
  // Plain decimal, where a common number format would give 1e+21.
  EXPECT_EQ(ArgumentForm(json(1e21)), "1000000000000000000000");
  EXPECT_EQ(ArgumentForm(json(-0.1)), "-0.1");
  EXPECT_EQ(ArgumentForm(json(0.0)), "0");
  EXPECT_EQ(ArgumentForm(json(123.456)), "123.456");
  EXPECT_EQ(ArgumentForm(json(0.00012)), "0.00012");
  // 15 followed by 299 zeros makes 301 digits.
  EXPECT_EQ(ArgumentForm(json(1.5e300)).size(), 301u);
  EXPECT_EQ(ArgumentForm(json(false)), "0");
  EXPECT_EQ(ArgumentForm(json(nullptr)), "");
  EXPECT_THROW(ArgumentForm(json::array()), Error);
  EXPECT_EQ(EncodeJsonDocument(json::parse(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(EncodeJsonDocument(json::parse(R"([1e21,1e-7,0.000001,12345678901234567890,"a&b>\n\u2028",null,true])")),
            R"([1e+21,1e-7,0.000001,12345678901234567000,"a\u0026b\u003e\n\u2028",null,true])");
}

}  // namespace
}  // namespace tolvan::redis::create
