// The "duckdb" driver on database files each test makes, DuckDB in process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb.h"

namespace tolvan::sqlx {
namespace {

namespace fs = std::filesystem;

// The library comes from the configure step's download; without it (no
// registry reachable then) only these tests skip, and say why.
bool HaveLibrary() { return fs::exists(DuckdbLibrary()); }
// GTEST_SKIP returns from the function it stands in, so this works only directly in a void
// function such as SetUp, not in a helper that returns a value. The caller's semicolon ends the
// streamed message.
#define REQUIRE_DUCKDB()                                                                                     \
  if (!HaveLibrary())                                                                                        \
  GTEST_SKIP() << "no DuckDB library at " << DuckdbLibrary()                                                 \
               << ": the configure step could not fetch it (see its warning); DuckDB tests are skipped"

// Gives each test a database file of its own in a new directory. Members are destroyed in reverse
// order, so db_ lets go of its handle before dir_ is destroyed; keep dir_ declared first.
class Duckdb : public ::testing::Test {
 protected:
  // A skip returns before dir_ and db_ are set, and gtest then leaves out the test body, so the
  // tests use db_ without a null check.
  void SetUp() override {
    REQUIRE_DUCKDB();
    dir_ = std::make_unique<testpeer::TempDir>("duckdb-test");
    file_ = dir_->path() + "/t.duckdb";
    db_ = DB::Open("duckdb", file_ + "?threads=2");
  }
  // Names only, in a sorted set, so that two listings compare with == whatever order the directory
  // gives. A file whose content alone changed looks the same.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir_->path())) names.insert(e.path().filename().string());
    return names;
  }
  std::unique_ptr<testpeer::TempDir> dir_;
  std::string file_;
  std::shared_ptr<DB> db_;
  Context ctx_;
};

// Expectations for one column of the typed table. The SELECT is built from the cases in their
// order, so cases[i], cols[i] and rows[i] speak of the same column.
struct CellCase {
  const char* column;  // also the expression of the SELECT
  const char* typeName;
  Value::Kind kind;
  std::string text;  // ToString of the cell
};

// Writes one value of each type and one row of NULLs, then checks name, type name, kind and text
// of every cell through the table of cases. A new type needs a column, a value at the same place
// in the INSERT, and a case.
TEST_F(Duckdb, CellsKeepTheirTypes) {
  db_->Exec(ctx_, "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
  db_->Exec(ctx_, R"(CREATE TABLE t (
      b BOOLEAN, ti TINYINT, i INTEGER, bi BIGINT, ub UBIGINT, us USMALLINT, d DOUBLE, f FLOAT,
      h HUGEINT, uh UHUGEINT, dec DECIMAL(18,3), dec4 DECIMAL(4,1), dec38 DECIMAL(38,10), big BIGNUM,
      v VARCHAR, j JSON, u UUID, e mood, iv INTERVAL, bits BIT, bl BLOB,
      dt DATE, tm TIME, ttz TIMETZ, ts TIMESTAMP, tss TIMESTAMP_S, tsm TIMESTAMP_MS, tsn TIMESTAMP_NS, tstz TIMESTAMPTZ,
      l INTEGER[], a INTEGER[2], s STRUCT(b INTEGER, a VARCHAR), m MAP(VARCHAR, INTEGER), un UNION(num INTEGER, str VARCHAR)))");
  // Many values sit where a lossy path would show: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, 18446744073709551615 is the largest 64-bit unsigned number, and the HUGEINT is
  // 2^100, past any 64-bit integer. The blob is the four bytes 00 FF 61 62, with a zero first to
  // catch code that stops at a terminator.
  db_->Exec(ctx_, R"(INSERT INTO t VALUES (
      true, -128, -7, 9007199254740993, 18446744073709551615, 65535, 0.1, 0.3,
      1267650600228229401496703205376, 340282366920938463463374607431768211455, -12.345, -0.5,
      -1234567890123456789012345678.0123456789, '-1267650600228229401496703205376',
      'héllo', '{"k": [1, 2]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'happy',
      INTERVAL '14 months 3 days 4 hours 5.5 seconds', '0011010', '\x00\xFFab'::BLOB,
      '2024-03-01', '08:09:10.25', '08:09:10+02', '2024-03-01 08:09:10.5', '2024-03-01 08:09:10',
      '2024-03-01 08:09:10.123', '2024-03-01 08:09:10.123456789', '2024-03-01 08:09:10.5+02',
      [1, NULL, 3], [4, 5], {'b': 1, 'a': 'x'}, MAP {'k1': 1, 'k0': NULL}, union_value(str := 'u')))");
  // Columns not named here get NULL, so this row is NULL in every column, b included.
  db_->Exec(ctx_, "INSERT INTO t (b) VALUES (NULL)");
  db_->Exec(ctx_, "SET TimeZone = 'Asia/Tokyo'");  // the session zone changes no instant

