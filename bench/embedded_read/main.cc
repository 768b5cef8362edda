// The read path of the grid and the SQL editor over embedded databases: the
// same rows x 10 columns (integers, text, real, date, date-time, boolean,
// blob) in a SQLite file and a DuckDB file, read with the dialect's value
// mapper (display on) as QueryStream and as 500-row QueryToList pages at the
// first and the last offset, beside `sqlite3 -batch -noheader` running the
// same three queries into /dev/null. Prints rows/s, the pages' median times,
// their ratios to sqlite3, and the peak memory growth of each stream.
//
// Then the SQLite tab over the same file, through the page client: the
// editor's "sqlExecute" of the same SELECT (the client inflates and counts
// the batches) beside sqlite3's stream, getTableData pages 1 and the last of
// 500 rows beside sqlite3 running the tab's LIMIT query, and a "pasteTable"
// of t into an empty file beside `sqlite3 t.db ".dump t" | sqlite3 copy.db`,
// each with the peak memory growth of this process (the backend runs here).
//
//   embedded_read_bench [rows ...]     (default: 100000 1000000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "table_data.pb.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kPage = 500;
constexpr int kPageRuns = 15;

double MiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::string(field).size();
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stod(line.substr(n)) / 1024;
  return 0;
}
// Starts a new peak: the high-water mark falls back to the resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds a program takes, its output to /dev/null.
double RunProgram(const std::vector<std::string>& argv) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

double RunSqlite3(const std::string& file, const std::string& sql) {
  return RunProgram({testpeer::FindProgram({"sqlite3"}), "-batch", "-noheader", "-readonly", file, sql});
}

// The first line a scenario logged, as JSON; throws when it failed.
Json Scenario(const std::string& file, const std::string& name, const Json& args) {
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, name, args.dump(), 3600);
  if (!r.ok) throw Error(file + " " + name + ": " + r.output);
  return Json::parse(r.output.substr(0, r.output.find('\n')));
}

// The SQLite tab over the file: each figure the best of three runs, and the
// peak memory growth over them.
struct TabFigures {
  double editorSec = 1e9, editorMiB = 0, firstPage = 0, lastPage = 0, pasteSec = 1e9, pasteMiB = 0;
  double rows = 0;
};

TabFigures MeasureTab(const testpeer::TempDir& dir, const std::string& lite, size_t n) {
  TabFigures f;
  const Json record = {{"dbType", 6}, {"host", lite}};
  const Json editor = {{"path", "/database/sqlite/ws"}, {"record", record}, {"schema", "main"},
                       {"sql", "SELECT * FROM t"}};
  Scenario("database-editor", "benchStream", editor);  // warm
  double idle = MiB("VmRSS:");
  ResetPeak();
  for (int i = 0; i < 3; i++) {
    auto j = Scenario("database-editor", "benchStream", editor);
    f.editorSec = std::min(f.editorSec, j["seconds"].get<double>());
    f.rows = j["rows"].get<double>();
  }
  f.editorMiB = MiB("VmHWM:") - idle;
  const size_t lastPage = n / kPage;
  auto pages = Scenario("sqlite", "benchPages",
                        {{"file", lite}, {"size", kPage}, {"pages", {1, lastPage}}, {"runs", kPageRuns}});
  f.firstPage = pages[0]["ms"].get<double>() / 1e3;
  f.lastPage = pages[1]["ms"].get<double>() / 1e3;
  const Json paste = {{"ddl", true}, {"dml", true}, {"batch", true}};
  for (int i = 0; i < 3; i++) {
    const std::string target = dir.path() + "/paste" + std::to_string(i) + ".db";
    idle = MiB("VmRSS:");
    ResetPeak();
    auto j = Scenario("copy", "benchJob",
                      {{"source", record}, {"target", {{"dbType", 6}, {"host", target}}},
                       {"sourcePath", "/database/sqlite/ws"}, {"targetPath", "/database/sqlite/ws"},
                       {"register", {{"method", "copyTable"}, {"request", {{"schema", "main"}}}}},
                       {"kind", "pasteTable"}, {"progress", "copyTableProcess"},
                       {"request", {{"schema", "main"}, {"sourceTables", {"t"}}, {"property", paste}}}});
    if (j["close"]["code"] != 0) throw Error("pasteTable: " + j.dump());
    f.pasteSec = std::min(f.pasteSec, j["seconds"].get<double>());
    f.pasteMiB = std::max(f.pasteMiB, MiB("VmHWM:") - idle);
    std::remove(target.c_str());
  }
  return f;
}

