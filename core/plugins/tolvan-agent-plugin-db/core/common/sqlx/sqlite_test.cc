// The handle's behaviour, checked over SQLite (in process, no server).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"

namespace tolvan::sqlx {
namespace {

// Runs the pooled handle against a real SQLite file and compares the cells, counts and exceptions
// that come back. SetUp makes a directory for the test and opens the database in it; TearDown
// drops the handle before deleting the directory. Tests that depend on one session, or on holding
// a connection while something else happens, pin it with Connection; the others let the handle
// pick one per call. The DSN and StructDest tests do without the fixture, as they need no database
// file of their own.
class SqliteHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep two runs, or two tests, from sharing a database file.
    dir_ = std::filesystem::temp_directory_path() / ("sqlx-test-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The '?' in the file name is deliberate: ParseSqliteDsn splits at the last '?', so the path
    // keeps "t?x.db" and only "_busy_timeout=2000" is read as parameters.
    db_ = DB::Open("sqlite3", "file:" + (dir_ / "t?x.db").string() + "?_busy_timeout=2000");
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::shared_ptr<DB> db_;
  Context ctx_;
};

// Where only heads are wanted, a large binary cell is copied as its head
// and read whole where the driver holds it.
TEST_F(SqliteHandle, BinaryHeadsLeaveLargeCellsInPlace) {
  db_->Exec(ctx_, "CREATE TABLE b (n INTEGER, v BLOB)");
  // A BLOB column converts nothing, so 'text' is stored as TEXT; cells are read by their storage
  // class, not by the declared type.
  db_->Exec(ctx_, "INSERT INTO b VALUES (1, zeroblob(300000)), (2, x'0102'), (3, 'text')");
  auto rows = db_->Query(ctx_, "SELECT v FROM b ORDER BY n");
  // Only blobs longer than the limit are cut: 300000 bytes exceed 1000 and come as a head, while
  // the two-byte cell is copied whole and has no WholeSize.
  rows.KeepBinaryHeads(1000);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), std::string(1000, '\0'));
  EXPECT_EQ(rows[0].WholeSize(), 300000u);
  // The driver's view points into SQLite's memory for the current row, so it is compared before
  // the next step of the statement.
  auto whole = rows.WholeBytes(0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, std::string(300000, '\0'));
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), "\x01\x02");
  EXPECT_FALSE(rows[0].WholeSize());
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].Str(), "text");
  EXPECT_FALSE(rows.WholeBytes(0));
}

TEST_F(SqliteHandle, CellsKeepNullEmptyTextAndBinaryApart) {
  db_->Exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, s VARCHAR(20) NOT NULL, b BLOB, n DECIMAL(10,2))");
  // The explicit length 2 is needed because the literal starts with a NUL, where a plain C string
  // would end.
  db_->Exec(ctx_, "INSERT INTO t (s, b, n) VALUES (?, ?, ?)", {"", Value::Binary(std::string("\0\1", 2)), nullptr});
  auto r = db_->QueryRow(ctx_, "SELECT id, s, b, n FROM t");
  EXPECT_EQ(r.Get("s").kind(), Value::Kind::Text);
  EXPECT_EQ(r.Get("s").Str(), "");
  EXPECT_EQ(r.Get("b").kind(), Value::Kind::Bytes);
  EXPECT_EQ(r.Get("b").Str(), std::string("\0\1", 2));
  EXPECT_TRUE(r.Get("n").IsNull());
  auto& cols = r.ColumnTypes();
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[1].databaseTypeName, "VARCHAR");
  EXPECT_EQ(cols[1].length, 20);
  // Nullability is looked up in the table's own definition, which works because these result
  // columns come straight from table columns.
  EXPECT_EQ(cols[1].nullable, false);
  EXPECT_EQ(cols[2].nullable, true);
  EXPECT_TRUE(cols[2].binary);
  // DECIMAL(10,2) contains "DEC", so its numbers become precision 10 and scale 2; the 20 of
  // VARCHAR(20) becomes a length instead.
  EXPECT_EQ(cols[3].precision, 10);
  EXPECT_EQ(cols[3].scale, 2);
}

TEST_F(SqliteHandle, ExecReportsRowsAffectedAndLastInsertId) {
  db_->Exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto r = db_->Exec(ctx_, "INSERT INTO t (v) VALUES ('a'), ('b'), ('c')");
  EXPECT_EQ(r.RowsAffected(), 3);
  EXPECT_EQ(r.LastInsertId(), 3);
  EXPECT_EQ(db_->Exec(ctx_, "UPDATE t SET v = 'x' WHERE id > ?", {1}).RowsAffected(), 2);
}

