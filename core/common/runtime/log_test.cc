#include "core/common/runtime/log.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace tolvan {
namespace {

// Detached tasks may still log while the process exits; the logger must
// outlive every static destructor, so a line written at exit is harmless.
TEST(LogTest, LoggingDuringExitIsSafe) {
  // A fresh copy of this program runs the statement, so the logger is made
  // only after the exit handler below was registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { log::Warn("late line {}", 2); });
        log::Info("first line {}", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late line 2");
}

}  // namespace
}  // namespace tolvan
