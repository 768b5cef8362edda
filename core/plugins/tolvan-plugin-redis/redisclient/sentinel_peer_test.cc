#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

namespace tolvan::redisclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testpeer::RedisSentinelGroup;

Options SentinelClient(RedisSentinelGroup& g, int configured) {
  Options o;
  SentinelOptions s;
  s.masterName = g.masterName();
  s.addrs = {g.sentinelAddr(configured)};
  s.password = g.sentinelPassword();
  o.sentinel = s;
  o.readTimeout = seconds(2);
  return o;
}

// The index of the data node that is the master now.
int MasterNode(RedisSentinelGroup& g) { return g.MasterPort() == g.node(0).port() ? 0 : 1; }

TEST(RedisSentinelPeerTest, WritesFollowAFailoverAndALearntSentinelStandsIn) {
  RedisSentinelGroup& g = RedisSentinelGroup::Shared();
  Context ctx;
  Client c(SentinelClient(g, 0));
  int before = MasterNode(g);
  c.Set(ctx, "k", "before");
  EXPECT_EQ(c.CurrentMaster(), g.node(before).addr());
  EXPECT_EQ(c.Sentinels().size(), 3u);

  g.SentinelCli(0, {"SENTINEL", "FAILOVER", g.masterName()});
  int after = 1 - before;
  bool reached = false;
  auto until = Clock::now() + seconds(30);
  for (int i = 0; Clock::now() < until && !reached; i++) {
    std::string v = "after-" + std::to_string(i);
    try {
      c.Set(ctx, "k", v);
      reached = g.node(after).Cli({"GET", "k"}) == v + "\n" && c.CurrentMaster() == g.node(after).addr();
    } catch (const std::exception&) {
      // The old master closes or refuses writes while it steps down.
    }
    if (!reached) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(reached) << "writes did not reach " << g.node(after).addr();

  // With the configured sentinel down, the next dial asks the learnt ones.
  g.StopSentinel(0);
  g.node(after).Cli({"CLIENT", "KILL", "TYPE", "normal"});
  bool answered = false;
  for (int i = 0; i < 20 && !answered; i++) {
    try {
      c.Set(ctx, "k", "learnt");
      answered = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(g.node(after).Cli({"GET", "k"}), "learnt\n");
  g.StartSentinel(0);

  // A sentinel that does not know the name is no answer.
  Options unknown = SentinelClient(g, 1);
  unknown.sentinel->masterName = "nosuchmaster";
  EXPECT_THAT([&] { Client(unknown).Ping(ctx); },
              ::testing::ThrowsMessage<Error>(::testing::HasSubstr("does not know master nosuchmaster")));
}

}  // namespace
}  // namespace tolvan::redisclient
