// Rebuilds a table of N rows x 10 columns (1M by default, with one index)
// to add a column, through a SQLite tab's "saveTableStruct" (the page
// client asks, the backend runs here), beside `sqlite3 copy.db < script`
// running the script the tab showed for that change (getTableDDL) on a copy
// of the same file. Best of three, each on fresh copies; the ratio is a
// speed (above 1 is faster than sqlite3); peak MiB is this process's
// resident memory growth during the rebuild.
//
//   sqlite_rebuild_bench [rows]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/export_sql/fixture.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;
using Sec = std::chrono::duration<double>;

namespace {

// Starts a new peak: the high-water mark falls back to the resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double RunScript(const std::string& file, const std::string& script) {
  int in = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error("cannot open " + script);
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.stdinFd = in;
  auto t0 = std::chrono::steady_clock::now();
  {
    testpeer::Process p({testpeer::FindProgram({"sqlite3"}), "-batch", "-bail", file}, o);
    while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(in);
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

int Bench(size_t n) {
  testpeer::TempDir dir("sqlite-rebuild");
  const std::string pristine = dir.path() + "/pristine.db", tab = dir.path() + "/tab.db",
                    cli = dir.path() + "/cli.db", script = dir.path() + "/rebuild.sql";
  {
    auto db = sqlx::DB::Open("sqlite3", "file:" + pristine);
    db->Exec(Context(),
             "CREATE TABLE t (id INTEGER PRIMARY KEY, a BIGINT, b TEXT, c REAL, d DATE, e DATETIME, f BOOLEAN, "
             "g BLOB, h INTEGER, i TEXT); "
             "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(n) + ") "
             "INSERT INTO t SELECT x, x * 1000003, 'name-' || x, x / 7.0, date('2024-01-01', '+' || (x % 3650) || "
             "' days'), datetime('2024-01-01 00:00:00', '+' || x || ' seconds'), x % 2, CAST('blob-' || x AS BLOB), "
             "x % 1000, substr('xxxxxxxxxxxxxxxxxxxx', 1, x % 20) FROM s; CREATE INDEX t_h ON t (h)");
    db->Close();
  }
  auto& be = pageclient::Backend::Shared();
  double best = 1e9, bestCli = 1e9, peak = 0;
  for (int round = 0; round < 3; round++) {
    for (const auto& copy : {tab, cli})
      std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
    // The script comes from the tab, so sqlite3 runs after it; the tab
    // rebuilds its copy either before or after that run, in turn, so that
    // neither always finds the other's pages in the cache.
    auto viaTab = [&](const std::string& file, const std::string& out) {
      const double idle = bench::ResidentMiB("VmRSS:");
      ResetPeak();
      auto r = pageclient::RunScenario(be.Port(), "sqlite", "benchRebuild",
                                       Json{{"file", file}, {"column", "added"}, {"out", out}}.dump(), 3600);
      if (!r.ok) throw Error("benchRebuild: " + r.output);
      peak = std::max(peak, bench::ResidentMiB("VmHWM:") - idle);
      return Json::parse(r.output.substr(0, r.output.find('\n')))["seconds"].get<double>();
    };
    if (round % 2 == 0) {
      best = std::min(best, viaTab(tab, script));
      bestCli = std::min(bestCli, RunScript(cli, script));
    } else {
      // The script of this round, asked of a throwaway copy first.
      const std::string probe = dir.path() + "/probe.db";
      std::filesystem::copy_file(pristine, probe, std::filesystem::copy_options::overwrite_existing);
      viaTab(probe, script);
      std::filesystem::remove(probe);
      bestCli = std::min(bestCli, RunScript(cli, script));
      best = std::min(best, viaTab(tab, dir.path() + "/unused.sql"));
    }
  }
  // Both files hold the same rows and columns afterwards.
  auto count = [](const std::string& file) {
    auto db = sqlx::DB::Open("sqlite3", "file:" + file);
    auto row = db->QueryRow(Context(), "SELECT count(*), sum(added) FROM t");
    std::string out = row[0].ToString() + "/" + row[1].ToString();
    db->Close();
    return out;
  };
  const std::string a = count(tab), b = count(cli);
  std::printf("rows x columns: %zu x 10 (+1), one index; best of 3, fresh copies each\n", n);
  std::printf("%-36s %9s %12s %8s %10s\n", "rebuild", "seconds", "rows/s", "ratio", "peak MiB");
  std::printf("%-36s %9.2f %12.0f %8s %10s\n", "sqlite3 copy.db < script", bestCli, n / bestCli, "1.00", "-");
  std::printf("%-36s %9.2f %12.0f %8.2f %10.1f\n", "saveTableStruct, SQLite tab", best, n / best, bestCli / best,
              peak);
  if (a != b) {
    std::fprintf(stderr, "sqlite_rebuild_bench: the files differ afterwards (%s, %s)\n", a.c_str(), b.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes);
    return Bench(argc > 1 ? std::stoul(argv[1]) : 1000000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_rebuild_bench: %s\n", e.what());
    return 1;
  }
}
