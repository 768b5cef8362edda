// Reads 1M rows x 10 columns from a ClickHouse server this program starts on
// loopback: through the SQL access layer over the HTTP interface and over
// the native protocol, and with clickhouse-client --format TabSeparated and
// curl of the HTTP interface (FORMAT TabSeparated), both into /dev/null, in
// turns; prints the rates and their ratios to clickhouse-client.
//
//   clickhouse_read_bench [rows]
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/common/testpeer/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

// The clock starts before the query is sent, so the time covers execution and fetching. `rows` is
// reset and counts this call alone. Taking every value as text puts that conversion into the
// timing, which suits a comparison with clients that produce TabSeparated text.
double ReadAll(sqlx::DB& db, const std::string& sql, size_t& rows) {
  Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  auto r = db.Query(ctx, sql);
  rows = 0;
  size_t bytes = 0;
  while (r.Next()) {
    rows++;
    for (auto& v : r.Values()) bytes += v.Str().size();
  }
  if (bytes == 0) std::fprintf(stderr, "no text read\n");
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

// Times a program from its start to its exit, so process startup counts. The exit is noticed by
// polling, which can add roughly one 200-microsecond sleep.
double Run(const std::vector<std::string>& argv) {
  testpeer::ProcessOptions o;
  o.logFile = "/dev/null";
  auto t0 = std::chrono::steady_clock::now();
  testpeer::Process p(argv, o);
  while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const int runs = 5;
  auto& s = testpeer::ClickHouse::Shared();
  // The columns mix widths and kinds of value: `f` is NULL in every third row, starting with the
  // first, and `j` repeats 50 distinct strings. Row 7 gets b = -49993 and j = 'k7'.
  s.Sql("SET allow_experimental_low_cardinality_type = 1; CREATE DATABASE bench; "
        "CREATE TABLE bench.t (a UInt64, b Int32, c Float64, d Decimal(18, 4), e String, f Nullable(String), g Date, "
        "h DateTime, i UUID, j LowCardinality(String)) ENGINE = MergeTree ORDER BY a; "
        "INSERT INTO bench.t SELECT number, toInt32(number % 100000) - 50000, number / 7, toDecimal64(number / 100, 4), "
        "concat('name-', toString(number)), if(number % 3 = 0, NULL, hex(number)), toDate(17000 + number % 3000), "
        "toDateTime(1700000000 + number), generateUUIDv4(), concat('k', toString(number % 50)) FROM numbers(" +
        std::to_string(n) + ")");
  const std::string sql = "SELECT * FROM bench.t";
  // The password is percent-encoded because it becomes part of a URL: %27 is a quote and %20 a
  // space.
  std::string auth = std::string(testpeer::ClickHouse::kUser) + ":" + "Al1ce%27s%20pw@127.0.0.1:";
  auto http = sqlx::DB::Open("clickhouse", "http://" + auth + std::to_string(s.httpPort()) + "/");
  std::shared_ptr<sqlx::DB> native;
  // A failure in opening or in this first small query leaves `native` null, and the loop and the
  // report then skip that reader.
  try {
    native = sqlx::DB::Open("clickhouse", "clickhouse://" + auth + std::to_string(s.port()) + "/");
    size_t r = 0;
    ReadAll(*native, "SELECT 1", r);
  } catch (const std::exception& e) {
    std::printf("native protocol: %s\n", e.what());
    native.reset();
  }
  const std::string client = testpeer::FindProgram({"clickhouse-client"});
  const std::string curl = testpeer::FindProgram({"curl"});
  // Best times in seconds, starting high enough that the first run replaces them.
  double bh = 1e9, bn = 1e9, bc = 1e9, bu = 1e9;
  size_t rows = 0;
  // Every reader runs once per round, so a change in the machine's load tends to touch them all.
  for (int i = 0; i < runs; i++) {
    bh = std::min(bh, ReadAll(*http, sql, rows));
    if (native) bn = std::min(bn, ReadAll(*native, sql, rows));
    // The shell is there for the redirection. The query sits inside single quotes, so `sql` can't
    // contain one.
    bc = std::min(bc, Run({"/bin/sh", "-c",
                           client + " --host 127.0.0.1 --port " + std::to_string(s.port()) + " --format TabSeparated " +
                               "--query '" + sql + "' > /dev/null"}));
    bu = std::min(bu, Run({"/bin/sh", "-c",
                           curl + " -sS -o /dev/null --data-binary '" + sql + " FORMAT TabSeparated' http://127.0.0.1:" +
                               std::to_string(s.httpPort()) + "/"}));
  }
  auto rate = [&](double t) { return static_cast<double>(n) / t; };
  std::printf("rows read: %zu\n", rows);
  // Times are divided theirs by ours, so above 1 means faster than clickhouse-client. With a
  // million rows, 0.5 s against its 0.4 s prints 2000000 rows/s and 0.80.
  std::printf("access layer, HTTP:   %.0f rows/s (%.2f of clickhouse-client)\n", rate(bh), bc / bh);
  if (native) std::printf("access layer, native: %.0f rows/s (%.2f of clickhouse-client)\n", rate(bn), bc / bn);
  std::printf("clickhouse-client:    %.0f rows/s\n", rate(bc));
  std::printf("curl, TabSeparated:   %.0f rows/s\n", rate(bu));
  return 0;
}
