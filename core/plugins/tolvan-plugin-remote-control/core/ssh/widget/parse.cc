// The parsers of the probes' outputs. Hosts differ (old kernels, busybox,
// missing files, pseudo-terminal line ends), so a line or field that does
// not fit is skipped or counted 0; only the disk and process parsers can
// fail, when the output is not theirs at all.
#include <cctype>
#include <chrono>
#include <ctime>

#include "core/common/runtime/error.h"
#include "core/common/util/stringutil/stringutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/widget/widget.h"

namespace tolvan::remotecontrol::ssh::widget {

namespace {

constexpr std::string_view kDfMarker = "-----------";            // 11 dashes
constexpr std::string_view kIfMarker = "-------------------------";  // 25 dashes
constexpr std::string_view kTopMarker = "-----";
// The dashed markers contain one another: the 5 dashes of kTopMarker also match inside the 11 and
// the 25. So parseSummary cuts at this one first and hands each parser only its own chunk.
constexpr std::string_view kSection = "##=SECTION=##";

// Splits at runs of whitespace and yields no empty fields; a trailing carriage return counts as
// whitespace and vanishes. The views point into s, which must outlive them. The casts matter
// because std::isspace is undefined for negative char values.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty pieces, so n separators give n + 1 pieces and the result has at least one element.
// sep must not be empty: find would then match at start each time and the loop would not end. The
// views borrow from s.
std::vector<std::string_view> SplitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// set is a list of single characters, not a substring: each end loses characters for as long as
// they occur in set.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// This and the two wrappers below turn a conversion's exception into 0, so one unreadable figure
// does not lose the whole record.
int64_t IntOr0(std::string_view s) {
  try {
    return stringutil::TrimAndSafeCastInt(s);
  } catch (const std::exception&) {
    return 0;
  }
}

double FloatOr0(std::string_view s) {
  try {
    return strutil::ParseFloat64(strutil::TrimSpace(s));
  } catch (const std::exception&) {
    return 0;
  }
}

double PureFloatOr0(std::string_view s) {
  try {
    return stringutil::PureFloat(s);
  } catch (const std::exception&) {
    return 0;
  }
}

// Accepts digits only, without sign or spaces. The 18-digit limit keeps the number within int64_t,
// whose largest value has 19 digits.
bool IsDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splitting an empty text gives one empty string, as the page expects.
std::vector<std::string> SplitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (auto item : SplitAt(s, std::string_view(&sep, 1))) out.emplace_back(item);
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// f[0] is the label, so counter i comes from f[i + 1]; columns that an older kernel does not print
// stay 0. Used time is everything but idle, which includes iowait: "cpu 100 0 50 800 50" gives a
// total of 1000 and a used time of 200.
CpuCounters ReadCpuLine(const std::vector<std::string_view>& f) {
  int64_t v[10] = {};
  for (size_t i = 0; i < 10 && i + 1 < f.size(); i++) v[i] = IntOr0(f[i + 1]);
  // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest-nice
  CpuCounters c;
  for (int64_t x : v) c.CpuTotalTime += x;
  c.CpuUsedTime = c.CpuTotalTime - v[3];
  c.CpuSysTime = v[2];
  c.CpuUserTime = v[0];
  c.CpuIoTime = v[4];
  c.CpuIdleTime = v[3];
  c.CpuGuestTime = v[8];
  c.CpuGuestNiceTime = v[9];
  return c;
}

// Rates of cur against prev; a counter that did not move (or a total that
// did not, which would divide by zero) leaves its rate 0.
void Rates(const CpuCounters& cur, const CpuCounters& prev, CpuRates& out) {
  int64_t dt = cur.CpuTotalTime - prev.CpuTotalTime;
  // The counters are cumulative, so a rate is the share of the elapsed total in percent: if the
  // total grew by 200 and the used time by 50, the used rate is 25.
  auto rate = [dt](int64_t now, int64_t before) {
    if (now == before || dt == 0) return 0.0;
    return double(now - before) / double(dt) * 100;
  };
  out.CpuUsedRate = rate(cur.CpuUsedTime, prev.CpuUsedTime);
  out.CpuSysRate = rate(cur.CpuSysTime, prev.CpuSysTime);
  out.CpuIoRate = rate(cur.CpuIoTime, prev.CpuIoTime);
  out.CpuIdleRate = rate(cur.CpuIdleTime, prev.CpuIdleTime);
  out.CpuUserRate = rate(cur.CpuUserTime, prev.CpuUserTime);
}

}  // namespace

// Reads four sections in the order the command prints them: CPU counters, memory, uptime, OS
// release. A section that is absent leaves its fields as they were. Without prev no rates are
// computed, since they need two samples; the caller passes the earlier result to get them.
TopInfo parseTopInfo(const TopInfo* prev, std::string_view text) {
  TopInfo t;
  // The keys below are matched in lower case, so they must be written that way here; the version
  // text comes out in lower case too.
  std::string lower = strutil::AsciiLower(text);
  t.Time = NowMillis();
  std::vector<std::vector<std::string>> sections;
  // Trimming removes the line break next to each marker; otherwise the first line of a later
  // section would be blank, and the uptime is read from that first line.
  for (auto sec : SplitAt(lower, kTopMarker)) sections.push_back(stringutil::Splitln(TrimSet(sec, "\n\r ")));

  if (!sections.empty()) {
    int cpuLines = 0;
    for (const auto& line : sections[0]) {
      if (!StartsWith(line, "cpu")) {
        // The cpu lines stand together, so the first other line after the total and at least one
        // core ends the scan. Before that, other lines are passed over.
        if (cpuLines >= 2) break;
        continue;
      }
      auto f = Fields(line);
      if (f.size() < 5) continue;
      CpuCounters c = ReadCpuLine(f);
      // The first cpu line is the sum over all cores and fills the TopInfo itself. The following
      // ones become cores numbered from 1, so the host's cpu0 is shown as CPU1.
      if (cpuLines == 0) {
        static_cast<CpuCounters&>(t) = c;
      } else {
        CoreInfo core;
        static_cast<CpuCounters&>(core) = c;
        core.Cpu = "CPU" + std::to_string(cpuLines);
        t.Cores.push_back(std::move(core));
      }
      cpuLines++;
    }
  }
  if (prev) {
    // t is both input and output here; that works because Rates reads only the time counters and
    // writes only the rates.
    Rates(t, *prev, t);
    // Cores are paired by position, and one without a counterpart in prev gets no rates computed.
    for (size_t i = 0; i < t.Cores.size() && i < prev->Cores.size(); i++) Rates(t.Cores[i], prev->Cores[i], t.Cores[i]);
  }

  if (sections.size() > 1) {
    int64_t total = 0, free = 0, buffers = 0, cached = 0, shmem = 0, reclaimable = 0, swapTotal = 0, swapFree = 0;
    for (const auto& line : sections[1]) {
      auto f = Fields(line);
      if (f.size() < 2) continue;
      int64_t v = IntOr0(f[1]);
      if (f[0] == "memtotal:") total = v;
      else if (f[0] == "memfree:") free = v;
      else if (f[0] == "buffers:") buffers = v;
      else if (f[0] == "cached:") cached = v;
      else if (f[0] == "shmem:") shmem = v;
      else if (f[0] == "sreclaimable:") reclaimable = v;
      else if (f[0] == "swaptotal:") swapTotal = v;
      else if (f[0] == "swapfree:") swapFree = v;
    }
    t.PhysMem = total * 1024;
    // Cached already includes shared memory, which cannot be dropped like file cache, so shmem is
    // added back. In kB, total 8000, shmem 100, free 2000, buffers 200, reclaimable 300 and cached
    // 1500 give 4100 used. The factor 1024 turns kB into bytes.
    t.UsedPhysMem = (total + shmem - free - buffers - reclaimable - cached) * 1024;
    t.SwapMem = swapTotal * 1024;
    t.UsedSwapMem = (swapTotal - swapFree) * 1024;
  }
  if (sections.size() > 2 && !sections[2].empty()) {
    auto f = Fields(sections[2][0]);
    if (!f.empty()) t.RunTime = FloatOr0(f[0]);
  }
  if (sections.size() > 3) {
    for (const auto& line : sections[3]) {
      if (StartsWith(line, "pretty_name=")) {
        t.Version = std::string(TrimSet(std::string_view(line).substr(12), "\""));
        break;
      }
    }
  }
  return t;
}

// The first non-empty line is taken as the column header and dropped. Sizes are taken as 1 KiB
// blocks: "/dev/sda1 1000 400 600 40% /" gives 409600 bytes used, 614400 available and the path
// "/".
std::vector<DfInfo> parseDf(std::string_view text) {
  std::vector<DfInfo> out;
  auto lines = stringutil::Splitln(stringutil::TrimDoubleWhiteSpace(text));
  bool header = true;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (header) {
      header = false;
      continue;
    }
    auto f = Fields(line);
    // At least three fields are needed, both for f[2] and so that f.size() - 3 below cannot wrap
    // around.
    if (f.size() <= 2) continue;
    DfInfo d;
    d.FileSystem = std::string(f[0]);
    d.Used = IntOr0(f[2]) * 1024;
    d.Available = IntOr0(f[f.size() - 3]) * 1024;
    d.Path = std::string(f.back());
    out.push_back(std::move(d));
  }
  return out;
}

