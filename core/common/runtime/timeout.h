// A wait that passed its time limit ("timeout"): a channel read, a pool
// waiting for a connection. Callers compare it by type.
#pragma once

#include "core/common/runtime/error.h"

namespace tolvan {

class TimeoutError : public Error {
 public:
  TimeoutError() : Error("timeout") {}
};

}  // namespace tolvan
