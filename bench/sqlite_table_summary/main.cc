// Times the SQLite tab's table list over a file of N tables (500 by default),
// each of 10 columns with a primary key, one foreign key and two indexes,
// beside `sqlite3 -batch file < script` where the script holds the catalogue
// statements the list runs, in the same order. Best of five each; the ratio
// is a speed: above 1 is faster than sqlite3.
//
//   sqlite_table_summary_bench [tables]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

constexpr int kRuns = 5;

double Time(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

double RunScript(const std::string& file, const std::string& script) {
  int in = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + script);
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.stdinFd = in;
  double t = Time([&] {
    testpeer::Process p({testpeer::FindProgram({"sqlite3"}), "-batch", "-readonly", file}, o);
    while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  ::close(in);
  return t;
}

std::string Table(int t) { return "t" + std::to_string(t); }

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 500;
  testpeer::TempDir dir("sqlite-table-summary-bench-");
  std::string file = dir.path() + "/s.db";
  auto db = sqlx::DB::Open("sqlite3", "file:" + file);
  db->SetMaxOpenConns(1);
  // No sync per statement: the file is built once and thrown away.
  db->Exec(Context(), "PRAGMA synchronous = OFF");
  for (int t = 0; t < tables; t++) {
    std::string sql = "CREATE TABLE " + Table(t) + " (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES " +
                      Table(t > 0 ? t - 1 : 0) + "(id)";
    for (int c = 2; c < 10; c++) sql += ", c" + std::to_string(c) + (c % 2 ? " TEXT" : " INTEGER");
    db->Exec(Context(), sql + ")");
    db->Exec(Context(), "CREATE INDEX " + Table(t) + "_a ON " + Table(t) + "(c2, c3)");
    db->Exec(Context(), "CREATE UNIQUE INDEX " + Table(t) + "_b ON " + Table(t) + "(c4 DESC)");
  }

  // The statements the list runs, for every table in the list's order.
  std::string script = dir.path() + "/list.sql";
  {
    std::ofstream s(script);
    const std::string master = "SELECT name,tbl_name,rootpage,sql FROM \"main\".sqlite_master ";
    const std::string user = "name not like 'sqlite\\_%' escape '\\'";
    s << master << "where type = 'table' and " << user << " ORDER BY rootpage;\n";
    for (int t = 0; t < tables; t++) {
      std::string q = "\"" + Table(t) + "\"";
      std::string row = master + "where type = 'table' AND tbl_name = '" + Table(t) + "' and " + user +
                        " ORDER BY rootpage;\n";
      s << "PRAGMA \"main\".table_xinfo(" << q << ");\n" << row;
      s << "PRAGMA \"main\".foreign_key_list(" << q << ");\n" << row;
      s << master << "WHERE type = 'index' AND tbl_name = '" << Table(t) << "' AND sql is not null ORDER BY rootpage;\n";
      s << "PRAGMA \"main\".index_list(" << q << ");\n";
      s << "PRAGMA \"main\".index_xinfo(\"" << Table(t) << "_a\");\n";
      s << "PRAGMA \"main\".index_xinfo(\"" << Table(t) << "_b\");\n";
    }
  }

  auto ex = sqlx::NewExecutor(db);
  double list = 1e9, cli = 1e9;
  size_t rows = 0;
  int64_t columns = 0, indexes = 0, keys = 0;
  for (int i = 0; i < kRuns; i++) {
    list = std::min(list, Time([&] {
      auto out = sqlite::schema::GetTableSummaryList(*ex, "main");
      rows = out.size();
      columns = indexes = keys = 0;
      for (auto& t : out) {
        columns += t.Columns;
        indexes += t.Indexes;
        keys += t.ForeignKeys;
      }
    }));
    cli = std::min(cli, RunScript(file, script));
  }
  if (rows != size_t(tables) || columns != 10 * tables || indexes != 2 * tables || keys != tables)
    throw std::runtime_error("the list does not describe the file");
  std::printf("table list of %d tables x 10 columns, 2 indexes, 1 foreign key each, best of %d\n", tables, kRuns);
  std::printf("%-40s %10.1f ms\n", "GetTableSummaryList", list * 1e3);
  std::printf("%-40s %10.1f ms\n", "sqlite3 -batch < same statements", cli * 1e3);
  std::printf("speed / sqlite3: %.2f (goal >= 0.5)\n", cli / list);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_table_summary_bench: %s\n", e.what());
    return 1;
  }
}
