// Small helpers the benchmark programs share.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/context.h"

namespace tolvan::bench {

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Seconds(Clock::time_point t0) { return Seconds(Clock::now() - t0); }

// Polls f every step until it holds or timeout passes; f's last answer.
template <class F>
bool Eventually(F f, Clock::duration timeout, Clock::duration step = std::chrono::milliseconds(20)) {
  for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(step)) {
    if (f()) return true;
  }
  return f();
}

// This process's peak resident size so far.
inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Lowers the peak that /proc/self/status shows (VmHWM) to what the process
// holds now, so that the next reading of it covers what came after.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// User and system CPU seconds so far of this process (RUSAGE_SELF) or of
// its reaped children and theirs (RUSAGE_CHILDREN).
inline double CpuSecondsOf(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
inline double CpuSeconds() { return CpuSecondsOf(RUSAGE_SELF); }
inline double ChildCpuSeconds() { return CpuSecondsOf(RUSAGE_CHILDREN); }

// The middle figure, or the mean of the two middle ones; 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Prints the same-run ratios of a pairing (ours against the program beside
// it, above 1 when ours is faster): each run's, their median and range, and
// the machine's load at the end.
inline void PrintRatios(const std::string& what, const std::vector<double>& ratios) {
  if (ratios.empty()) return;
  auto sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) load[0] = -1;
  std::string each;
  for (double r : ratios) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", each.empty() ? "" : " ", r);
    each += one;
  }
  std::printf("%s: ratio median %.2f, range %.2f-%.2f of %zu runs [%s] (load %.1f)\n", what.c_str(), Median(ratios),
              sorted.front(), sorted.back(), sorted.size(), each.c_str(), load[0]);
}

// The number printed right after key in a scenario's output; 0 without one.
inline double After(const std::string& out, const std::string& key) {
  auto at = out.find(key);
  return at == std::string::npos ? 0 : std::stod(out.substr(at + key.size()));
}

}  // namespace tolvan::bench