  using K = Value::Kind;
  // Integers wider than 64 bits, decimals and BIGNUM are expected as Text, which keeps every
  // digit. The interval's 14 months read as 1 year 2 months. The blob literal is split after \xFF
  // because a hex escape would take the following "ab" as more digits, and its length 4 is given
  // because the leading zero would otherwise end the string.
  const CellCase cases[] = {
      {"b", "BOOLEAN", K::Bool, "1"},
      {"ti", "TINYINT", K::Int, "-128"},
      {"i", "INTEGER", K::Int, "-7"},
      {"bi", "BIGINT", K::Int, "9007199254740993"},
      {"ub", "UBIGINT", K::UInt, "18446744073709551615"},
      {"us", "USMALLINT", K::UInt, "65535"},
      {"d", "DOUBLE", K::Float, "0.1"},
      {"f", "FLOAT", K::Float, "0.3"},
      {"h", "HUGEINT", K::Text, "1267650600228229401496703205376"},
      {"uh", "UHUGEINT", K::Text, "340282366920938463463374607431768211455"},
      {"dec", "DECIMAL(18,3)", K::Text, "-12.345"},
      {"dec4", "DECIMAL(4,1)", K::Text, "-0.5"},
      {"dec38", "DECIMAL(38,10)", K::Text, "-1234567890123456789012345678.0123456789"},
      {"big", "BIGNUM", K::Text, "-1267650600228229401496703205376"},
      {"v", "VARCHAR", K::Text, "héllo"},
      {"j", "JSON", K::Text, R"({"k": [1, 2]})"},
      {"u", "UUID", K::Text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"e", "ENUM", K::Text, "happy"},
      {"iv", "INTERVAL", K::Text, "1 year 2 months 3 days 04:00:05.5"},
      {"bits", "BIT", K::Text, "0011010"},
      {"bl", "BLOB", K::Bytes, std::string("\0\xFF" "ab", 4)},
      {"dt", "DATE", K::Time, "2024-03-01 00:00:00 +0000 UTC"},
      {"tm", "TIME", K::Time, "1970-01-01 08:09:10.25 +0000 UTC"},
      {"ttz", "TIME WITH TIME ZONE", K::Time, "1970-01-01 08:09:10 +0200 +0200"},
      {"ts", "TIMESTAMP", K::Time, "2024-03-01 08:09:10.5 +0000 UTC"},
      {"tss", "TIMESTAMP_S", K::Time, "2024-03-01 08:09:10 +0000 UTC"},
      {"tsm", "TIMESTAMP_MS", K::Time, "2024-03-01 08:09:10.123 +0000 UTC"},
      {"tsn", "TIMESTAMP_NS", K::Time, "2024-03-01 08:09:10.123456789 +0000 UTC"},
      {"tstz", "TIMESTAMP WITH TIME ZONE", K::Time, "2024-03-01 06:09:10.5 +0000 UTC"},
      {"l", "LIST", K::List, "[1 NULL 3]"},
      {"a", "ARRAY", K::List, "[4 5]"},
      {"s", "STRUCT", K::Map, "map[b:1 a:x]"},
      {"m", "MAP", K::Map, "map[k1:1 k0:NULL]"},
      {"un", "UNION", K::Text, "u"},
  };
  std::string select;
  for (auto& c : cases) select += std::string(select.empty() ? "" : ", ") + c.column;
  // NULLS LAST fixes the order: the row with values comes first, the NULL row second.
  auto rows = db_->Query(ctx_, "SELECT " + select + " FROM t ORDER BY b NULLS LAST");
  auto& cols = rows.ColumnTypes();
  // Fatal, because the loop below indexes cols by the cases' positions.
  ASSERT_EQ(cols.size(), std::size(cases));
  ASSERT_TRUE(rows.Next());
  for (size_t i = 0; i < std::size(cases); i++) {
    auto& c = cases[i];
    EXPECT_EQ(cols[i].name, c.column);
    EXPECT_EQ(cols[i].databaseTypeName, c.typeName) << c.column;
    EXPECT_EQ(rows[i].kind(), c.kind) << c.column;
    EXPECT_EQ(rows[i].ToString(), c.text) << c.column;
  }
  // Positions count from 0 in the list of cases: 10 is dec and 20 is bl. A case inserted before
  // them shifts these numbers.
  EXPECT_EQ(cols[10].precision, 18);
  EXPECT_EQ(cols[10].scale, 3);
  EXPECT_TRUE(cols[20].binary);
  // The parts behind the texts: the zone offset of a time with one, the
  // list's NULL, the structure's fields in their order.
  EXPECT_EQ(rows.Get("ttz").Time().offset, 7200);
  // The seconds count in UTC while the offset is kept apart: 08:09:10+02 is 06:09:10 UTC, or 22150
  // seconds after midnight.
  EXPECT_EQ(rows.Get("ttz").Time().seconds, 6 * 3600 + 9 * 60 + 10);
  EXPECT_EQ(rows.Get("tstz").Time().zone, "UTC");
  // The text alone cannot tell a DATE from a TIMESTAMP at midnight, so the value carries which of
  // them it came from.
  EXPECT_EQ(rows.Get("dt").Time().of, TimeValue::Of::Date);
  EXPECT_TRUE(rows.Get("l").Items()[1].IsNull());
  // The fields were declared b, then a; a result sorted by name would put a first.
  EXPECT_EQ(rows.Get("s").MapKey(0).Str(), "b");
  EXPECT_EQ(rows.Get("s").MapValue(0).kind(), K::Int);
  ASSERT_TRUE(rows.Next());
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_TRUE(rows[i].IsNull()) << cases[i].column;
  EXPECT_FALSE(rows.Next());
}

