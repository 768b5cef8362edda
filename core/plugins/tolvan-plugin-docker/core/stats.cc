/*
 * Turns the engine's JSON into typed statistics and those into the JSON sent on. DecodeStats reads
 * one raw sample; Summarize compares it with the container's previous sample and summary to get
 * CPU percent and per-second rates; SumStats adds the summaries of a map and takes the host's
 * figures from DecodeEngineInfo; the Encode functions write the results. No sample is remembered
 * here, so the caller has to keep the last raw sample and summary and pass both back. Without them
 * the totals are still filled but CPU use and rates are not computed.
 */
#include "core/plugins/tolvan-plugin-docker/core/stats.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tolvan::docker {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The parser stores non-negative integers as unsigned, so the signed branch serves values built in
// code. A missing key, a negative number, a fraction or a string gives 0.
uint64_t U64(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) {
    if (it != o.end() && it->is_number_integer() && it->get<int64_t>() > 0) return uint64_t(it->get<int64_t>());
    return 0;
  }
  return it->get<uint64_t>();
}

// Falls back to one shared empty object, so nested lookups can be chained without checks.
// Otherwise the reference points into o, which must outlive it.
const json& Obj(const json& o, const char* key) {
  static const json empty = json::object();
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : empty;
}

int64_t Millis(SysTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// The counter's growth per second; 0 when it went back or no time passed.
uint64_t Rate(uint64_t cur, uint64_t prev, double seconds) {
  // Tested before the subtraction, which would wrap to a huge number when a counter restarts.
  // Growth from 1000 to 3000 over 2 seconds gives 1000.
  if (cur < prev || seconds <= 0) return 0;
  return uint64_t(std::llround(double(cur - prev) / seconds));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 April 31, 1 January 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 moves day 0 to 1970-01-01.
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

std::string FormatTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch becomes second -1 with fraction 999999999.
  if (frac < 0) frac += 1000000000, secs--;
  time_t tt = time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

// Accepts a date and time with an optional fraction and a mandatory zone, and nothing after it;
// anything else gives nullopt.
std::optional<SysTime> ParseTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t i = size_t(used);
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    i++;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits past the ninth are skipped, not rounded; shorter fractions are then padded, so ".5"
      // becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0'), digits++;
      i++;
    }
    while (digits++ < 9) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    i++;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (text[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    // Assumes the full "+hh:mm" width. A shorter offset puts i past the end, and the length check
    // below rejects it.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  int64_t secs = DaysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Throws on malformed JSON or a non-object; missing or mistyped counters inside an object just
// read as 0.
Stats DecodeStats(const std::string& text) {
  json j = json::parse(text);
  if (!j.is_object()) throw json::type_error::create(302, "statistics sample is not an object", nullptr);
  Stats s;
  if (auto it = j.find("read"); it != j.end() && it->is_string())
    if (auto t = ParseTime(*it)) s.Read = *t;
  // Traffic is summed over the container's interfaces.
  for (auto& [name, n] : Obj(j, "networks").items()) {
    if (!n.is_object()) continue;
    s.RxBytes += U64(n, "rx_bytes");
    s.TxBytes += U64(n, "tx_bytes");
  }
  const json& mem = Obj(j, "memory_stats");
  s.MemoryUsage = U64(mem, "usage");
  s.MemoryLimit = U64(mem, "limit");
  const json& disk = Obj(j, "storage_stats");
  s.ReadSizeBytes = U64(disk, "read_size_bytes");
  s.WriteSizeBytes = U64(disk, "write_size_bytes");
  const json& cpu = Obj(j, "cpu_stats");
  s.TotalUsage = U64(Obj(cpu, "cpu_usage"), "total_usage");
  s.SystemCpuUsage = U64(cpu, "system_cpu_usage");
  // Capped before narrowing, so an absurd count cannot wrap in 32 bits.
  s.OnlineCpus = uint32_t(std::min<uint64_t>(U64(cpu, "online_cpus"), 1u << 20));
  return s;
}

ContainerStatsSummary Summarize(const std::string& id, const Stats& cur, const Stats* prevRaw,
                                const ContainerStatsSummary* prev, SysTime now) {
  ContainerStatsSummary s;
  s.Id = id;
  // A sample without a usable time is stamped with the caller's clock.
  s.Time = Millis(cur.Read) > 0 ? cur.Read : now;
  // Both counters must have grown, which rules out unsigned wrap and division by zero.
  if (prevRaw && Millis(s.Time) > 0 && cur.TotalUsage > prevRaw->TotalUsage && cur.SystemCpuUsage > prevRaw->SystemCpuUsage) {
    float total = float(cur.TotalUsage - prevRaw->TotalUsage);
    float system = float(cur.SystemCpuUsage - prevRaw->SystemCpuUsage);
    // 100 means one full CPU: 50 of 400 system units on 4 CPUs gives 50 percent.
    s.CpuUsage = total / system * float(cur.OnlineCpus) * 100.0f;
  }
  s.NetworkRx = cur.RxBytes;
  s.NetworkTx = cur.TxBytes;
  s.Memory = cur.MemoryUsage;
  s.MemoryLimit = cur.MemoryLimit;
  s.DiskRead = cur.ReadSizeBytes;
  s.DiskWrite = cur.WriteSizeBytes;
  s.Cpus = cur.OnlineCpus;
  s.CpuUsageLimit = float(cur.OnlineCpus) * 100.0f;
  if (prev) {
    // Uses the samples' own times, not the polling interval; the same sample twice gives 0 seconds
    // and so zero rates.
    double seconds = double(Millis(s.Time) - Millis(prev->Time)) / 1000.0;
    s.NetworkRxPerSecond = Rate(s.NetworkRx, prev->NetworkRx, seconds);
    s.NetworkTxPerSecond = Rate(s.NetworkTx, prev->NetworkTx, seconds);
    s.DiskReadPerSecond = Rate(s.DiskRead, prev->DiskRead, seconds);
    s.DiskWritePerSecond = Rate(s.DiskWrite, prev->DiskWrite, seconds);
  }
  return s;
}

// Malformed JSON throws, but valid JSON that is not an object gives a default EngineInfo.
EngineInfo DecodeEngineInfo(const std::string& text) {
  json j = json::parse(text);
  EngineInfo e;
  if (!j.is_object()) return e;
  auto i64 = [&](const char* k) -> int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  e.NCPU = i64("NCPU");
  e.Containers = i64("Containers");
  e.ContainersRunning = i64("ContainersRunning");
  e.Images = i64("Images");
  e.MemTotal = U64(j, "MemTotal");
  if (auto it = j.find("ServerVersion"); it != j.end() && it->is_string()) e.ServerVersion = *it;
  return e;
}

StatsSummary SumStats(const ContainerStatsMap& m, const EngineInfo& info) {
  StatsSummary s;
  for (auto& [id, c] : m) {
    s.NetworkRx += c.NetworkRx;
    s.NetworkTx += c.NetworkTx;
    s.NetworkRxPerSecond += c.NetworkRxPerSecond;
    s.NetworkTxPerSecond += c.NetworkTxPerSecond;
    s.DiskRead += c.DiskRead;
    s.DiskWrite += c.DiskWrite;
    s.DiskReadPerSecond += c.DiskReadPerSecond;
    s.DiskWritePerSecond += c.DiskWritePerSecond;
    s.Memory += c.Memory;
    s.CpuUsage += c.CpuUsage;
  }
  // Limits and counts come from the host, not from adding up containers, whose own CPU counts and
  // limits would be counted repeatedly. With 8 CPUs the limit is 800 percent.
  s.Cpus = info.NCPU;
  s.MemoryLimit = info.MemTotal;
  s.CpuUsageLimit = float(info.NCPU) * 100.0f;
  s.RunningContainers = info.ContainersRunning;
  s.Containers = info.Containers;
  s.Images = info.Images;
  s.Version = info.ServerVersion;
  return s;
}

namespace {

// Shared by the container and total summaries, so both need these field names. The ordered JSON
// type keeps the keys in the order written here.
template <class S>
void Counters(ojson& o, const S& s) {
  o["networkRx"] = s.NetworkRx;
  o["networkTx"] = s.NetworkTx;
  o["networkRxPerSecond"] = s.NetworkRxPerSecond;
  o["networkTxPerSecond"] = s.NetworkTxPerSecond;
  o["diskRead"] = s.DiskRead;
  o["diskWrite"] = s.DiskWrite;
  o["diskReadPerSecond"] = s.DiskReadPerSecond;
  o["diskWritePerSecond"] = s.DiskWritePerSecond;
  o["memory"] = s.Memory;
  o["memoryLimit"] = s.MemoryLimit;
  o["cpuUsage"] = s.CpuUsage;
  o["cpuUsageLimit"] = s.CpuUsageLimit;
  o["cpus"] = s.Cpus;
}

ojson ContainerJson(const ContainerStatsSummary& s) {
  ojson o;
  o["id"] = s.Id;
  o["time"] = FormatTime(s.Time);
  Counters(o, s);
  return o;
}

}  // namespace

std::string EncodeContainerStats(const ContainerStatsSummary& s) { return ContainerJson(s).dump(); }

std::string EncodeContainerStatsMap(const ContainerStatsMap& m) {
  // Made an object explicitly, so an empty map encodes as "{}" and not "null".
  ojson o = ojson::object();
  for (auto& [id, s] : m) o[id] = ContainerJson(s);
  return o.dump();
}

std::string EncodeStatsSummary(const StatsSummary& s) {
  ojson o;
  Counters(o, s);
  o["runningContainers"] = s.RunningContainers;
  o["containers"] = s.Containers;
  o["images"] = s.Images;
  o["version"] = s.Version;
  return o.dump();
}

}  // namespace tolvan::docker
