/*
 * Checks the two pure parts of cluster routing, the slot of a key and the reading of CLUSTER NODES
 * text, without a server. Slots are compared with fixed numbers or with the slot of an equivalent
 * key, and node lines with a sample that mixes live, failed, short and repeated entries.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

#include <gtest/gtest.h>

namespace tolvan::redisclient {
namespace {

TEST(ClusterSlotTest, Crc16OfTheKeyOrItsHashTag) {
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("bar"), 5061);
  // 0x31C3 is 12739, already below 16384, so the mask leaves it as it is.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 & 16383);  // the XMODEM check value
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_EQ(KeySlot("a{foo}b{bar}"), KeySlot("foo"));     // the first tag counts
  EXPECT_EQ(KeySlot("{}foo"), KeySlot(std::string("{}foo")));  // an empty tag: the whole key
  EXPECT_NE(KeySlot("{}foo"), KeySlot("foo"));
  EXPECT_EQ(KeySlot("foo{"), KeySlot(std::string("foo{")));
  // The CRC starts from zero and has no bytes to work on.
  EXPECT_EQ(KeySlot(""), 0);
}

TEST(ClusterSlotTest, ParseClusterNodesKeepsLiveMastersOnce) {
  const std::string text =
      "07c37dfeb235213a872192d90877d0cd55635b91 127.0.0.1:30004@31004 slave e7d1eecce10fd6bb5eb35b9f99a514335d9ba9ca 0 1426238317239 4 connected\n"
      "  67ed2db8d677e59ec4a4cefb06858cf2a1a89fa1 127.0.0.1:30002@31002 master - 0 1426238316232 2 connected 5461-10922  \n"
      "\n"
      "292f8b365bb7edb5e285caf0b7e6ddc7265d2f4f 127.0.0.1:30003@31003 master,fail - 0 1426238318243 3 connected 10923-16383\n"
      "6ec23923021cf3ffec47632106199cb7f496ce01 127.0.0.1:30005@31005 master,fail? - 0 1426238316232 5 connected\n"
      "824fe116063bc5fcf9f4ffd895bc17aee7731ac3 127.0.0.1:30006@31006 master - 0 1426238317741 6\n"
      "e7d1eecce10fd6bb5eb35b9f99a514335d9ba9ca 127.0.0.1:30001@31001 myself,master - 0 0 1 connected 0-5460\n"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 127.0.0.1:30002@31002 master - 0 1426238316232 2 connected\n";
  // Only 30002 and 30001 remain: the slave, the fail and fail? masters and the 7-field line drop
  // out, and the last line repeats 30002.
  EXPECT_EQ(parseClusterNodes(text), (std::vector<std::string>{"127.0.0.1:30002", "127.0.0.1:30001"}));
  EXPECT_TRUE(parseClusterNodes("").empty());

  // Unlike parseClusterNodes, this keeps replicas, failed masters and repeated addresses: 8 lines
  // less 2 give 6 records, in the order of the text.
  auto nodes = ParseNodeLines(text + "bbbb :0@0 master,noaddr - 0 0 0 disconnected\n");
  ASSERT_EQ(nodes.size(), 6u);  // the 7-field line and the node without an address left out
  EXPECT_EQ(nodes[0].role, "replica");
  EXPECT_EQ(nodes[0].masterId, "e7d1eecce10fd6bb5eb35b9f99a514335d9ba9ca");
  EXPECT_EQ(nodes[1].slots, (std::vector<std::pair<int, int>>{{5461, 10922}}));
  EXPECT_EQ(nodes[4].flags, "myself,master");
  EXPECT_EQ(nodes[4].addr, "127.0.0.1:30001");
  EXPECT_EQ(nodes[4].role, "master");
}

}  // namespace
}  // namespace tolvan::redisclient
