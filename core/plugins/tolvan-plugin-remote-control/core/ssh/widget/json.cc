/*
 * Turns the probes' records into JSON objects, with one ToJson overload per record type. The keys
 * are spelled out by hand and come out in the order they are assigned, because Json is nlohmann's
 * ordered_json. TopInfo nests its cores through the file-local CoreInfo overload, and both go
 * through PutRates for their CPU rates. The functions only read their argument and share no state,
 * so they can be called in any order.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/json.h"

namespace tolvan::remotecontrol::ssh::widget {

namespace {

void PutRates(Json& j, const CpuRates& r) {
  j["cpuSysRate"] = r.CpuSysRate;
  j["cpuUserRate"] = r.CpuUserRate;
  j["cpuIoRate"] = r.CpuIoRate;
  j["cpuIdleRate"] = r.CpuIdleRate;
  j["cpuUsedRate"] = r.CpuUsedRate;
}

// Starting from Json::array() makes an empty list come out as []; a default Json with nothing
// pushed would stay null.
Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json ToJson(const CoreInfo& c) {
  Json j;
  j["cpu"] = c.Cpu;
  PutRates(j, c);
  return j;
}

}  // namespace

Json ToJson(const TopInfo& t) {
  Json j;
  j["runTime"] = t.RunTime;
  j["version"] = t.Version;
  j["time"] = t.Time;
  j["physMem"] = t.PhysMem;
  j["usedPhysMem"] = t.UsedPhysMem;
  j["swapMem"] = t.SwapMem;
  j["usedSwapMem"] = t.UsedSwapMem;
  // No cores gives null instead of [], the convention ListJson follows with emptyAsNull.
  if (t.Cores.empty()) {
    j["cores"] = nullptr;
  } else {
    Json cores = Json::array();
    for (const auto& c : t.Cores) cores.push_back(ToJson(c));
    j["cores"] = std::move(cores);
  }
  PutRates(j, t);
  return j;
}

Json ToJson(const DfInfo& d) {
  return Json{{"fileSystem", d.FileSystem}, {"used", d.Used}, {"available", d.Available}, {"path", d.Path}};
}

Json ToJson(const IfConfig& c) {
  return Json{{"name", c.Name}, {"ipV4", c.IpV4},       {"ipV6", c.IpV6},
              {"mac", c.Mac},   {"txBytes", c.TxBytes}, {"rxBytes", c.RxBytes}};
}

Json ToJson(const NadiaGPU& g) {
  return Json{{"name", g.Name},           {"temperature", g.Temperature}, {"rate", g.Rate},
              {"memoryUsed", g.MemoryUsed}, {"memoryTotal", g.MemoryTotal}, {"powerDraw", g.PowerDraw},
              {"powerLimit", g.PowerLimit}};
}

Json ToJson(const ProcessInfo& p) {
  return Json{{"pid", p.PID},   {"user", p.User},       {"s", p.Status},   {"cpu", p.Cpu},
              {"memRate", p.MemRate}, {"memory", p.Memory}, {"name", p.Name}, {"command", p.Command}};
}

Json ToJson(const DockerProcessInfo& d) {
  Json j;
  j["id"] = d.ID;
  j["image"] = d.Image;
  j["command"] = d.Command;
  j["created"] = d.Created;
  j["status"] = d.Status;
  j["size"] = d.Size;
  j["runningFor"] = d.RunningFor;
  j["ports"] = Strings(d.Ports);
  j["mounts"] = Strings(d.Mounts);
  j["networks"] = Strings(d.Networks);
  j["name"] = d.Name;
  // parseDockerPs does not fill the fields from here on, so after it they hold whatever the record
  // starts with.
  j["cpu"] = d.Cpu;
  j["mem"] = d.Mem;
  j["memRate"] = d.MemRate;
  j["netIo"] = d.NetIo;
  j["blockIo"] = d.BlockIo;
  j["pid"] = d.Pid;
  return j;
}

}  // namespace tolvan::remotecontrol::ssh::widget
