// Builds the schema index of a schema of N tables x 20 columns (5,000 by
// default) from a MariaDB this program starts on loopback, and times:
//   - the build (three statements, grouping, file write) beside the same
//     three statements run by `mariadb --batch --quick` to /dev/null;
//   - a new session's read of the index file;
// and prints the file size and the heap the session's index takes.
//
//   mysql_schema_index_bench [tables]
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
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

// Wall time of one call of fn. If fn throws, the exception passes through and no time is returned.
double Time(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

// The Process lives inside the timed function, so its start, the polling every 200 us and its
// destruction all count.
double RunClient(const std::vector<std::string>& argv) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  return Time([&] {
    testpeer::Process p(argv, o);
    while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
}

// Each call makes an empty session map, so a lookup through the returned scope cannot be answered
// from what an earlier session holds in memory. The connection settings are shared, not copied.
mysql::schema::CacheScope NewSession(const std::shared_ptr<const common::ConnConf>& conf) {
  mysql::schema::CacheScope s;
  s.session = std::make_shared<mysql::schema::SessionMap>();
  s.conf = conf;
  return s;
}

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 5000;
  const int runs = 3;
  testpeer::MariaDb my({"--innodb-file-per-table=0", "--innodb-buffer-pool-size=256M"});
  my.Sql("CREATE DATABASE big");
  // In pieces: one argument of the client holds at most 128 KiB.
  for (int from = 0; from < tables; from += 40) {
    std::string sql = "USE big;";
    // The last piece may be smaller: 100 tables give pieces of 40, 40 and 20.
    for (int t = from; t < std::min(tables, from + 40); t++) {
      sql += "CREATE TABLE t" + std::to_string(t) + " (id INT PRIMARY KEY";
      // Columns c1 to c19 plus id make the 20 columns per table.
      for (int c = 1; c < 20; c++) sql += ", c" + std::to_string(c) + " VARCHAR(40) COMMENT 'column " + std::to_string(c) + "'";
      sql += ") COMMENT 'table';";
    }
    my.Sql(sql);
  }
  testpeer::TempDir home("mysql-schema-index-bench-");
  // Points the plugin's root directory at the temporary one. env is declared after home, so it is
  // destroyed first, while the directory still exists.
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = home.path(); });

  auto conf = std::make_shared<common::ConnConf>();
  conf->host = "127.0.0.1";
  conf->port = my.port();
  conf->user = my.user();
  auto db = sqlx::DB::Open("mysql", my.user() + ":" + my.password() + "@tcp(127.0.0.1:" + std::to_string(my.port()) + ")/big");
  auto ex = sqlx::NewExecutor(db);
  // Names the index of schema "big" for this connection. It has to match the identity under which
  // GetSchemaShort stores the index: Remove and file_size below find the file through it.
  std::string identity = mysql::schema::CacheIdentity("schema-short", *conf, "big");

  // The four system schemas are listed beside "big", which is why the printed column count is
  // higher than tables x 20.
  std::string in = "('sys','mysql','information_schema','performance_schema','big')";
  // The statements are joined by "; ", the text the function below splits at, so no statement may
  // contain it. The client gets the whole string at once.
  std::string three = "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME in " + in +
                      "; SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, t.TABLE_COMMENT FROM "
                      "information_schema.TABLES as t WHERE t.TABLE_SCHEMA in " + in +
                      "; SELECT TABLE_SCHEMA,TABLE_NAME,COLUMN_NAME,COLUMN_TYPE,COLUMN_COMMENT FROM "
                      "information_schema.COLUMNS WHERE TABLE_SCHEMA in " + in + " ORDER BY ORDINAL_POSITION ASC";
  std::string client = testpeer::FindProgram({"mariadb", "mysql"});
  // The three statements alone through the access layer, every cell touched.
  auto statements = [&] {
    size_t bytes = 0;
    size_t start = 0;
    while (start < three.size()) {
      // For the last statement find gives npos; the substring then runs to the end of the text and
      // the loop stops after its rows are read.
      size_t end = three.find("; ", start);
      auto rows = db->Query(Context(), three.substr(start, end == std::string::npos ? std::string::npos : end - start));
      // Adding up the sizes makes the loop read each value as a string, so fetching and converting
      // the rows is part of the measured time.
      while (rows.Next())
        for (auto& v : rows.Values()) bytes += v.Str().size();
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return bytes;
  };
  // High start values that the first round replaces; min then keeps the best of the runs.
  double build = 1e9, cli = 1e9, read = 1e9, plain = 1e9;
  size_t columns = 0;
  for (int i = 0; i < runs; i++) {
    // Deletes the index file before the clock starts. Together with the new session this forces a
    // real build each round; with the file left in place, later rounds would time a file read.
    indexcache::Remove(identity);
    build = std::min(build, Time([&] {
      auto list = mysql::schema::GetSchemaShort(NewSession(conf), false, "big", *ex);
      // Set back to zero in each round, or three rounds would report three times the columns. The
      // counting is inside the timed part but only walks lists in memory.
      columns = 0;
      for (auto& s : *list)
        for (auto& t : s.Tables) columns += t.Columns.size();
    }));
    plain = std::min(plain, Time([&] { statements(); }));
    cli = std::min(cli, RunClient({client, "--no-defaults", "--batch", "--quick", "-h", "127.0.0.1", "-P",
                                   std::to_string(my.port()), "-u", my.user(), "-p" + my.password(), "-e", three}));
  }
  size_t heap = 0;
  // Nothing is removed in this loop: it relies on the file left by the last build round, and each
  // new session has to load its index from there.
  for (int i = 0; i < runs; i++) {
    // Declared outside the timed function so that the session, and the index it holds, is still
    // alive when the heap is read the second time.
    auto session = NewSession(conf);
    size_t before = mallinfo2().uordblks;
    read = std::min(read, Time([&] { mysql::schema::GetSchemaShort(session, false, "big", *ex); }));
    // uordblks is the number of bytes in allocated blocks, so the difference is what the load left
    // allocated. Unlike the read time, the value kept is that of the last run, not the lowest.
    heap = mallinfo2().uordblks - before;
  }
  auto size = std::filesystem::file_size(indexcache::PathOf(identity));
  std::printf("schema index of %d tables x 20 columns (%zu columns with the system schemas), best of %d\n", tables,
              columns, runs);
  std::printf("%-40s %10.3f s\n", "build (3 statements, grouping, file)", build);
  std::printf("%-40s %10.3f s\n", "the statements alone, access layer", plain);
  std::printf("%-40s %10.3f s\n", "mariadb --batch --quick, same statements", cli);
  std::printf("%-40s %10.3f s\n", "new session's file read", read);
  // Values below 1 mean the build beats the client: 3 s against 2 s is 1.50, exactly the goal.
  std::printf("build / client: %.2f (goal <= 1.5)\n", build / cli);
  std::printf("file read / client: %.2f (goal <= 0.25)\n", read / cli);
  // 1048576 is the bytes in one MiB. A heap of 40 MiB for a 10 MiB file gives 4.00, the upper
  // limit of the goal.
  std::printf("file: %.1f MiB, session heap: %.1f MiB, heap / file: %.2f (goal <= 4)\n", size / 1048576.0,
              heap / 1048576.0, double(heap) / double(size));
  return 0;
}

// An exception from Bench, such as stoi's for a table count that is not a number, ends here as a
// message on stderr and exit code 1.
int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mysql_schema_index_bench: %s\n", e.what());
    return 1;
  }
}
