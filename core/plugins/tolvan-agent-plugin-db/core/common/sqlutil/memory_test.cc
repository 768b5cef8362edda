#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dump_generator.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

// A field of /proc/self/status in KiB.
int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  return -1;
}

// Splitting a generated dump of TOLVAN_SPLIT_TEST_BYTES (1 GiB unless set)
// keeps the peak resident memory within 64 MiB of where it started.
TEST(SplitterMemoryTest, LargeDumpInBoundedMemory) {
  uint64_t total = uint64_t{1} << 30;
  if (const char* env = std::getenv("TOLVAN_SPLIT_TEST_BYTES")) total = std::strtoull(env, nullptr, 10);
  testdialects::RegisterTestMappers();
  auto u = GetInstance(DBType::MySQL);
  testdialects::DumpGenerator gen(total, 10000);  // statements of about 1 MiB, as mysqldump writes them

  int64_t rssBefore = StatusKiB("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak count (VmHWM) from here
  uint64_t statements = 0, bytes = 0;
  auto start = std::chrono::steady_clock::now();
  u->SplitReader([&gen](char* buf, size_t cap) { return gen.Read(buf, cap); },
                 [&](std::string_view sql, int) {
                   statements++;
                   bytes += sql.size();
                 });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t peak = StatusKiB("VmHWM");

  ASSERT_GT(rssBefore, 0);
  EXPECT_GT(statements, total / gen.Block().size() * 13);
  EXPECT_GT(bytes, total * 9 / 10);
  EXPECT_LT(peak - rssBefore, 64 * 1024) << "peak " << peak << " KiB, before " << rssBefore << " KiB";
  std::cout << "split " << total / (1 << 20) << " MiB in " << secs << " s (" << total / secs / (1 << 20)
            << " MiB/s), peak growth " << (peak - rssBefore) / 1024 << " MiB\n";
}

}  // namespace
}  // namespace tolvan::sqlutil
