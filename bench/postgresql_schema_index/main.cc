// Builds the completion index of a database of N tables x 20 columns
// (10,000 by default) from a PostgreSQL this program starts on loopback, and
// times:
//   - the build (three statements, grouping, file write) beside the same
//     three statements run by `psql -At` to /dev/null;
//   - a new session's read of the index file;
// and prints the file size and the heap the session's index takes.
//
//   postgresql_schema_index_bench [tables]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

using namespace tolvan;
namespace pgschema = tolvan::postgresql::schema;
using Sec = std::chrono::duration<double>;

namespace {

// Fills a fresh server with tables, then compares index builds and reads with psql running the
// same statements. Build and psql take turns within one loop, so both meet similar machine load.
// Each build starts by removing the index file; the read loop comes afterwards because it needs
// the file the last build wrote. Both printed ratios divide by the best psql time.
double Time(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

// Times the client's whole life, from start to the poll that sees it gone, with its output sent to
// /dev/null. The password goes through PGPASSWORD, which psql reads instead of prompting.
double RunClient(const std::vector<std::string>& argv, const std::string& password) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.env = {{"PGPASSWORD", password}};
  return Time([&] {
    testpeer::Process p(argv, o);
    while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
}

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int runs = 3;
  // Declared first and so destroyed last, after the database handle and executor that connect to
  // it.
  testpeer::Postgres pg;
  // Sends 200 tables per call. The inner bound trims the last batch: 450 tables go as 0-199,
  // 200-399 and 400-449.
  for (int from = 0; from < tables; from += 200) {
    // Makes the new tables belong to the account that the index build connects as. Each batch sets
    // it again, so none relies on session state from the one before.
    std::string sql = "SET ROLE " + pg.user() + ";";
    for (int t = from; t < std::min(tables, from + 200); t++) {
      std::string name = "t" + std::to_string(t);
      sql += "CREATE TABLE " + name + " (id int PRIMARY KEY";
      // Starts at 1 because id is already the first column: id plus c1 to c19 makes 20.
      for (int c = 1; c < 20; c++) sql += ", c" + std::to_string(c) + " varchar(40)";
      sql += "); COMMENT ON TABLE " + name + " IS 'table';";
    }
    pg.Sql(sql, pg.database());
  }
  testpeer::TempDir home("pg-schema-index-bench-");
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = home.path(); });

  auto conf = std::make_shared<common::ConnConf>();
  conf->dbType = common::DBType::PostgreSQL;
  conf->host = pg.host();
  conf->port = pg.port();
  conf->user = pg.user();
  auto db = sqlx::DB::Open("postgres", "postgres://" + pg.user() + ":" + pg.password() + "@127.0.0.1:" +
                                           std::to_string(pg.port()) + "/" + pg.database());
  auto ex = sqlx::NewExecutor(db);
  // The same version goes to the scope and to SchemaShortStatements, so that psql is given the
  // statements chosen for the version the build uses.
  const common::Version v("15.0");
  // Makes a new SessionMap on each call, which leaves the index file as the only thing carried
  // from one run to the next.
  auto scope = [&] { return pgschema::CompletionScope{std::make_shared<pgschema::SessionMap>(), conf, common::DBType::PostgreSQL, v}; };
  std::string identity = pgschema::SchemaShortIdentity(*conf, pg.database());
  std::string three;
  // Joined into a single -c argument, so psql pays for its start and connection once for all the
  // statements.
  for (auto& s : pgschema::SchemaShortStatements(common::DBType::PostgreSQL, v)) three += s + ";\n";
  double build = 1e9, cli = 1e9, read = 1e9;
  size_t columns = 0;
  for (int i = 0; i < runs; i++) {
    indexcache::Remove(identity);
    // Walks every schema in the list, not just the one holding the test tables, so 10,000 tables
    // give more than 200,000 columns when system schemas are listed.
    build = std::min(build, Time([&] {
      auto list = pgschema::GetSchemaShort(scope(), false, pg.database(), *ex);
      columns = 0;
      for (auto& s : *list)
        if (s.Tables)
          for (auto& t : *s.Tables) columns += t.Columns ? t.Columns->size() : 0;
    }));
    // -X skips the startup file, and -At prints bare unaligned rows, which keeps psql's own
    // formatting cost low.
    cli = std::min(cli, RunClient({testpeer::Postgres::BinDir() + "/psql", "-X", "-q", "-At", "-h", pg.host(), "-p",
                                   std::to_string(pg.port()), "-U", pg.user(), "-d", pg.database(), "-c", three},
                                  pg.password()));
  }
  size_t heap = 0;
  for (int i = 0; i < runs; i++) {
    // Outlives the timed call so that what its map holds still counts in the second heap reading.
    auto session = scope();
    size_t before = mallinfo2().uordblks;
    read = std::min(read, Time([&] { pgschema::GetSchemaShort(session, false, pg.database(), *ex); }));
    // Overwritten in each run: the printed heap is the last run's, while the read time is the best
    // of the three.
    heap = mallinfo2().uordblks - before;
  }
  auto size = std::filesystem::file_size(indexcache::PathOf(identity));
  std::printf("completion index of %d tables x 20 columns (%zu columns with the system schemas), best of %d\n", tables,
              columns, runs);
  std::printf("%-40s %10.3f s\n", "build (3 statements, grouping, file)", build);
  std::printf("%-40s %10.3f s\n", "psql -At, same statements", cli);
  std::printf("%-40s %10.3f s\n", "new session's file read", read);
  // With psql at 1.0 s, a build of 1.2 s gives 1.20 and a file read of 0.2 s gives 0.20, both
  // within their goals.
  std::printf("build / client: %.2f (goal <= 1.5)\n", build / cli);
  std::printf("file read / client: %.2f (goal <= 0.25)\n", read / cli);
  std::printf("file: %.1f MiB, session heap: %.1f MiB\n", size / 1048576.0, heap / 1048576.0);
  return 0;
}

// Turns an exception from setup or a run into one stderr line and exit status 1.
int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "postgresql_schema_index_bench: %s\n", e.what());
    return 1;
  }
}
