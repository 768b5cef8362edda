// Exports the structure of a database of N tables x 20 columns (5,000 by
// default, with 50 views and 50 routines) through the MySQL tab's
// "exportSchema" channel without data, the file fetched by curl to
// /dev/null, beside `mariadb-dump --no-data --routines` of the same database
// writing to /dev/null. Prints the seconds of each (the best of 3) and
// their ratio.
//
//   mysql_schema_export_bench [tables]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;
using Sec = std::chrono::duration<double>;

namespace {

// Seconds from just before the program is started until it is seen to have ended. The state is
// polled every 500 us, so the result can be late by about that much.
double Time(const std::vector<std::string>& argv) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(500));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 5000;
  const int runs = 3;
  // With file-per-table off, InnoDB keeps the tables in its shared tablespace and does not create
  // a file for each of the thousands of tables.
  testpeer::MariaDb my({"--innodb-file-per-table=0", "--innodb-buffer-pool-size=256M"});
  my.Sql("CREATE DATABASE big; GRANT ALL ON *.* TO 'tolvan'@'%'");
  // In pieces: one argument of the client holds at most 128 KiB.
  for (int from = 0; from < tables; from += 40) {
    std::string sql = "USE big;";
    // The min cuts the last piece short: 100 tables make pieces of 40, 40 and 20.
    for (int t = from; t < std::min(tables, from + 40); t++) {
      sql += "CREATE TABLE t" + std::to_string(t) + " (id INT PRIMARY KEY";
      // c runs from 1 to 19, which makes 20 columns together with id.
      for (int c = 1; c < 20; c++) sql += ", c" + std::to_string(c) + " VARCHAR(40) COMMENT 'column " + std::to_string(c) + "'";
      sql += ", KEY k1 (c1, c2)) COMMENT 'table';";
    }
    my.Sql(sql);
  }
  std::string objects = "USE big;";
  for (int i = 0; i < 50; i++) {
    // The modulo lets views share tables when there are fewer than 50: with 30 tables, v35 reads
    // t5.
    objects += "CREATE VIEW v" + std::to_string(i) + " AS SELECT id, c1 FROM t" + std::to_string(i % tables) + ";";
    objects += "CREATE FUNCTION f" + std::to_string(i) + "(a INT) RETURNS INT DETERMINISTIC RETURN a + " +
               std::to_string(i) + ";";
  }
  // Must come after the loop above, since a view can only be created over a table that exists.
  my.Sql(objects);

  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  Json record = {{"dbType", 0}, {"host", my.host()}, {"port", my.port()}, {"user", my.user()}, {"password", my.password()}};
  Json args = {{"record", record},
               {"path", "/database/mysql/ws"},
               {"kind", "exportSchema"},
               {"request", {{"schemas", {"big"}}, {"property", {{"ddl", true}}}}}};
  // Start values far above a real run, so the first round replaces them and min keeps the best
  // one.
  double ours = 1e9, dump = 1e9;
  size_t bytes = 0;
  // Both writers run in each round, so a change in the machine's load is likelier to touch both
  // than if one ran all its rounds first.
  for (int i = 0; i < runs; i++) {
    auto r = pageclient::RunScenario(be.Port(), "export", "benchExport", args.dump(), 3600);
    if (!r.ok) throw std::runtime_error(r.output);
    // The scenario's result is the first line of its output. Without a line break, find gives npos
    // and substr takes the whole text.
    auto j = Json::parse(r.output.substr(0, r.output.find('\n')));
    // An export that closed with an error stops the benchmark; otherwise its short time could win
    // as the best run.
    if (j["close"]["code"] != 0) throw std::runtime_error("exportSchema: " + j.dump());
    // This is the time the scenario reports, not the time around RunScenario, whereas the dump's
    // time below includes starting the program and logging in.
    ours = std::min(ours, j["seconds"].get<double>());
    bytes = j["bytes"].get<size_t>();
    dump = std::min(dump, Time({testpeer::FindProgram({"mariadb-dump", "mysqldump"}), "--no-defaults", "--no-data",
                                "--routines", "-h", my.host(), "-P", std::to_string(my.port()), "-u", my.user(),
                                "-p" + my.password(), "big"}));
  }
  std::printf("%-40s %9s %12s\n", "writer", "seconds", "bytes");
  std::printf("%-40s %9.2f %12zu\n", "exportSchema, no data", ours, bytes);
  std::printf("%-40s %9.2f\n", "mariadb-dump --no-data --routines", dump);
  // Below 1 the export is faster than the dump; 6 s against 2 s gives 3.00, which just meets the
  // goal.
  std::printf("ratio %.2f (goal <= 3)\n", ours / dump);
  return 0;
}

// Catching here makes the stack unwind, so the destructors of Bench's locals, the database server
// among them, run before the program returns 1.
int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mysql_schema_export_bench: %s\n", e.what());
    return 1;
  }
}