TEST_F(SqliteHandle, ArgumentCountMustMatch) {
  db_->Exec(ctx_, "CREATE TABLE t (a, b)");
  // Binding stops at the second marker with "expected 2 arguments, got 1", before the statement is
  // stepped, so no row is written.
  EXPECT_THROW(db_->Exec(ctx_, "INSERT INTO t VALUES (?, ?)", {1}), Error);
  EXPECT_THROW(db_->Exec(ctx_, "INSERT INTO t VALUES (?)", {1, 2}), Error);
  // A question mark inside a literal is not a placeholder.
  db_->Exec(ctx_, "INSERT INTO t VALUES ('?', ?)", {2});
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT a FROM t")[0].Str(), "?");
}

TEST_F(SqliteHandle, OutArgumentsAreRefused) {
  db_->Exec(ctx_, "CREATE TABLE t (a)");
  // The message is compared too, which EXPECT_THROW alone cannot do.
  try {
    db_->Exec(ctx_, "INSERT INTO t VALUES (?)", {Out(100)});
    FAIL() << "an out argument was bound";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: cannot bind a text out parameter");
  }
}

TEST_F(SqliteHandle, ResultSetsOfAScriptComeInOrder) {
  // Query runs the CREATE and the INSERT on its way to the first statement with columns, so the
  // rows start at SELECT v.
  auto rows = db_->Query(ctx_, "CREATE TABLE t (v); INSERT INTO t VALUES (1); SELECT v FROM t; SELECT 'two' AS w");
  ASSERT_EQ(rows.Columns(), std::vector<std::string>{"v"});
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows[0].AsInt(), 1);
  EXPECT_FALSE(rows.Next());
  ASSERT_TRUE(rows.NextResultSet());
  EXPECT_EQ(rows.Columns(), std::vector<std::string>{"w"});
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Get("w").Str(), "two");
  EXPECT_FALSE(rows.NextResultSet());
}

TEST_F(SqliteHandle, TransactionsCommitAndRollBack) {
  db_->Exec(ctx_, "CREATE TABLE t (v)");
  {
    // The driver ignores the level: SQLite's serializable transactions satisfy any weaker one.
    auto tx = db_->Begin(ctx_, {IsolationLevel::ReadUncommitted});
    tx.Exec(ctx_, "INSERT INTO t VALUES (1)");
    tx.Commit();
    EXPECT_THROW(tx.Commit(), TxDoneError);
  }
  {
    auto tx = db_->Begin(ctx_);
    tx.Exec(ctx_, "INSERT INTO t VALUES (2)");
    // Dropped without Commit: rolled back.
  }
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 1);
  // A transaction whose context ended does not commit.
  auto [c, cancel] = WithCancel(ctx_);
  auto tx = db_->Begin(c);
  tx.Exec(c, "INSERT INTO t VALUES (3)");
  cancel();
  EXPECT_THROW(tx.Commit(), CanceledError);
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM t")[0].AsInt(), 1);
  // tx is still in scope, so its connection must have been given back without waiting for the
  // destructor.
  EXPECT_EQ(db_->Stats().inUse, 0);
}

