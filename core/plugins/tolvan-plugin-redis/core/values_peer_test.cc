// The value editors through the page client ("steps" in
// test/pageclient/scenarios/redis.js) against the real server, and the JSON
// module's commands against the scripted one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/common/testpeer/fake_redis.h"
#include "core/common/testpeer/redis.h"
#include "core/common/util/util.h"
#include "test/pageclient/pageclient.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

namespace tolvan::redis::core {

// These two must stay outside the unnamed namespace below; declared inside it, they would be
// different functions local to this file.
testpeer::Redis& SharedRedis();
void RegisterRedisRoutesOnce();

namespace {

using json = nlohmann::json;

// Runs all steps in one call, so a failure of any step shows up as this single expectation and the
// scenario's output tells which it was.
void Scenario(const json& args) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", "steps", args.dump(), 300);
  EXPECT_TRUE(r.ok) << r.output;
}

// Empties the database before handing out the client. Each test takes a number of its own, so that
// none wipes or sees the keys of another; the client is used to seed data past the handlers.
std::unique_ptr<redisclient::Client> Db(int db) {
  redisclient::Options o;
  o.addr = SharedRedis().addr();
  o.db = db;
  o.readTimeout = std::chrono::seconds(60);
  auto c = std::make_unique<redisclient::Client>(o);
  c->FlushDB(Context());
  return c;
}

std::string B(const std::string& s) { return util::Base64StdEncode(s); }

// Steps builder: method, payload, what the reply is, what the server holds.
struct Steps {
  json list = json::array();
  // Returns itself so that steps can be chained. They form one sequence on the same data, so
  // moving a step can change what later ones must expect.
  Steps& Add(const std::string& m, const json& p, const json& want, const json& checks = json::array()) {
    // A braced list of one element is that element to the JSON library.
    json st = {{"method", m}, {"payload", p}, {"checks", checks.is_array() ? checks : json::array({checks})}};
    // The key in want says how the reply is judged: value, text or error. An empty {} arrives as
    // null, not as an object, so such a step names no expected reply and rests on its checks.
    if (want.is_object()) st.update(want);
    list.push_back(st);
    return *this;
  }
};
// A Redis command and the reply it must give. It asks the server directly, so the wanted values
// are plain and not base64.
json Check(const std::vector<std::string>& args, const json& want) { return {{"args", args}, {"eq", want}}; }

class RedisValuesPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterRedisRoutesOnce(); }
  // The db must be the one the test passed to Db, or the steps would not find the seeded keys.
  static void Run(const Steps& s, int db) { Scenario({{"redis", SharedRedis().port()}, {"db", db}, {"steps", s.list}}); }
};

// Covers null against empty replies, nulls in the input and the order of fields and members.
TEST_F(RedisValuesPeerTest, HashesAndSets) {
  auto cp = Db(2);
  auto& c = *cp;
  Context ctx;
  // The fields are given out of order and one value is not UTF-8. hashGetAll must return a, ab, b,
  // with the byte 0xff intact through base64.
  c.HSet(ctx, "h", {{"b", "2"}, {"a", "1"}, {"ab", "\xff"}});
  c.SAdd(ctx, "s", {"b", "a"});
  Steps s;
  // The hash starts with 3 fields; the null value removes a, then c is added, and the illegal
  // base64 changes nothing, so hashLen is 3 again. In the set, adding c, null and a counts 1,
  // since the null is dropped and a is already there; removing a lone null does nothing, which
  // leaves 3 members.
  s.Add("hashGet", {{"key", "h"}, {"field", "zz"}}, {{"value", nullptr}})
      .Add("hashGet", {{"key", "h"}, {"field", "a"}}, {{"value", B("1")}})
      .Add("hashGetAll", {{"key", "h"}}, {{"value", {{{"field", "a"}, {"value", B("1")}}, {{"field", "ab"}, {"value", B("\xff")}},
                                                       {{"field", "b"}, {"value", B("2")}}}}})
      .Add("hashSet", {{"key", "h"}, {"field", "a"}, {"value", nullptr}}, {{"text", "success"}}, {Check({"HEXISTS", "h", "a"}, 0)})
      .Add("hashSet", {{"key", "h"}, {"field", "c"}, {"value", B("3")}}, {{"text", "success"}}, {Check({"HGET", "h", "c"}, "3")})
      .Add("hashSet", {{"key", "h"}, {"field", "c"}, {"value", "@@"}}, {{"error", "illegal base64 data at input byte 0"}})
      .Add("hashExists", {{"key", "h"}, {"field", "c"}}, {{"value", true}})
      .Add("hashLen", {{"key", "h"}}, {{"value", 3}})
      .Add("hashDel", {{"key", "h"}, {"fields", {"c", "zz"}}}, {{"value", 1}})
      .Add("hashGetAll", {{"key", "missing"}}, {{"value", json::array()}})
      .Add("hashKeys", {{"key", "missing"}}, {{"value", json::array()}})
      .Add("hashVals", {{"key", "missing"}}, {{"value", nullptr}})
      .Add("setMembers", {{"key", "s"}}, {{"value", {B("a"), B("b")}}})
      .Add("setMembers", {{"key", "missing"}}, {{"value", nullptr}})
      .Add("setIsMember", {{"key", "s"}, {"member", B("a")}}, {{"value", true}})
      .Add("setIsMember", {{"key", "s"}, {"member", nullptr}}, {{"value", false}})
      .Add("setAdd", {{"key", "s"}, {"members", {B("c"), nullptr, B("a")}}}, {{"value", 1}})
      .Add("setRem", {{"key", "s"}, {"members", json::array({nullptr})}}, {{"value", 0}})
      .Add("setCard", {{"key", "s"}}, {{"value", 3}});
  Run(s, 2);
}

