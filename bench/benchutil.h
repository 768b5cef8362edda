// Small helpers the benchmark programs share.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/common/runtime/context.h"

namespace tolvan::bench {

inline double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// This process's peak resident size so far.
inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Lowers the peak that /proc/self/status shows (VmHWM) to what the process
// holds now, so that the next reading of it covers what came after.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// This process's user and system CPU seconds so far.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The number printed right after key in a scenario's output; 0 without one.
inline double After(const std::string& out, const std::string& key) {
  auto at = out.find(key);
  return at == std::string::npos ? 0 : std::stod(out.substr(at + key.size()));
}

}  // namespace tolvan::bench