// The numbers and texts the driver writes itself read as DuckDB's own casts
// to VARCHAR write them, across signs, scales and sizes.
TEST_F(Duckdb, ExactTextsMatchDuckdbCasts) {
  // The values lie at the edges of the formatting code. The first is -2^127, the smallest HUGEINT,
  // reached by subtracting 1. The decimals use widths 4, 9, 18 and 38, each the widest for one of
  // DuckDB's storage sizes of 16, 32, 64 and 128 bits. BIGNUM 255 and 256 lie either side of one
  // byte, and the BIT strings of 1, 8 and 9 bits end inside, at and just past a byte.
  const char* exprs[] = {
      "(-170141183460469231731687303715884105727)::HUGEINT - 1", "0::HUGEINT", "-1::HUGEINT",
      "0::UHUGEINT",
      "0.005::DECIMAL(4,3)", "-0.005::DECIMAL(9,3)", "123456789.123456789::DECIMAL(18,9)", "0::DECIMAL(38,37)",
      "-99999999999999999999999999999999999999::DECIMAL(38,0)", "12::DECIMAL(3,0)",
      "'0'::BIGNUM", "'255'::BIGNUM", "'256'::BIGNUM", "'-255'::BIGNUM", "'-256'::BIGNUM", "'1'::BIGNUM",
      "'-1'::BIGNUM", "'123456789012345678901234567890123456789012345678901234567890'::BIGNUM",
      "INTERVAL '0 seconds'", "INTERVAL '-1 day -3 hours'", "INTERVAL '1 month 1 day 1 microsecond'",
      "INTERVAL '-25 months'", "INTERVAL '100 hours'", "'1'::BIT", "'10000000'::BIT", "'101010101'::BIT",
      "'00000000-0000-0000-0000-000000000000'::UUID", "'ffffffff-ffff-ffff-ffff-ffffffffffff'::UUID",
      "'80000000-0000-0000-0000-000000000000'::UUID",
  };
  for (auto* e : exprs) {
    // One row holds the value as the driver writes it and DuckDB's own text for it. The
    // parentheses make the cast cover the whole expression; without them "x - 1" would cast only
    // the 1.
    auto r = db_->QueryRow(ctx_, std::string("SELECT ") + e + ", (" + e + ")::VARCHAR");
    EXPECT_EQ(r[0].ToString(), r[1].Str()) << e;
  }
}

