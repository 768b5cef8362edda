// Exports 1M rows x 10 columns of a MariaDB table as an XLSX workbook
// through the test tab's "exportTable" channel, the file fetched by curl to
// /dev/null, beside the XLSX library alone writing the same cells (texts
// of the same shapes, made in memory) in constant-memory mode with the
// same formats and row heights. Prints rows/s, the ratio, and this
// process's peak memory above idle (the backend runs here).
//
//   export_xlsx_bench [rows]
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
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

// The library alone: the table's cells as texts, one format per column,
// the header row and the row heights the export writes.
double LibraryAlone(size_t n, const std::string& dir) {
  auto t0 = std::chrono::steady_clock::now();
  lxw_workbook_options o = {};
  o.constant_memory = LXW_TRUE;
  o.tmpdir = const_cast<char*>(dir.c_str());
  o.use_zip64 = LXW_TRUE;
  const std::string file = dir + "/alone.xlsx";
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &o);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "t");
  worksheet_freeze_panes(ws, 1, 0);
  lxw_format* header = workbook_add_format(wb);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_fg_color(header, 0x666666);
  std::vector<lxw_format*> formats;
  const char* names[] = {"id", "a", "b", "c", "d", "e", "f", "g", "h", "i"};
  for (int c = 0; c < 10; c++) {
    lxw_format* f = workbook_add_format(wb);
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_num_format(f, "@");
    formats.push_back(f);
    worksheet_set_column(ws, c, c, 12, nullptr);
  }
  worksheet_set_row(ws, 0, 25, nullptr);
  for (int c = 0; c < 10; c++) worksheet_write_string(ws, 0, c, names[c], header);
  std::string cells[10];
  for (size_t r = 1; r <= n; r++) {
    cells[0] = std::to_string(r);
    cells[1] = std::to_string(r * 1000003);
    cells[2] = fmt::format("{:.4f}", double(r) / 7);
    cells[3] = "name-" + cells[0];
    cells[4] = fmt::format("2024-01-{:02} {:02}:{:02}:{:02}", 1 + r / 86400 % 28, r / 3600 % 24, r / 60 % 60, r % 60);
    cells[5] = fmt::format("{:.2f}", double(r) / 100);
    cells[6] = fmt::format("{:032x}", r * 2654435761u);
    cells[7] = std::to_string(r % 1000);
    cells[8] = fmt::format("2024-{:02}-{:02}", 1 + r % 12, 1 + r % 28);
    cells[9] = std::string(r % 20, 'x');
    worksheet_set_row(ws, lxw_row_t(r), 20, nullptr);
    for (int c = 0; c < 10; c++) worksheet_write_string(ws, lxw_row_t(r), c, cells[c].c_str(), formats[c]);
  }
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("the library could not write its workbook");
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int Bench(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::string count = std::to_string(n);
  testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
  bench::FillMariaDbTable(my, count);
  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  be.Register("database", testdialect::RegisterRoutes);
  const double idle = bench::ResidentMiB("VmRSS:");

  Json record = {{"dbType", 0}, {"host", my.host()}, {"port", my.port()}, {"user", my.user()}, {"password", my.password()}};
  Json request = {{"schema", "bench"}, {"tables", {"t"}}, {"type", 1}};
  Json args = {{"record", record}, {"kind", "exportTable"}, {"request", request}};
  auto r = pageclient::RunScenario(be.Port(), "export", "benchExport", args.dump(), 3600);
  if (!r.ok) throw std::runtime_error(r.output);
  auto j = Json::parse(r.output.substr(0, r.output.find('\n')));
  if (j["close"]["code"] != 0) throw std::runtime_error("export: " + j.dump());
  const double exported = j["seconds"].get<double>();
  const double peak = bench::ResidentMiB("VmHWM:") - idle;

  testpeer::TempDir dir("xlsx-bench");
  const double alone = LibraryAlone(n, dir.path());
  std::printf("%-40s %9s %11s %9s\n", "writer", "seconds", "rows/s", "peak MiB");
  std::printf("%-40s %9.2f %11.0f %9.0f\n", "exportTable MariaDB, xlsx", exported, n / exported, peak);
  std::printf("%-40s %9.2f %11.0f\n", "the XLSX library alone, from memory", alone, n / alone);
  std::printf("export / library alone (rows/s): %.2fx; file %.0f MB\n", alone / exported,
              j["bytes"].get<double>() / 1e6);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_xlsx_bench: %s\n", e.what());
    return 1;
  }
}