struct Engine {
  const char* name;
  common::DBType type;
  std::shared_ptr<sqlx::DB> db;
};

struct Figures {
  double streamSec = 0, firstPage = 0, lastPage = 0, growthMiB = 0;
  size_t rows = 0;
};

Figures Measure(const Engine& e, size_t n, const std::string& select, const std::string& pageSql) {
  Context ctx;
  Figures f;
  auto stream = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = e.db->Query(ctx, select);
    auto cols = sqlresult::GetCols(e.type, false, rows);
    size_t seen = 0;
    sqlresult::QueryStream(e.type, ctx, cols, rows, 1000, [&](sqlresult::Batch& b) { seen += b.size(); });
    f.rows = seen;
    return Sec(std::chrono::steady_clock::now() - t0).count();
  };
  stream();  // warm: the file's pages are in the engine's cache from here on
  double idle = MiB("VmRSS:");
  ResetPeak();
  f.streamSec = stream();
  for (int i = 0; i < 2; i++) f.streamSec = std::min(f.streamSec, stream());
  f.growthMiB = MiB("VmHWM:") - idle;
  auto page = [&](size_t offset) {
    std::vector<double> times;
    for (int i = 0; i < kPageRuns; i++) {
      auto t0 = std::chrono::steady_clock::now();
      auto rows = e.db->Query(ctx, pageSql + std::to_string(offset));
      auto list = sqlresult::QueryToList(e.type, false, rows);
      times.push_back(Sec(std::chrono::steady_clock::now() - t0).count());
      if (list.rows_size() != kPage) throw Error("short page");
    }
    return Median(times);
  };
  f.firstPage = page(0);
  f.lastPage = page(n - kPage);
  return f;
}