TEST_F(Duckdb, TimePointsBeforeTheEpochAndInfinity) {
  auto r = db_->QueryRow(ctx_,
                         "SELECT DATE '1969-12-31', TIMESTAMP '1969-12-31 23:59:59.75', DATE 'infinity', "
                         "TIMESTAMP '-infinity', TIMESTAMPTZ 'infinity', TIMESTAMP_NS '1677-09-22 00:00:00', "
                         "TIMESTAMP '0044-03-15 12:00:00'");
  EXPECT_EQ(r[0].ToString(), "1969-12-31 00:00:00 +0000 UTC");
  // The seconds round down and the nanos stay positive: a quarter second before the epoch is -1 +
  // 0.75. Truncating towards zero would give 0 seconds and a negative fraction.
  EXPECT_EQ(r[1].Time().seconds, -1);
  EXPECT_EQ(r[1].Time().nanos, 750000000);
  EXPECT_EQ(r[1].ToString(), "1969-12-31 23:59:59.75 +0000 UTC");
  // An infinite date or timestamp is no point in time, so it arrives as Text and not as Time;
  // callers must check the kind before they call Time().
  EXPECT_EQ(r[2].kind(), Value::Kind::Text);
  EXPECT_EQ(r[2].Str(), "infinity");
  EXPECT_EQ(r[3].Str(), "-infinity");
  EXPECT_EQ(r[4].Str(), "infinity");
  EXPECT_EQ(r[5].ToString(), "1677-09-22 00:00:00 +0000 UTC");
  EXPECT_EQ(r[6].ToString(), "0044-03-15 12:00:00 +0000 UTC");
}

// SQL text reaches no file but the database's, and fetches no code.
TEST_F(Duckdb, SqlTextOpensNoOtherFile) {
  // The file really exists, so a refused read cannot be put down to a missing file.
  std::string csv = dir_->Write("in.csv", "a,b\n1,2\n");
  db_->Exec(ctx_, "CREATE TABLE t AS SELECT 1 AS a");
  // Moves the new table from the write-ahead log into the database file first, so that a later
  // checkpoint does not change the listing.
  db_->Exec(ctx_, "CHECKPOINT");
  auto before = Listing();
  // Covers reading by function and by bare file name, writing by ATTACH and COPY, extensions, and
  // the settings that would lift the limits from within SQL.
  const std::string refused[] = {
      "SELECT * FROM read_csv('" + csv + "')",
      "SELECT * FROM '" + csv + "'",
      "ATTACH '" + dir_->path() + "/x.duckdb'",
      "COPY t TO '" + dir_->path() + "/o.csv'",
      "INSTALL httpfs",
      "LOAD httpfs",
      "SET enable_external_access = true",
      "SET allow_community_extensions = true",
  };
  for (auto& sql : refused) {
    try {
      db_->Exec(ctx_, sql);
      ADD_FAILURE() << sql << " ran";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("Error"), std::string::npos) << sql << ": " << e.what();
    }
  }
  // Neither x.duckdb nor o.csv was left behind, so the refusals came before a file was created.
  EXPECT_EQ(Listing(), before);
  // The connection goes on after the refusals.
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 1);
}

TEST_F(Duckdb, CancelStopsARunningQuery) {
  // Pinned, so that the last check runs on the very connection that was interrupted and not on
  // another from the pool.
  auto conn = db_->Connection(ctx_);
  auto [c, cancel] = WithCancel(ctx_);
  // Taken before the canceller starts its 200 ms, so the lower bound holds
  // however late this thread runs again.
  auto t0 = Clock::now();
  // The init capture copies cancel into the lambda, since before C++20 a structured binding cannot
  // be captured by name.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // Uncancelled, the query runs for minutes: the bound below is far from both ends.
  EXPECT_THROW(conn.QueryRow(c, "SELECT sum(a.i * b.i) FROM range(10000000) a(i), range(100000) b(i)"),
               CanceledError);
  auto took = Clock::now() - t0;
  // EXPECT_THROW does not leave the test when it fails, so the join is reached either way;
  // destroying a thread that is still joinable would end the process.
  t.join();
  // A shorter time would mean that the query ended by something other than the cancel.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(20)) << "DuckDB checks the flag per vector";
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
}

