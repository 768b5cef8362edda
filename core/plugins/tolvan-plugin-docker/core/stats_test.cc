// The statistics formulas: CPU share, rates, restarts and the engine sums.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-docker/core/stats.h"

namespace tolvan::docker {
namespace {

using namespace std::chrono_literals;

SysTime At(int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

Stats Sample(int64_t ms, uint64_t total, uint64_t system, uint64_t rx, uint32_t cpus = 4) {
  Stats s;
  s.Read = At(ms);
  s.TotalUsage = total;
  s.SystemCpuUsage = system;
  s.OnlineCpus = cpus;
  s.RxBytes = rx;
  s.TxBytes = rx / 2;
  s.MemoryUsage = 10;
  s.MemoryLimit = 100;
  return s;
}

TEST(DockerStatsTest, SummariesAcrossCycles) {
  const int64_t t0 = 1700000000000;
  Stats first = Sample(t0, 1'000'000'000, 40'000'000'000, 1000);
  ContainerStatsSummary a = Summarize("c1", first, nullptr, nullptr, At(t0 + 5));
  EXPECT_EQ(a.CpuUsage, 0);
  EXPECT_EQ(a.NetworkRxPerSecond, 0u);
  EXPECT_EQ(a.Time, At(t0));
  EXPECT_EQ(a.CpuUsageLimit, 400);
  EXPECT_EQ(a.Cpus, 4);

  // 3 s later: 2.7 s of one CPU out of 4 × 3 s of the engine's CPU time is
  // 90 % of one CPU; 3 MB more received is 1 MB a second.
  Stats second = Sample(t0 + 3000, 1'000'000'000 + 2'700'000'000, 40'000'000'000 + 12'000'000'000, 3'001'000);
  ContainerStatsSummary b = Summarize("c1", second, &first, &a, At(t0 + 3005));
  EXPECT_NEAR(b.CpuUsage, 90, 0.01);
  EXPECT_EQ(b.NetworkRxPerSecond, 1'000'000u);
  EXPECT_EQ(b.NetworkTxPerSecond, 500'000u);
  EXPECT_EQ(b.NetworkRx, 3'001'000u);

  // Restarted: counters started again from zero; no rate, no CPU share.
  Stats restarted = Sample(t0 + 6000, 100, 40'000'000'000 + 24'000'000'000, 200);
  ContainerStatsSummary c = Summarize("c1", restarted, &second, &b, At(t0 + 6005));
  EXPECT_EQ(c.NetworkRxPerSecond, 0u);
  EXPECT_EQ(c.NetworkTxPerSecond, 0u);
  EXPECT_EQ(c.CpuUsage, 0);

  // A sample without a time of its own (a stopped container) is dated now,
  // and the same time twice gives no rate rather than a division by zero.
  Stats undated = Sample(0, 0, 0, 5000);
  undated.Read = SysTime(-std::chrono::hours(24 * 365 * 1969));
  ContainerStatsSummary d = Summarize("c1", undated, nullptr, nullptr, At(t0 + 9000));
  EXPECT_EQ(d.Time, At(t0 + 9000));
  ContainerStatsSummary e = Summarize("c1", Sample(t0 + 9000, 0, 0, 9000), nullptr, &d, At(t0 + 9000));
  EXPECT_EQ(e.NetworkRxPerSecond, 0u);
}

TEST(DockerStatsTest, RatesRoundHalfAwayFromZero) {
  ContainerStatsSummary prev;
  prev.Time = At(1000);
  prev.NetworkRx = 0;
  Stats s = Sample(3000, 0, 0, 3);  // 3 bytes in 2 s
  EXPECT_EQ(Summarize("x", s, nullptr, &prev, At(3000)).NetworkRxPerSecond, 2u);
}

TEST(DockerStatsTest, DecodesTheEngineSample) {
  const char* sample = R"({"read":"2024-05-01T10:00:00.123456789Z","networks":{"eth0":{"rx_bytes":10,"tx_bytes":1},
    "eth1":{"rx_bytes":5,"tx_bytes":2}},"memory_stats":{"usage":7,"limit":9},"storage_stats":{},
    "cpu_stats":{"cpu_usage":{"total_usage":11},"system_cpu_usage":12,"online_cpus":3}})";
  Stats s = DecodeStats(sample);
  EXPECT_EQ(FormatTime(s.Read), "2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(s.RxBytes, 15u);
  EXPECT_EQ(s.TxBytes, 3u);
  EXPECT_EQ(s.MemoryUsage, 7u);
  EXPECT_EQ(s.MemoryLimit, 9u);
  EXPECT_EQ(s.ReadSizeBytes, 0u);
  EXPECT_EQ(s.TotalUsage, 11u);
  EXPECT_EQ(s.SystemCpuUsage, 12u);
  EXPECT_EQ(s.OnlineCpus, 3u);
  // The year-1 time of a stopped container is before the epoch.
  EXPECT_LT(DecodeStats(R"({"read":"0001-01-01T00:00:00Z"})").Read, SysTime());
  EXPECT_THROW(DecodeStats("[1"), std::exception);
  EXPECT_EQ(ParseTime("2024-05-01T12:00:00+02:00"), ParseTime("2024-05-01T10:00:00Z"));
  EXPECT_FALSE(ParseTime("yesterday"));
}

TEST(DockerStatsTest, EngineSumsTakeTheEngineLimits) {
  ContainerStatsMap m;
  for (int i = 0; i < 2; i++) {
    ContainerStatsSummary c;
    c.Id = "c" + std::to_string(i);
    c.Memory = 100;
    c.MemoryLimit = 1000;
    c.CpuUsage = 25;
    c.NetworkRxPerSecond = 3;
    m[c.Id] = c;
  }
  EngineInfo info = DecodeEngineInfo(
      R"({"NCPU":8,"MemTotal":16000,"Containers":5,"ContainersRunning":2,"Images":7,"ServerVersion":"20.10.24"})");
  StatsSummary s = SumStats(m, info);
  EXPECT_EQ(s.Memory, 200u);
  EXPECT_EQ(s.MemoryLimit, 16000u);
  EXPECT_EQ(s.CpuUsage, 50);
  EXPECT_EQ(s.CpuUsageLimit, 800);
  EXPECT_EQ(s.NetworkRxPerSecond, 6u);
  EXPECT_EQ(s.Containers, 5);
  EXPECT_EQ(s.RunningContainers, 2);
  EXPECT_EQ(s.Images, 7);
  auto j = nlohmann::json::parse(EncodeStatsSummary(s));
  EXPECT_EQ(j["version"], "20.10.24");
  EXPECT_EQ(j["memoryLimit"], 16000);
  // Before the first cycle the page gets an empty object.
  EXPECT_EQ(EncodeContainerStatsMap({}), "{}");
  auto one = nlohmann::json::parse(EncodeContainerStatsMap(m));
  EXPECT_EQ(one["c1"]["id"], "c1");
  EXPECT_EQ(one["c1"]["cpuUsage"], 25);
}

}  // namespace
}  // namespace tolvan::docker
