// Streams 100k and 1M rows x 10 columns (the table of sqlx_read_bench)
// through a MySQL tab's "sqlExecute" channel to the page client, which only
// inflates the batches and counts their rows, and reads the same rows with
// `mariadb --batch --quick` to /dev/null. Prints rows/s, wire MB/s, the
// compression ratio, the backend's CPU time and this process's peak memory
// (the backend runs here).
//
//   sql_execute_bench [rows]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

// Peak resident memory of this process, in MiB.
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  std::string count = std::to_string(n);
  testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
  my.Sql("CREATE DATABASE bench; USE bench; CREATE TABLE bench.t (id INT PRIMARY KEY, a BIGINT, b DOUBLE, c VARCHAR(32), "
         "d DATETIME, e DECIMAL(12,2), f VARCHAR(64), g INT, h DATE, i TEXT) CHARSET=utf8mb4; "
         "INSERT INTO bench.t SELECT seq, seq * 1000003, seq / 7, CONCAT('name-', seq), "
         "'2024-01-01 00:00:00' + INTERVAL seq SECOND, seq / 100, MD5(seq), seq % 1000, "
         "'2024-01-01' + INTERVAL (seq % 3650) DAY, REPEAT('x', seq % 20) FROM seq_1_to_" + count);
  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);

  // The machine is shared: the two readers take turns five times; each
  // turn's ratio is printed with their median and range, and the table shows
  // each reader's best run. "CPU s" is this process's (the backend's) user and
  // system time during that best run, on every thread.
  constexpr int kRounds = 5;
  std::printf("%-34s %10s %12s %10s %8s %8s %10s\n", "reader", "seconds", "rows/s", "wire MB/s", "ratio", "CPU s",
              "peak MiB");
  for (size_t rows : {n / 10, n}) {
    nlohmann::ordered_json args = {{"host", my.host()}, {"port", my.port()}, {"user", my.user()},
                                   {"password", my.password()}, {"schema", "bench"},
                                   {"sql", "SELECT * FROM t WHERE id <= " + std::to_string(rows)}};
    double best = 0, bestCpu = 0, bestClient = 0;
    nlohmann::json bestRun;
    std::vector<double> ratios, lastRowRatios;
    for (int round = 0; round < kRounds; round++) {
      const double cpu0 = bench::CpuSeconds();
      auto r = pageclient::RunScenario(be.Port(), "database-editor", "benchStream", args.dump(), 600);
      const double cpu = bench::CpuSeconds() - cpu0;
      if (!r.ok) throw std::runtime_error(r.output);
      auto j = nlohmann::json::parse(r.output.substr(0, r.output.find('\n')));
      const double s = j["seconds"].get<double>();
      if (best == 0 || s < best) {
        best = s;
        bestCpu = cpu;
        bestRun = j;
      }
      testpeer::ProcessOptions o;
      o.logFile = "/dev/null";
      auto t0 = std::chrono::steady_clock::now();
      testpeer::Process p({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "--batch", "--quick",
                           "--default-character-set=utf8mb4", "-h", "127.0.0.1", "-P", std::to_string(my.port()),
                           "-u", my.user(), "-p" + my.password(), "bench", "-e", args["sql"].get<std::string>()},
                          o);
      while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const double c = Sec(std::chrono::steady_clock::now() - t0).count();
      if (bestClient == 0 || c < bestClient) bestClient = c;
      ratios.push_back(c / s);
      lastRowRatios.push_back(c / j["toLastRow"].get<double>());
    }
    std::printf("%-34s %10.3f %12.0f %10.1f %8.2f %8.2f %10.0f\n",
                ("sqlExecute, " + std::to_string(rows) + " rows").c_str(), best,
                bestRun["rows"].get<double>() / best, bestRun["wire"].get<double>() / best / 1e6,
                bestRun["raw"].get<double>() / bestRun["wire"].get<double>(), bestCpu, PeakMiB());
    std::printf("%-34s %10.3f %12.0f\n", ("mariadb --batch --quick, " + std::to_string(rows) + " rows").c_str(),
                bestClient, rows / bestClient);
    std::printf("%-34s %10.2f\n", "rows/s against the client", bestClient / best);
    bench::PrintRatios("sqlExecute against mariadb --batch --quick, " + std::to_string(rows) + " rows", ratios);
    bench::PrintRatios("the same to the last row (before the close's 100 ms), " + std::to_string(rows) + " rows",
                       lastRowRatios);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_execute_bench: %s\n", e.what());
    return 1;
  }
}