// An interrupt that comes when no query runs (the rows were all read) must not
// stop the connection's next statement.
TEST_F(Duckdb, LateCancelDoesNotHitTheNextStatement) {
  // With a single connection allowed, SELECT 2 has to run on the one the cancelled context was
  // used with.
  db_->SetMaxOpenConns(1);
  auto [c, cancel] = WithCancel(ctx_);
  auto rows = db_->Query(c, "SELECT 1");
  ASSERT_TRUE(rows.Next());
  EXPECT_FALSE(rows.Next());
  // The order matters: the rows are read to the end but not closed, so the cancel falls between
  // the query's end and the connection's return. Close then frees the only connection for the next
  // statement.
  cancel();
  rows.Close();
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT 2")[0].AsInt(), 2);
}

TEST_F(Duckdb, HandlesOnOneFileShareOneInstance) {
  auto other = DB::Open("duckdb", file_ + "?threads=2");
  db_->Exec(ctx_, "CREATE TABLE t (v INTEGER)");
  db_->Exec(ctx_, "INSERT INTO t VALUES (?)", {1});
  // The sum of an INTEGER column is a HUGEINT, which the driver gives as Text, hence ToString and
  // not AsInt. The ? above and the $1 here show both placeholder forms.
  EXPECT_EQ(other->QueryRow(ctx_, "SELECT sum(v) FROM t WHERE v = $1", {1})[0].ToString(), "1");
  // One argument fills both uses of $1, so this adds two rows and the count below is 1 + 2 = 3.
  other->Exec(ctx_, "INSERT INTO t VALUES ($1), ($1)", {2});
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 3);

  // Another process gets DuckDB's lock error while this one holds the file.
  testpeer::ProcessOptions opt;
  opt.env["TOLVAN_DUCKDB_SECOND_OPEN"] = file_;
  // Runs this same test binary again, with the filter choosing only the second-process test. The
  // variable set above tells that test to do its work instead of skipping.
  std::string out = testpeer::Run({"/proc/self/exe", "--gtest_filter=DuckdbSecondProcess.Opens"}, opt);
  EXPECT_NE(out.find("second open: IO Error: Could not set lock on file"), std::string::npos) << out;
}

// Run by the test above in a process of its own.
TEST(DuckdbSecondProcess, Opens) {
  const char* file = std::getenv("TOLVAN_DUCKDB_SECOND_OPEN");
  if (!file) GTEST_SKIP() << "runs only as the second process of HandlesOnOneFileShareOneInstance";
  try {
    // The query is part of the attempt because Open alone may succeed without touching the file.
    // The outcome is printed, not asserted, since the parent looks for it in the output.
    DB::Open("duckdb", file)->QueryRow(Context(), "SELECT 1");
    std::printf("second open: opened\n");
  } catch (const Error& e) {
    std::printf("second open: %s\n", e.what());
  }
}

// Statements that switch or direct the instance's logging never reach the
// library: the handles on the file go on, and the process (one of its own,
// whose exit status Run checks) ends normally when the database closes.
TEST_F(Duckdb, LoggingChangesAreRefused) {
  db_->Exec(ctx_, "CREATE TABLE t (v INTEGER)");
  // Lets go of the file before the child starts; while this process held it, the child would meet
  // DuckDB's lock error.
  db_.reset();
  testpeer::ProcessOptions opt;
  opt.env["TOLVAN_DUCKDB_LOGGING"] = file_;
  std::string out = testpeer::Run({"/proc/self/exe", "--gtest_filter=DuckdbLoggingProcess.Refused"}, opt);
  // Also proves that the child did its work: a skipped test is not counted as passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_->path() + "/logdir"));
}

