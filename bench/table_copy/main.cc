// Pastes 1M rows x 10 columns from one test tab into another ("pasteTable",
// batched), beside `mariadb-dump db t | mariadb db2` and `pg_dump --inserts
// --rows-per-insert=2500 -t t | psql`; then compares the two identical
// tables in stream mode ("dataSync"), beside reading both tables at once
// with `mariadb --batch --quick` / `psql -At` to /dev/null. Prints rows/s
// this process's peak memory above idle (the backend runs here), and for
// MariaDB the CPU seconds of the backend, of the tools and of the server.
// Each MariaDB timing starts once the server has written out its dirty
// pages.
//
//   table_copy_bench [rows] [mariadb|postgres]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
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

// CPU seconds so far: this process (the backend), the programs it ran and
// reaped (the command-line tools), and one server process.
struct Cpu {
  double backend = 0, tools = 0, server = 0;
};

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

Cpu CpuNow(pid_t server) {
  Cpu c;
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  c.backend = Seconds(self.ru_utime) + Seconds(self.ru_stime);
  c.tools = Seconds(children.ru_utime) + Seconds(children.ru_stime);
  if (server > 0) {
    std::ifstream in("/proc/" + std::to_string(server) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (user, system ticks) follow the command's closing parenthesis.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; i++)
      if (i >= 14) ticks += std::stod(f);
    c.server = ticks / double(sysconf(_SC_CLK_TCK));
  }
  return c;
}

// The CPU a job took, as "backend/tools/server" seconds.
std::string CpuSince(const Cpu& before, pid_t server) {
  Cpu now = CpuNow(server);
  char out[64];
  std::snprintf(out, sizeof out, "%.1f/%.1f/%.1f", now.backend - before.backend, now.tools - before.tools,
                now.server - before.server);
  return out;
}

void Row(const std::string& what, double seconds, size_t rows, double peak, const std::string& cpu = "") {
  if (peak >= 0)
    std::printf("%-52s %9.2f %11.0f %9.0f %s\n", what.c_str(), seconds, rows / seconds, peak, cpu.c_str());
  else
    std::printf("%-52s %9.2f %11.0f %9s %s\n", what.c_str(), seconds, rows / seconds, "", cpu.c_str());
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "mariadb" && only != "postgres") throw std::runtime_error("usage: table_copy_bench [rows] [mariadb|postgres]");
  const bool withMy = only != "postgres", withPg = only != "mariadb";
  const std::string count = std::to_string(n);
  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  be.Register("database", testdialect::RegisterRoutes);
  const double idle = bench::ResidentMiB("VmRSS:");

  std::printf("%-52s %9s %11s %9s %s\n", "job", "seconds", "rows/s", "peak MiB", "CPU s backend/tools/server");
  pid_t server = 0;  // the MariaDB server, whose CPU is counted
  auto run = [&](const Json& record, const Json& reg, const std::string& kind, const std::string& progress,
                 const Json& request, const std::string& what) {
    const Cpu before = CpuNow(server);
    Json args = {{"source", record}, {"target", record}, {"register", reg},
                 {"kind", kind},     {"progress", progress}, {"request", request}};
    auto r = pageclient::RunScenario(be.Port(), "copy", "benchJob", args.dump(), 3600);
    if (!r.ok) throw std::runtime_error(r.output);
    auto j = Json::parse(r.output.substr(0, r.output.find('\n')));
    if (j["close"]["code"] != 0) throw std::runtime_error(what + ": " + j.dump());
    Row(what, j["seconds"].get<double>(), n, bench::ResidentMiB("VmHWM:") - idle, server ? CpuSince(before, server) : "");
  };
  // The same for the command-line tools.
  auto tools = [&](const std::string& what, const std::vector<std::vector<std::string>>& programs,
                   const std::map<std::string, std::string>& env = {}) {
    const Cpu before = CpuNow(server);
    const double seconds = Time(programs, env);
    Row(what, seconds, n, -1, server ? CpuSince(before, server) : "");
  };
  const Json paste = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // Two identical tables (the paste's copy) in stream mode.
  const Json stream = {{"stream", true}, {"tables", {"t"}}};

  if (withMy) {
    testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
    bench::FillMariaDbTable(my, count);
    my.Sql("CREATE DATABASE bench2; CREATE DATABASE bench3");
    // Each timing starts with the pages of the work before it written out,
    // so that none pays for another's flushing.
    auto settle = [&my] {
      my.Sql("SET GLOBAL innodb_max_dirty_pages_pct = 0");
      for (int i = 0; i < 600; i++) {
        auto out = my.Sql("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'");
        auto tab = out.find('\t');
        if (tab != std::string::npos && std::stol(out.substr(tab + 1)) < 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      my.Sql("SET GLOBAL innodb_max_dirty_pages_pct = 90");
    };
    {
      std::ifstream pidFile(my.dir() + "/mariadb.pid");
      pidFile >> server;
    }
    Json myRecord = {{"dbType", 0}, {"host", my.host()}, {"port", my.port()}, {"user", my.user()}, {"password", my.password()}};
    const std::string myArgs = " --no-defaults -h " + my.host() + " -P " + std::to_string(my.port()) + " -u " +
                               my.user() + " -p" + my.password() + " ";
    settle();
    run(myRecord, {{"method", "copyTable"}, {"request", {{"schema", "bench"}}}}, "pasteTable", "copyTableProcess",
        {{"schema", "bench2"}, {"sourceTables", {"t"}}, {"property", paste}}, "pasteTable MariaDB to MariaDB");
    settle();
    tools("mariadb-dump bench t | mariadb bench3",
          {{"/bin/sh", "-c",
            testpeer::FindProgram({"mariadb-dump", "mysqldump"}) + myArgs + "bench t | " +
                testpeer::FindProgram({"mariadb", "mysql"}) + myArgs + "bench3"}});
    settle();
    run(myRecord, {{"method", "dataSyncSource"}, {"request", {{"schema", "bench"}}}}, "dataSync", "dataSyncProcess",
        {{"schema", "bench2"}, {"property", stream}}, "dataSync MariaDB, identical, stream");
    const auto client = testpeer::FindProgram({"mariadb", "mysql"});
    auto read = [&](const std::string& db) {
      return std::vector<std::string>{"/bin/sh", "-c", client + myArgs + "--batch --quick -e 'SELECT * FROM t ORDER BY id' " + db};
    };
    tools("mariadb --batch --quick, both tables at once", {read("bench"), read("bench2")});
    // 1% drift: every hundredth row of the copy changed.
    my.Sql("UPDATE bench2.t SET g = -g WHERE id % 100 = 0");
    settle();
    run(myRecord, {{"method", "dataSyncSource"}, {"request", {{"schema", "bench"}}}}, "dataSync", "dataSyncProcess",
        {{"schema", "bench2"}, {"property", stream}}, "dataSync MariaDB, 1% changed, stream");
    server = 0;
  }

  if (withPg) {
    testpeer::Postgres pg;
    pg.Sql("CREATE SCHEMA s2 AUTHORIZATION tolvan; CREATE TABLE t (id int PRIMARY KEY, a bigint, b double precision, "
           "c varchar(32), d timestamp, e numeric(12,2), f varchar(64), g int, h date, i text); "
           "INSERT INTO t SELECT n, n::bigint * 1000003, n / 7.0, 'name-' || n, timestamp '2024-01-01' + n * interval "
           "'1 second', n / 100.0, md5(n::text), n % 1000, date '2024-01-01' + (n % 3650), repeat('x', n % 20) "
           "FROM generate_series(1, " + count + ") n; ALTER TABLE t OWNER TO tolvan",
           pg.database());
    pg.Sql("CREATE DATABASE piped OWNER tolvan");
    Json pgRecord = {{"dbType", 1}, {"host", pg.host()}, {"port", pg.port()}, {"user", pg.user()},
                     {"password", pg.password()}, {"defaultDb", pg.database()}};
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
    run(pgRecord, {{"method", "dataSyncSource"}, {"request", {{"db", pg.database()}, {"schema", "public"}}}}, "dataSync",
        "dataSyncProcess", {{"db", pg.database()}, {"schema", "s2"}, {"property", stream}},
        "dataSync PostgreSQL, identical, stream");
    auto pgRead = [&](const std::string& table) {
      return std::vector<std::string>{bin + "/psql", "-X", "-At", "-h", pg.host(), "-p", std::to_string(pg.port()), "-U",
                                      pg.user(), "-c", "SELECT * FROM " + table + " ORDER BY id", pg.database()};
    };
    Row("psql -At, both tables at once", Time({pgRead("public.t"), pgRead("s2.t")}, {{"PGPASSWORD", pg.password()}}), n,
        -1);
  }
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
