// The host status panel's facts (CPU per core, memory, uptime, system,
// disks, interfaces, GPUs, busiest processes, containers), gathered by fixed
// commands on new sessions of the terminal's own SSH client: nothing is
// installed on the host. The package keeps no state: CPU percentages need
// the previous sample, which the caller passes in.
//
// Every probe has a session of its own, closed by its watchdog once the
// command ended or its limit (2 s, 5 s for containers) passed, so probes may
// run from several threads at once on one client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/util/sshclient/sshclient.h"

namespace tolvan::remotecontrol::ssh::widget {

// Counters of one CPU line, in clock ticks; never sent to the page.
struct CpuCounters {
  int64_t CpuTotalTime = 0, CpuUsedTime = 0, CpuSysTime = 0, CpuUserTime = 0, CpuIoTime = 0, CpuIdleTime = 0,
          CpuGuestTime = 0, CpuGuestNiceTime = 0;
};

// Percentages since the previous sample.
struct CpuRates {
  double CpuSysRate = 0, CpuUserRate = 0, CpuIoRate = 0, CpuIdleRate = 0, CpuUsedRate = 0;
};

struct CoreInfo : CpuCounters, CpuRates {
  std::string Cpu;  // CPU1 for the line of cpu0, ...
};

struct TopInfo : CpuCounters, CpuRates {
  double RunTime = 0;   // seconds since boot
  std::string Version;  // the system's pretty name, lower-cased
  int64_t Time = 0;     // when the sample was parsed, ms
  int64_t PhysMem = 0, UsedPhysMem = 0, SwapMem = 0, UsedSwapMem = 0;
  std::vector<CoreInfo> Cores;
};

struct DfInfo {
  std::string FileSystem;
  int64_t Used = 0;
  int64_t Available = 0;
  std::string Path;
};

struct IfConfig {
  std::string Name, IpV4, IpV6, Mac;
  int64_t TxBytes = 0, RxBytes = 0;
};

struct NadiaGPU {
  std::string Name;
  double Temperature = 0, Rate = 0;
  int64_t MemoryUsed = 0, MemoryTotal = 0;
  double PowerDraw = 0, PowerLimit = 0;
};

struct ProcessInfo {
  std::string PID, User, Status;
  double Cpu = 0, MemRate = 0;
  int64_t Memory = 0;
  std::string Name, Command;
};

struct DockerProcessInfo {
  std::string ID, Image, Command;
  int64_t Created = 0;
  std::string Status, Size, RunningFor;
  std::vector<std::string> Ports, Mounts, Networks;
  std::string Name;
  std::string Cpu, Mem, MemRate, NetIo, BlockIo, Pid;  // left empty by these probes
};

using ClientPtr = std::shared_ptr<sshclient::Client>;

// Each probe throws its failure: the session's or the pseudo-terminal's
// error, the watchdog's cut, or (non-zero exit status) an Error whose text is
// the command's output. ctx ends a probe early (the tab closed).
TopInfo GetTopInfo(const TopInfo* prev, const ClientPtr& client, const std::string& charset, const Context& ctx = {});
std::vector<ProcessInfo> GetTopProcessInfo(const std::string& order, int n, const ClientPtr& client,
                                           const std::string& charset, const Context& ctx = {});
// The disks and the human-readable report (df -h).
std::vector<DfInfo> GetDfInfo(const ClientPtr& client, const std::string& charset, std::string* report,
                              const Context& ctx = {});
std::vector<IfConfig> GetIfConfigInfo(const ClientPtr& client, const std::string& charset, const Context& ctx = {});
std::vector<NadiaGPU> GetNadiaGPU(const ClientPtr& client, const std::string& charset, const Context& ctx = {});
std::vector<DockerProcessInfo> GetDockerSummaryProcessInfo(bool all, const ClientPtr& client,
                                                           const std::string& charset, const Context& ctx = {});

struct ServerInfoSummary {
  TopInfo top;
  std::vector<IfConfig> ifConfigs;
  std::vector<DfInfo> dfs;
  std::string report;
};
ServerInfoSummary GetServerInfoSummary(const TopInfo* prev, const ClientPtr& client, const std::string& charset,
                                       const Context& ctx = {});

// The commands (for tests: fixtures are the outputs of other hosts).
std::string topInfoCommand();
std::string topProcessCommand(const std::string& order, int n);
std::string dfCommand();
std::string ifConfigCommand();
std::string gpuCommand();
std::string dockerCommand(bool all);
std::string summaryCommand();

// The parsers: they never fail but parseDfMix (no marker: the text) and
// parseTopProcess ("unexpected output format").
TopInfo parseTopInfo(const TopInfo* prev, std::string_view text);
std::vector<DfInfo> parseDf(std::string_view text);
std::vector<DfInfo> parseDfMix(std::string_view text, std::string* report);
std::vector<IfConfig> parseIfConfig(std::string_view text);
std::vector<NadiaGPU> parseNadiaGPU(std::string_view text);
std::vector<ProcessInfo> parseTopProcess(std::string_view text);
std::vector<DockerProcessInfo> parseDockerPs(std::string_view text);
// "2024-01-31 08:15:00 +0000 UTC" (a fraction allowed after the seconds) in
// ms since the epoch; nullopt for any other form.
std::optional<int64_t> parseDockerTime(std::string_view text);
// The summary's text split at its section markers and parsed; throws "no data".
ServerInfoSummary parseSummary(const TopInfo* prev, std::string_view text);

}  // namespace tolvan::remotecontrol::ssh::widget
