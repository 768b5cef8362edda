// Small helpers the benchmark programs share.
#pragma once

#include <sys/resource.h>

#include <chrono>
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

// The number printed right after key in a scenario's output; 0 without one.
inline double After(const std::string& out, const std::string& key) {
  auto at = out.find(key);
  return at == std::string::npos ? 0 : std::stod(out.substr(at + key.size()));
}

}  // namespace tolvan::bench