// Checks that edits hit the index asked for even when equal elements stand before it, and that
// both ends and the middle follow the same index rules.
TEST_F(RedisValuesPeerTest, ListsEditAtThePositionAsked) {
  auto cp = Db(3);
  auto& c = *cp;
  Context ctx;
  // Holds a twice: inserting at 2 must give a, b, x, a. An insert before the first element equal
  // to a would give x, a, b, a.
  c.Do(ctx, {"RPUSH", "aba", "a", "b", "a"});
  // The digit in the names ab0, ab1 and ab2 is the index the steps insert at: head, middle and
  // tail of a two-element list.
  c.Do(ctx, {"RPUSH", "ab0", "a", "b"});
  c.Do(ctx, {"RPUSH", "ab1", "a", "b"});
  c.Do(ctx, {"RPUSH", "ab2", "a", "b"});
  // Deleting index 2 must leave a, b; removing the first match by value would leave b, a.
  c.Do(ctx, {"RPUSH", "del", "a", "b", "a"});
  // Reads the whole list, so a marker left behind or an element out of place would be seen as
  // well.
  auto range = [](const std::string& key, const json& want) { return Check({"LRANGE", key, "0", "-1"}, want); };
  Steps s;
  // The first step creates the list and the second appends to it, so it has 2 elements and index 3
  // is refused while 2 would not be. The later steps on del follow on from each other: a, B
  // becomes 0, a, B after the push, 0, B after listRem and B after the pop, so the last length is
  // 1.
  s.Add("listInsertAtIndex", {{"key", "new"}, {"index", 0}, {"values", json::array({B("x")})}}, {{"value", 1}}, {range("new", json::array({"x"}))})
      .Add("listInsertAtIndex", {{"key", "new"}, {"index", 1}, {"values", json::array({B("y")})}}, {{"value", 2}}, {range("new", {"x", "y"})})
      .Add("listInsertAtIndex", {{"key", "new"}, {"index", 3}, {"values", json::array({B("z")})}}, {{"error", "index out of range"}})
      .Add("listInsertAtIndex", {{"key", "new"}, {"index", -1}, {"values", json::array({B("z")})}}, {{"error", "index out of range"}})
      .Add("listInsertAtIndex", {{"key", "new"}, {"index", 0}, {"values", json::array({nullptr})}}, {{"value", 0}}, {range("new", {"x", "y"})})
      .Add("listInsertAtIndex", {{"key", "aba"}, {"index", 2}, {"values", json::array({B("x")})}}, {{"value", 4}},
           {range("aba", {"a", "b", "x", "a"})})
      .Add("listInsertAtIndex", {{"key", "ab1"}, {"index", 1}, {"values", {B("x"), B("y")}}}, {}, {range("ab1", {"a", "y", "x", "b"})})
      .Add("listInsertAtIndex", {{"key", "ab0"}, {"index", 0}, {"values", {B("x"), B("y")}}}, {}, {range("ab0", {"y", "x", "a", "b"})})
      .Add("listInsertAtIndex", {{"key", "ab2"}, {"index", 2}, {"values", {B("x"), B("y")}}}, {}, {range("ab2", {"a", "b", "x", "y"})})
      .Add("listDelAtIndex", {{"key", "del"}, {"index", 2}}, {{"value", 1}}, {range("del", {"a", "b"})})
      .Add("listDelAtIndex", {{"key", "del"}, {"index", -1}}, {{"error", "index out of range"}})
      .Add("listDelAtIndex", {{"key", "del"}, {"index", 2}}, {{"error", "index out of range"}})
      .Add("listSet", {{"key", "del"}, {"index", 0}, {"value", nullptr}}, {{"error", "cannot set null value to list index"}},
           {range("del", {"a", "b"})})
      .Add("listSet", {{"key", "del"}, {"index", -1}, {"value", B("B")}}, {{"text", "success"}}, {range("del", {"a", "B"})})
      .Add("listIndex", {{"key", "del"}, {"index", 5}}, {{"value", nullptr}})
      .Add("listRange", {{"key", "del"}, {"start", 0}, {"stop", -1}}, {{"value", {B("a"), B("B")}}})
      .Add("listRange", {{"key", "missing"}, {"start", 0}, {"stop", -1}}, {{"value", nullptr}})
      .Add("listLPush", {{"key", "del"}, {"values", {B("0"), nullptr}}}, {{"value", 3}})
      .Add("listRPush", {{"key", "del"}, {"values", json::array({nullptr})}}, {{"value", 0}})
      .Add("listRem", {{"key", "del"}, {"count", 0}, {"value", nullptr}}, {{"value", 0}})
      .Add("listRem", {{"key", "del"}, {"count", 0}, {"value", B("a")}}, {{"value", 1}})
      .Add("listLPop", {{"key", "del"}}, {{"value", B("0")}})
      .Add("listRPop", {{"key", "missing"}}, {{"value", nullptr}})
      .Add("listLen", {{"key", "del"}}, {{"value", 1}});
  Run(s, 3);
}

