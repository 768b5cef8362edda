// The export channels on the test tab over MariaDB, through the page client:
// a table's script rebuilds it, the editor's queries, chosen columns,
// progress and failures, and a download that never comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <future>
#include <thread>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

// The MySQL utility's begin and end text.
const sqlutil::dbUtil& MysqlDialect() {
  // Registers the mapper itself, because kBegin and kEnd are initialised at program start, before
  // any suite setup has run.
  mysql::mapper::RegisterMySQLMapper();
  return sqlutil::GetInstance(common::DBType::MySQL)->Dialect();
}
// The expected frame of every script comes from the dialect, so the tests follow it if that text
// changes.
const std::string kBegin = MysqlDialect().GetSqlBegin("");
const std::string kEnd = MysqlDialect().GetSqlEnd("");

// All tests share the database shop, built once per suite. Each test has its own directory, where
// the page client leaves the downloaded scripts and the records of what it saw, which Seen and
// File read back.
class ExportMariaDbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& db = MariaDb::Shared();
    testing::ServeTestTab();
    // 3,001 orders with NULLs, quotes, backslashes, CJK, line breaks and
    // binary values; a table t that the exports must leave alone; a big
    // table for the abandoned download.
    db.Sql(R"(SET NAMES utf8mb4; CREATE DATABASE IF NOT EXISTS shop CHARACTER SET utf8mb4;
      USE shop;
      CREATE TABLE orders (id INT PRIMARY KEY, customer VARCHAR(100), note TEXT, amount DECIMAL(10,2),
        created DATETIME, data BLOB) CHARACTER SET utf8mb4;
      INSERT INTO orders SELECT seq,
        IF(seq % 7 = 0, NULL, CONCAT('客户 ', seq, ' O''Brien \\ "q" 🍣')),
        CASE seq % 5 WHEN 0 THEN '' WHEN 1 THEN NULL ELSE REPEAT('x\n\t\\''', seq % 20) END,
        IF(seq % 11 = 0, NULL, seq * 1.25), '2024-01-01 00:00:00' + INTERVAL seq MINUTE,
        IF(seq % 3 = 0, NULL, UNHEX(CONCAT('00FF275C22', LPAD(HEX(seq), 8, '0'))))
        FROM seq_1_to_3001;
      CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1), (2);
      CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO people VALUES (1, 'ann'), (2, 'bob');
      CREATE TABLE big (id INT PRIMARY KEY, pad CHAR(64));
      INSERT INTO big SELECT seq, REPEAT('p', 64) FROM seq_1_to_400000;
      GRANT ALL ON *.* TO 'tolvan'@'%';)");
  }

  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("export-mariadb"); }

  static Json Record() {
    auto& db = MariaDb::Shared();
    return {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
  }
  // more replaces whole top-level keys: {"type", 6} overrides the 0 set here, and a property in it
  // would replace the given one instead of merging with it.
  static Json Table(const std::string& name, Json property, Json more = Json::object()) {
    Json r = {{"schema", "shop"}, {"tables", {name}}, {"type", 0}, {"property", std::move(property)}};
    r.update(more);
    return r;
  }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return testing::ReadFile(Dir() + "/" + name); }
  // Runs the script in a new database.
  static void Restore(const std::string& db, const std::string& file) {
    auto& m = MariaDb::Shared();
    // Dropping first lets the same name be restored again from an empty state.
    m.Sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + " CHARACTER SET utf8mb4");
    testpeer::ProcessOptions o;
    o.stdinFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed ASSERT returns from Restore only; the calling test goes on to its own checks.
    ASSERT_GE(o.stdinFd, 0) << file;
    // The exception becomes a test failure here, so that the descriptor is still closed and the
    // remaining checks still run.
    try {
      // --no-defaults must be the first option for the client to honour it; it keeps settings of
      // the machine out of the restore. The script itself arrives on standard input.
      testpeer::Run({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "--default-character-set=utf8mb4",
                     "-h", m.host(), "-P", std::to_string(m.port()), "-u", m.rootUser(), "-p" + m.rootPassword(), db},
                    o);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ::close(o.stdinFd);
  }
  // The server prints the table name, a tab and the checksum. The name differs between databases,
  // so only the part after the tab can be compared.
  static std::string Checksum(const std::string& table) {
    auto out = MariaDb::Shared().Sql("CHECKSUM TABLE " + table);
    return out.substr(out.find('\t') + 1);
  }
  // stoi stops at the line break after the number and throws if the output does not start with
  // one.
  static int Count(const std::string& sql) { return std::stoi(MariaDb::Shared().Sql(sql)); }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// Exports orders with and without batching, checks the frame of each script as text, then runs it
