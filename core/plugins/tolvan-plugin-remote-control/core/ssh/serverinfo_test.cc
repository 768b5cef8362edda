// The summary's choices on captured interface and disk lists of other hosts.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/serverinfo.h"

namespace tolvan::remotecontrol::ssh {
namespace {

// Checks the summary's pure steps without a connection: which interface is chosen, the speeds
// between two samples, which disk is reported, and the address and JSON text. This helper builds
// an interface entry, taking the sent bytes before the received ones. The speed test chains its
// calls, each result serving as the stored entry of later ones, so its steps depend on their
// order.
widget::IfConfig If(const std::string& name, const std::string& ip, int64_t tx, int64_t rx) {
  widget::IfConfig c;
  c.Name = name;
  c.IpV4 = ip;
  c.Mac = "00:11:22:33:44:55";
  c.TxBytes = tx;
  c.RxBytes = rx;
  return c;
}

TEST(ServerInfoSummary, MainInterfaceChoice) {
  struct Case {
    const char* name;
    std::vector<widget::IfConfig> ifs;
    const char* want;
  } cases[] = {
      {"eth0 even when docker0 is busier",
       {If("lo", "127.0.0.1", 9e9, 9e9), If("docker0", "172.17.0.1", 5e9, 5e9), If("eth0", "10.0.0.2", 10, 10)},
       "eth0"},
      {"the busiest other one", {If("lo", "127.0.0.1", 9e9, 9e9), If("ens3", "10.0.0.3", 100, 100),
                                 If("docker0", "172.17.0.1", 1000, 1000)}, "docker0"},
      {"lo alone", {If("lo", "127.0.0.1", 5, 5)}, "lo"},
      {"first of equals", {If("lo", "127.0.0.1", 0, 0), If("a", "10.0.0.1", 1, 1), If("b", "10.0.0.2", 1, 1)}, "a"},
      {"loopback address by its address", {If("x", "", 1, 1), If("lo2", "127.0.0.1", 50, 50)}, "x"},
  };
  // The case's description is printed on failure, since the loop gives each case the same line.
  for (const auto& c : cases) EXPECT_EQ(chooseMainInterface(c.ifs).Name, c.want) << c.name;
}

TEST(ServerInfoSummary, SpeedsFromTwoSamples) {
  serverInfoSummary first;
  std::vector<widget::IfConfig> ifs = {If("lo", "127.0.0.1", 0, 0), If("eth0", "10.0.0.2", 4000, 1000)};
  auto stored = applyInterfaceSpeeds(first, ifs, std::nullopt, 10000);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ActiveConfig.Name, "eth0");
  EXPECT_EQ(first.NetRxSpeed, 0);
  EXPECT_EQ(first.NetTxSpeed, 0);

  // 2 s later, 1,000,000 more bytes received and 3 more sent.
  serverInfoSummary second;
  ifs[1].RxBytes += 1000000;
  ifs[1].TxBytes += 3;
  // The interval is (12000 - 10000) / 1000 = 2 s, so the 3 bytes sent make 1.5 per second, cut to
  // 1.
  auto next = applyInterfaceSpeeds(second, ifs, stored, 12000);
  EXPECT_EQ(second.NetRxSpeed, 500000);
  EXPECT_EQ(second.NetTxSpeed, 1);  // truncated
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Time, 12000);
  EXPECT_EQ(next->ActiveConfig.RxBytes, 1001000);

  // The interface went away: speeds 0, the entry stays as it was.
  serverInfoSummary gone;
  // The result is not kept, so the cases below still measure from the sample taken at 12000.
  EXPECT_FALSE(applyInterfaceSpeeds(gone, {If("lo", "127.0.0.1", 1, 1)}, next, 14000));
  EXPECT_EQ(gone.NetRxSpeed, 0);
  // No interfaces listed: nothing chosen, nothing stored.
  EXPECT_FALSE(applyInterfaceSpeeds(gone, {}, std::nullopt, 14000));
  // The same millisecond, or counters that restarted: no speed, no infinity.
  serverInfoSummary same;
  // Counts and time both equal the stored ones; without the check on elapsed time this would
  // divide 0 by 0.
  applyInterfaceSpeeds(same, ifs, next, 12000);
  EXPECT_EQ(same.NetRxSpeed, 0);
  serverInfoSummary reset;
  // One second later the received count has dropped by 1,001,000 and the sent count by 4,003; both
  // negative rates must come out as 0.
  applyInterfaceSpeeds(reset, {If("eth0", "10.0.0.2", 0, 0)}, next, 13000);
  EXPECT_EQ(reset.NetRxSpeed, 0);
  EXPECT_EQ(reset.NetTxSpeed, 0);
}

TEST(ServerInfoSummary, MainDisk) {
  auto df = [](const char* fs, int64_t used, int64_t avail) { return widget::DfInfo{fs, used, avail, "/"}; };
  serverInfoSummary containers;
  // "devtmpfs" shows that the whole prefix "/dev/" is needed, not just a name containing "dev".
  applyMainDisk(containers, {df("tmpfs", 1, 100), df("overlay", 50, 500), df("devtmpfs", 0, 9)});
  EXPECT_EQ(containers.DiskTotal, 0);
  EXPECT_EQ(containers.DiskUsed, 0);
  serverInfoSummary host;
  // The tmpfs entry is by far the largest but is skipped by name, which leaves sdc1 with 500 +
  // 500.
  applyMainDisk(host, {df("/dev/sda1", 10, 90), df("/dev/sdb1", 60, 40), df("/dev/sdc1", 500, 500), df("tmpfs", 9e9, 0)});
  EXPECT_EQ(host.DiskTotal, 1000);
  EXPECT_EQ(host.DiskUsed, 500);
  serverInfoSummary equals;
  // Both disks total 100, so only the used figure tells which was taken: 10 means the first.
  applyMainDisk(equals, {df("/dev/sda1", 10, 90), df("/dev/sdb1", 60, 40)});
  EXPECT_EQ(equals.DiskUsed, 10);
}

TEST(ServerInfoSummary, AddressAndRecord) {
  EXPECT_EQ(serverAddress("::1", 2222), "[::1]:2222");
  EXPECT_EQ(serverAddress("example.org", 22), "example.org:22");
  serverInfoSummary s;
  s.Show = true;
  s.Df = "x";
  // Compares the exact text, so a renamed, added or reordered key fails here, as does a rate
  // written as 0 instead of 0.0.
  EXPECT_EQ(EncodeServerInfoSummary(s),
            R"({"show":true,"cpus":0,"cpuUsedRate":0.0,"physMem":0,"usedPhysMem":0,"netRxSpeed":0,"netTxSpeed":0,)"
            R"("diskTotal":0,"diskUsed":0,"df":"x"})");
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