int Bench(size_t n) {
  testpeer::TempDir dir("embedded-read");
  std::string lite = dir.path() + "/t.db", duck = dir.path() + "/t.duckdb";
  std::string count = std::to_string(n);
  // The same values in both: id, a bigint, two texts, a real, a date, a
  // date-time, a boolean, a blob and a small integer.
  auto sdb = sqlx::DB::Open("sqlite3", "file:" + lite);
  sdb->Exec(Context(),
            "CREATE TABLE t (id INTEGER PRIMARY KEY, a BIGINT, b TEXT, c REAL, d DATE, e DATETIME, f BOOLEAN, g BLOB, "
            "h INTEGER, i TEXT); "
            "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + count + ") "
            "INSERT INTO t SELECT x, x * 1000003, 'name-' || x, x / 7.0, date('2024-01-01', '+' || (x % 3650) || ' days'), "
            "datetime('2024-01-01 00:00:00', '+' || x || ' seconds'), x % 2, CAST('blob-' || x AS BLOB), x % 1000, "
            "substr('xxxxxxxxxxxxxxxxxxxx', 1, x % 20) FROM s");
  auto ddb = sqlx::DB::Open("duckdb", duck);
  ddb->Exec(Context(),
            "CREATE TABLE t AS SELECT x AS id, x * 1000003 AS a, 'name-' || x AS b, x / 7.0 AS c, "
            "DATE '2024-01-01' + CAST(x % 3650 AS INTEGER) AS d, TIMESTAMP '2024-01-01' + to_seconds(x) AS e, "
            "x % 2 = 1 AS f, ('blob-' || x)::BLOB AS g, CAST(x % 1000 AS INTEGER) AS h, "
            "repeat('x', CAST(x % 20 AS INTEGER)) AS i FROM range(1, " + std::to_string(n + 1) + ") r(x); CHECKPOINT");

  const std::string select = "SELECT * FROM t";
  const std::string pageSql = "SELECT * FROM t ORDER BY id LIMIT " + std::to_string(kPage) + " OFFSET ";
  Engine engines[] = {{"sqlite", common::DBType::SQLITE, sdb}, {"duckdb", common::DBType::DUCKDB, ddb}};
  Figures figs[2];
  for (int i = 0; i < 2; i++) figs[i] = Measure(engines[i], n, select, pageSql);

  double cliStream = 1e9;
  for (int i = 0; i < 3; i++) cliStream = std::min(cliStream, RunSqlite3(lite, select));
  std::vector<double> first, last;
  for (int i = 0; i < kPageRuns; i++) {
    first.push_back(RunSqlite3(lite, pageSql + "0"));
    last.push_back(RunSqlite3(lite, pageSql + std::to_string(n - kPage)));
  }
  double cliFirst = Median(first), cliLast = Median(last);
  TabFigures tab = MeasureTab(dir, lite, n);
  // The tab's own page query, as sqlite3 runs it.
  const std::string tabPage = "SELECT rowid,\"t\".* FROM \"main\".\"t\" LIMIT ";
  first.clear();
  last.clear();
  for (int i = 0; i < kPageRuns; i++) {
    first.push_back(RunSqlite3(lite, tabPage + "0," + std::to_string(kPage)));
    last.push_back(RunSqlite3(lite, tabPage + std::to_string((n / kPage - 1) * kPage) + "," + std::to_string(kPage)));
  }
  double cliTabFirst = Median(first), cliTabLast = Median(last);
  double cliDump = 1e9;
  for (int i = 0; i < 3; i++) {
    const std::string target = dir.path() + "/dump" + std::to_string(i) + ".db";
    const auto sqlite3 = testpeer::FindProgram({"sqlite3"});
    cliDump = std::min(cliDump, RunProgram({"/bin/sh", "-c", sqlite3 + " '" + lite + "' '.dump t' | " + sqlite3 +
                                                                 " '" + target + "'"}));
    std::remove(target.c_str());
  }

  std::printf("rows x columns: %zu x 10; stream best of 3, pages of %d median of %d\n", n, kPage, kPageRuns);
  std::printf("%-22s %12s %8s %12s %8s %12s %8s %10s\n", "reader", "stream rows/s", "ratio", "first page ms", "ratio",
              "last page ms", "ratio", "peak MiB");
  std::printf("%-22s %12.0f %8s %12.2f %8s %12.2f %8s %10s\n", "sqlite3 -batch", n / cliStream, "1.00",
              cliFirst * 1e3, "1.00", cliLast * 1e3, "1.00", "-");
  bool ok = true;
  for (int i = 0; i < 2; i++) {
    auto& f = figs[i];
    ok = ok && f.rows == n;
    // Ratios are speeds: above 1 is faster than sqlite3.
    std::printf("%-22s %12.0f %8.2f %12.2f %8.2f %12.2f %8.2f %10.1f\n", engines[i].name, f.rows / f.streamSec,
                cliStream / f.streamSec, f.firstPage * 1e3, cliFirst / f.firstPage, f.lastPage * 1e3,
                cliLast / f.lastPage, f.growthMiB);
  }
  ok = ok && tab.rows == n;
  std::printf("%-22s %12.0f %8.2f %12.2f %8.2f %12.2f %8.2f %10.1f\n", "sqlite tab", tab.rows / tab.editorSec,
              cliStream / tab.editorSec, tab.firstPage * 1e3, cliTabFirst / tab.firstPage, tab.lastPage * 1e3,
              cliTabLast / tab.lastPage, tab.editorMiB);
  std::printf("  (tab: sqlExecute to the page client; getTableData pages beside sqlite3 running the tab's query: "
              "%.2f / %.2f ms)\n", cliTabFirst * 1e3, cliTabLast * 1e3);
  std::printf("%-40s %9s %12s %8s %10s\n", "paste", "seconds", "rows/s", "ratio", "peak MiB");
  std::printf("%-40s %9.2f %12.0f %8s %10s\n", "sqlite3 .dump t | sqlite3", cliDump, n / cliDump, "1.00", "-");
  std::printf("%-40s %9.2f %12.0f %8.2f %10.1f\n", "pasteTable, SQLite tab to SQLite tab", tab.pasteSec,
              n / tab.pasteSec, cliDump / tab.pasteSec, tab.pasteMiB);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    mysql::testing::ServePageSchemas();
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {100000, 1000000};
    int rc = 0;
    for (size_t n : sizes) rc |= Bench(n);
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embedded_read_bench: %s\n", e.what());
    return 1;
  }
}