// in an empty database and compares checksums with the source. The third job asks for neither
// structure nor rows.
TEST_F(ExportMariaDbPeerTest, TableScriptRebuildsTheTable) {
  Json all = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Json single = {{"ddl", true}, {"dml", true}, {"batch", false}};
  testing::RunJobs(Record(), Dir(),
                   {{{"kind", "exportTable"}, {"request", Table("orders", all)}, {"name", "batched.sql"}},
                    {{"kind", "exportTable"}, {"request", Table("orders", single)}, {"name", "single.sql"}},
                    {{"kind", "exportTable"}, {"request", Table("orders", Json::object())}, {"name", "empty.sql"}}});
  for (const std::string name : {"batched.sql", "single.sql"}) {
    auto seen = testing::Seen(Dir(), name);
    EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << name;
    EXPECT_TRUE(seen["errors"].empty()) << seen["errors"].dump();
    EXPECT_NE(seen["info"].get<std::string>().find("/database/blob-download?token="), std::string::npos);
    std::string script = File(name);
    // rfind with position 0 matches at the very start only, so nothing may stand before the begin
    // text.
    EXPECT_EQ(script.rfind(kBegin + "-- orders DDL\r\nCREATE TABLE `orders`", 0), 0u) << script.substr(0, 200);
    EXPECT_NE(script.find(";\r\n-- orders DML\r\nINSERT INTO `orders`"), std::string::npos);
    EXPECT_EQ(script.find("Constraints"), std::string::npos);
    // The 3 is the length of ";\r\n", the end of the last INSERT before the end text.
    EXPECT_EQ(script.substr(script.size() - kEnd.size() - 3), ";\r\n" + kEnd);
    // Separate databases keep the second restore from replacing the first.
    const std::string db = name == "batched.sql" ? "restored_batched" : "restored_single";
    Restore(db, Dir() + "/" + name);
    EXPECT_EQ(Checksum(db + ".orders"), Checksum("shop.orders")) << name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + db + ".orders"), 3001);
  }
  // One INSERT per row without batching; a few of about 1 MiB with it.
  auto statements = [](const std::string& s) {
    // Counts INSERTs at the start of a line. The first one counts too, since the DML heading
    // before it ends with \r\n.
    size_t n = 0;
    for (size_t at = s.find("\r\nINSERT INTO"); at != std::string::npos; at = s.find("\r\nINSERT INTO", at + 1)) n++;
    return n;
  };
  EXPECT_EQ(statements(File("single.sql")), 3001u);
  // All 3,001 orders fit into a single batch.
  EXPECT_EQ(statements(File("batched.sql")), 1u);
  // Neither phase: the begin and end texts only.
  EXPECT_EQ(File("empty.sql"), kBegin + kEnd);
}

// SET runs before the query after it on the job's own connection; the
// DELETE is reported, not run; eight queries all finish on one connection.
TEST_F(ExportMariaDbPeerTest, EditorQueriesExportAndOthersAreReported) {
  // The eight results differ in size, from one row to eight, but all come from orders, so each
  // section has the same heading and the check below counts headings.
  std::string eight;
  for (int i = 0; i < 8; i++) eight += "SELECT id FROM orders WHERE id <= " + std::to_string(i + 1) + ";\n";
  Json dml = {{"dml", true}};
  auto sql = [&](const std::string& text) { return Json{{"schema", "shop"}, {"type", 0}, {"property", dml}, {"sql", text}}; };
  testing::RunJobs(
      Record(), Dir(),
      {{{"kind", "exportSql"},
        {"request", sql("SET @a=1; SELECT @a AS a; DELETE FROM t; SELECT * FROM orders; SELECT 1")},
        {"name", "queries.sql"}},
       {{"kind", "exportSql"}, {"request", sql(eight)}, {"name", "eight.sql"}}});
  auto seen = testing::Seen(Dir(), "queries.sql");
  // The number is the statement's place in the text, counted from 1 with the SET included.
  EXPECT_EQ(seen["errors"], Json({"statement 3 skipped: not a query"}));
  // One skipped statement is enough for code 1, although the other results are written.
  EXPECT_EQ(seen["close"], Json({{"code", 1}, {"reason", ""}}));
  std::string script = File("queries.sql");
  // A result without a table is named after its statement's place: SELECT @a is the second and
  // SELECT 1 the fifth, the skipped DELETE included. The value 1 also shows that the SET took
  // effect on the same connection.
  EXPECT_NE(script.find("-- SQL2 DML\r\nINSERT INTO `SQL2` (`a`) VALUES (1);\r\n"), std::string::npos) << script.substr(0, 300);
  EXPECT_NE(script.find("-- orders DML\r\nINSERT INTO `orders`"), std::string::npos);
  EXPECT_NE(script.find("-- SQL5 DML\r\nINSERT INTO `SQL5` (`1`) VALUES (1);\r\n"), std::string::npos);
  // Both rows of t are still there, so the DELETE did not reach the server.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shop.t"), 2);
  auto eightSeen = testing::Seen(Dir(), "eight.sql");
  EXPECT_EQ(eightSeen["close"], Json({{"code", 0}, {"reason", ""}})) << eightSeen["errors"].dump();
  std::string e = File("eight.sql");
  size_t sections = 0;
  for (size_t at = e.find("-- orders DML"); at != std::string::npos; at = e.find("-- orders DML", at + 1)) sections++;
  EXPECT_EQ(sections, 8u);
}

