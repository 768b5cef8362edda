// A SQLite table whose first row holds one binary cell of `bytes` (default
// 999,990,000: the grid labels it "(blob)953.7MB"), a PNG head and zeros,
// written by the sqlite3 client from a sparse file. The SQLite tab, running
// in this process, shows the page (getTableData) and describes the cell
// (getTableBlobData) to the page client; printed: the seconds both took and
// the peak memory of this process above its idle size.
//
//   sqlite_blob_cell_bench [bytes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;

namespace {

double MiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::string(field).size();
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n)) / 1024;
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An 8-byte PNG signature and an IHDR chunk: enough for the type sniffer.
const char kPngHead[] =
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00\x00\x00\x1f\xf3\xff\x61";

}  // namespace

int main(int argc, char** argv) {
  try {
    const size_t bytes = argc > 1 ? std::stoul(argv[1]) : 999'990'000;
    testpeer::TempDir dir("sqlite-blob-cell");
    const std::string cell = dir.path() + "/cell.bin", db = dir.path() + "/main.db";
    {
      std::ofstream out(cell, std::ios::binary);
      out.write(kPngHead, sizeof kPngHead - 1);
    }
    if (::truncate(cell.c_str(), static_cast<off_t>(bytes)) != 0) throw std::runtime_error("truncate " + cell);
    const auto sqlite3 = testpeer::FindProgram({"sqlite3"});
    testpeer::Run({sqlite3, db,
                   "create table pics(id integer primary key, data blob);"
                   "insert into pics values (1, readfile('" + cell + "')), (2, cast('hi' as blob));"},
                  {});
    const std::string md5 = testpeer::Run({"/bin/sh", "-c", "md5sum < '" + cell + "' | cut -d' ' -f1"}, {});
    ::unlink(cell.c_str());

    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    mysql::testing::ServePageSchemas();
    const double idle = MiB("VmRSS:");
    ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    Json args = {{"dir", dir.path()}, {"size", bytes}, {"md5", md5.substr(0, 32)}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlite", "blobs", args.dump(), 3600);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double peak = MiB("VmHWM:") - idle;
    std::printf("cell of %zu bytes: page and description %.2f s, peak %.1f MiB above idle (%.1f MiB)\n", bytes, sec,
                peak, idle);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_blob_cell_bench: %s\n", e.what());
    return 1;
  }
}
