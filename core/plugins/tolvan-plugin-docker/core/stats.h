// The Docker tab's statistics: the engine's per-container sample, the
// summaries the poller keeps in the session, and the formulas between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::docker {

using SysTime = std::chrono::system_clock::time_point;

// The fields of the engine's statistics sample that the poller reads.
struct Stats {
  SysTime Read{};  // "read"; the year 1 when the container is not running
  uint64_t RxBytes = 0, TxBytes = 0;  // sums over "networks"
  uint64_t MemoryUsage = 0, MemoryLimit = 0;
  uint64_t ReadSizeBytes = 0, WriteSizeBytes = 0;  // "storage_stats"
  uint64_t TotalUsage = 0, SystemCpuUsage = 0;
  uint32_t OnlineCpus = 0;
};
// Decodes the sample's JSON; throws the decoder's error.
Stats DecodeStats(const std::string& text);

struct ContainerStatsSummary {
  std::string Id;
  SysTime Time{};
  uint64_t NetworkRx = 0, NetworkTx = 0, NetworkRxPerSecond = 0, NetworkTxPerSecond = 0;
  uint64_t DiskRead = 0, DiskWrite = 0, DiskReadPerSecond = 0, DiskWritePerSecond = 0;
  uint64_t Memory = 0, MemoryLimit = 0;
  float CpuUsage = 0, CpuUsageLimit = 0;
  int64_t Cpus = 0;
};

struct StatsSummary {
  uint64_t NetworkRx = 0, NetworkTx = 0, NetworkRxPerSecond = 0, NetworkTxPerSecond = 0;
  uint64_t DiskRead = 0, DiskWrite = 0, DiskReadPerSecond = 0, DiskWritePerSecond = 0;
  uint64_t Memory = 0, MemoryLimit = 0;
  float CpuUsage = 0, CpuUsageLimit = 0;
  int64_t Cpus = 0;
  int64_t RunningContainers = 0, Containers = 0, Images = 0;
  std::string Version;
};

// A cycle's summaries by container id; never changed once published.
using ContainerStatsMap = std::map<std::string, ContainerStatsSummary>;
using ContainerStatsMapPtr = std::shared_ptr<const ContainerStatsMap>;

// The summary of one sample. prevRaw is the container's sample of an
// earlier cycle, prev its summary of the previous cycle (null: none). A
// sample without a time of its own is dated now. CPU usage is the share of
// the engine's CPU time the container used between the two samples, in
// percent of one CPU; a counter that went back (a restarted container)
// gives 0, as does the first sample.
ContainerStatsSummary Summarize(const std::string& id, const Stats& cur, const Stats* prevRaw,
                                const ContainerStatsSummary* prev, SysTime now);

// The engine's figures from its system information.
struct EngineInfo {
  int64_t NCPU = 0, Containers = 0, ContainersRunning = 0, Images = 0;
  uint64_t MemTotal = 0;
  std::string ServerVersion;
};
EngineInfo DecodeEngineInfo(const std::string& text);

// The engine-wide summary: the containers' sums, the engine's own figures.
StatsSummary SumStats(const ContainerStatsMap& m, const EngineInfo& info);

// The JSON forms the page reads.
std::string EncodeContainerStats(const ContainerStatsSummary& s);
std::string EncodeContainerStatsMap(const ContainerStatsMap& m);
std::string EncodeStatsSummary(const StatsSummary& s);

// RFC 3339 with nanoseconds ("2024-05-01T10:00:00.123456789Z"); the text
// the engine and the page use for times.
std::string FormatTime(SysTime t);
// Nullopt for a text that is no such time.
std::optional<SysTime> ParseTime(const std::string& text);

}  // namespace tolvan::docker
