// What the editor's and the explained runs' peer tests share: one MariaDB
// that rolls a transaction back at a lock wait time-out (1 s), the backend
// with the page's schema files, and the tables ex.t (InnoDB) and ex.tm
// (MyISAM), rows (1,10), (2,20), (3,30) each.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/http/static.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::mysql::editortest {

inline testpeer::MariaDb& Server() {
  static testpeer::MariaDb db({"--innodb-rollback-on-timeout=ON", "--innodb-lock-wait-timeout=1"});
  return db;
}

inline constexpr const char* kRows = "1\t10\n2\t20\n3\t30\n";

inline void StartBackend() {
  Server();
  static bool started = [] {
    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    testing::ServePageSchemas();
    return true;
  }();
  (void)started;
}

inline void LoadTables() {
  Server().Sql(
      "DROP DATABASE IF EXISTS ex; CREATE DATABASE ex;"
      "CREATE TABLE ex.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
      "CREATE TABLE ex.tm (id INT PRIMARY KEY, v INT) ENGINE=MyISAM;"
      "INSERT INTO ex.t VALUES (1,10),(2,20),(3,30); INSERT INTO ex.tm VALUES (1,10),(2,20),(3,30);");
}

inline nlohmann::ordered_json Args() {
  auto& db = Server();
  return {{"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}, {"schema", "ex"}};
}

inline pageclient::ScenarioResult RunScenario(const std::string& scenario, const nlohmann::ordered_json& args) {
  return pageclient::RunScenario(pageclient::Backend::Shared().Port(), "database-editor", scenario, args.dump());
}

// Waits until a "SELECT SLEEP(30)" runs on the server, writes the gate file
// the scenario waits for, and returns the milliseconds until the statement
// left the server (-1 when it never ran or never left).
inline int64_t OpenGateWhileSleeping(const std::string& gate) {
  using namespace std::chrono_literals;
  auto sleeping = [] {
    return std::stoi(Server().Sql(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30)%'"));
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (sleeping() == 0) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(20ms);
  }
  auto opened = std::chrono::steady_clock::now();
  std::ofstream(gate) << "1";
  while (sleeping() != 0) {
    if (std::chrono::steady_clock::now() > opened + 30s) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count();
}

// Runs a scenario that closes its channel during "SELECT SLEEP(30)" once
// args.gate exists, and expects the statement to leave the server soon
// after (5 s: a busy machine).
inline void ExpectClosingStopsTheStatement(const std::string& scenario) {
  testpeer::TempDir dir("editor-gate");
  std::string gate = dir.path() + "/running";
  std::atomic<int64_t> stoppedAfterMs{-1};
  std::thread watch([&] { stoppedAfterMs = OpenGateWhileSleeping(gate); });
  auto args = Args();
  args["gate"] = gate;
  auto r = RunScenario(scenario, args);
  watch.join();
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_GE(stoppedAfterMs.load(), 0) << "the statement did not end on the server";
  EXPECT_LT(stoppedAfterMs.load(), 5000);
}

}  // namespace tolvan::mysql::editortest
