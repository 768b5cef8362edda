// Imports 1M single-row INSERTs through the test tab's "importSql" channel,
// with background groups off and on, beside `mariadb < file` and
// `psql -f file` running the same script; then a 1M-row workbook (a shared
// string per row) through "importXlsx", beside its rows as 500-row INSERTs
// through `mariadb`. Prints rows/s, this process's CPU time (the backend runs
// here) and its peak memory above idle for each import.
//
//   import_bench [rows] [only]   (only: run just the lines whose name holds one of
//                                  its "|"-separated texts)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "bench/export_sql/fixture.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;
using Sec = std::chrono::duration<double>;

namespace {

// Row r's values: an id, a number, a text unique to the row, a time, a decimal.
struct Values {
  std::string id, a, c, d, e;
};
Values RowValues(size_t r) {
  return {std::to_string(r), std::to_string(r * 1000003), "name-" + std::to_string(r),
          fmt::format("2024-01-{:02} {:02}:{:02}:{:02}", 1 + r / 86400 % 28, r / 3600 % 24, r / 60 % 60, r % 60),
          fmt::format("{}.{:02}", r / 100, r % 100)};
}
std::string Tuple(const Values& v) {
  return "(" + v.id + ", " + v.a + ", '" + v.c + "', '" + v.d + "', " + v.e + ")";
}

// Row r as the workbook import writes it: every cell a quoted text, the
// numbers as the workbook holds them.
std::string QuotedTuple(const Values& v) {
  return "('" + v.id + "','" + v.a + "','" + v.c + "','" + v.d + "','" + fmt::format("{:.16G}", std::stod(v.e)) + "')";
}

// The script: one INSERT per row, or rowsPerInsert rows per INSERT.
void WriteScript(const std::string& file, const std::string& table, size_t n, size_t rowsPerInsert,
                 bool quoted = false) {
  std::ofstream out(file, std::ios::binary);
  std::string buf;
  const std::string head = quoted ? "INSERT INTO `" + table + "` (`id`,`a`,`c`,`d`,`e`) VALUES "
                                  : "INSERT INTO " + table + " VALUES ";
  for (size_t r = 1; r <= n; r++) {
    bool first = (r - 1) % rowsPerInsert == 0;
    buf += first ? head : (quoted ? "," : ", ");
    buf += quoted ? QuotedTuple(RowValues(r)) : Tuple(RowValues(r));
    if (r % rowsPerInsert == 0 || r == n) buf += ";\n";
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// The workbook: sheet "w", a header row, then the rows (numbers as numbers,
// texts as shared strings). Written in a child made before any thread, so
// the library's memory never counts for this process.
void WriteWorkbook(const std::string& file, size_t n) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    lxw_workbook_options o = {};
    o.use_zip64 = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(file.c_str(), &o);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "w");
    const char* names[] = {"id", "a", "c", "d", "e"};
    for (int c = 0; c < 5; c++) worksheet_write_string(ws, 0, c, names[c], nullptr);
    for (size_t r = 1; r <= n; r++) {
      Values v = RowValues(r);
      auto row = lxw_row_t(r);
      worksheet_write_number(ws, row, 0, double(r), nullptr);
      worksheet_write_number(ws, row, 1, double(r * 1000003), nullptr);
      worksheet_write_string(ws, row, 2, v.c.c_str(), nullptr);
      worksheet_write_string(ws, row, 3, v.d.c_str(), nullptr);
      worksheet_write_number(ws, row, 4, std::stod(v.e), nullptr);
    }
    _exit(workbook_close(wb) == LXW_NO_ERROR ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the workbook was not written");
}

// Seconds a client takes with the file as its standard input.
double TimeClient(const std::vector<std::string>& argv, const std::string& input,
                  const std::map<std::string, std::string>& env = {}) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  o.env = env;
  o.stdinFd = input.empty() ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(500));
  double s = Sec(std::chrono::steady_clock::now() - t0).count();
  if (o.stdinFd >= 0) ::close(o.stdinFd);
  return s;
}

void Row(const std::string& what, double seconds, size_t rows, double cpu = -1, double peak = -1) {
  if (cpu >= 0) {
    std::printf("%-48s %8.2f %10.0f %8.2f %9.0f\n", what.c_str(), seconds, rows / seconds, cpu, peak);
  } else {
    std::printf("%-48s %8.2f %10.0f\n", what.c_str(), seconds, rows / seconds);
  }
  std::fflush(stdout);
}

}  // namespace

