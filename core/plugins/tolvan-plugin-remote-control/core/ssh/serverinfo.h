// The status panels' requests "serverInfo" and "serverInfoSummary": the
// probes of the widget package run on the connection's own client, with the
// last CPU sample ("topInfo") and the main interface's last counts
// ("ifConfig") kept in the session map between requests. Internal to the
// package; the tests use the pure steps directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"

namespace tolvan::remotecontrol::ssh {

// Session-map entries, each replaced whole.
inline constexpr const char* kTopInfo = "topInfo";  // widget::TopInfo
inline constexpr const char* kIfConfig = "ifConfig";  // activeConfigIfConfigInfo

struct serverInfoReq {
  bool DockerAll = false;
  std::string TopOrder;
  int TopLimit = 0;
};

struct activeConfigIfConfigInfo {
  int64_t Time = 0;  // ms, when its counts were taken
  widget::IfConfig ActiveConfig;
};

struct serverInfoSummary {
  bool Show = false;
  int Cpus = 0;
  double CpuUsedRate = 0;
  int64_t PhysMem = 0, UsedPhysMem = 0;
  int64_t NetRxSpeed = 0, NetTxSpeed = 0;
  int64_t DiskTotal = 0, DiskUsed = 0;
  std::string Df;
};
std::string EncodeServerInfoSummary(const serverInfoSummary& s);

// "host:port", the host in brackets when it holds a colon.
std::string serverAddress(const std::string& host, uint16_t port);
// The main interface of a first summary: eth0 when listed (the walk stops
// there), else the busiest by sent plus received bytes (the first of equals)
// that is neither "lo" nor 127.0.0.1, else the first. The list must not be
// empty.
const widget::IfConfig& chooseMainInterface(const std::vector<widget::IfConfig>& ifs);
// Sets the speeds of rec from the stored entry and the new list; returns the
// entry to store (nullopt: keep the stored one). now is in ms.
std::optional<activeConfigIfConfigInfo> applyInterfaceSpeeds(serverInfoSummary& rec,
                                                             const std::vector<widget::IfConfig>& ifs,
                                                             const std::optional<activeConfigIfConfigInfo>& stored,
                                                             int64_t now);
// The largest "/dev/" disk's size and use (the first of equals).
void applyMainDisk(serverInfoSummary& rec, const std::vector<widget::DfInfo>& dfs);

}  // namespace tolvan::remotecontrol::ssh
