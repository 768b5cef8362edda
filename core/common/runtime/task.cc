/*
 * Moves the name and function into the detached thread's own closure, so neither depends on the
 * caller's variables once Go returns.
 */
#include "core/common/runtime/task.h"

#include <thread>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"

namespace tolvan {

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      log::Error("task {} failed: {}", name, CurrentExceptionMessage());
    }
  }).detach();
}

}  // namespace tolvan
