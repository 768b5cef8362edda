// "serverInfo" and "serverInfoSummary". One of each runs per connection at a
// time; a request that arrives meanwhile waits for the running one, so a page
// that polls fast never opens more sessions than the server allows beside the
// shell, SFTP and exec streams.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/serverinfo.h"

#include <chrono>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/json.h"

namespace tolvan::remotecontrol::ssh {

namespace {

using namespace std::chrono_literals;
using widget::Json;
using widget::ListJson;

// Answers two status requests by probing the remote host over the connection's SSH client and
// replying in JSON. The full report takes the "top" sample first, then runs the container and
// process probes in background tasks beside the GPU, disk and interface probes; a failure after
// that first sample only leaves its part null. The summary makes one probe call and derives
// network speeds from the previous counts. Each kind has its own lock, so one of each can run
// together, and both read and replace the sample under kTopInfo.
constexpr auto kProcessWait = 3s;
constexpr const char* kServerInfoLock = "serverInfoLock";
constexpr const char* kSummaryLock = "serverInfoSummaryLock";

// Wall-clock time, used for the "updated" field and for timing the speed samples. A clock set back
// gives a negative interval, for which applyInterfaceSpeeds computes no speed.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first caller's mutex stays in the session map and later callers get that same one. Callers
// hold the shared_ptr in a local declared before the guard, so the mutex outlives its unlocking.
std::shared_ptr<std::mutex> RunLock(const rpc::ConnPtr& conn, const char* key) {
  auto [v, _] = conn->Session().LoadOrStore(key, std::make_shared<std::mutex>());
  return std::any_cast<std::shared_ptr<std::mutex>>(v);
}

// A reply that fails, for instance because the connection has gone, is logged and dropped, so the
// handlers can simply return.
void ReplySafely(const rpc::ConnPtr& conn, std::string_view method, const packet::Value& v,
                 const packet::Packet& req) {
  try {
    conn->Reply(method, v, req);
  } catch (const std::exception& e) {
    log::Warn("ssh: {} answer not sent: {}", method, e.what());
  }
}

// What the probes beside the main one deliver; the main task reads a field
// only after its writer said it finished.
struct SideResults {
  std::mutex mu;
  // Set once the probe has returned, even with an empty list, so the answer can tell "no
  // containers" from "no container tool".
  bool hasDocker = false;
  std::vector<widget::DockerProcessInfo> containers;
  std::optional<std::vector<widget::ProcessInfo>> processes;
};

void ServeServerInfo(const rpc::ConnPtr& conn, const packet::Packet& req, const serverInfoReq& in) {
  auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient).value_or(nullptr);
  std::string charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
  SshConfig conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
  Context ctx = conn->Ctx();

  Json out;
  out["updated"] = NowMillis();
  out["address"] = serverAddress(conf.Host, conf.Port);
  out["user"] = conf.User;

  auto prev = common::SessionGet<widget::TopInfo>(conn, kTopInfo);
  widget::TopInfo top;
  try {
    top = widget::GetTopInfo(prev ? &*prev : nullptr, client, charset, ctx);
  } catch (const std::exception& e) {
    ReplySafely(conn, "error", e.what(), req);
    return;
  }
  // Stored before the remaining probes run, so the next request has this sample whatever becomes
  // of them.
  conn->Session().Store(kTopInfo, top);

  auto side = std::make_shared<SideResults>();
  // Room for one signal lets a task leave its result notice and end even when nobody is receiving,
  // as happens when the process probe outlasts its wait.
  Chan<bool> containersDone(1), processesDone(1);
  Go("ssh-server-info-containers", [side, containersDone, client, charset, ctx, all = in.DockerAll]() mutable {
    try {
      auto list = widget::GetDockerSummaryProcessInfo(all, client, charset, ctx);
      std::lock_guard lock(side->mu);
      side->hasDocker = true;
      side->containers = std::move(list);
    } catch (const std::exception&) {
      // No container tool, or it failed: the panel shows none.
    } catch (...) {
      log::Error("panic: {}\n", CurrentExceptionMessage());
    }
    // Sent after success and failure alike: the Recv further down has no time limit, and without
    // this signal the request would hang with its run lock held.
    containersDone.TrySend(true);
  });

  std::optional<std::vector<widget::NadiaGPU>> gpus;
  try {
    gpus = widget::GetNadiaGPU(client, charset, ctx);
  } catch (const std::exception&) {
    // Most hosts have no such GPU.
  }

