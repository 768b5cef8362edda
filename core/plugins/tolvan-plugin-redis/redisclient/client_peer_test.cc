/*
 * Exercises Client against a running Redis peer and checks both what the client returns and what
 * the server saw of it. The peer's Cli is a second path to the server that sets up keys, publishes
 * messages or lists connections without the client under test. Most tests on the shared server
 * pick a database number of their own, which keeps their keys apart and lets ClientsWith count
 * their connections alone. Dials() recurs as the proof that one connection was kept or had to be
 * replaced.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/runtime/log.h"
#include "core/common/testpeer/redis.h"
#include "core/common/tls/testcert.h"

namespace tolvan::redisclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testpeer::Redis;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Login and TLS stay unset, so the tests that need them fill in those fields on the returned copy.
Options For(const Redis& r, int db = 0) {
  Options o;
  o.addr = r.addr();
  o.db = db;
  return o;
}

// Lines of CLIENT LIST that contain all the given fields.
int ClientsWith(const Redis& r, const std::vector<std::string>& fields) {
  std::istringstream in(r.Cli({"CLIENT", "LIST"}));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto& f : fields) all = all && line.find(f) != std::string::npos;
    n += all;
  }
  return n;
}

// Resident memory of this process in kB, or 0 when the line is not found. substr(6) cuts off
// "VmRSS:", and stoll skips the blanks and stops before the unit, so "VmRSS:   1234 kB" gives
// 1234.
int64_t RssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// Polls f every 50 ms and may call it many times, so f must be repeatable. The call after the loop
// counts a condition that came true during the last sleep.
template <typename F>
bool Eventually(F f, Duration within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return f();
}

TEST(RedisClientPeerTest, Resp3RepliesAreTypedAndResp2ServesTheSameCommands) {
  Redis& r = Redis::Shared();
  r.Cli({"-n", "1", "DEL", "h", "s", "z"});
  r.Cli({"-n", "1", "HSET", "h", "f", "v"});
  r.Cli({"-n", "1", "SADD", "s", "m"});
  r.Cli({"-n", "1", "ZADD", "z", "0.25", "m"});
  Context ctx;
  Client c(For(r, 1));
  // A map holds its keys and values flat in elems: one pair gives 2 elements, as many as the
  // protocol 2 array further down.
  Value h = c.Do(ctx, {"HGETALL", "h"});
  EXPECT_EQ(h.type, Type::Map);
  ASSERT_EQ(h.elems.size(), 2u);
  EXPECT_EQ(h.elems[0].str, "f");
  EXPECT_EQ(c.Do(ctx, {"SMEMBERS", "s"}).type, Type::Set);
  Value z = c.Do(ctx, {"ZSCORE", "z", "m"});
  EXPECT_EQ(z.type, Type::Double);
  // 0.25 has an exact binary form, so plain equality holds here.
  EXPECT_EQ(z.Double(), 0.25);

  // A server whose HELLO is renamed away speaks protocol 2 only.
  testpeer::RedisOptions noHello;
  noHello.config = {"rename-command HELLO \"\"", "requirepass old-secret-1"};
  Redis old(noHello);
  Client probe(For(old));
  // Proves the premise of this half first: the server really refuses HELLO, so c2 below has to log
  // in and work without it.
  EXPECT_THAT([&] { probe.Do(ctx, {"HELLO", "3"}); }, ::testing::ThrowsMessage<ServerError>(StartsWith("ERR unknown command 'HELLO'")));
  Options o = For(old);
  o.password = "old-secret-1";
  Client c2(o);
  c2.HSet(ctx, "h", {{"f", "v"}});
  c2.SAdd(ctx, "s", {"m"});
  c2.ZAdd(ctx, "z", {{0.25, "m"}});
  Value h2 = c2.Do(ctx, {"HGETALL", "h"});
  EXPECT_EQ(h2.type, Type::Array);
  EXPECT_EQ(h2.elems.size(), 2u);
  EXPECT_EQ(c2.Do(ctx, {"SMEMBERS", "s"}).type, Type::Array);
  Value z2 = c2.Do(ctx, {"ZSCORE", "z", "m"});
  // Protocol 2 has no double type. The score arrives as text, and Double() still has to give the
  // same number.
  EXPECT_EQ(z2.type, Type::Bulk);
  EXPECT_EQ(z2.Double(), 0.25);
}

TEST(RedisClientPeerTest, AclLoginAndAWrongPasswordThatNoLogHolds) {
  Redis& r = Redis::Shared();
  Context ctx;
  Options o = For(r);
  o.user = r.user();
  o.password = r.password();
  Client ok(o);
  EXPECT_EQ(ok.Do(ctx, {"ACL", "WHOAMI"}).str, "tolvan");

  testpeer::TempDir dir("tolvan-redislog-");
  std::string logPath = dir.path() + "/log.txt";
  // From here on the log goes to a file this test can search. It is set before the failing logins
  // so that whatever they log lands there.
  log::SetFile(logPath);
  o.password = "wrong-secret-xyz";
  Client bad(o);
  EXPECT_THAT([&] { bad.Ping(ctx); }, ::testing::ThrowsMessage<ServerError>(StartsWith("WRONGPASS")));
  // The password travels by another command when protocol 3 is off, so the failed login is
  // repeated to cover that path too.
  o.resp3 = false;
  Client bad2(o);
  EXPECT_THAT([&] { bad2.Ping(ctx); }, ::testing::ThrowsMessage<ServerError>(StartsWith("WRONGPASS")));
  // Lines still buffered would be missing from the file, and the search below would then prove
  // nothing.
  log::Flush();
  EXPECT_EQ(tls::testcert::ReadText(logPath).find("wrong-secret-xyz"), std::string::npos);
  EXPECT_EQ(CommandString({"HELLO", "3", "AUTH", "tolvan", "wrong-secret-xyz"}).find("wrong-secret-xyz"), std::string::npos);
}

TEST(RedisClientPeerTest, TlsTrustsOnlyTheGivenCaUnlessVerificationIsOff) {
  Redis& r = Redis::Shared();
  Context ctx;
  Options o = For(r);
  o.addr = "127.0.0.1:" + std::to_string(r.tlsPort());
  tls::ClientOptions t;
  // Without the system roots, only the peer's own CA can make the handshake succeed.
  t.systemRoots = false;
  t.caPem = r.caPem();
  o.tls = t;
  EXPECT_EQ(Client(o).Ping(ctx), "PONG");
  o.addr = "localhost:" + std::to_string(r.tlsPort());  // the certificate's DNS name
  o.dialer = [&](const Context& c, const std::string&, const std::string&) {
    return net::DialTcp(c, "127.0.0.1", r.tlsPort());
  };
  EXPECT_EQ(Client(o).Ping(ctx), "PONG");

  testpeer::TempDir other("tolvan-otherca-");
  // Same server, but a CA that did not sign its certificate. Each Client(o) is a new client, so it
  // connects with the options as they are at that moment.
  o.tls->caPem = tls::testcert::Make(other.path()).caPem;
  EXPECT_THAT([&] { Client(o).Ping(ctx); }, ::testing::ThrowsMessage<Error>(StartsWith("TLS handshake failed: ")));
  // The wrong CA stays in place, which shows that it is the switched-off verification that lets
  // this call through.
  o.tls->insecureSkipVerify = true;
  EXPECT_EQ(Client(o).Ping(ctx), "PONG");
}

TEST(RedisClientPeerTest, PipelinesAnswerInOrderAndThreadsShareOneConnection) {
  Redis& r = Redis::Shared();
  Context ctx;
  Client c(For(r, 9));
  std::vector<Args> cmds;
  for (int i = 0; i < 1000; i++) {
    cmds.push_back({"SET", "p" + std::to_string(i), "v" + std::to_string(i)});
    cmds.push_back({"GET", "p" + std::to_string(i)});
  }
  cmds.push_back({"LPUSH", "p1", "x"});  // a wrong type among them fails alone
  auto res = c.Pipeline(ctx, cmds);
  ASSERT_EQ(res.size(), cmds.size());
  // Commands were queued in pairs, so SET number i is answered at 2 * i and its GET at 2 * i + 1;
  // for i = 3 these are results 6 and 7.
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(res[2 * i].value.str, "OK");
    EXPECT_EQ(res[2 * i + 1].value.str, "v" + std::to_string(i));
  }
  EXPECT_THAT(res.back().ErrorText(), StartsWith("WRONGTYPE"));

  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 50; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // Each thread writes a key of its own, with its number in the value. A reply handed to the
        // wrong thread would therefore show up as a foreign or outdated value.
        std::string k = "t" + std::to_string(t), v = std::to_string(t) + ":" + std::to_string(i);
        c.Set(ctx, k, v);
        if (c.Get(ctx, k) != v) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(c.Dials(), 1u);
  // The spaces around the field keep db=9 from matching a longer number that starts with 9.
  EXPECT_EQ(ClientsWith(r, {" db=9 "}), 1);
}

TEST(RedisClientPeerTest, ServerErrorsKeepTheirTextAndNilIsItsOwnError) {
  Redis& r = Redis::Shared();
  Context ctx;
  Client c(For(r, 2));
  // The server is shared and may hold keys of an earlier run; LPush on a leftover of another type
  // would fail.
  c.Do(ctx, {"DEL", "l", "missing"});
  c.LPush(ctx, "l", {"a"});
  EXPECT_THAT([&] { c.Get(ctx, "l"); },
              ::testing::ThrowsMessage<ServerError>("WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_THROW(c.Get(ctx, "missing"), NilError);
  EXPECT_STREQ(NilError().what(), "redis: nil");
  EXPECT_TRUE(c.Set(ctx, "n", "1"));
  SetArgs nx;
  nx.nx = true;
  // "n" exists already, so NX writes nothing. The client reports that refusal as false and not as
  // a NilError.
  EXPECT_FALSE(c.Set(ctx, "n", "2", nx));
  SetArgs ex;
  ex.expire = SetArgs::Expire::Seconds;
  ex.ttl = 100;
  c.Set(ctx, "n", "3", ex);
  // The margin of 10 s below the 100 s given allows for a slow machine.
  EXPECT_GT(c.TTL(ctx, "n"), 90);
  SetArgs keep;
  // A plain SET would remove the expiry. More than 90000 ms left after this one shows that the 100
  // s from before still run.
  keep.expire = SetArgs::Expire::KeepTtl;
  c.Set(ctx, "n", "4", keep);
  EXPECT_GT(c.PTTL(ctx, "n"), 90000);
  EXPECT_EQ(c.TypeOf(ctx, "l"), "list");
  EXPECT_GT(c.MemoryUsage(ctx, "l"), 0);
  EXPECT_THROW(c.MemoryUsage(ctx, "missing"), NilError);
  // The connection stayed in step through all of it.
  EXPECT_EQ(c.Dials(), 1u);
}

TEST(RedisClientPeerTest, ExclusiveTransactionsAbortWhenAWatchedKeyChanges) {
  Redis& r = Redis::Shared();
  Context ctx;
  Client c(For(r, 3));
  c.Set(ctx, "w", "0");
  c.Exclusive(ctx, [&](Session& s) {
    s.Do({"WATCH", "w"});
    auto res = s.Tx({{"INCR", "w"}, {"INCR", "w"}});
    ASSERT_EQ(res.size(), 2u);
    // "w" started at 0, so the second INCR yields 2. The transaction's own writes do not trip the
    // WATCH.
    EXPECT_EQ(res[1].value.integer, 2);
  });
  EXPECT_THROW(c.Exclusive(ctx,
                           [&](Session& s) {
                             s.Do({"WATCH", "w"});
                             // This write comes from another connection between WATCH and the
                             // transaction, which makes the server drop the whole transaction.
                             r.Cli({"-n", "3", "SET", "w", "changed"});
                             s.Tx({{"SET", "w", "mine"}});
                           }),
               TxAbortedError);
  EXPECT_EQ(c.Get(ctx, "w"), "changed");
  // A transaction left open by a failing sequence is discarded.
  EXPECT_THROW(c.Exclusive(ctx,
                           [&](Session& s) {
                             // No EXEC follows. If the connection went back with the transaction
                             // open, the next Get would be answered with QUEUED instead of the
                             // value.
                             s.Do({"MULTI"});
                             s.Do({"SET", "w", "never"});
                             throw Error("stop");
                           }),
               Error);
  EXPECT_EQ(c.Get(ctx, "w"), "changed");
  EXPECT_EQ(c.Dials(), 1u);
}

TEST(RedisClientPeerTest, SubscriptionsConfirmDeliverAndClose) {
  Redis& r = Redis::Shared();
  Context ctx;
  for (bool resp3 : {true, false}) {
    Options o = For(r);
    o.resp3 = resp3;
    Client c(o);
    // One SUBSCRIBE carries both names, and the server handles it as a whole. Once the
    // confirmation for "a" is here, "b" is subscribed too and the publish below cannot come too
    // early.
    auto sub = c.Subscribe(ctx, SubKind::Channel, {"a", "b"});
    ASSERT_GE(sub->Confirmation().elems.size(), 3u);
    EXPECT_EQ(sub->Confirmation().elems[0].str, "subscribe");
    EXPECT_EQ(sub->Confirmation().elems[1].str, "a");
    r.Cli({"PUBLISH", "b", "hi"});
    auto m = sub->Messages().RecvFor(seconds(10));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, "message");
    EXPECT_EQ(m->channel, "b");
    EXPECT_EQ(m->payload, "hi");
    auto p = c.Subscribe(ctx, SubKind::Pattern, {"n*"});
    r.Cli({"PUBLISH", "news", "x"});
    auto pm = p->Messages().RecvFor(seconds(10));
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->kind + " " + pm->pattern + " " + pm->channel + " " + pm->payload, "pmessage n* news x");
    auto s = c.Subscribe(ctx, SubKind::Shard, {"sh"});
    r.Cli({"SPUBLISH", "sh", "y"});
    auto sm = s->Messages().RecvFor(seconds(10));
    ASSERT_TRUE(sm);
    EXPECT_EQ(sm->kind + " " + sm->channel + " " + sm->payload, "smessage sh y");
    // The pattern and shard subscriptions are listed as psubscribe and ssubscribe, which this text
    // does not match, so exactly one connection counts.
    EXPECT_TRUE(Eventually([&] { return ClientsWith(r, {"cmd=subscribe"}) == 1; }, seconds(5)));
    sub->Close();
    p->Close();
    s->Close();
    // Every delivered message was taken above, so an empty result here means the queue has ended
    // and Recv does not block.
    EXPECT_FALSE(sub->Messages().Recv());
    // The server notices a closed connection a little later, hence the polling. The next pass of
    // the loop also expects to find a count of one.
    EXPECT_TRUE(Eventually([&] { return ClientsWith(r, {"sub=", "cmd=subscribe"}) == 0; }, seconds(5)));
  }
}

TEST(RedisClientPeerTest, AFullQueueStopsReadingWithoutLosingMessages) {
  Redis& r = Redis::Shared();
  Context ctx;
  Client c(For(r));
  auto sub = c.Subscribe(ctx, SubKind::Channel, {"burst"});
  Client pub(For(r));
  std::vector<Args> cmds;
  for (int i = 0; i < 300; i++) cmds.push_back({"PUBLISH", "burst", std::to_string(i)});
  pub.Pipeline(ctx, cmds);
  // Nobody reads yet, so the queue fills to 100 and the other 200 messages wait outside it. The
  // loop below then has to find all 300 in order.
  EXPECT_TRUE(Eventually([&] { return sub->Messages().Size() == 100; }, seconds(5)));
  for (int i = 0; i < 300; i++) {
    auto m = sub->Messages().RecvFor(seconds(10));
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->payload, std::to_string(i));
  }
}

TEST(RedisClientPeerTest, AHugeValueIsRefusedInConstantMemoryOrStreamedWhole) {
  Redis& r = Redis::Shared();
  Context ctx;
  Options o = For(r, 4);
  o.readTimeout = seconds(180);  // 512 MiB each way: minutes on a loaded machine
  Client c(o);
  // Writing one byte at offset 536870911 makes a value of 536870912 bytes, which is 512 MiB,
  // without sending it from here.
  c.Do(ctx, {"SETRANGE", "big", "536870911", "x"});
  int64_t before = RssKb();
  EXPECT_THAT([&] { c.Get(ctx, "big"); },
              ::testing::ThrowsMessage<ReplyTooLargeError>("reply too large: 536870926 bytes (limit 67108864)"));
  // Growth must stay under 32 MiB, far less than the value and even less than the limit.
  EXPECT_LT(RssKb() - before, 32 * 1024);
  // The refused value must have been read past, or its bytes would be taken for the answer to this
  // Ping.
  EXPECT_EQ(c.Ping(ctx), "PONG");
  EXPECT_EQ(c.Dials(), 1u);

  struct Sink : Visitor {
    uint64_t bytes = 0;
    char last = 0;
    void Begin(Type, int64_t) override {}
    void End(Type) override {}
    void Scalar(const Value&) override {}
    void BulkBegin(Type, uint64_t) override {}
    void BulkPiece(std::string_view p) override {
      // Keeps a count and one character only, so the sink itself adds no memory. back() requires
      // that a piece is not empty.
      bytes += p.size();
      last = p.back();
    }
    void BulkEnd(Type) override {}
  } sink;
  c.DoStream(ctx, {"GET", "big"}, sink);
  EXPECT_EQ(sink.bytes, 536870912u);
  EXPECT_EQ(sink.last, 'x');
  EXPECT_LT(RssKb() - before, 32 * 1024);
  // Gives the shared server its 512 MiB back.
  c.Do(ctx, {"DEL", "big"});
}

TEST(RedisClientPeerTest, CancellingABlockedCallReturnsAtOnceAndTheNextCallDials) {
  Redis& r = Redis::Shared();
  Client c(For(r, 5));
  Context bg;
  c.Do(bg, {"DEL", "q"});
  auto [ctx, cancel] = WithCancel(bg);
  // Before the canceller starts its 300 ms, or it can end them first.
  auto start = Clock::now();
  // A structured binding is copied through an init capture, since C++17 does not allow capturing
  // it by its plain name.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  EXPECT_THROW(c.Do(ctx, {"BLPOP", "q", "30"}), CanceledError);
  auto took = Clock::now() - start;
  t.join();
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1300));
  EXPECT_EQ(c.Ping(bg), "PONG");
  // The cancelled BLPOP may still be answered on the old connection, so that one cannot be used
  // again and Ping needs a second dial.
  EXPECT_EQ(c.Dials(), 2u);

  auto [dctx, dcancel] = WithTimeout(bg, milliseconds(200));
  // A BLPOP timeout of 0 blocks without end on the server, so only the context's deadline can end
  // this call.
  EXPECT_THROW(c.Do(dctx, {"BLPOP", "q", "0"}), DeadlineExceededError);
  dcancel();
}

TEST(RedisClientPeerTest, ACallerWhoseTurnDoesNotComeFailsWithThePoolTimeout) {
  Redis& r = Redis::Shared();
  Options o = For(r, 6);
  o.readTimeout = milliseconds(200);
  Client c(o);
  Context ctx;
  c.Do(ctx, {"DEL", "q"});
  // Holds the connection for 3 s, well beyond the read timeout of 200 ms, and must still end with
  // nil: the time a blocking command asks for is not cut short.
  std::thread blocker([&] { EXPECT_THROW(c.Do(ctx, {"BLPOP", "q", "3"}), NilError); });
  std::this_thread::sleep_for(milliseconds(100));
  auto start = Clock::now();
  EXPECT_THAT([&] { c.Ping(ctx); }, ::testing::ThrowsMessage<PoolTimeoutError>("connection pool timeout"));
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(1200));
  // The blocker started about 100 ms earlier and ends after 3 s. A Ping that simply waited for its
  // turn would need about 2900 ms, so staying below that shows it gave up by itself.
  EXPECT_LT(took, milliseconds(2900));
  blocker.join();
}

TEST(RedisClientPeerTest, AnIdleConnectionIsDroppedAndDialledAgain) {
  Redis& r = Redis::Shared();
  Options o = For(r, 7);
  o.idleTimeout = seconds(2);
  Client c(o);
  Context ctx;
  // The idle clock starts when the Ping hands its connection back, which is
  // before Ping returns: the lower bound counts from before the call, or a
  // thread held up between the two would see the drop come "early".
  auto beforePing = Clock::now();
  c.Ping(ctx);
  int before = ClientsWith(r, {" db=7 "});
  // The count is checked only if it was taken well within the 2 s idle time; on a slow machine the
  // connection may rightly be gone by now.
  if (Clock::now() - beforePing < milliseconds(1500)) {
    EXPECT_EQ(before, 1);
  }
  EXPECT_TRUE(Eventually([&] { return ClientsWith(r, {" db=7 "}) == 0; }, seconds(10)));
  EXPECT_GE(Clock::now() - beforePing, seconds(2));
  c.Ping(ctx);
  EXPECT_EQ(c.Dials(), 2u);
  c.Close();
  EXPECT_THROW(c.Ping(ctx), ClientClosedError);
}

}  // namespace
}  // namespace tolvan::redisclient