// Checks scores and stream entries on their way to the page, including bytes and characters that
// JSON cannot carry as they are.
TEST_F(RedisValuesPeerTest, SortedSetsAndStreams) {
  auto cp = Db(4);
  auto& c = *cp;
  Context ctx;
  // The value 0xff must be shown as an escape and <1> with its angle brackets escaped. The names
  // are seeded as z, a and must come back as a, z.
  c.Do(ctx, {"XADD", "x", "1-1", "z", "\xff", "a", "<1>"});
  // Field names that are no UTF-8, beside one that reads like their display.
  c.Do(ctx, {"XADD", "x", "2-1", "ok", "1", "bad\xff", "2", "also", "3", "bad\\u00ff", "4"});
  Steps s;
  // 0.3 must come back unchanged, and 1e300 tests a score with a large exponent. Only p lies
  // between 0 and 1, so the range by score returns one member while the card stays 2. The stream
  // ids rise from 1-1 to 5-1, as XADD demands. The nested value fails before anything is sent, so
  // XLEN is still 3: two seeded entries and 5-1.
  s.Add("zsetAdd", {{"key", "z"}, {"members", {{{"member", B("p")}, {"score", 0.3}}, {{"member", B("q")}, {"score", 1e300}}}}},
        {{"value", 2}})
      .Add("zsetScore", {{"key", "z"}, {"member", B("p")}}, {{"value", 0.3}})
      .Add("zsetScore", {{"key", "z"}, {"member", B("none")}}, {{"error", "redis: nil"}})
      .Add("zsetRange", {{"key", "missing"}, {"start", 0}, {"stop", -1}}, {{"value", nullptr}})
      .Add("zsetCount", {{"key", "z"}, {"min", "-inf"}, {"max", "+inf"}}, {{"value", 2}})
      .Add("zsetRangeByScore", {{"key", "z"}, {"min", "0"}, {"max", "1"}}, {{"value", json::array({{{"member", B("p")}, {"score", 0.3}}})}})
      .Add("zsetCard", {{"key", "z"}}, {{"value", 2}})
      .Add("zsetRem", {{"key", "z"}, {"members", json::array({B("q")})}}, {{"value", 1}})
      .Add("streamAdd", {{"key", "x"}, {"id", "5-1"}, {"values", {{"n", 5}, {"ok", true}}}}, {{"text", "5-1"}},
           {Check({"XRANGE", "x", "5-1", "5-1"}, json::array({json::array({"5-1", {"n", "5", "ok", "1"}})}))})
      .Add("streamAdd", {{"key", "x"}, {"id", "6-1"}, {"values", {{"nested", json::array({1})}}}}, {{"error", "can't marshal"}},
           {Check({"XLEN", "x"}, 3)})
      .Add("streamDel", {{"key", "x"}, {"ids", json::array()}}, {{"value", 0}})
      .Add("streamList", {{"key", "x"}},
           {{"value", {{{"id", "1-1"}, {"values", R"({"a":"\u003c1\u003e","z":"\\u00ff"})"}},
                       {{"id", "2-1"}, {"values", R"({"also":"3","bad\\u005cu00ff":"4","bad\\u00ff":"2","ok":"1"})"}},
                       {{"id", "5-1"}, {"values", R"({"n":"5","ok":"1"})"}}}}})
      .Add("streamDel", {{"key", "x"}, {"ids", json::array({"1-1", "2-1"})}}, {{"value", 2}})
      .Add("streamList", {{"key", "missing"}}, {{"value", json::array()}});
  Run(s, 4);
  // The server chooses the id when none is given; an infinite score reaches the page as text.
  c.Do(ctx, {"ZADD", "inf", "+inf", "top"});
  // Run does not empty the database, so this second list of steps sees the score added just above.
  Steps t;
  t.Add("zsetRange", {{"key", "inf"}, {"start", 0}, {"stop", -1}}, {{"value", json::array({{{"member", B("top")}, {"score", "inf"}}})}})
      .Add("streamAdd", {{"key", "auto"}, {"id", ""}, {"values", {"f", "v"}}}, {}, {Check({"XLEN", "auto"}, 1)});
  Run(t, 4);
}

