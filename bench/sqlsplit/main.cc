// sqlsplit_bench [--bytes N] [--rows N] [--dir DIR] [--keep]
//
// Writes a generated MySQL dump of N bytes (1 GiB by default) into DIR (the
// temporary directory), and a real one: `mariadb-dump` of a table of N rows
// (1M by default; 0 leaves it out) x 10 columns on a MariaDB server started
// here, extended INSERTs in long lines. For each file, five runs taking
// turns of
//   - `wc -l` reading the file: the floor of reading it at all;
//   - the script splitter reading the same file;
// each run's ratio, their median and range, and the load. Then the standard
// INSERT builders writing 10-column rows (literal values and native
// placeholders), the best of three runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "bench/benchutil.h"
#include "bench/export_sql/fixture.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dump_generator.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

using namespace tolvan::sqlutil;
using tolvan::Clock;

namespace {

double BestOf3(const std::function<void()>& fn) {
  double best = 1e100;
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void WriteDump(const std::string& path, uint64_t bytes) {
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == bytes) return;
  testdialects::DumpGenerator gen(bytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf(1 << 20, '\0');
  while (size_t n = gen.Read(buf.data(), buf.size())) out.write(buf.data(), static_cast<std::streamsize>(n));
}

uint64_t SplitFile(const Util& u, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw tolvan::Error("open " + path + ": " + std::strerror(errno));
  uint64_t statements = 0;
  u.SplitReader(
      [fd](char* buf, size_t cap) {
        ssize_t n = ::read(fd, buf, cap);
        if (n < 0) throw tolvan::Error(std::string("read: ") + std::strerror(errno));
        return static_cast<size_t>(n);
      },
      [&statements](std::string_view, int) { statements++; });
  ::close(fd);
  return statements;
}

// A real dump of rows rows of the export benchmarks' table, kept at path
// for the next run.
void WriteRealDump(const std::string& path, const std::string& rows) {
  if (std::filesystem::exists(path + ".done")) return;
  tolvan::testpeer::MariaDb my(std::vector<std::string>{"--innodb-buffer-pool-size=512M"});
  tolvan::bench::FillMariaDbTable(my, rows);
  std::string cmd = "'" + tolvan::testpeer::FindProgram({"mariadb-dump", "mysqldump"}) +
                    "' --no-defaults -h 127.0.0.1 -P " + std::to_string(my.port()) + " -u " + my.user() + " -p" +
                    my.password() + " --result-file='" + path + "' bench t";
  if (std::system(cmd.c_str()) != 0) throw tolvan::Error("mariadb-dump failed");
  std::ofstream(path + ".done") << rows << "\n";
}

// Five runs taking turns: `wc -l`, then the splitter, on the same file.
void SplitBesideWc(const Util& u, const std::string& what, const std::string& path) {
  const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  const std::string wc = "wc -l < '" + path + "' > /dev/null";
  std::vector<double> ratios, cpuRatios;
  for (int run = 1; run <= 5; run++) {
    auto t0 = Clock::now();
    double cpu0 = tolvan::bench::ChildCpuSeconds();
    if (std::system(wc.c_str()) != 0) std::cerr << "wc -l failed\n";
    const double wcSecs = tolvan::bench::Seconds(t0), wcCpu = tolvan::bench::ChildCpuSeconds() - cpu0;
    t0 = Clock::now();
    cpu0 = tolvan::bench::CpuSeconds();
    uint64_t statements = SplitFile(u, path);
    const double splitSecs = tolvan::bench::Seconds(t0), splitCpu = tolvan::bench::CpuSeconds() - cpu0;
    ratios.push_back(wcSecs / splitSecs);
    cpuRatios.push_back(wcCpu / splitCpu);
    std::printf("%s, %.0f MiB, %llu statements, run %d: wc -l %7.1f MiB/s, splitter %7.1f MiB/s, ratio %.2f; "
                "CPU s wc -l %.3f, splitter %.3f\n",
                what.c_str(), mib, static_cast<unsigned long long>(statements), run, mib / wcSecs, mib / splitSecs,
                wcSecs / splitSecs, wcCpu, splitCpu);
  }
  tolvan::bench::PrintRatios("splitter against wc -l, " + what, ratios);
  tolvan::bench::PrintRatios("CPU time, splitter against wc -l, " + what, cpuRatios);
}

double InsertRowsPerSecond(const Util& u, bool params) {
  using F = tolvan::mapper::FieldFormatType;
  Columns cols;
  const F formats[] = {F::Integer, F::Text, F::Text, F::Number, F::DateTime,
                       F::Integer, F::Text, F::Boolean, F::Json, F::Text};
  for (int i = 0; i < 10; i++)
    cols.push_back(std::make_shared<testdialects::TestColumn>("col_" + std::to_string(i), formats[i], "T"));
  Rows rows(1000);
  for (size_t r = 0; r < rows.size(); r++) {
    auto& row = rows[r];
    row = {std::to_string(r), "name " + std::to_string(r), "it's a note", "12345.67", "2024-01-02 03:04:05",
           std::nullopt, "x", "1", "{\"a\":1}", "last column"};
  }
  const int batches = 200;  // 200,000 rows
  size_t sink = 0;
  double secs = BestOf3([&] {
    for (int b = 0; b < batches; b++) {
      if (params) {
        sink += u.GetInsertSQLWithParams("shop", "t", false, cols, rows).second.size();
      } else {
        sink += u.Dialect().GetInsertSQL("shop", "t", false, cols, rows).size();
      }
    }
  });
  if (sink == 0) std::cerr << "";
  return batches * rows.size() / secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = uint64_t{1} << 30;
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string rows = "1000000";
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rows" && i + 1 < argc) {
      rows = std::to_string(std::strtoull(argv[++i], nullptr, 10));
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::cerr << "usage: sqlsplit_bench [--bytes N] [--rows N] [--dir DIR] [--keep]\n";
      return 2;
    }
  }
  // The real MySQL utility; only the value mapper, which this package does
  // not hold, is a stand-in (neither timing uses it).
  RegisterBuiltinDbUtils();
  RegisterMapper(DBType::MySQL, [] { return std::make_shared<testdialects::TestMapper>(); });
  auto u = GetInstance(DBType::MySQL);
  std::string path = dir + "/tolvan_sqlsplit_bench.sql";
  WriteDump(path, bytes);
  SplitBesideWc(*u, "generated dump", path);
  std::string real = dir + "/tolvan_sqlsplit_bench_mariadb.sql";
  if (rows != "0") {
    WriteRealDump(real, rows);
    SplitBesideWc(*u, "mariadb-dump of " + rows + " rows", real);
  }
  std::printf("INSERT literal: %10.0f rows/s (10 columns, 1000 rows per statement)\n", InsertRowsPerSecond(*u, false));
  std::printf("INSERT params:  %10.0f rows/s (10 columns, 1000 rows per statement)\n", InsertRowsPerSecond(*u, true));
  if (!keep) {
    std::filesystem::remove(path);
    std::filesystem::remove(real);
    std::filesystem::remove(real + ".done");
  }
  return 0;
}
