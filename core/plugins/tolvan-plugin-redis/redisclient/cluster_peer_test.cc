/*
 * Runs ClusterClient against real Redis nodes, checking routing, redirections and failover from
 * the caller's side. The tests get the cluster from one shared accessor but each makes its own
 * client, seeded with a single address, so keys and slot moves left by one test are still there
 * for the next. That is why the counting test flushes first, and why tests that change the cluster
 * wait until it is healthy again. KeyPerSlot turns slot numbers into usable keys, so a test can
 * aim at a chosen slot or cover them all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

namespace tolvan::redisclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testpeer::RedisCluster;

// One seed is enough: the client has to learn the other nodes from the slot map, which the tests
// rely on.
ClusterOptions Seeded(RedisCluster& c) {
  ClusterOptions o;
  o.seeds = {c.seed()};
  o.node.readTimeout = seconds(5);
  return o;
}

// One key name per slot.
const std::vector<std::string>& KeyPerSlot() {
  // Built once, on the first call. The initialisation of a function's static is thread-safe, which
  // matters because the four threads of the reshard test call this at the same time.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k(kClusterSlots);
    int found = 0;
    // Tries k:0, k:1 and so on until no slot is empty, so i has no fixed end. The first name to
    // hit a slot stays, and keys[s] therefore hashes to slot s, the same name in every run.
    for (int i = 0; found < kClusterSlots; i++) {
      std::string name = "k:" + std::to_string(i);
      auto& slot = k[size_t(KeySlot(name))];
      if (slot.empty()) {
        slot = name;
        found++;
      }
    }
    return k;
  }();
  return keys;
}

// Masters are listed by id and port, so the port is matched against the nodes to find the one to
// run the command on. Replicas are emptied through replication.
void FlushMasters(RedisCluster& c) {
  for (auto& [id, port] : c.Masters())
    for (int i = 0; i < c.size(); i++)
      if (c.node(i).port() == port) c.node(i).Cli({"FLUSHALL"});
}

// With the masters empty and one key per slot, the right total is exactly 16384; a key left by
// another test would break both counts at the end.
TEST(RedisClusterPeerTest, AKeyInEverySlotIsWrittenReadAndCountedOnTheMasters) {
  RedisCluster& cl = RedisCluster::Shared();
  FlushMasters(cl);
  ClusterClient c(Seeded(cl));
  Context ctx;
  const auto& keys = KeyPerSlot();
  // 16384 keys in steps of 2048 make 8 pipelines. Each value is its key's own name, so a reply
  // handed to the wrong command shows up as a mismatch.
  for (size_t from = 0; from < keys.size(); from += 2048) {
    std::vector<Args> cmds;
    for (size_t i = from; i < std::min(keys.size(), from + 2048); i++) cmds.push_back({"SET", keys[i], keys[i]});
    for (auto& r : c.Pipeline(ctx, cmds)) ASSERT_TRUE(r.ok()) << r.ErrorText();
  }
  // A sample through the unpipelined path: steps of 97 read 169 of the slots.
  for (int s = 0; s < kClusterSlots; s += 97) EXPECT_EQ(c.Get(ctx, keys[size_t(s)]), keys[size_t(s)]);
  std::vector<Args> gets;
  for (auto& k : keys) gets.push_back({"GET", k});
  auto res = c.Pipeline(ctx, gets);
  // The keys are spread over all masters, so equal indexes prove that Pipeline puts the replies
  // back in the caller's order.
  for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(res[i].value.str, keys[i]);
  // Counted on the nodes directly, without the client, to give DBSize something independent to
  // agree with.
  int64_t sum = 0;
  for (auto& [id, port] : cl.Masters())
    for (int i = 0; i < cl.size(); i++)
      if (cl.node(i).port() == port) sum += std::stoll(cl.node(i).Cli({"DBSIZE"}));
  EXPECT_EQ(c.DBSize(ctx), 16384);
  EXPECT_EQ(sum, 16384);
}

// The client learns the map before the reshard, so its entries for the moved slots go stale under
// load. Callers must see no error while it recovers.
TEST(RedisClusterPeerTest, CommandsKeepWorkingWhileSlotsMove) {
  RedisCluster& cl = RedisCluster::Shared();
  ClusterClient c(Seeded(cl));
  Context ctx;
  auto masters = cl.Masters();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, ops{0};
  std::string firstFailure;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        // 131 is odd and so shares no factor with 16384: each thread walks through every slot
        // before repeating. Thread 1 starts at 4099, then takes 4230. Threads may meet on a key,
        // but both write the same value, so the check below still holds.
        const std::string& k = KeyPerSlot()[size_t((i * 131 + t * 4099) % kClusterSlots)];
        try {
          c.Set(ctx, k, k);
          if (c.Get(ctx, k) != k) throw Error("wrong value");
          ops++;
        } catch (const std::exception& e) {
          std::lock_guard l(mu);
          // The old count is tested, so only the first failure leaves its text. The lock guards
          // that string; after the joins it is read without one.
          if (!failures++) firstFailure = e.what();
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  cl.ClusterCli({"reshard", cl.seed(), "--cluster-from", masters[0].first, "--cluster-to", masters[1].first,
                 "--cluster-slots", "500", "--cluster-yes"});
  std::this_thread::sleep_for(milliseconds(200));
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0) << firstFailure;
  EXPECT_GT(ops, 100);
  // Without this the test could pass although no command ever met a moved slot.
  EXPECT_GT(c.MovedCount(), 0u);
  cl.WaitHealthy();
}

// Halts a slot halfway through its migration, where the old owner still holds the slot but no
// longer the key, and then completes the move.
TEST(RedisClusterPeerTest, AskFollowsAMigratingSlotWithoutChangingTheMap) {
  RedisCluster& cl = RedisCluster::Shared();
  ClusterClient c(Seeded(cl));
  Context ctx;
  const std::string key = "ask-me";
  c.Set(ctx, key, "v");
  int slot = KeySlot(key);
  std::string from = c.SlotOwner(ctx, slot);
  auto masters = cl.Masters();
  std::string fromId, toId;
  uint16_t toPort = 0;
  // The owner's id becomes fromId and the first other master is the target.
  for (auto& [id, port] : masters) {
    if ("127.0.0.1:" + std::to_string(port) == from) fromId = id;
    else if (toId.empty()) toId = id, toPort = port;
  }
  auto cli = [&](uint16_t port, const std::vector<std::string>& args) {
    for (int i = 0; i < cl.size(); i++)
      if (cl.node(i).port() == port) return cl.node(i).Cli(args);
    return std::string();
  };
  uint16_t fromPort = uint16_t(std::stoi(from.substr(from.find(':') + 1)));
  std::string s = std::to_string(slot);
  // The target must be importing before the source starts migrating, or the source could send
  // clients to a node that refuses them.
  cli(toPort, {"CLUSTER", "SETSLOT", s, "IMPORTING", fromId});
  cli(fromPort, {"CLUSTER", "SETSLOT", s, "MIGRATING", toId});
  // Moves the key itself, in database 0 with a limit of 5000 ms. From here the source answers a
  // GET for it with ASK.
  EXPECT_THAT(cli(fromPort, {"MIGRATE", "127.0.0.1", std::to_string(toPort), key, "0", "5000"}), ::testing::HasSubstr("OK"));
  EXPECT_EQ(c.Get(ctx, key), "v");
  EXPECT_GT(c.AskCount(), 0u);
  EXPECT_EQ(c.SlotOwner(ctx, slot), from);
  // Ends the migration by naming the new owner on every master. The next Get still goes to the old
  // owner by the client's map, and its MOVED reply is what changes the map.
  for (auto& [id, port] : masters) cli(port, {"CLUSTER", "SETSLOT", s, "NODE", toId});
  EXPECT_EQ(c.Get(ctx, key), "v");
  EXPECT_EQ(c.SlotOwner(ctx, slot), "127.0.0.1:" + std::to_string(toPort));
  cl.WaitHealthy();
}

TEST(RedisClusterPeerTest, HashTagsShareANodeAndKeysOfTwoSlotsAreTheServersError) {
  RedisCluster& cl = RedisCluster::Shared();
  ClusterClient c(Seeded(cl));
  Context ctx;
  c.Exclusive(ctx, "{u}:a", [&](Session& s) {
    // Both keys hash only the tag u, so they share a slot and a transaction on one connection may
    // use them together.
    auto r = s.Tx({{"SET", "{u}:a", "1"}, {"SET", "{u}:b", "2"}, {"MGET", "{u}:a", "{u}:b"}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].value.elems[1].str, "2");
  });
  EXPECT_EQ(c.Get(ctx, "{u}:b"), "2");
  ASSERT_NE(KeySlot("a"), KeySlot("b"));
  // Routing looks at the first key only, so the command reaches the master of a's slot and the
  // server's refusal comes back unchanged.
  EXPECT_THAT([&] { c.Do(ctx, {"DEL", "a", "b"}); },
              ::testing::ThrowsMessage<ServerError>("CROSSSLOT Keys in request don't hash to the same slot"));
  std::vector<Args> cmds;
  // Even entries write and odd ones read the key just before: entry 1 reads p0 and expects "0".
  // This holds because a pair shares a key, hence a node, and each node's commands stay in order.
  for (int i = 0; i < 1000; i++) cmds.push_back(i % 2 ? Args{"GET", "p" + std::to_string(i - 1)} : Args{"SET", "p" + std::to_string(i), std::to_string(i)});
  auto res = c.Pipeline(ctx, cmds);
  for (int i = 1; i < 1000; i += 2) ASSERT_EQ(res[size_t(i)].value.str, std::to_string(i - 1));
  // Keyless commands and scripts route too.
  EXPECT_EQ(c.Ping(ctx), "PONG");
  EXPECT_EQ(c.Eval(ctx, "return redis.call('GET', KEYS[1])", {"{u}:a"}, {}).str, "1");
  // Subscribed before publishing, since Redis does not keep messages for later subscribers.
  auto sub = c.Subscribe(ctx, SubKind::Shard, {"{u}:chan"});
  c.Do(ctx, {"SPUBLISH", "{u}:chan", "hi"});
  auto m = sub->Messages().RecvFor(seconds(10));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "hi");
}

// Last: it takes a master down.
TEST(RedisClusterPeerTest, EveryNodeInAFixedOrderAndAFailedMasterIsReplaced) {
  RedisCluster& cl = RedisCluster::Shared();
  ClusterClient c(Seeded(cl));
  Context ctx;
  std::vector<NodeInfo> seen;
  std::mutex mu;
  // The callbacks run side by side on different threads, so the shared vector needs the lock.
  c.ForEachNode(ctx, [&](Client& n, const NodeInfo& info) {
    EXPECT_EQ(n.Ping(ctx), "PONG");
    std::lock_guard l(mu);
    seen.push_back(info);
  });
  EXPECT_EQ(seen.size(), 6u);
  auto nodes = c.Nodes(ctx);
  ASSERT_EQ(nodes.size(), 6u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(nodes[size_t(i)].role, "master");
  for (int i = 3; i < 6; i++) EXPECT_EQ(nodes[size_t(i)].role, "replica");
  EXPECT_LT(nodes[0].id, nodes[1].id);
  EXPECT_LT(nodes[3].id, nodes[4].id);
  EXPECT_EQ(c.Nodes(ctx)[4].id, nodes[4].id);
  std::atomic<int> masters{0};
  c.ForEachMaster(ctx, [&](Client&, const NodeInfo& info) {
    EXPECT_EQ(info.role, "master");
    masters++;
  });
  EXPECT_EQ(masters, 3);

  // A key of the master that goes down.
  std::string victim = nodes[0].addr;
  std::string key;
  // Keys come in slot order, so this finds the key of the lowest slot the chosen master serves.
  for (auto& k : KeyPerSlot())
    if (c.SlotOwner(ctx, KeySlot(k)) == victim) {
      key = k;
      break;
    }
  ASSERT_FALSE(key.empty());
  c.Set(ctx, key, "before");
  int idx = -1;
  for (int i = 0; i < cl.size(); i++)
    if (cl.node(i).addr() == victim) idx = i;
  ASSERT_GE(idx, 0);
  std::this_thread::sleep_for(milliseconds(500));  // the replica has the write
  try {
    cl.node(idx).Cli({"SHUTDOWN", "NOSAVE"});
  } catch (const std::exception&) {
    // redis-cli reports the closed connection
  }
  cl.node(idx).Stop();
  // Allows the cluster its node time-out to notice the loss, plus 10 seconds to promote the
  // replica. Errors until then are expected and retried.
  auto start = Clock::now();
  bool back = false;
  while (!back && Clock::now() - start < milliseconds(cl.nodeTimeoutMs()) + seconds(10)) {
    try {
      // Reading "before" shows that the promoted replica had the write; the Set, tried only after
      // that, shows that it accepts new ones.
      back = c.Get(ctx, key) == "before" && c.Set(ctx, key, "after");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(milliseconds(200));
    }
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(c.Get(ctx, key), "after");
  // The node is brought back so that the shared cluster is whole again.
  cl.node(idx).Start();
  cl.WaitHealthy();
}

}  // namespace
}  // namespace tolvan::redisclient