  Go("ssh-server-info-processes",
     [side, processesDone, client, charset, ctx, order = in.TopOrder, n = in.TopLimit]() mutable {
       try {
         auto list = widget::GetTopProcessInfo(order, n, client, charset, ctx);
         std::lock_guard lock(side->mu);
         side->processes = std::move(list);
       } catch (const std::exception&) {
         // Left out of the answer.
       } catch (...) {
         log::Error("panic: {}\n", CurrentExceptionMessage());
       }
       processesDone.TrySend(true);
     });
  // The time limit ends the wait, not the task, which may still write into side later; the
  // shared_ptr keeps that memory alive. A signal means finished, not succeeded, so processes can
  // be empty even in time.
  bool processesInTime = processesDone.RecvFor(kProcessWait).has_value();
  std::optional<std::vector<widget::ProcessInfo>> processes;
  if (processesInTime) {
    std::lock_guard lock(side->mu);
    processes = side->processes;
  }

  std::optional<std::vector<widget::DfInfo>> dfs;
  try {
    dfs = widget::GetDfInfo(client, charset, nullptr, ctx);
  } catch (const std::exception&) {
    // Best effort: the report goes without disks.
  }
  std::optional<std::vector<widget::IfConfig>> ifs;
  try {
    ifs = widget::GetIfConfigInfo(client, charset, ctx);
  } catch (const std::exception&) {
    // Best effort: the report goes without interfaces.
  }

  containersDone.Recv();
  out["dfs"] = dfs ? ListJson(*dfs, true) : Json(nullptr);
  out["gpus"] = gpus ? ListJson(*gpus, false) : Json(nullptr);
  out["ifConfigs"] = ifs ? ListJson(*ifs, true) : Json(nullptr);
  out["top"] = widget::ToJson(top);
  out["processes"] = processes ? ListJson(*processes, false) : Json(nullptr);
  {
    std::lock_guard lock(side->mu);
    out["hasDocker"] = side->hasDocker;
    out["dockerProcessList"] = side->hasDocker ? ListJson(side->containers, false) : Json(nullptr);
  }
  ReplySafely(conn, "serverInfo", out, req);
}

}  // namespace

