// sqlsplit_bench [--bytes N] [--dir DIR] [--keep]
//
// Writes a generated MySQL dump of N bytes (1 GiB by default) into DIR (the
// temporary directory), then times in the same run:
//   - `wc -l` reading the file: the floor of reading it at all;
//   - the script splitter reading the same file;
// and the standard INSERT builders writing 10-column rows (literal values and
// native placeholders). Each timing is the best of three runs.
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

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dump_generator.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

using namespace tolvan::sqlutil;
using Clock = std::chrono::steady_clock;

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
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      bytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::cerr << "usage: sqlsplit_bench [--bytes N] [--dir DIR] [--keep]\n";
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
  double mib = static_cast<double>(bytes) / (1 << 20);

  std::string wc = "wc -l < '" + path + "' > /dev/null";
  double wcSecs = BestOf3([&] {
    if (std::system(wc.c_str()) != 0) std::cerr << "wc -l failed\n";
  });
  uint64_t statements = 0;
  double splitSecs = BestOf3([&] { statements = SplitFile(*u, path); });

  std::printf("dump: %.0f MiB, %llu statements\n", mib, static_cast<unsigned long long>(statements));
  std::printf("wc -l:    %8.1f MiB/s\n", mib / wcSecs);
  std::printf("splitter: %8.1f MiB/s (%.2f of wc -l)\n", mib / splitSecs, wcSecs / splitSecs);
  std::printf("INSERT literal: %10.0f rows/s (10 columns, 1000 rows per statement)\n", InsertRowsPerSecond(*u, false));
  std::printf("INSERT params:  %10.0f rows/s (10 columns, 1000 rows per statement)\n", InsertRowsPerSecond(*u, true));
  if (!keep) std::filesystem::remove(path);
  return 0;
}