TEST_F(SqliteHandle, PinnedConnectionKeepsSessionState) {
  auto conn = db_->Connection(ctx_);
  // A TEMP table is visible only to the connection that made it, so the next two calls work only
  // if they run on the same one.
  conn.Exec(ctx_, "CREATE TEMP TABLE tmp (v)");
  conn.Exec(ctx_, "INSERT INTO tmp VALUES (7)");
  EXPECT_EQ(conn.QueryRow(ctx_, "SELECT v FROM tmp")[0].AsInt(), 7);
  // An open result set on the pinned connection: the same task must close it first.
  auto rows = conn.Query(ctx_, "SELECT v FROM tmp");
  EXPECT_THROW(conn.Exec(ctx_, "SELECT 1"), ConnBusyError);
  // Another task waits for it instead.
  std::atomic<bool> ran{false};
  std::thread other([&] {
    conn.Exec(ctx_, "SELECT 1");
    ran = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran);
  // Closing must come before join: the other thread is waiting for this result set, and joining
  // first would hang.
  rows.Close();
  other.join();
  EXPECT_TRUE(ran);
  conn.Close();
  EXPECT_THROW(conn.Exec(ctx_, "SELECT 1"), ConnDoneError);
}

// A statement of many numbered markers is run again and again on one
// connection (as a copy's batches are): every run binds its own arguments,
// follows the table's changes, and leaves no lock behind.
TEST_F(SqliteHandle, LongStatementsRunAgainWithTheirOwnArguments) {
  auto conn = db_->Connection(ctx_);
  conn.Exec(ctx_, "CREATE TABLE t (a INTEGER PRIMARY KEY, b)");
  // 200 rows of two markers make 400, above the driver's kKeptParams of 256, so the compiled
  // INSERT is kept between runs.
  constexpr int kRows = 200;
  std::string insert = "INSERT INTO t (a, b) VALUES ";
  for (int i = 0; i < kRows; i++)
    insert += (i ? ", (?" : "(?") + std::to_string(2 * i + 1) + ", ?" + std::to_string(2 * i + 2) + ")";
  // Keys run from first to first + 199, each followed by its text, in the order of the markers:
  // args(7) starts with 7, "v7".
  auto args = [&](int first) {
    Args a;
    for (int i = 0; i < kRows; i++) {
      a.push_back(int64_t{first + i});
      a.push_back("v" + std::to_string(first + i));
    }
    return a;
  };
  auto count = [&](const std::string& where) {
    return conn.QueryRow(ctx_, "SELECT count(*) FROM t WHERE " + where)[0].AsInt();
  };
  EXPECT_EQ(conn.Exec(ctx_, insert, args(0)).RowsAffected(), kRows);
  EXPECT_EQ(conn.Exec(ctx_, insert, args(kRows)).RowsAffected(), kRows);
  EXPECT_THROW(conn.Exec(ctx_, insert, args(0)), DbError);  // keys taken: the run fails alone
  // Fails after one of 400 markers is bound; Release clears that binding, so it cannot leak into a
  // later run.
  EXPECT_THROW(conn.Exec(ctx_, insert, {int64_t{1}}), Error);
  // 400 rows with matching text show that both refused runs left nothing behind and that the
  // second run did not reuse the first one's arguments.
  EXPECT_EQ(count("b = 'v' || a"), 2 * kRows);
  // The schema changes under the kept statement; SQLite recompiles it on its next step, and the
  // new rows get the default as the old ones do.
  conn.Exec(ctx_, "ALTER TABLE t ADD COLUMN c DEFAULT 5");
  conn.Exec(ctx_, insert, args(2 * kRows));
  EXPECT_EQ(count("c = 5"), 3 * kRows);
  // The same text over a new table of that name, its columns in another order.
  conn.Exec(ctx_, "DROP TABLE t; CREATE TABLE t (b, a INTEGER PRIMARY KEY)");
  conn.Exec(ctx_, insert, args(7));
  EXPECT_EQ(count("a BETWEEN 7 AND 206 AND b = 'v' || a"), kRows);

  // A read of many markers stopped after its first row holds no lock once
  // closed: another connection writes at once.
  std::string select = "SELECT a FROM t WHERE a IN (";
  Args keys;
  // 300 markers also pass the limit of 256, so the second round below runs the kept SELECT.
  for (int i = 0; i < 300; i++) {
    select += (i ? ", ?" : "?") + std::to_string(i + 1);
    keys.push_back(int64_t{7 + i});
  }
  select += ") ORDER BY a";
  for (int round = 0; round < 2; round++) {
    auto rows = conn.Query(ctx_, select, keys);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows[0].AsInt(), 7);
    rows.Close();
  }
  // With a busy timeout of 0 a leftover read lock would fail the INSERT at once instead of being
  // waited out.
  auto other = DB::Open("sqlite3", "file:" + (dir_ / "t?x.db").string() + "?_busy_timeout=0");
  EXPECT_EQ(other->Exec(ctx_, "INSERT INTO t (a, b) VALUES (1000, 'w')").RowsAffected(), 1);
  other->Close();
  conn.Close();
}

TEST_F(SqliteHandle, OpenLimitMakesCallersWaitAndContextsGiveUp) {
  db_->SetMaxOpenConns(1);
  auto held = db_->Connection(ctx_);
  auto [c, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  // The only allowed connection is held, so the call can do nothing but wait until its 100 ms run
  // out.
  EXPECT_THROW(db_->Exec(c, "SELECT 1"), DeadlineExceededError);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.Close();
  });
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT 5")[0].AsInt(), 5);
  release.join();
  EXPECT_EQ(db_->Stats().openConnections, 1);
}