std::string serverAddress(const std::string& host, uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Returns a reference into ifs, so the caller must copy the entry before the list goes away, as
// applyInterfaceSpeeds does.
const widget::IfConfig& chooseMainInterface(const std::vector<widget::IfConfig>& ifs) {
  auto loopback = [](const widget::IfConfig& c) { return c.Name == "lo" || c.IpV4 == "127.0.0.1"; };
  const widget::IfConfig* best = &ifs.front();
  for (const auto& c : ifs) {
    if (c.Name == "eth0") return c;
    if (loopback(c)) continue;
    // Loopback traffic is often the largest of all: a loopback choice gives
    // way to any real interface, whatever their counts.
    if (loopback(*best) || c.TxBytes + c.RxBytes > best->TxBytes + best->RxBytes) best = &c;
  }
  return *best;
}

std::optional<activeConfigIfConfigInfo> applyInterfaceSpeeds(serverInfoSummary& rec,
                                                             const std::vector<widget::IfConfig>& ifs,
                                                             const std::optional<activeConfigIfConfigInfo>& stored,
                                                             int64_t now) {
  if (ifs.empty()) return std::nullopt;
  if (!stored) return activeConfigIfConfigInfo{now, chooseMainInterface(ifs)};
  for (const auto& c : ifs) {
    // The first choice sticks: later rounds follow the stored name even when another interface
    // gets busier. If the name is missing, the loop ends without a new entry.
    if (c.Name != stored->ActiveConfig.Name) continue;
    double elapsed = double(now - stored->Time) / 1000;
    // Two samples in the same millisecond, or counters that went back (the
    // interface came up again), give no speed rather than a wrong one.
    if (elapsed > 0) {
      // Bytes per second, truncated: 1,000,000 more bytes over 2 s give 500,000. A counter that
      // fell from 1,001,000 to 0 gives a negative rate, which the max turns into 0.
      rec.NetRxSpeed = std::max<int64_t>(0, int64_t(double(c.RxBytes - stored->ActiveConfig.RxBytes) / elapsed));
      rec.NetTxSpeed = std::max<int64_t>(0, int64_t(double(c.TxBytes - stored->ActiveConfig.TxBytes) / elapsed));
    }
    // The new counts become the base even when no speed was computed, so after a counter restart
    // the next round measures correctly.
    return activeConfigIfConfigInfo{now, c};
  }
  return std::nullopt;
}

void applyMainDisk(serverInfoSummary& rec, const std::vector<widget::DfInfo>& dfs) {
  const widget::DfInfo* best = nullptr;
  for (const auto& d : dfs) {
    if (d.FileSystem.rfind("/dev/", 0) != 0) continue;
    // Size is used plus available: 500 + 500 beats 60 + 40. With no "/dev/" entry, rec keeps its
    // disk figures unchanged.
    if (!best || d.Used + d.Available > best->Used + best->Available) best = &d;
  }
  if (!best) return;
  rec.DiskTotal = best->Used + best->Available;
  rec.DiskUsed = best->Used;
}

// The test compares the whole text, so the order of these assignments and the key names are part
// of the format.
std::string EncodeServerInfoSummary(const serverInfoSummary& s) {
  Json j;
  j["show"] = s.Show;
  j["cpus"] = s.Cpus;
  j["cpuUsedRate"] = s.CpuUsedRate;
  j["physMem"] = s.PhysMem;
  j["usedPhysMem"] = s.UsedPhysMem;
  j["netRxSpeed"] = s.NetRxSpeed;
  j["netTxSpeed"] = s.NetTxSpeed;
  j["diskTotal"] = s.DiskTotal;
  j["diskUsed"] = s.DiskUsed;
  j["df"] = s.Df;
  return j.dump();
}

void serverInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  serverInfoReq in;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    in.DockerAll = jsonrecord::Field<bool>(j, "dockerAll");
    in.TopOrder = jsonrecord::Field<std::string>(j, "topOrder");
    in.TopLimit = jsonrecord::Field<int>(j, "topLimit");
  } catch (const std::exception& e) {
    ReplySafely(conn, "error", e.what(), req);
    return;
  }
  auto lock = RunLock(conn, kServerInfoLock);
  std::lock_guard guard(*lock);
  // The connection may have ended while this request waited for the lock; then no probe starts and
  // no answer is sent.
  if (conn->Ctx().Done()) return;
  ServeServerInfo(conn, req, in);
}

void ServerInfoSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto lock = RunLock(conn, kSummaryLock);
  std::lock_guard guard(*lock);
  if (conn->Ctx().Done()) return;
  // Read after the lock and before the probe, so speeds are measured from one probe's start to the
  // next one's.
  int64_t now = NowMillis();
  auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient).value_or(nullptr);
  std::string charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
  SshConfig conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
  serverInfoSummary rec;
  rec.Show = !conf.EnabledPureTerm;
  if (conf.EnabledPureTerm) {
    ReplySafely(conn, "serverInfoSummary", EncodeServerInfoSummary(rec), req);
    return;
  }
  auto prev = common::SessionGet<widget::TopInfo>(conn, kTopInfo);
  widget::ServerInfoSummary got;
  try {
    got = widget::GetServerInfoSummary(prev ? &*prev : nullptr, client, charset, conn->Ctx());
  } catch (const std::exception& e) {
    // The panel shows empty figures for this round and asks again.
    log::Info("ssh: status summary probe failed: {}", e.what());
    ReplySafely(conn, "serverInfoSummary", EncodeServerInfoSummary(rec), req);
    return;
  }
  rec.Cpus = int(got.top.Cores.size());
  rec.CpuUsedRate = got.top.CpuUsedRate;
  rec.PhysMem = got.top.PhysMem;
  rec.UsedPhysMem = got.top.UsedPhysMem;
  conn->Session().Store(kTopInfo, got.top);
  auto stored = common::SessionGet<activeConfigIfConfigInfo>(conn, kIfConfig);
  // An empty result must not overwrite the entry: an interface that comes back is then measured
  // from its last known counts.
  if (auto next = applyInterfaceSpeeds(rec, got.ifConfigs, stored, now)) conn->Session().Store(kIfConfig, *next);
  applyMainDisk(rec, got.dfs);
  rec.Df = got.report;
  ReplySafely(conn, "serverInfoSummary", EncodeServerInfoSummary(rec), req);
}

}  // namespace tolvan::remotecontrol::ssh