// Chosen columns are written in table order, so a re-run script puts every
// value under its own column; a chosen name the table lacks is reported.
TEST_F(ExportMariaDbPeerTest, ChosenColumnsKeepTheirPlaces) {
  Json p = {{"ddl", true}, {"dml", true}};
  // The names are given as name, id while the table has id, name. Json::array is spelled out
  // because a braced list of pairs that begin with a string becomes an object, as the property
  // above does.
  testing::RunJobs(Record(), Dir(),
                   {{{"kind", "exportTable"},
                     {"request", Table("people", p, {{"Selects", Json::array({Json::array({"name", "id"})})}})},
                     {"name", "people.sql"}},
                    {{"kind", "exportTable"},
                     {"request", Table("people", p, {{"Selects", Json::array({Json::array({"name", "nope"})})}})},
                     {"name", "nope.sql"}}});
  Restore("restored_people", Dir() + "/people.sql");
  // Had names and values been paired in the wrong order, ann and bob would not come back beside
  // ids 1 and 2.
  EXPECT_EQ(MariaDb::Shared().Sql("SELECT id, name FROM restored_people.people ORDER BY id"), "1\tann\n2\tbob\n");
  auto seen = testing::Seen(Dir(), "nope.sql");
  EXPECT_EQ(seen["errors"], Json({"table people has no column nope: left out"}));
  // The unknown name costs only itself; the known column is still exported.
  EXPECT_NE(File("nope.sql").find("INSERT INTO `people` (`name`) VALUES ('ann');\r\n"), std::string::npos);
}