// Run by the test above in a process of its own.
TEST(DuckdbLoggingProcess, Refused) {
  const char* file = std::getenv("TOLVAN_DUCKDB_LOGGING");
  if (!file) GTEST_SKIP() << "runs only as the process of LoggingChangesAreRefused";
  Context ctx;
  auto db = DB::Open("duckdb", file);
  std::string dir = fs::path(file).parent_path().string() + "/logdir";
  // The forms differ in where the change hides: a call, a quoted name in mixed case behind a
  // schema, SET with and without GLOBAL, and the second statement of a script.
  for (std::string sql : {"CALL enable_logging(storage = 'file', storage_path = '" + dir + "')",
                          std::string("SELECT * FROM main.\"Enable_Logging\"()"), std::string("SET logging_storage = 'file'"),
                          std::string("SET GLOBAL enable_logging = true"), std::string("SELECT 1; CALL disable_logging()")}) {
    try {
      db->Exec(ctx, sql);
      ADD_FAILURE() << "ran: " << sql;
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("statements that change the instance's logging are refused"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(db->QueryRow(ctx, "SELECT 1")[0].AsInt(), 1);
  // A second handle on the file must work too, and it finds the empty table the parent created.
  EXPECT_EQ(DB::Open("duckdb", file)->QueryRow(ctx, "SELECT count(*) FROM t")[0].AsInt(), 0);
}

TEST_F(Duckdb, ScriptsStreamEachResultSet) {
  // Statements without a result set run on the way to the next one that has rows: CREATE and
  // INSERT before the first SELECT, and UPDATE before the second, which therefore reads 6 and not
  // 5.
  auto rows = db_->Query(ctx_, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (5); SELECT 1 AS a; "
                               "UPDATE t SET v = 6; SELECT 2 AS b, v FROM t");
  ASSERT_EQ(rows.Columns(), std::vector<std::string>{"a"});
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].AsInt(), 1);
  EXPECT_FALSE(rows.Next());
  ASSERT_TRUE(rows.NextResultSet());
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"b", "v"}));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("v").AsInt(), 6);
  EXPECT_FALSE(rows.NextResultSet());
  rows.Close();
  auto r = db_->Exec(ctx_, "INSERT INTO t SELECT * FROM range(4); UPDATE t SET v = 0 WHERE v < 2");
  // Counts the last statement only. The table holds 6, 0, 1, 2, 3 and the UPDATE changes 0 and 1,
  // which makes 2; adding the 4 inserted rows would give 6.
  EXPECT_EQ(r.RowsAffected(), 2);
  // The number of arguments must match the placeholders exactly; too few and too many both throw.
  EXPECT_THROW(db_->Exec(ctx_, "SELECT ?", {}), Error);
  EXPECT_THROW(db_->Exec(ctx_, "SELECT ?", {1, 2}), Error);
}

TEST_F(Duckdb, FailedStatementLeavesTheConnectionUsable) {
  // One pinned connection for the whole test, so each check after a failure meets the connection
  // that failed.
  auto conn = db_->Connection(ctx_);
  try {
    conn.Exec(ctx_, "SELEC 1");
    ADD_FAILURE();
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Parser Error"), std::string::npos) << e.what();
  }
  // An error in the middle of a streamed result.
  EXPECT_THROW(
      {
        auto rows = conn.Query(ctx_, "SELECT CASE WHEN i < 50000 THEN i ELSE error('boom') END FROM range(100000) r(i)");
        while (rows.Next()) {
        }
      },
      DbError);
  // The rows object went out of scope as the exception passed, without a Close call, and the
  // connection must still take a new statement.
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 3")[0].AsInt(), 3);
  EXPECT_THROW(conn.Exec(ctx_, "SELECT ?", {Value(TimeValue{})}), Error);
}

