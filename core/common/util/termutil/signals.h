// SIGINT and SIGTERM for the bars: a watcher is told of each signal while the
// process handles it as it would without any watcher (the handler that was
// installed before runs too; without one the default action follows).
#pragma once

#include <cstdint>
#include <functional>

namespace tolvan::termutil::internal {

// fn runs in the package's signal task, never in the signal handler.
uint64_t WatchSignals(std::function<void(int)> fn);
void UnwatchSignals(uint64_t id);

}  // namespace tolvan::termutil::internal
