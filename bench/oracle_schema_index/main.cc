// Builds the schema index of one schema of N tables x 50 columns (1,000 by
// default: 50,000 columns) from the scripted stand-in server, which answers
// the three dictionary statements from a script, and times:
//   - the build (statements, grouping, JSON, file write);
//   - a new session's read and decode of the index file, beside
//     `jq -c . <file> > /dev/null` on the same file;
// and prints the file size and the heap the session's index takes.
//
//   oracle_schema_index_bench [tables]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

using namespace tolvan;
namespace ora = tolvan::oracle::schema;
using json = nlohmann::json;
using Sec = std::chrono::duration<double>;

namespace {

// Times cold builds and warm reads of one on-disk index. Bench generates rows, hands them to the
// scripted driver, then runs two loops over the same identity: the first removes the index file
// before each call, the second leaves the last build's file in place and gives each call an empty
// session map. The loops must stay in this order, because the second loop, jq and the size figure
// all use the file that the first one leaves behind.
double Time(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

// Wraps each name in an object of its own, the form the script uses for result columns:
// Names({"OWNER"}) gives [{"name":"OWNER"}].
json Names(std::initializer_list<const char*> names) {
  json c = json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int runs = 3;
  json objects = json::array(), columns = json::array();
  for (int t = 0; t < tables; t++) {
    std::string name = "T" + std::to_string(t);
    // Tables 0, 3, 6 and so on carry a comment and the others a null, so both cases pass through
    // the build.
    objects.push_back({"HR", name, "TABLE", t % 3 ? json(nullptr) : json("a table")});
    // Column 0 is a NUMBER and the other 49 are VARCHAR2. Column 1 has quotes in its comment,
    // which JSON must escape on writing and decode on reading.
    for (int c = 0; c < 50; c++)
      columns.push_back({"HR", name, "COL_" + std::to_string(c), c ? "VARCHAR2" : "NUMBER",
                         c == 1 ? json("a \"noted\" column") : json(nullptr)});
  }
  // The first rule is keyed by the statement's own constant, the other two by the alias that opens
  // the select list. The names in each rule stand in the same order as the values pushed above, so
  // a column added to one must be added to the other.
  json script = {{"rules",
                  {{{"sql", ora::statements::kIndexSchema}, {"columns", Names({"OWNER"})}, {"rows", {{"HR"}}}},
                   {{"regex", "^SELECT t\\.OWNER"},
                    {"columns", Names({"OWNER", "TABLE_NAME", "TABLE_TYPE", "COMMENTS"})},
                    {"rows", objects}},
                   {{"regex", "^SELECT c\\.OWNER"},
                    {"columns", Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "COMMENTS"})},
                    {"rows", columns}}}}};
  // Declared before env and so destroyed after it: the directory outlasts the environment that
  // points to it.
  testpeer::TempDir home("oracle-schema-index-bench-");
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = home.path(); });
  oracle::mapper::RegisterOracleDbUtil();
  sqlx::scripted::ScriptedDriver::RegisterOracleAndDm();
  // The script is filed under the same host name that conf and the connection URL use below; the
  // three must change together.
  sqlx::scripted::ScriptedDriver::SetScript("bench.oracle", script.dump());

  auto conf = std::make_shared<common::ConnConf>();
  conf->dbType = common::DBType::Oracle;
  conf->host = "bench.oracle";
  conf->port = 1521;
  conf->user = "HR";
  auto db = sqlx::DB::Open("oracle", "oracle://hr:pw@bench.oracle:1521/S");
  auto ex = sqlx::NewExecutor(db);
  // Each call makes a new SessionMap while conf is shared, so no run finds entries that an earlier
  // run left in memory.
  auto scope = [&] { return ora::CacheScope{std::make_shared<ora::SessionMap>(), conf, Context(), nullptr}; };
  // This has to be the identity GetSchemaShort uses for the same conf and schema. Otherwise Remove
  // would miss the file, and later build runs could time a read instead.
  std::string identity = ora::CacheIdentity("schema-short", *conf, "HR");
  std::string path = indexcache::PathOf(identity);
  std::string jq = testpeer::FindProgram({"jq"});
  double build = 1e9, read = 1e9, cli = 1e9;
  size_t count = 0;
  for (int i = 0; i < runs; i++) {
    indexcache::Remove(identity);
    // The timed span includes the walk that counts columns. The count restarts in each run, so
    // 1,000 tables end at 50,000 and not at 150,000; a null Tables or Columns adds nothing.
    build = std::min(build, Time([&] {
      auto list = ora::GetSchemaShort(scope(), false, "HR", *ex);
      count = 0;
      for (auto& s : *list)
        if (s.Tables)
          for (auto& t : *s.Tables) count += t.Columns ? t.Columns->size() : 0;
    }));
  }
  size_t heap = 0;
  for (int i = 0; i < runs; i++) {
    // Held outside the timed lambda so that its map is still alive at the second heap reading. The
    // returned list is a discarded temporary, gone by then unless the session shares it.
    auto session = scope();
    size_t before = mallinfo2().uordblks;
    read = std::min(read, Time([&] { ora::GetSchemaShort(session, false, "HR", *ex); }));
    heap = mallinfo2().uordblks - before;
    testpeer::ProcessOptions po;
    po.logFile = "/dev/null";
    cli = std::min(cli, Time([&] {
      // The time runs from process start until a poll sees the exit, so the 200 microsecond sleep
      // can add a little to it.
      testpeer::Process p({jq, "-c", ".", path}, po);
      while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
  }
  auto size = std::filesystem::file_size(path);
  std::printf("schema index of %d tables x 50 columns (%zu columns), best of %d\n", tables, count, runs);
  std::printf("%-44s %10.3f s\n", "build (3 statements, grouping, JSON, file)", build);
  std::printf("%-44s %10.3f s\n", "new session's file read and decode", read);
  std::printf("%-44s %10.3f s\n", "jq -c . on the same file", cli);
  // Below 1 the index read is the faster: 0.30 s against 0.25 s gives 1.20, within the goal. The
  // goals are only printed and don't change the exit status.
  std::printf("read / jq: %.2f (goal <= 1.5)\n", read / cli);
  std::printf("file: %.1f MiB, session heap: %.1f MiB (goal <= 4x the file)\n", size / 1048576.0, heap / 1048576.0);
  return 0;
}

// Bench lets exceptions through, such as std::stoi's on a table count that isn't a number; here
// they become one line on stderr and exit status 1.
int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "oracle_schema_index_bench: %s\n", e.what());
    return 1;
  }
}
