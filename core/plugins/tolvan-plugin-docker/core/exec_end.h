// Over "nc -U" on an SSH host the engine's end of an exec's stream never
// reaches us: only the engine knows when the exec is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace tolvan::docker {

// Reads a stream whose end may never come. Output quiet for `quiet` asks
// `over` whether the exec has ended (it may throw to fail the reading); a
// running one is read on. Once it ended, what is still on its way is read
// until the stream rests for `rest`, then the reading ends (0). The Stream
// has Read and SetReadDeadline as net::Conn has them.
template <class Stream>
class ExecEndReader {
 public:
  ExecEndReader(Stream& s, Clock::duration quiet, Clock::duration rest, std::function<bool()> over)
      : s_(s), quiet_(quiet), rest_(rest), over_(std::move(over)) {}

  size_t Read(void* p, size_t n) {
    for (;;) {
      s_.SetReadDeadline(Clock::now() + (ended_ ? rest_ : quiet_));
      try {
        return s_.Read(p, n);
      } catch (...) {
        if (!IsError<net::TimeoutError>(std::current_exception())) throw;
      }
      if (ended_) return 0;
      if (!over_()) continue;
      ended_ = true;
      if (rest_ <= Clock::duration::zero()) return 0;
    }
  }

 private:
  Stream& s_;
  Clock::duration quiet_, rest_;
  std::function<bool()> over_;
  bool ended_ = false;
};

}  // namespace tolvan::docker
