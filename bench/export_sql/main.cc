// Exports 1M rows x 10 columns as a SQL script through the test tab's
// "exportTable" channel, the file fetched by curl to /dev/null, beside
// `mariadb-dump --no-create-info` (batched INSERTs) and `pg_dump --data-only
// --inserts` (one INSERT per row) writing the same rows to /dev/null, the
// best of three runs of each. The PostgreSQL tab's own "exportTable" runs
// with batches off beside `pg_dump --data-only --inserts` and with batches on
// beside `pg_dump --data-only --rows-per-insert=1000`. An export's time runs from the channel's
// opening to curl's end (the file is whole; the channel closes 0.1 s later).
// Prints rows/s, this process's peak memory
// above idle during the run and its CPU time (the backend runs here), also
// with the download held to 1 MB/s. "mariadb", "postgres" or "clickhouse"
// as the second argument runs that server's rows alone; ClickHouse runs only
// when named (the ClickHouse tab's export beside `clickhouse-client --format
// Values` writing the same rows to /dev/null).
//
//   export_sql_bench [rows] [mariadb|postgres|clickhouse]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "bench/export_sql/fixture.h"
#include "core/common/testpeer/clickhouse.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;
using Sec = std::chrono::duration<double>;

namespace {

// Seconds a program takes, its output to /dev/null.
double Time(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.env = env;
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(500));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
  double seconds = 0, peak = -1, cpu = -1;
};

void Row(const std::string& what, const Run& r, size_t rows) {
  std::printf("%-46s %9.2f %11.0f", what.c_str(), r.seconds, rows / r.seconds);
  if (r.peak >= 0) std::printf(" %9.0f %7.2f", r.peak, r.cpu);
  std::printf("\n");
}