int Bench(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  // Several names may be given, separated by "|".
  auto wanted = [&](const std::string& what) {
    size_t from = 0;
    for (;;) {
      size_t bar = only.find('|', from);
      if (what.find(only.substr(from, bar - from)) != std::string::npos) return true;
      if (bar == std::string::npos) return false;
      from = bar + 1;
    }
  };
  testpeer::TempDir dir("import-bench");
  const std::string script = dir.path() + "/rows.sql", batched = dir.path() + "/w.sql",
                    book = dir.path() + "/w.xlsx", quotedBatched = dir.path() + "/wq.sql";
  WriteWorkbook(book, n);
  WriteScript(script, "t", n, 1);
  WriteScript(batched, "w", n, 500);
  WriteScript(quotedBatched, "w", n, 500, true);

  testpeer::MariaDb my({"--innodb-buffer-pool-size=512M"});
  const std::string table = " (id INT PRIMARY KEY, a BIGINT, c VARCHAR(32), d DATETIME, e DECIMAL(12,2))";
  for (const char* db : {"mc", "ms", "ma"}) my.Sql(fmt::format("CREATE DATABASE {0}; CREATE TABLE {0}.t{1}", db, table));
  for (const char* db : {"wc", "wq", "ws", "wa"}) my.Sql(fmt::format("CREATE DATABASE {0}; CREATE TABLE {0}.w{1}", db, table));
  my.Sql("GRANT ALL ON *.* TO 'tolvan'@'%'");
  testpeer::Postgres pg;
  for (const char* s : {"pc", "ps", "pa"})
    pg.Sql(fmt::format("CREATE SCHEMA {0} AUTHORIZATION tolvan; CREATE TABLE {0}.t (id int PRIMARY KEY, a bigint, "
                       "c varchar(32), d timestamp, e numeric(12,2)); ALTER TABLE {0}.t OWNER TO tolvan",
                       s),
           pg.database());

  auto& be = pageclient::Backend::Shared();
  be.Register("database", bootstrap::RegisterInProcessRoutes);
  be.Register("database", testdialect::RegisterRoutes);
  const double idle = bench::ResidentMiB("VmRSS:");
  const Json myRecord = {{"dbType", 0}, {"host", my.host()}, {"port", my.port()}, {"user", my.user()},
                         {"password", my.password()}};
  const Json pgRecord = {{"dbType", 1}, {"host", pg.host()}, {"port", pg.port()}, {"user", pg.user()},
                         {"password", pg.password()}, {"defaultDb", pg.database()}};

  std::printf("%-48s %8s %10s %8s %9s\n", "import", "seconds", "rows/s", "cpu s", "peak MiB");
  std::fflush(stdout);
  std::map<std::string, double> took;
  auto run = [&](const Json& record, const std::string& kind, const Json& request, const std::string& file,
                 const std::string& what) {
    Json args = {{"record", record},
                 {"dir", dir.path()},
                 {"jobs", {{{"kind", kind}, {"request", request}, {"name", "job"}, {"files", {file}}}}}};
    bench::ResetPeak();
    const double cpu = bench::CpuSeconds();
    auto r = pageclient::RunScenario(be.Port(), "import", "jobs", args.dump(), 7200);
    if (!r.ok) throw std::runtime_error(r.output);
    std::ifstream in(dir.path() + "/job.json");
    Json seen = Json::parse(in);
    if (seen["close"]["code"] != 0) throw std::runtime_error(what + ": " + seen["errors"].dump());
    const double s = seen["ms"].get<double>() / 1000;
    took[what] = s;
    Row(what, s, n, bench::CpuSeconds() - cpu, bench::ResidentMiB("VmHWM:") - idle);
  };
  auto count = [&](const std::string& got, const std::string& where) {
    if (got != std::to_string(n) + "\n") throw std::runtime_error(where + " holds " + got);
  };
  const auto mariadbProgram = testpeer::FindProgram({"mariadb", "mysql"});
  auto mariadb = [&](const std::string& db) {
    return std::vector<std::string>{mariadbProgram, "--no-defaults", "-h", my.host(), "-P", std::to_string(my.port()),
                                    "-u", my.user(), "-p" + my.password(), db};
  };
  const auto psql = testpeer::Postgres::BinDir() + "/psql";
  auto pgEnv = [&](const std::string& schema) {
    return std::map<std::string, std::string>{{"PGPASSWORD", pg.password()},
                                              {"PGOPTIONS", "-c search_path=" + schema}};
  };

  // Each line: a client's run or an import, then the count of rows it left.
  auto client = [&](const std::string& what, const std::vector<std::string>& argv, const std::string& input,
                    const std::map<std::string, std::string>& env, const std::function<std::string()>& rows) {
    if (!wanted(what)) return;
    const double s = TimeClient(argv, input, env);
    took[what] = s;
    Row(what, s, n);
    count(rows(), what);
  };
  auto import = [&](const std::string& what, const Json& record, const std::string& kind, const Json& request,
                    const std::string& file, const std::function<std::string()>& rows) {
    if (!wanted(what)) return;
    run(record, kind, request, file, what);
    count(rows(), what);
  };
  auto inMariaDb = [&](const std::string& table) { return [&my, table] { return my.Sql("SELECT COUNT(*) FROM " + table); }; };
  auto inPg = [&](const std::string& table) {
    return [&pg, table] { return pg.Sql("SELECT count(*) FROM " + table, pg.database()); };
  };
  const std::string clientOne = "mariadb < file (1 row per INSERT)", syncOne = "importSql MariaDB",
                    asyncOne = "importSql MariaDB, asyncInsert", psqlOne = "psql -f file (1 row per INSERT)",
                    pgSync = "importSql PostgreSQL", pgAsync = "importSql PostgreSQL, asyncInsert",
                    clientBatch = "mariadb < file (500 rows per INSERT)", book1 = "importXlsx MariaDB, batch",
                    book2 = "importXlsx MariaDB, batch, asyncInsert",
                    clientQuoted = "mariadb < file (500 rows per INSERT, all quoted)";
  client(clientOne, mariadb("mc"), script, {}, inMariaDb("mc.t"));
  import(syncOne, myRecord, "importSql", {{"db", "ms"}}, script, inMariaDb("ms.t"));
  import(asyncOne, myRecord, "importSql", {{"db", "ma"}, {"asyncInsert", true}}, script, inMariaDb("ma.t"));
  client(psqlOne,
         {psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.host(), "-p", std::to_string(pg.port()), "-U", pg.user(),
          "-f", script, pg.database()},
         "", pgEnv("pc"), inPg("pc.t"));
  import(pgSync, pgRecord, "importSql", {{"db", pg.database()}, {"schema", "ps"}}, script, inPg("ps.t"));
  import(pgAsync, pgRecord, "importSql", {{"db", pg.database()}, {"schema", "pa"}, {"asyncInsert", true}}, script,
         inPg("pa.t"));
  // The workbook beside its rows as 500-row INSERTs: five turns on emptied
  // tables, each turn's ratios kept (the machine is shared). The script
  // writes numbers as numbers; the import's statements carry every cell as
  // a quoted text, which the server converts: the second script holds the
  // rows in that form, the import's statements to the letter but for the
  // schema name.
  std::map<std::string, std::vector<double>> bookRatios, quotedRatios;
  for (int round = 0; round < 5; round++) {
    if (round > 0) my.Sql("TRUNCATE wc.w; TRUNCATE wq.w; TRUNCATE ws.w; TRUNCATE wa.w");
    for (const auto& what : {clientBatch, clientQuoted, book1, book2}) took.erase(what);
    client(clientBatch, mariadb("wc"), batched, {}, inMariaDb("wc.w"));
    client(clientQuoted, mariadb("wq"), quotedBatched, {}, inMariaDb("wq.w"));
    import(book1, myRecord, "importXlsx", {{"schema", "ws"}, {"batch", true}}, book, inMariaDb("ws.w"));
    import(book2, myRecord, "importXlsx", {{"schema", "wa"}, {"batch", true}, {"asyncInsert", true}}, book,
           inMariaDb("wa.w"));
    if (!took.count(clientBatch)) break;
    if (took.count(book1) && my.Sql("CHECKSUM TABLE ws.w").substr(5) != my.Sql("CHECKSUM TABLE wc.w").substr(5))
      throw std::runtime_error("the workbook's rows differ from the script's");
    for (const auto& what : {book1, book2}) {
      if (took.count(what)) bookRatios[what].push_back(took[clientBatch] / took[what]);
      if (took.count(what) && took.count(clientQuoted))
        quotedRatios[what].push_back(took[clientQuoted] / took[what]);
    }
  }

  std::printf("\nagainst the client (its time / the import's):\n");
  for (const auto& [what, reference] : std::vector<std::pair<std::string, std::string>>{
           {syncOne, clientOne}, {asyncOne, clientOne}, {pgSync, psqlOne}, {pgAsync, psqlOne},
           {book1, clientBatch}, {book2, clientBatch}})
    if (took.count(what) && took.count(reference))
      std::printf("  %-40s %.2fx\n", what.c_str(), took[reference] / took[what]);
  for (const auto& [what, ratios] : bookRatios) bench::PrintRatios(what + " against " + clientBatch, ratios);
  for (const auto& [what, ratios] : quotedRatios) bench::PrintRatios(what + " against " + clientQuoted, ratios);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "import_bench: %s\n", e.what());
    return 1;
  }
}
