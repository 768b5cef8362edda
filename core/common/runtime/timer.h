// One process-wide timer thread for deadlines and periodic passes: callbacks
// must be short (cancel a context, notify, start a task).
#pragma once

#include <cstdint>
#include <functional>

#include "core/common/runtime/context.h"

namespace tolvan::timer {

// Runs fn on the timer thread at the time; returns an id for Stop.
uint64_t AfterFunc(TimePoint when, std::function<void()> fn);
inline uint64_t AfterFunc(Duration d, std::function<void()> fn) { return AfterFunc(Clock::now() + d, std::move(fn)); }
// True when the callback was stopped before it ran.
bool Stop(uint64_t id);

}  // namespace tolvan::timer