// Anything before the first marker, such as a login banner, is ignored. The chunk after it is the
// plain df that gets parsed; the last chunk, from df -h, goes unparsed into report, which may be
// null. Without a marker the text itself becomes the error.
std::vector<DfInfo> parseDfMix(std::string_view text, std::string* report) {
  size_t first = text.find(kDfMarker);
  if (first != std::string_view::npos) text.remove_prefix(first);
  auto chunks = SplitAt(text, kDfMarker);
  if (chunks.size() < 2) throw Error(std::string(text));
  if (report) *report = std::string(TrimSet(chunks.back(), "\r\n"));
  return parseDf(TrimSet(chunks[1], "\r\n"));
}

std::vector<IfConfig> parseIfConfig(std::string_view text) {
  std::vector<IfConfig> out;
  constexpr std::string_view ws = "\r\n\t ";
  for (auto block : SplitAt(text, kIfMarker)) {
    block = TrimSet(block, ws);
    if (block.empty()) continue;
    IfConfig c;
    for (const auto& raw : stringutil::Splitln(block)) {
      std::string_view line = TrimSet(raw, ws);
      auto after = [&](std::string_view prefix) { return std::string(TrimSet(line.substr(prefix.size()), ws)); };
      if (StartsWith(line, "Interface:")) {
        // 11 is the length of "Interface:" plus the space after it, so "Interface: eth0" gives
        // "eth0".
        c.Name = line.size() > 11 ? std::string(TrimSet(line.substr(11), ws)) : std::string();
      } else if (StartsWith(line, "IPv4:")) {
        c.IpV4 = after("IPv4:");
      } else if (StartsWith(line, "IPv6:")) {
        c.IpV6 = after("IPv6:");
      } else if (StartsWith(line, "TotalTX:")) {
        if (auto v = after("TotalTX:"); !v.empty()) c.TxBytes = IntOr0(v);
      } else if (StartsWith(line, "TotalRX:")) {
        if (auto v = after("TotalRX:"); !v.empty()) c.RxBytes = IntOr0(v);
      } else if (StartsWith(line, "MACAddress:")) {
        c.Mac = after("MACAddress:");
      }
    }
    // An interface is kept only with a name and at least one address, be it MAC, IPv4 or IPv6.
    if (!c.Name.empty() && (!c.Mac.empty() || !c.IpV4.empty() || !c.IpV6.empty())) out.push_back(std::move(c));
  }
  return out;
}