// Uses a scripted server with fixed replies, which allows JSON commands without the module and
// records what was sent.
TEST_F(RedisValuesPeerTest, JsonDocumentsAndRequestsThatSendNothing) {
  using testpeer::FakeRedis;
  namespace resp = testpeer::resp;
  // The replies pick the branches of JsonInt: the array holding 3 is no number and gives 0, the
  // text "7" gives 7, and nil gives null. The integer from JSON.DEL passes through.
  FakeRedis fake({{"PING", FakeRedis::Fixed(resp::Simple("PONG"))},
                  {"INFO", FakeRedis::Fixed(resp::Bulk("# Server\r\nredis_version:7.0.15\r\n"))},
                  {"JSON.GET", FakeRedis::Fixed(resp::Bulk(R"({"a":1})"))},
                  {"JSON.TYPE", FakeRedis::Fixed(resp::Nil())},
                  {"JSON.STRLEN", FakeRedis::Fixed(resp::Array({resp::Int(3)}))},
                  {"JSON.ARRLEN", FakeRedis::Fixed(resp::Bulk("7"))},
                  {"JSON.OBJLEN", FakeRedis::Fixed(resp::Nil())},
                  {"JSON.DEL", FakeRedis::Fixed(resp::Int(1))},
                  {"JSON.SET", FakeRedis::Fixed(resp::Simple("OK"))}});
  Steps s;
  s.Add("jsonGet", {{"key", "d"}, {"path", ""}}, {{"value", B(R"({"a":1})")}})
      .Add("jsonType", {{"key", "d"}, {"path", "$.x"}}, {{"value", nullptr}})
      .Add("jsonStrLen", {{"key", "d"}, {"path", "$..a"}}, {{"value", 0}})
      .Add("jsonArrLen", {{"key", "d"}, {"path", ".a"}}, {{"value", 7}})
      .Add("jsonObjLen", {{"key", "d"}, {"path", ".a"}}, {{"value", nullptr}})
      .Add("jsonDel", {{"key", "d"}, {"path", ".a"}}, {{"value", 1}})
      .Add("jsonSet", {{"key", "d"}, {"path", ""}, {"value", nullptr}}, {{"error", "JSON value cannot be null"}})
      .Add("jsonSet", {{"key", "d"}, {"path", ""}, {"value", "QUJD@"}}, {{"error", "illegal base64 data at input byte 4"}})
      .Add("jsonSet", {{"key", "d"}, {"path", ".b"}, {"value", B("[1]")}}, {{"text", "OK"}})
      .Add("setIsMember", {{"key", "s"}, {"member", nullptr}}, {{"value", false}})
      .Add("listInsertAtIndex", {{"key", "l"}, {"index", 0}, {"values", json::array({nullptr})}}, {{"value", 0}})
      .Add("listSet", {{"key", "l"}, {"index", 0}, {"value", nullptr}}, {{"error", "cannot set null value to list index"}})
      .Add("streamDel", {{"key", "x"}, {"ids", json::array()}}, {{"value", 0}});
  // Passes a connection config in place of the shared server's port, so Run cannot be used here.
  Scenario({{"config", {{"host", "127.0.0.1"}, {"port", fake.port()}, {"timeout", 10}}}, {"steps", s.list}});
  // This name hides the json alias until the end of the test.
  std::vector<std::vector<std::string>> json;
  for (auto& r : fake.Record()) {
    // The steps with nulls or an empty id list must be answered without these commands. WATCH and
    // LLEN are among them because listInsertAtIndex has to return before its transaction starts.
    for (const char* never : {"SISMEMBER", "LLEN", "LPUSH", "LSET", "XDEL", "WATCH"}) EXPECT_NE(r.args[0], never);
    if (r.args[0].rfind("JSON.", 0) == 0) json.push_back(r.args);
  }
  // Six reads, lengths and deletes plus one JSON.SET; the two refused jsonSet steps, null and
  // illegal base64, must leave no trace. It is an ASSERT because the lines below index into the
  // list.
  ASSERT_EQ(json.size(), 7u);
  // The step sent an empty path, which must reach the server as the root.
  EXPECT_EQ(json[0], (std::vector<std::string>{"JSON.GET", "d", "."}));
  EXPECT_EQ(json[6], (std::vector<std::string>{"JSON.SET", "d", ".b", "[1]"}));
}