TEST_F(SqliteHandle, IdleConnectionsCloseAfterTheirIdleTime) {
  db_->SetMaxIdleConns(2);
  db_->SetConnMaxIdleTime(std::chrono::milliseconds(200));
  {
    // All three are held at once, so three connections open; when the scope ends two stay idle and
    // the third is closed.
    auto a = db_->Connection(ctx_);
    auto b = db_->Connection(ctx_);
    auto c = db_->Connection(ctx_);
  }
  EXPECT_EQ(db_->Stats().idle, 2);
  EXPECT_EQ(db_->Stats().openConnections, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(db_->Stats().openConnections, 0);
}

TEST_F(SqliteHandle, CancelInterruptsARunningStatement) {
  auto [c, cancel] = WithCancel(ctx_);
  // The init capture copies cancel, because a structured binding cannot be captured by reference
  // in C++17.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto t0 = Clock::now();
  // The recursion has no end and count(*) yields no row before it, so only sqlite3_interrupt gets
  // the first step to return. The driver then checks the context first, which gives CanceledError
  // rather than a DbError.
  EXPECT_THROW(db_->QueryRow(c, "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r"),
               CanceledError);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  t.join();
  // The connection is free and usable again.
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT 1")[0].AsInt(), 1);
  EXPECT_EQ(db_->Stats().inUse, 0);
}

TEST_F(SqliteHandle, ClosedHandleRefusesWork) {
  db_->Exec(ctx_, "SELECT 1");
  db_->Close();
  EXPECT_EQ(db_->Stats().openConnections, 0);
  EXPECT_THROW(db_->Exec(ctx_, "SELECT 1"), DbClosedError);
}

TEST(SqliteDsn, RefusesUnknownSettingsAndBadPragmaValues) {
  EXPECT_THROW(DB::Open("sqlite3", "file:/tmp/x.db?_nonsense=1"), Error);
  EXPECT_THROW(DB::Open("sqlite3", "file:/tmp/x.db?_journal_mode=WAL;DROP"), Error);
  // Asking for user authentication only logs a warning, so the DSN is still accepted.
  EXPECT_NO_THROW(DB::Open("sqlite3", "file:/tmp/x.db?_journal_mode=WAL&_fk=1&_auth=&_auth_pass=pw"));
  EXPECT_THROW(DB::Open("nodriver", "x"), Error);
}

}  // namespace
}  // namespace tolvan::sqlx

namespace tolvan::sqlx {
namespace {

TEST_F(SqliteHandle, ConnectHookPreparesEveryNewConnection) {
  int opened = 0;
  db_->SetConnectHook([&](Conn& c) {
    if (++opened == 2) throw Error("hook refused");
    c.Exec(ctx_, "PRAGMA user_version = 7");
  });
  auto a = db_->Connection(ctx_);
  EXPECT_EQ(a.QueryRow(ctx_, "PRAGMA user_version")[0].AsInt(), 7);
  try {
    // a still holds the first connection, so a second is opened and the hook refuses it; the count
    // of 1 below shows it was not kept.
    db_->Connection(ctx_);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "hook refused");
  }
  EXPECT_EQ(db_->Stats().openConnections, 1);
  auto b = db_->Connection(ctx_);
  EXPECT_EQ(opened, 3);
}

TEST(StructDest, ScansNamedColumnsIntoFields) {
  struct Table {
    std::string name;
    int64_t rows = 0;
    std::optional<std::string> comment;
  };
  StructDest<Table> d({{"TABLE_NAME", StructDest<Table>::Field(&Table::name)},
                       {"TABLE_ROWS", StructDest<Table>::Field(&Table::rows)},
                       {"TABLE_COMMENT", StructDest<Table>::Field(&Table::comment)}});
  std::vector<ColumnType> cols(4);
  cols[0].name = "TABLE_NAME";
  cols[1].name = "TABLE_ROWS";
  cols[2].name = "TABLE_COMMENT";
  cols[3].name = "UNUSED";
  d.ScanRow(cols, {"t1", "12", nullptr, 1});
  // Null leaves the plain integer at 0, while "" sets the optional to an empty string, distinct
  // from the null comment of the first row.
  d.ScanRow(cols, {"t2", nullptr, "", 1});
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[0].name, "t1");
  EXPECT_EQ(d.rows[0].rows, 12);
  EXPECT_FALSE(d.rows[0].comment);
  EXPECT_EQ(d.rows[1].rows, 0);
  EXPECT_EQ(d.rows[1].comment, "");
}

}  // namespace
}  // namespace tolvan::sqlx
