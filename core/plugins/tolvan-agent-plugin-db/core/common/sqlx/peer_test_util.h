// Checks shared by the drivers' peer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::sqlx::peertest {

// Runs a statement that would take 30 s, cancels its context after 300 ms,
// and expects the call to end with the cancel within 2 s; then polls
// serverCount (the statement's rows in the server's process list) until it
// is "0\n", for at most a second.
inline void ExpectCancelStopsOnServer(DB& db, const std::string& sql, const std::function<std::string()>& serverCount) {
  auto [c, cancel] = WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto t0 = Clock::now();
  EXPECT_THROW(db.QueryRow(c, sql), CanceledError);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  t.join();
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