// The fields follow the query order in gpuCommand: name, utilization, temperature, memory used and
// total, power draw and limit. Lines with fewer than seven fields, such as a message instead of a
// table row, are skipped.
std::vector<NadiaGPU> parseNadiaGPU(std::string_view text) {
  std::vector<NadiaGPU> out;
  auto mem = [](std::string_view s) {
    int64_t v = stringutil::PureInt(s);
    // Shifting by 30 or 20 converts GiB or MiB to bytes; a value without "GiB" is taken as MiB, so
    // 512 becomes 536870912.
    return s.find("GiB") != std::string_view::npos ? v << 30 : v << 20;
  };
  for (const auto& raw : stringutil::Splitln(text)) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty()) continue;
    auto p = SplitAt(line, ", ");
    if (p.size() <= 6) continue;
    NadiaGPU g;
    g.Name = std::string(p[0]);
    g.Rate = PureFloatOr0(p[1]);
    g.Temperature = PureFloatOr0(p[2]);
    g.MemoryUsed = mem(p[3]);
    g.MemoryTotal = mem(p[4]);
    g.PowerDraw = PureFloatOr0(p[5]);
    g.PowerLimit = PureFloatOr0(p[6]);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<ProcessInfo> parseTopProcess(std::string_view text) {
  auto lines = SplitAt(strutil::TrimSpace(text), "\n");
  if (lines.size() < 2) throw Error("unexpected output format");
  std::vector<ProcessInfo> out;
  for (size_t i = 1; i < lines.size(); i++) {
    auto f = Fields(lines[i]);
    // A numeric second field tells a process row from other text; the command may be missing, so
    // seven fields are enough.
    if (f.size() <= 6 || !IsDecimal(f[1])) continue;
    ProcessInfo p;
    p.User = std::string(f[0]);
    p.PID = std::string(f[1]);
    p.Cpu = FloatOr0(f[2]);
    p.MemRate = FloatOr0(f[3]);
    // ps gives the resident size in KiB.
    p.Memory = IntOr0(f[4]) * 1024;
    // Only the main state letter is kept: "Ssl" becomes "S".
    p.Status = std::string(f[5].substr(0, 1));
    p.Name = std::string(f[6]);
    // Fields split the command line at whitespace, so it is rejoined with single spaces.
    for (size_t k = 7; k < f.size(); k++) {
      if (k > 7) p.Command += ' ';
      p.Command += f[k];
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Returns milliseconds since the epoch, or nullopt when any part deviates from the layout below.
std::optional<int64_t> parseDockerTime(std::string_view s) {
  // yyyy-mm-dd hh:mm:ss[.frac] +hhmm ZONE
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t fracMs = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return std::nullopt;
    // Cut or padded to exactly three digits, the fraction reads as milliseconds: ".5" gives 500
    // and ".123456" gives 123.
    std::string frac(s.substr(start, std::min<size_t>(i - start, 3)));
    while (frac.size() < 3) frac += '0';
    fracMs = std::stoi(frac);
  }
  if (i >= s.size() || s[i] != ' ') return std::nullopt;
  i++;
  int oh, om;
  if (i + 5 > s.size() || (s[i] != '+' && s[i] != '-') || !digits(i + 1, 2, oh) || !digits(i + 3, 2, om))
    return std::nullopt;
  int sign = s[i] == '-' ? -1 : 1;
  i += 5;
  if (i >= s.size() || s[i] != ' ' || i + 1 >= s.size()) return std::nullopt;
  // A zone name may itself be numeric, such as "+03", so signs are allowed next to letters and
  // digits.
  for (size_t k = i + 1; k < s.size(); k++)
    if (!std::isalnum(static_cast<unsigned char>(s[k])) && s[k] != '+' && s[k] != '-') return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, independent of this machine's time zone; subtracting the
  // offset then gives the true instant. 10:00 at +0200 becomes 08:00 UTC.
  int64_t epoch = int64_t(timegm(&tm)) - sign * (oh * 3600 + om * 60);
  return epoch * 1000 + fracMs;
}

// Fields are cut at the ',' sequence, quotes included, that kDockerTemplate puts between them, and
// their order must stay the same in both places.
std::vector<DockerProcessInfo> parseDockerPs(std::string_view text) {
  std::vector<DockerProcessInfo> out;
  for (const auto& line : stringutil::Splitln(text)) {
    auto f = SplitAt(line, "','");
    if (f.size() < 11 || f[0].empty()) continue;
    DockerProcessInfo d;
    // The command asks for untruncated output, so the ID is shortened here to its usual 12
    // characters.
    d.ID = std::string(f[0].substr(0, 12));
    d.Image = std::string(f[1]);
    d.Mounts = SplitList(strutil::TrimSpace(TrimSet(f[2], "[]")), ',');
    d.Size = std::string(f[3]);
    d.Networks = SplitList(strutil::TrimSpace(f[4]), ',');
    d.Command = std::string(f[5]);
    d.RunningFor = std::string(f[6]);
    // A creation time that cannot be read becomes 0 and the container is still listed.
    d.Created = parseDockerTime(f[7]).value_or(0);
    d.Status = std::string(f[8]);
    d.Ports = SplitList(f[9], ',');
    d.Name = std::string(f[10]);
    out.push_back(std::move(d));
  }
  return out;
}

// Chunk 0 is whatever came before the first section marker and is ignored; then follow the host
// counters, the interfaces and the disks. A chunk that is missing or blank leaves its part of the
// summary untouched, but text without any marker throws.
ServerInfoSummary parseSummary(const TopInfo* prev, std::string_view text) {
  text = TrimSet(text, "\r\t\n ");
  auto chunks = SplitAt(text, kSection);
  if (chunks.size() < 2) throw Error("no data");
  ServerInfoSummary s;
  constexpr std::string_view ws = "\r\t\n ";
  if (auto top = TrimSet(chunks[1], ws); !top.empty()) s.top = parseTopInfo(prev, top);
  if (chunks.size() > 2)
    if (auto ifs = TrimSet(chunks[2], ws); !ifs.empty()) s.ifConfigs = parseIfConfig(ifs);
  if (chunks.size() > 3) {
    if (auto df = TrimSet(chunks[3], ws); !df.empty()) {
      try {
        s.dfs = parseDfMix(df, &s.report);
      } catch (const std::exception&) {
        // The summary reports what it could read; the disk figures stay empty.
      }
    }
  }
  return s;
}

}  // namespace tolvan::remotecontrol::ssh::widget
