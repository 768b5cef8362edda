// Checks shared by the drivers' peer tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::sqlx::peertest {

// Runs a statement that would take 30 s, cancels its context after 300 ms,
// and expects the call to end with the cancel within a second of it; then polls
// serverCount (the statement's rows in the server's process list) until it
// is "0\n", for at most a second.
inline void ExpectCancelStopsOnServer(DB& db, const std::string& sql, const std::function<std::string()>& serverCount) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int64_t> cancelledAt{0};
  std::thread t([cancel = cancel, &cancelledAt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  EXPECT_THROW(db.QueryRow(c, sql), CanceledError);
  auto ended = Clock::now();
  t.join();
  EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelledAt.load())), std::chrono::seconds(1));
  std::string left;
  for (auto until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;) {
    left = serverCount();
    if (left == "0\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, "0\n");
  // The connection went back to the handle and works.
  EXPECT_EQ(db.QueryRow(Context(), "SELECT 2")[0].AsInt(), 2);
  EXPECT_EQ(db.Stats().inUse, 0);
}

}  // namespace tolvan::sqlx::peertest
