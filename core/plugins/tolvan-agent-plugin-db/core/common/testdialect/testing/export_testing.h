// What the export peer tests share: the backend with the test tab, the
// page client's export scenarios, and reading what a job saw.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testdialect::testing {

using Json = nlohmann::ordered_json;

// Serves the database plugin's routes and the test tab, once per binary.
void ServeTestTab();

// Runs the "jobs" scenario: each job {kind, request, name} on one tab, its
// file and messages left in dir/<name> and dir/<name>.json.
void RunJobs(const Json& record, const std::string& dir, const Json& jobs);

// The test tab's connection record of the shared MariaDB server.
Json MariaDbRecord();

// Runs a scenario of the two-tab jobs (scenarios/copy.js).
void RunCopy(const std::string& scenario, const Json& args);

// What the page saw of one job: info, progress, errors, close, download.
Json Seen(const std::string& dir, const std::string& name);
std::string ReadFile(const std::string& path);

}  // namespace tolvan::testdialect::testing
