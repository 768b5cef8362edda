/*
 * Connects the peer tests to the page client: a scenario runs against the shared backend and
 * leaves JSON files in a folder, which Seen reads back by name. ServeTestTab must come first, as
 * it registers the routes the scenarios talk to.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::testdialect::testing {

void ServeTestTab() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& be = pageclient::Backend::Shared();
    be.Register("database", bootstrap::RegisterInProcessRoutes);
    be.Register("database", RegisterRoutes);
  });
}

void RunJobs(const Json& record, const std::string& dir, const Json& jobs) {
  Json args = {{"record", record}, {"dir", dir}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "export", "jobs", args.dump(), 300);
  // A failure here returns from this function alone; the calling test goes on.
  ASSERT_TRUE(r.ok) << r.output;
}

Json MariaDbRecord() {
  auto& db = testpeer::MariaDb::Shared();
  return {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
}

void RunCopy(const std::string& scenario, const Json& args) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "copy", scenario, args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error; Seen then fails in
  // Json::parse, which throws on empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json Seen(const std::string& dir, const std::string& name) { return Json::parse(ReadFile(dir + "/" + name + ".json")); }

}  // namespace tolvan::testdialect::testing