// Five runs of each, taking turns: the machine is shared, and the server
// reads faster the second time. The table shows each side's best run; the
// ratios are of the runs side by side.
constexpr int kRounds = 5;
void Best(Run& best, const Run& r) {
  if (best.seconds == 0 || r.seconds < best.seconds) best = r;
}
// One turn of a pairing: both runs, the best of each kept, the ratio noted.
template <class Ours, class Theirs>
void Turn(Run& ours, Run& theirs, std::vector<double>& ratios, Ours runOurs, Theirs runTheirs) {
  Run a = runOurs(), b = runTheirs();
  Best(ours, a);
  Best(theirs, b);
  ratios.push_back(b.seconds / a.seconds);
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "mariadb" && only != "postgres" && only != "clickhouse")
    throw std::runtime_error("the second argument is mariadb, postgres or clickhouse");
  const bool withCh = only == "clickhouse";
  const bool withMy = !withCh && only != "postgres", withPg = !withCh && only != "mariadb";
  const std::string count = std::to_string(n);
  std::optional<testpeer::MariaDb> my;
  std::optional<testpeer::Postgres> pg;
  std::optional<testpeer::ClickHouse> ch;
  if (withCh) {
    ch.emplace();
    ch->Sql("CREATE DATABASE bench; CREATE TABLE bench.t (id UInt32, a Int64, b Float64, c String, d DateTime, "
            "e Decimal(12, 2), f String, g Int32, h Date, i String) ENGINE = MergeTree ORDER BY id");
    ch->Sql("INSERT INTO bench.t SELECT number + 1, (number + 1) * 1000003, (number + 1) / 7, "
            "concat('name-', toString(number + 1)), toDateTime('2024-01-01 00:00:00') + number + 1, "
            "toDecimal64((number + 1) / 100, 2), hex(MD5(toString(number + 1))), (number + 1) % 1000, "
            "toDate('2024-01-01') + ((number + 1) % 3650), substring('xxxxxxxxxxxxxxxxxxx', 1, (number + 1) % 20) FROM numbers(" + count + ")");
  }
  if (withMy) {
    my.emplace(std::vector<std::string>{"--innodb-buffer-pool-size=512M"});
    bench::FillMariaDbTable(*my, count);
  }
  if (withPg) {
    pg.emplace();
    pg->Sql("CREATE TABLE t (id int PRIMARY KEY, a bigint, b double precision, c varchar(32), d timestamp, "
         "e numeric(12,2), f varchar(64), g int, h date, i text); "
         "INSERT INTO t SELECT n, n::bigint * 1000003, n / 7.0, 'name-' || n, timestamp '2024-01-01' + n * interval '1 second', "
         "n / 100.0, md5(n::text), n % 1000, date '2024-01-01' + (n % 3650), repeat('x', n % 20) "
         "FROM generate_series(1, " + count + ") n; ALTER TABLE t OWNER TO tolvan",
         pg->database());
  }
  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  be.Register("database", testdialect::RegisterRoutes);
  const double idle = bench::ResidentMiB("VmRSS:");

  std::printf("%-46s %9s %11s %9s %7s\n", "writer", "seconds", "rows/s", "peak MiB", "CPU s");
  auto run = [&](const Json& record, const Json& request, const std::vector<std::string>& curlArgs,
                 const std::string& what, const std::string& path = "") -> Run {
    Json args = {{"record", record}, {"kind", "exportTable"}, {"request", request}, {"curlArgs", curlArgs}};
    if (!path.empty()) args["path"] = path;
    // ClickHouse through its own tab.
    else if (record["dbType"] == 7) args["path"] = "/database/clickhouse/ws";
    // Each run's own peak: the high-water mark starts again from here.
    bench::ResetPeak();
    const double cpu0 = bench::CpuSeconds();
    auto r = pageclient::RunScenario(be.Port(), "export", "benchExport", args.dump(), 3600);
    if (!r.ok) throw std::runtime_error(r.output);
    auto j = Json::parse(r.output.substr(0, r.output.find('\n')));
    if (j["close"]["code"] != 0) throw std::runtime_error(what + ": " + j.dump());
    // Until the file is whole, as the dump tools' time is until theirs is.
    return Run{j["downloaded"].get<double>(), bench::ResidentMiB("VmHWM:") - idle, bench::CpuSeconds() - cpu0};
  };
  auto request = [](const std::string& db, const std::string& schema, bool batch) {
    return Json{{"db", db}, {"schema", schema}, {"tables", {"t"}}, {"type", 0},
                {"property", {{"dml", true}, {"batch", batch}}}};
  };
  Json myRecord;
  if (my) {
    myRecord = {{"dbType", 0}, {"host", my->host()}, {"port", my->port()}, {"user", my->user()},
                {"password", my->password()}};
    Run ours, dump;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++)
      Turn(ours, dump, ratios, [&] { return run(myRecord, request("", "bench", true), {}, "exportTable MariaDB, batch"); },
           [&] {
             return Run{Time({testpeer::FindProgram({"mariadb-dump", "mysqldump"}), "--no-defaults", "--no-create-info",
                              "-h", my->host(), "-P", std::to_string(my->port()), "-u", my->user(),
                              "-p" + my->password(), "bench", "t"})};
           });
    Row("exportTable MariaDB, batch", ours, n);
    Row("mariadb-dump --no-create-info", dump, n);
    std::printf("%-46s %9.2f\n", "rows/s against the dump", dump.seconds / ours.seconds);
    bench::PrintRatios("exportTable MariaDB against mariadb-dump --no-create-info", ratios);
  }
  if (pg) {
    Json pgRecord = {{"dbType", 1}, {"host", pg->host()}, {"port", pg->port()}, {"user", pg->user()},
                     {"password", pg->password()}, {"defaultDb", pg->database()}};
    Run ours, dump;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; round++)
      Turn(ours, dump, ratios,
           [&] { return run(pgRecord, request(pg->database(), "public", false), {}, "exportTable PostgreSQL"); },
           [&] {
             return Run{Time({testpeer::Postgres::BinDir() + "/pg_dump", "--data-only", "--inserts", "-t", "t", "-h",
                              pg->host(), "-p", std::to_string(pg->port()), "-U", pg->user(), pg->database()},
                             {{"PGPASSWORD", pg->password()}})};
           });
    Row("exportTable PostgreSQL, one INSERT per row", ours, n);
    Row("pg_dump --data-only --inserts", dump, n);
    std::printf("%-46s %9.2f\n", "rows/s against the dump", dump.seconds / ours.seconds);
    bench::PrintRatios("exportTable PostgreSQL against pg_dump --data-only --inserts", ratios);

    // The PostgreSQL tab, batches off and on, each beside the dump's like.
    const std::string tab = "/database/postgresql/ws";
    auto dumpWith = [&](const std::string& rowsOption) {
      std::vector<std::string> argv = {testpeer::Postgres::BinDir() + "/pg_dump", "--data-only", rowsOption, "-t", "t",
                                       "-h", pg->host(), "-p", std::to_string(pg->port()), "-U", pg->user(),
                                       pg->database()};
      return Run{Time(argv, {{"PGPASSWORD", pg->password()}})};
    };
    for (bool batch : {false, true}) {
      Run tabRun, tabDump;
      const std::string what = batch ? "PostgreSQL tab, batch" : "PostgreSQL tab, one INSERT per row";
      const std::string option = batch ? "--rows-per-insert=1000" : "--inserts";
      for (int round = 0; round < kRounds; round++) {
        Best(tabRun, run(pgRecord, request(pg->database(), "public", batch), {}, what, tab));
        Best(tabDump, dumpWith(option));
      }
      Row("exportTable " + what, tabRun, n);
      Row("pg_dump --data-only " + option, tabDump, n);
      std::printf("%-46s %9.2f\n", "rows/s against the dump", tabDump.seconds / tabRun.seconds);
    }
  }
  if (ch) {
    Json chRecord = {{"dbType", 7}, {"host", ch->host()}, {"port", ch->port()}, {"user", testpeer::ClickHouse::kUser},
                     {"password", testpeer::ClickHouse::kPassword}, {"timeout", 30}};
    Run ours, dump;
    for (int round = 0; round < kRounds; round++) {
      Best(ours, run(chRecord, request("", "bench", true), {}, "exportTable ClickHouse, batch"));
      Best(dump, Run{Time({"/usr/bin/clickhouse-client", "--host", ch->host(), "--port", std::to_string(ch->port()),
                           "--user", testpeer::ClickHouse::kUser, "--password", testpeer::ClickHouse::kPassword,
                           "--format", "Values", "--query", "SELECT * FROM bench.t"})});
    }
    Row("exportTable ClickHouse (native), batch", ours, n);
    Row("clickhouse-client --format Values", dump, n);
    std::printf("%-46s %9.2f\n", "rows/s against the client", dump.seconds / ours.seconds);
  }
  if (my) {
    // A slow download: the reader waits for it, memory stays flat (the first
    // 100k rows, about 15 MB).
    auto slow = request("", "bench", true);
    slow["Wheres"] = {"id <= 100000"};
    n = std::min<size_t>(n, 100000);
    Row("exportTable MariaDB, 100k rows, curl at 1 MB/s",
        run(myRecord, slow, {"--limit-rate", "1M"}, "exportTable MariaDB, 100k rows, curl at 1 MB/s"), n);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_sql_bench: %s\n", e.what());
    return 1;
  }
}