// Runs five jobs in one page session: a normal one, one whose first table is missing, two that are
// refused, and a whole schema with structure only.
TEST_F(ExportMariaDbPeerTest, ProgressFailuresAndRefusals) {
  Json p = {{"ddl", true}, {"dml", true}};
  Json two = {{"schema", "shop"}, {"tables", {"people", "t"}}, {"type", 0}, {"property", p}};
  Json failing = {{"schema", "shop"}, {"tables", {"nope", "t"}}, {"type", 0}, {"property", p}, {"continueOnError", true}};
  Json six = Table("t", p, {{"type", 6}});
  Json noProperty = {{"schema", "shop"}, {"tables", {"t"}}, {"type", 0}};
  testing::RunJobs(Record(), Dir(),
                   {{{"kind", "exportTable"}, {"request", two}, {"name", "two.sql"}},
                    {{"kind", "exportTable"}, {"request", failing}, {"name", "failing.sql"}},
                    {{"kind", "exportTable"}, {"request", six}, {"name", "six.sql"}},
                    {{"kind", "exportTable"}, {"request", noProperty}, {"name", "noproperty.sql"}},
                    {{"kind", "exportSchema"},
                     {"request", {{"schemas", {"shop"}}, {"property", {{"ddl", true}}}}},
                     {"name", "schema.sql"}}});
  // Each change of step goes out at once, then the last values once more
  // (records between depend on the time a step takes).
  auto seen = testing::Seen(Dir(), "two.sql");
  // Repeated reports of one step are folded into one name, because their number depends on timing.
  // Only the sequence of steps is fixed.
  std::vector<std::string> names;
  for (const auto& r : seen["progress"])
    if (names.empty() || names.back() != r["name"]) names.push_back(r["name"]);
  // Three passes over two tables make six steps, so length is 6 and the last index, counted from
  // 0, is 5. The last pass carries the rows: its total and current are 2, the row count of t.
  EXPECT_EQ(names, (std::vector<std::string>{"people", "t", "people Constraints", "t Constraints", "people", "t"}));
  EXPECT_EQ(seen["progress"].back(), Json({{"name", "t"}, {"length", 6}, {"index", 5}, {"total", 2}, {"current", 2}}));
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}}));
  EXPECT_NE(seen["info"].get<std::string>().find("token="), std::string::npos);

  auto failed = testing::Seen(Dir(), "failing.sql");
  ASSERT_FALSE(failed["errors"].empty());
  // nope comes first in the request, so the heading of t in the script proves that the job went on
  // after the failure. The channel still closes with 1.
  EXPECT_NE(failed["errors"][0].get<std::string>().find("nope"), std::string::npos) << failed["errors"].dump();
  EXPECT_EQ(failed["close"], Json({{"code", 1}, {"reason", ""}}));
  EXPECT_NE(File("failing.sql").find("-- t DDL"), std::string::npos);

  auto refused = testing::Seen(Dir(), "six.sql");
  EXPECT_EQ(refused["close"], Json({{"code", 1}, {"reason", "invalid request"}}));
  // A refused request ends before any download link or progress is sent.
  EXPECT_TRUE(refused["info"].is_null());
  EXPECT_TRUE(refused["progress"].empty());
  EXPECT_EQ(testing::Seen(Dir(), "noproperty.sql")["close"]["code"], 1);

  auto schema = testing::Seen(Dir(), "schema.sql");
  EXPECT_EQ(schema["close"], Json({{"code", 0}, {"reason", ""}}));
  std::string s = File("schema.sql");
  // Schema export finds the tables itself; the request names only shop.
  for (auto t : {"-- big DDL", "-- orders DDL", "-- people DDL", "-- t DDL"}) EXPECT_NE(s.find(t), std::string::npos) << t;
  EXPECT_EQ(s.find("DML"), std::string::npos);
}

// The page closes the channel before it downloads: the job ends, its query
// leaves the server, and the tab's next export works.
TEST_F(ExportMariaDbPeerTest, AClosedChannelEndsAJobWhoseDownloadNeverCame) {
  const std::string dir = Dir();
  // The text of this counting query matches its own pattern, so the count can reach zero only if
  // it runs as a user other than tolvan.
  auto running = [] {
    return Count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'tolvan' AND INFO LIKE "
                 "'select%`shop`.`big`%'");
  };
  // big holds 400,000 rows of 64 characters, about 25.6 MB, far more than a job that nobody
  // downloads should get through before the checks look for its query.
  Json args = {{"record", Record()},
               {"dir", dir},
               {"abandon", Table("big", {{"dml", true}})},
               {"next", Table("people", {{"dml", true}})}};
  // The scenario blocks until the page is done, so it runs on its own thread. Both sides keep in
  // step through files in the test's directory: started, close-now, closed and checked, in that
  // order.
  auto scenario = std::async(std::launch::async, [&] {
    return pageclient::RunScenario(pageclient::Backend::Shared().Port(), "export", "abandoned", args.dump(), 300);
  });
  // Waits up to 120 seconds for a file. It also fails as soon as the scenario has ended, with its
  // output, instead of waiting out the time for a file that can no longer appear.
  auto waitFile = [&](const std::string& name) {
    for (auto until = std::chrono::steady_clock::now() + 120s; !std::filesystem::exists(dir + "/" + name);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << name;
      ASSERT_NE(scenario.wait_for(20ms), std::future_status::ready) << scenario.get().output;
    }
  };
  waitFile("started");
  // The reading waits for a download that does not come.
  for (auto until = std::chrono::steady_clock::now() + 60s; running() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the export's query never ran";
    std::this_thread::sleep_for(20ms);
  }
  std::ofstream(dir + "/close-now").put('\n');
  waitFile("closed");
  // The clock starts once the page has reported the close, so the time printed below leaves out
  // the page's own delay.
  auto closed = std::chrono::steady_clock::now();
  while (running() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), closed + 30s) << "the query stayed on the server";
    std::this_thread::sleep_for(20ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
  std::cout << "query gone " << took.count() << " ms after the close\n";
  // Written only after the query is gone, so the page's next step does not overlap with the check
  // above.
  std::ofstream(dir + "/checked").put('\n');
  // get waits for the scenario to finish, after which next.sql can be read.
  auto r = scenario.get();
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_NE(testing::ReadFile(dir + "/next.sql").find("INSERT INTO `people`"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::testdialect