// The highest resident size this process has reached so far, in KiB on Linux. It never falls, so a
// difference shows only growth beyond the earlier peak, and child processes are not counted.
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A hash too large to load is refused from its count, fast and without
// reading it; one at the limit comes whole and sorted.
TEST_F(RedisValuesPeerTest, WholeCollectionsAboveTheLimitAreRefused) {
  auto cp = Db(1);
  auto& c = *cp;
  Context ctx;
  // Sends at most 10,000 fields per HSET, so a million fields take 100 commands and no single one
  // grows huge. The inner bound also fits a last batch that is shorter.
  auto fill = [&](const std::string& key, int n) {
    for (int i = 0; i < n; i += 10000) {
      redisclient::Args a = {"HSET", key};
      for (int j = i; j < std::min(n, i + 10000); j++) {
        a.push_back("f" + std::to_string(j));
        a.push_back("v");
      }
      c.Do(ctx, a);
    }
  };
  fill("huge", 1000000);
  // Exactly the limit, which must still load; the other hash is ten times over it.
  fill("big", 100000);
  // Taken after the filling, whose own arguments raise the peak, and before the refusal. The load
  // of the big hash has to come later, or its memory would count as well.
  long before = PeakKiB();
  auto t0 = std::chrono::steady_clock::now();
  Steps s;
  s.Add("hashGetAll", {{"key", "huge"}}, {{"error", "too many elements to load at once: 1000000 (at most 100000)"}});
  Run(s, 1);
  auto took = std::chrono::steady_clock::now() - t0;
  // Allows 32 MiB. The time is printed but not judged, since it includes the start of the
  // scenario.
  EXPECT_LT(PeakKiB() - before, 32 * 1024) << "KiB of peak growth";
  std::printf("refusal of 1,000,000 fields took %lld ms (scenario start included)\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // Must give all 100,000 fields, which shows that the limit itself is not refused.
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "redis", "hashCount",
                                   json{{"redis", SharedRedis().port()}, {"db", 1}, {"key", "big"}, {"want", 100000}}.dump(), 300);
  EXPECT_TRUE(r.ok) << r.output;
  // Frees the 1.1 million fields on the shared server once the test is done.
  c.FlushDB(ctx);
}

}  // namespace
}  // namespace tolvan::redis::core
