// Reads 1M rows x 10 columns through the SQL access layer and with the
// servers' own command-line clients (mariadb --batch --quick, psql -At,
// output to /dev/null), from servers this program starts on loopback, and
// prints the rates and their ratios.
//
//   sqlx_read_bench [rows]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

// Reads every row and touches every cell, as a result converter would.
double ReadAll(sqlx::DB& db, const std::string& sql, size_t& rows, size_t& bytes) {
  Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  auto r = db.Query(ctx, sql);
  rows = bytes = 0;
  while (r.Next()) {
    rows++;
    for (auto& v : r.Values()) bytes += v.Str().size();
  }
  double wall = Sec(std::chrono::steady_clock::now() - t0).count();
  return wall;
}

double RunClient(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.env = env;
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

// Best times of a and b, run in turns so that both meet the server in the
// same state (the server's own pace dominates both).
std::pair<double, double> BestOfTurns(int n, const std::function<double()>& a, const std::function<double()>& b) {
  double ba = 1e9, bb = 1e9;
  for (int i = 0; i < n; i++) {
    ba = std::min(ba, a());
    bb = std::min(bb, b());
  }
  return {ba, bb};
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const int runs = 5;
  std::string count = std::to_string(n);

  // The table fits in the buffer pool, as a server's hot table would.
  testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
  my.Sql("CREATE DATABASE bench; USE bench; CREATE TABLE bench.t (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), "
         "d DATETIME, e DECIMAL(12,2), f VARCHAR(64), g INT, h DATE, i TEXT) CHARSET=utf8mb4; "
         "INSERT INTO bench.t SELECT seq, seq * 1000003, seq / 7, CONCAT('name-', seq), "
         "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 100, MD5(seq), seq % 1000, "
         "'2024-01-01' + INTERVAL (seq % 3650) DAY, REPEAT('x', seq % 20) FROM seq_1_to_" + count);
  auto mdb = sqlx::DB::Open("mysql", my.user() + ":" + my.password() + "@tcp(127.0.0.1:" + std::to_string(my.port()) + ")/bench");
  size_t rows = 0, bytes = 0;
  ReadAll(*mdb, "SELECT * FROM t", rows, bytes);  // warm the buffer pool
  std::string client = testpeer::FindProgram({"mariadb", "mysql"});
  size_t myRows = 0;
  auto [myOurs, myCli] = BestOfTurns(runs, [&] {
    double t = ReadAll(*mdb, "SELECT * FROM t", rows, bytes);
    myRows = rows;
    return t;
  }, [&] {
    return RunClient({client, "--no-defaults", "--batch", "--quick", "--default-character-set=utf8mb4", "-h", "127.0.0.1", "-P", std::to_string(my.port()),
                      "-u", my.user(), "-p" + my.password(), "bench", "-e", "SELECT * FROM t"},
                     {});
  });

  auto& pg = testpeer::Postgres::Shared();
  pg.Sql("CREATE TABLE t (id INT PRIMARY KEY, a BIGINT, b DOUBLE PRECISION, c VARCHAR(32), d TIMESTAMP, "
         "e NUMERIC(12,2), f VARCHAR(64), g INT, h DATE, i TEXT); "
         "INSERT INTO t SELECT s, s * 1000003::bigint, s / 7.0, 'name-' || s, '2024-01-01'::timestamp + s * interval '1 second', "
         "s / 100.0, md5(s::text), s % 1000, '2024-01-01'::date + (s % 3650), repeat('x', s % 20) "
         "FROM generate_series(1, " + count + ") s; GRANT SELECT ON t TO " + pg.user(),
         pg.database());
  auto pdb = sqlx::DB::Open("postgres", "postgres://" + pg.user() + ":" + pg.password() + "@127.0.0.1:" +
                                             std::to_string(pg.port()) + "/" + pg.database() + "?sslmode=disable");
  ReadAll(*pdb, "SELECT * FROM t", rows, bytes);
  size_t pgRows = 0;
  auto [pgOurs, pgCli] = BestOfTurns(runs, [&] {
    double t = ReadAll(*pdb, "SELECT * FROM t", rows, bytes);
    pgRows = rows;
    return t;
  }, [&] {
    return RunClient({testpeer::Postgres::BinDir() + "/psql", "-X", "-At", "-h", "127.0.0.1", "-p", std::to_string(pg.port()),
                      "-U", pg.user(), "-d", pg.database(), "-c", "SELECT * FROM t"},
                     {{"PGPASSWORD", pg.password()}});
  });

  auto rate = [](size_t r, double s) { return r / s; };
  std::printf("rows x columns: %zu x 10, best of %d runs\n", n, runs);
  std::printf("%-28s %10s %14s\n", "reader", "seconds", "rows/s");
  std::printf("%-28s %10.3f %14.0f\n", "sqlx mysql (MariaDB)", myOurs, rate(myRows, myOurs));
  std::printf("%-28s %10.3f %14.0f\n", "mariadb --batch --quick", myCli, rate(n, myCli));
  std::printf("%-28s %10.3f %14.0f\n", "sqlx postgres", pgOurs, rate(pgRows, pgOurs));
  std::printf("%-28s %10.3f %14.0f\n", "psql -At", pgCli, rate(n, pgCli));
  std::printf("speed of sqlx / mariadb client: %.2f\n", myCli / myOurs);
  std::printf("speed of sqlx / psql: %.2f\n", pgCli / pgOurs);
  return myRows == n && pgRows == n ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlx_read_bench: %s\n", e.what());
    return 1;
  }
}