TEST_F(Duckdb, TransactionsCommitRollBackAndAreNotLeftOpen) {
  db_->Exec(ctx_, "CREATE TABLE t (v INTEGER)");
  {
    auto tx = db_->Begin(ctx_);
    tx.Exec(ctx_, "INSERT INTO t VALUES (1)");
    tx.Commit();
  }
  {
    // Leaves the scope with neither Commit nor Rollback, so the row 2 must be undone: the count
    // stays 1.
    auto tx = db_->Begin(ctx_);
    tx.Exec(ctx_, "INSERT INTO t VALUES (2)");
  }
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 1);
  // A transaction the caller's own SQL opened and left: the connection is
  // not handed to the next user.
  db_->SetMaxIdleConns(1);
  db_->Exec(ctx_, "BEGIN; INSERT INTO t VALUES (3)");
  // Even with room for one idle connection none is kept, since the script left its transaction
  // open. The next query runs on another connection and does not see the row 3.
  EXPECT_EQ(db_->Stats().idle, 0);
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 1);
  db_->Exec(ctx_, "BEGIN; INSERT INTO t VALUES (4); COMMIT");
  // This script ends its own transaction, so its connection goes back to the pool, and the rows
  // are now 1 and 4.
  EXPECT_EQ(db_->Stats().idle, 1);
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 2);
}

TEST_F(Duckdb, ClosingAHugeResultEarlyReturnsAtOnce) {
  auto conn = db_->Connection(ctx_);
  // Reading the rest would take far longer than the bound, even on an idle machine.
  auto rows = conn.Query(ctx_, "SELECT i, i * 2, 'row ' || i FROM range(1000000000) r(i)");
  for (int i = 0; i < 10; i++) ASSERT_TRUE(rows.Next());
  // Only Close is timed, not the start of the query or the ten rows read.
  auto t0 = Clock::now();
  rows.Close();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT 4")[0].AsInt(), 4);
}

TEST_F(Duckdb, OptionsAndInMemoryDatabases) {
  EXPECT_THROW(DB::Open("duckdb", file_ + "?cache=shared"), Error);
  auto mem = DB::Open("duckdb", ":memory:?memory_limit=256MB");
  // Both connections are held at the same time below, so the pool must allow two.
  mem->SetMaxOpenConns(2);
  mem->Exec(ctx_, "CREATE TABLE m (v INTEGER)");
  // Every connection of one handle sees the same in-memory database.
  auto c1 = mem->Connection(ctx_);
  auto c2 = mem->Connection(ctx_);
  c1.Exec(ctx_, "INSERT INTO m VALUES (1)");
  EXPECT_EQ(c2.QueryRow(ctx_, "SELECT count(*) FROM m")[0].AsInt(), 1);
  // The limit is given in decimal megabytes and reported in binary ones: 256,000,000 / 1,048,576
  // is about 244.1.
  EXPECT_EQ(c2.QueryRow(ctx_, "SELECT current_setting('memory_limit')")[0].Str().substr(0, 3), "244");
  auto ro = DB::Open("duckdb", dir_->path() + "/ro.duckdb?access_mode=read_only");
  EXPECT_THROW(ro->Ping(ctx_), Error);  // a read-only open of a file that is not there
  // Covers Open and Exec together, so the bad value may be refused at either step.
  EXPECT_THROW(DB::Open("duckdb", file_ + "?threads=lots")->Exec(ctx_, "SELECT 1"), Error);
}

TEST_F(Duckdb, AMissingLibraryFailsOnlyTheOpen) {
  std::string real = DuckdbLibrary();
  // The path holds for the whole process, so it must be put back before other tests ask for the
  // library.
  SetDuckdbLibrary(dir_->path() + "/no-such-libduckdb.so");
  // Outside the try block: making the handle must succeed, and the library is missed only at the
  // first use.
  auto other = DB::Open("duckdb", dir_->path() + "/other.duckdb");
  try {
    other->Ping(ctx_);
    other->Exec(ctx_, "SELECT 1");
    ADD_FAILURE() << "opened without a library";
  } catch (const Error& e) {
    // rfind with position 0 tests for a prefix; the loader's own message after the colon is left
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("duckdb: cannot load " + dir_->path() + "/no-such-libduckdb.so: ", 0), 0)
        << e.what();
  }
  SetDuckdbLibrary(real);
  // The handle opened before keeps working, and so do other drivers' handles.
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT 5")[0].AsInt(), 5);
  auto lite = DB::Open("sqlite3", "file:" + dir_->path() + "/x.db");
  EXPECT_EQ(lite->QueryRow(ctx_, "SELECT 6")[0].AsInt(), 6);
}

}  // namespace
}  // namespace tolvan::sqlx
