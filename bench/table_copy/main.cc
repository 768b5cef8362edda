// Pastes 1M rows x 10 columns from one test tab into another ("pasteTable",
// batched), beside `mariadb-dump db t | mariadb db2` and `pg_dump --inserts
// --rows-per-insert=2500 -t t | psql`; then compares the two identical
// tables in stream mode ("dataSync"), beside reading both tables at once
// with `mariadb --batch --quick` / `psql -At` to /dev/null. Prints rows/s
// and this process's peak memory above idle (the backend runs here).
//
//   table_copy_bench [rows]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/export_sql/fixture.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;
using Sec = std::chrono::duration<double>;

namespace {

// Seconds the programs take, run side by side; each one's output to /dev/null.
double Time(const std::vector<std::vector<std::string>>& programs, const std::map<std::string, std::string>& env = {}) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.env = env;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<testpeer::Process>> running;
  for (const auto& argv : programs) running.push_back(std::make_unique<testpeer::Process>(argv, o));
  for (auto& p : running)
    while (p->Running()) std::this_thread::sleep_for(std::chrono::microseconds(500));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

void Row(const std::string& what, double seconds, size_t rows, double peak) {
  if (peak >= 0)
    std::printf("%-52s %9.2f %11.0f %9.0f\n", what.c_str(), seconds, rows / seconds, peak);
  else
    std::printf("%-52s %9.2f %11.0f\n", what.c_str(), seconds, rows / seconds);
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::string count = std::to_string(n);
  testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
  bench::FillMariaDbTable(my, count);
  my.Sql("CREATE DATABASE bench2; CREATE DATABASE bench3");
  testpeer::Postgres pg;
  pg.Sql("CREATE SCHEMA s2 AUTHORIZATION tolvan; CREATE TABLE t (id int PRIMARY KEY, a bigint, b double precision, "
         "c varchar(32), d timestamp, e numeric(12,2), f varchar(64), g int, h date, i text); "
         "INSERT INTO t SELECT n, n::bigint * 1000003, n / 7.0, 'name-' || n, timestamp '2024-01-01' + n * interval "
         "'1 second', n / 100.0, md5(n::text), n % 1000, date '2024-01-01' + (n % 3650), repeat('x', n % 20) "
         "FROM generate_series(1, " + count + ") n; ALTER TABLE t OWNER TO tolvan",
         pg.database());
  pg.Sql("CREATE DATABASE piped OWNER tolvan");
  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  be.Register("database", testdialect::RegisterRoutes);
  const double idle = bench::ResidentMiB("VmRSS:");

  std::printf("%-52s %9s %11s %9s\n", "job", "seconds", "rows/s", "peak MiB");
  auto run = [&](const Json& record, const Json& reg, const std::string& kind, const std::string& progress,
                 const Json& request, const std::string& what) {
    Json args = {{"source", record}, {"target", record}, {"register", reg},
                 {"kind", kind},     {"progress", progress}, {"request", request}};
    auto r = pageclient::RunScenario(be.Port(), "copy", "benchJob", args.dump(), 3600);
    if (!r.ok) throw std::runtime_error(r.output);
    auto j = Json::parse(r.output.substr(0, r.output.find('\n')));
    if (j["close"]["code"] != 0) throw std::runtime_error(what + ": " + j.dump());
    Row(what, j["seconds"].get<double>(), n, bench::ResidentMiB("VmHWM:") - idle);
  };
  Json myRecord = {{"dbType", 0}, {"host", my.host()}, {"port", my.port()}, {"user", my.user()}, {"password", my.password()}};
  Json pgRecord = {{"dbType", 1}, {"host", pg.host()}, {"port", pg.port()}, {"user", pg.user()},
                   {"password", pg.password()}, {"defaultDb", pg.database()}};
  const Json paste = {{"ddl", true}, {"dml", true}, {"batch", true}};
  const std::string myArgs = " --no-defaults -h " + my.host() + " -P " + std::to_string(my.port()) + " -u " +
                             my.user() + " -p" + my.password() + " ";

  run(myRecord, {{"method", "copyTable"}, {"request", {{"schema", "bench"}}}}, "pasteTable", "copyTableProcess",
      {{"schema", "bench2"}, {"sourceTables", {"t"}}, {"property", paste}}, "pasteTable MariaDB to MariaDB");
  Row("mariadb-dump bench t | mariadb bench3",
      Time({{"/bin/sh", "-c",
             testpeer::FindProgram({"mariadb-dump", "mysqldump"}) + myArgs + "bench t | " +
                 testpeer::FindProgram({"mariadb", "mysql"}) + myArgs + "bench3"}}),
      n, -1);
  run(pgRecord, {{"method", "copyTable"}, {"request", {{"db", pg.database()}, {"schema", "public"}}}}, "pasteTable",
      "copyTableProcess", {{"db", pg.database()}, {"schema", "s2"}, {"sourceTables", {"t"}}, {"property", paste}},
      "pasteTable PostgreSQL to PostgreSQL");
  const std::string pgArgs = " -h " + pg.host() + " -p " + std::to_string(pg.port()) + " -U " + pg.user() + " ";
  const auto bin = testpeer::Postgres::BinDir();
  Row("pg_dump --inserts --rows-per-insert=2500 -t t | psql",
      Time({{"/bin/sh", "-c",
             bin + "/pg_dump --inserts --rows-per-insert=2500 -t t" + pgArgs + pg.database() + " | " + bin +
                 "/psql -X -q" + pgArgs + "piped"}},
           {{"PGPASSWORD", pg.password()}}),
      n, -1);

  // Two identical tables (the paste's copy) in stream mode.
  const Json stream = {{"stream", true}, {"tables", {"t"}}};
  run(myRecord, {{"method", "dataSyncSource"}, {"request", {{"schema", "bench"}}}}, "dataSync", "dataSyncProcess",
      {{"schema", "bench2"}, {"property", stream}}, "dataSync MariaDB, identical, stream");
  const auto client = testpeer::FindProgram({"mariadb", "mysql"});
  auto read = [&](const std::string& db) {
    return std::vector<std::string>{"/bin/sh", "-c", client + myArgs + "--batch --quick -e 'SELECT * FROM t ORDER BY id' " + db};
  };
  Row("mariadb --batch --quick, both tables at once", Time({read("bench"), read("bench2")}), n, -1);
  run(pgRecord, {{"method", "dataSyncSource"}, {"request", {{"db", pg.database()}, {"schema", "public"}}}}, "dataSync",
      "dataSyncProcess", {{"db", pg.database()}, {"schema", "s2"}, {"property", stream}},
      "dataSync PostgreSQL, identical, stream");
  auto pgRead = [&](const std::string& table) {
    return std::vector<std::string>{bin + "/psql", "-X", "-At", "-h", pg.host(), "-p", std::to_string(pg.port()), "-U",
                                    pg.user(), "-c", "SELECT * FROM " + table + " ORDER BY id", pg.database()};
  };
  Row("psql -At, both tables at once", Time({pgRead("public.t"), pgRead("s2.t")}, {{"PGPASSWORD", pg.password()}}), n,
      -1);
  // 1% drift: every hundredth row of the copy changed.
  my.Sql("UPDATE bench2.t SET g = -g WHERE id % 100 = 0");
  run(myRecord, {{"method", "dataSyncSource"}, {"request", {{"schema", "bench"}}}}, "dataSync", "dataSyncProcess",
      {{"schema", "bench2"}, {"property", stream}}, "dataSync MariaDB, 1% changed, stream");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_copy_bench: %s\n", e.what());
    return 1;
  }
}
