// Data sync between two test tabs over MariaDB, through the page client:
// apply-later counts and the user's choice, rows that drift across windows,
// keys equal under the collation, structure refusals, the table list, two
// identical big tables, a channel closed mid-compare and tokens that name
// no sync source.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

// The close of a run that ended well: code 0 and no reason.
const Json kClosed0 = {{"code", 0}, {"reason", ""}};

// Each test fills a pair of schemas on one MariaDB server, has the page client run named steps
// between two tabs, then checks two things: what the page saw (a JSON file per step) and what the
// target tables hold. Source and target use the same connection record, so just the schema tells
// the sides apart.
class SyncMariaDbPeerTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because filling two tables of a million rows is slow. The databases
  // are created without IF NOT EXISTS, so the server must not hold sync_big_a or sync_big_b yet.
  static void SetUpTestSuite() {
    testing::ServeTestTab();
    // The seq_1_to_N tables come from MariaDB's Sequence engine and are resolved in the current
    // database, which is why USE stands before the INSERT. The values follow from seq alone: row
    // 13 gets a = 13, b = 'b13' and an empty e, as 13 % 13 is 0. LIKE copies the primary key along
    // with the columns.
    MariaDb::Shared().Sql(R"(SET NAMES utf8mb4;
      CREATE DATABASE sync_big_a; CREATE DATABASE sync_big_b; USE sync_big_a;
      CREATE TABLE sync_big_a.big (id INT PRIMARY KEY, a INT, b VARCHAR(20), c DATETIME, d DECIMAL(10,2),
        e TEXT, f BIGINT, g DOUBLE, h CHAR(8), i DATE);
      INSERT INTO sync_big_a.big SELECT seq, seq % 97, CONCAT('b', seq), '2024-01-01' + INTERVAL seq SECOND,
        seq / 7, REPEAT('e', seq % 13), seq * 1000, seq / 3, 'h', '2024-01-01' + INTERVAL seq % 300 DAY
        FROM seq_1_to_1000000;
      CREATE TABLE sync_big_b.big LIKE sync_big_a.big; INSERT INTO sync_big_b.big SELECT * FROM sync_big_a.big;
      GRANT ALL ON *.* TO 'tolvan'@'%';)");
  }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("sync-mariadb"); }

  static Json Record() { return testing::MariaDbRecord(); }
  static std::string Sql(const std::string& sql) { return MariaDb::Shared().Sql(sql); }
  // Drops both schemas first, so a test starts from its own script whatever an earlier run left.
  // USE a gives the scripts' unqualified seq_1_to_N tables a database to resolve in. The names are
  // pasted in unquoted and must be plain identifiers.
  static void Fresh(const std::string& a, const std::string& b, const std::string& script) {
    Sql("DROP DATABASE IF EXISTS " + a + "; DROP DATABASE IF EXISTS " + b + "; CREATE DATABASE " + a +
        " CHARACTER SET utf8mb4; CREATE DATABASE " + b + " CHARACTER SET utf8mb4; USE " + a + "; " + script);
  }
  static Json Step(const std::string& name, const std::string& schema, Json property, Json more = Json::object()) {
    Json s = {{"name", name},
              {"kind", "dataSync"},
              {"progress", "dataSyncProcess"},
              {"token", "sync"},
              {"request", {{"schema", schema}, {"property", std::move(property)}}}};
    // Merged last, so a key in more replaces the default: {"token", "copy"} takes the place of
    // "sync". The merge is not deep; a "request" in more would replace the whole request, schema
    // and property included.
    s.update(more);
    return s;
  }
  // Registers two hand-overs on the source schema before the steps run: "sync", which the steps
  // use by default, and "copy", a table copy that a step can name to present a token of the wrong
  // kind. Step names become file names in dir_, so they must differ within a test.
  void Run(const std::string& sourceSchema, Json steps) {
    Json args = {{"source", Record()},
                 {"target", Record()},
                 {"dir", dir_->path()},
                 {"register", {{{"method", "dataSyncSource"}, {"request", {{"schema", sourceSchema}}}, {"as", "sync"}},
                               {{"method", "copyTable"}, {"request", {{"schema", sourceSchema}}}, {"as", "copy"}}}},
                 {"steps", std::move(steps)},
                 {"afterSchema", sourceSchema}};
    // An assertion that fails inside RunCopy returns from RunCopy alone. The test then goes on to
    // Seen, which throws if the step left no file.
    testing::RunCopy("twoTabs", args);
  }
  Json Seen(const std::string& name) const { return testing::Seen(dir_->path(), name); }
  // The server answers with the table name, a tab and the sum. The name is cut off so that tables
  // of different schemas can be compared. Without a tab, find gives npos, npos + 1 wraps to 0 and
  // the whole answer comes back.
  static std::string Checksum(const std::string& table) {
    auto out = Sql("CHECKSUM TABLE " + table);
    return out.substr(out.find('\t') + 1);
  }
  // The last record of each table, in the order the tables came.
  static std::vector<Json> LastPerTable(const Json& progress) {
    std::vector<Json> out;
    for (const auto& p : progress) {
      // A change of table name opens a new entry, and the next line overwrites the entry until the
      // name changes again. Records a, a, c thus leave two entries: the second a, and c. A table
      // that came back after another one would get a second entry.
      if (out.empty() || out.back()["table"] != p["table"]) out.push_back(p);
      out.back() = p;
    }
    return out;
  }
  static std::vector<std::string> Errors(const Json& seen) {
    std::vector<std::string> out;
    for (const auto& e : seen["errors"]) {
      // Each error arrives as a string that itself holds JSON, hence the second parse.
      auto j = Json::parse(e.get<std::string>());
      out.push_back(j["table"].get<std::string>() + ": " + j["error"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

TEST_F(SyncMariaDbPeerTest, ApplyLaterCountsThenAppliesTheChoice) {
  // The target starts as a copy and is then bent in three ways that don't overlap: 10 rows
  // removed, 7 added (five keys above the source's range, 0 and -1 below it) and 5 amounts negated
  // in rows that were not removed. The expected counts 10, 7 and 5 come from here.
  Fresh("sync_a", "sync_b", R"(
    CREATE TABLE sync_a.t1 (id INT PRIMARY KEY, name VARCHAR(50), amount INT) CHARACTER SET utf8mb4;
    INSERT INTO sync_a.t1 SELECT seq, CONCAT('名前 ', seq), seq FROM seq_1_to_5000;
    CREATE TABLE sync_b.t1 LIKE sync_a.t1; INSERT INTO sync_b.t1 SELECT * FROM sync_a.t1;
    DELETE FROM sync_b.t1 WHERE id IN (3, 700, 1999, 2000, 2001, 2500, 3333, 4000, 4999, 5000);
    INSERT INTO sync_b.t1 VALUES (6001, 'x', 1), (6002, 'x', 1), (6003, NULL, 1), (6004, 'x', 1), (6005, 'x', 1),
      (0, 'x', 1), (-1, 'x', 1);
    UPDATE sync_b.t1 SET amount = -amount WHERE id IN (1, 2, 1000, 2002, 4998);)");
  Json all = {{"tables", {{{"table", "t1"}, {"execInsert", true}, {"execUpdate", true}, {"execDelete", true}}}}};
  // The step doesn't set "stream", so the run stops after comparing and asks; "exec" is the answer
  // the page gives.
  Run("sync_a", {Step("apply", "sync_b", {{"tables", {"t1"}}}, {{"exec", all}})});
  auto seen = Seen("apply");
  EXPECT_EQ(seen["close"], kClosed0) << seen["errors"].dump();
  EXPECT_TRUE(seen["errors"].empty()) << seen["errors"].dump();
  ASSERT_EQ(seen["other"].size(), 1u);
  EXPECT_EQ(seen["other"][0]["method"], "dataSyncWaitExec");
  auto wait = Json::parse(seen["other"][0]["text"].get<std::string>());
  EXPECT_EQ(wait["insert"], 10);
  EXPECT_EQ(wait["delete"], 7);
  EXPECT_EQ(wait["update"], 5);
  // Nothing may have been written while the run still waits for the choice.
  EXPECT_EQ(wait["inserted"], 0);
  auto last = seen["progress"].back();
  EXPECT_EQ(last["inserted"], 10);
  EXPECT_EQ(last["deleted"], 7);
  EXPECT_EQ(last["updated"], 5);
  // The counts don't show whether the right values were written; equal checksums do.
  EXPECT_EQ(Checksum("sync_b.t1"), Checksum("sync_a.t1"));
}

// A row whose partner fell into another window is on both sides: never
// deleted. Keys equal under the column's collation are one row.
TEST_F(SyncMariaDbPeerTest, DriftAndCollationEqualKeysDeleteNothing) {
  // Row 15 exists in the source alone and sorts second, so each later key sits one place further
  // on there: 20 is third in the source but second in the target. Windows cut by row count then
  // hold different keys at their edges. In ci the keys differ by case, which utf8mb4_general_ci
  // ignores.
  Fresh("sync_c", "sync_d", R"(
    CREATE TABLE sync_c.drift (id INT PRIMARY KEY, v VARCHAR(10));
    INSERT INTO sync_c.drift SELECT seq * 10, 'v' FROM seq_1_to_3000; INSERT INTO sync_c.drift VALUES (15, 'new');
    CREATE TABLE sync_d.drift (id INT PRIMARY KEY, v VARCHAR(10));
    INSERT INTO sync_d.drift SELECT seq * 10, 'v' FROM seq_1_to_3000;
    CREATE TABLE sync_d.drift2 LIKE sync_d.drift; INSERT INTO sync_d.drift2 SELECT * FROM sync_d.drift;
    CREATE TABLE sync_c.drift2 LIKE sync_c.drift; INSERT INTO sync_c.drift2 SELECT * FROM sync_c.drift;
    CREATE TABLE sync_c.ci (k VARCHAR(10) COLLATE utf8mb4_general_ci PRIMARY KEY, v INT);
    CREATE TABLE sync_d.ci LIKE sync_c.ci;
    INSERT INTO sync_c.ci VALUES ('ABC', 1), ('b', 2); INSERT INTO sync_d.ci VALUES ('abc', 1), ('B', 2);)");
  // Deletes are the one kind chosen for drift2, so the missing row 15 stays missing. The count of
  // 3000 at the end proves both halves: an applied insert would give 3001, a wrong delete fewer
  // than 3000.
  Json onlyDelete = {{"tables", {{{"table", "drift2"}, {"execDelete", true}}}}};
  Run("sync_c", {Step("stream", "sync_d", {{"stream", true}, {"tables", {"drift", "ci"}}}),
                 Step("later", "sync_d", {{"tables", {"drift2"}}}, {{"exec", onlyDelete}})});
  auto stream = Seen("stream");
  EXPECT_EQ(stream["close"], kClosed0);
  EXPECT_TRUE(stream["errors"].empty()) << stream["errors"].dump();
  auto tables = LastPerTable(stream["progress"]);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["insert"], 1);
  EXPECT_EQ(tables[0]["delete"], 0);
  EXPECT_EQ(tables[1]["delete"], 0);
  EXPECT_EQ(Checksum("sync_d.drift"), Checksum("sync_c.drift"));
  // The target keeps its own spelling of the keys. That abc sorts before B also comes from the
  // collation; by bytes B would be first.
  EXPECT_EQ(Sql("SELECT k FROM sync_d.ci ORDER BY k"), "abc\nB\n");
  // A streamed run applies changes as it goes and never asks for a choice.
  EXPECT_TRUE(stream["other"].empty());
  auto later = Seen("later");
  EXPECT_EQ(later["close"], kClosed0);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM sync_d.drift2"), "3000\n");
}

TEST_F(SyncMariaDbPeerTest, RefusedTablesAndTheTableList) {
  // nokey and typed are refused for different reasons, a and c can be synced, b is in the source
  // alone and d in the target alone.
  Fresh("sync_e", "sync_f", R"(
    CREATE TABLE sync_e.nokey (a INT); CREATE TABLE sync_f.nokey (a INT);
    CREATE TABLE sync_e.typed (id INT PRIMARY KEY, v TEXT); CREATE TABLE sync_f.typed (id INT PRIMARY KEY, v INT);
    CREATE TABLE sync_e.a (id INT PRIMARY KEY); CREATE TABLE sync_e.b (id INT PRIMARY KEY);
    CREATE TABLE sync_e.c (id INT PRIMARY KEY); INSERT INTO sync_e.c VALUES (1);
    CREATE TABLE sync_f.c (id INT PRIMARY KEY); CREATE TABLE sync_f.a (id INT PRIMARY KEY);
    CREATE TABLE sync_f.d (id INT PRIMARY KEY);)");
  Run("sync_e", {Step("refused", "sync_f", {{"stream", true}, {"continueOnError", true}, {"tables", {"nokey", "typed"}}}),
                 Step("all", "sync_f", {{"stream", true}, {"allTable", true}}),
                 Step("copytoken", "sync_f", {{"stream", true}}, {{"token", "copy"}})});
  auto refused = Seen("refused");
  EXPECT_EQ(Errors(refused), (std::vector<std::string>{
                                 "nokey: primary key not exist",
                                 "typed: the table structure does not match, please sync the table structure"}));
  // With continueOnError the run closes with code 0 even though both tables were refused; the
  // refusals show in the errors alone.
  EXPECT_EQ(refused["close"], kClosed0);
  std::vector<std::string> order;
  // LastPerTable returns copies, so it doesn't matter that the JSON from Seen is gone before the
  // loop body runs.
  for (const auto& t : LastPerTable(Seen("all")["progress"])) order.push_back(t["table"]);
  // The tables both sides have, in the target's list order (b and d are on
  // one side only); nokey stops the run without continueOnError.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "nokey"}));
  // The row of c was written before nokey stopped the run, and it stays.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM sync_f.c"), "1\n");
  EXPECT_EQ(Seen("copytoken")["close"], Json({{"code", 1}, {"reason", "invalid data source"}}));
}

TEST_F(SyncMariaDbPeerTest, FailingSourceFactoryAnswersTheOpeningAndCloses) {
  // Built by hand because Run registers a source and a copy on one schema, while this test needs a
  // single source whose schema does not exist.
  Json args = {{"source", Record()},
               {"target", Record()},
               {"dir", dir_->path()},
               {"register",
                {{{"method", "dataSyncSource"}, {"request", {{"db", "sync_big_a"}, {"schema", "nosuch"}}}, {"as", "sync"}}}},
               {"steps", {Step("nosource", "sync_big_b", {{"stream", true}})}},
               {"afterSchema", "sync_big_a"}};
  testing::RunCopy("twoTabs", args);
  auto seen = Seen("nosource");
  EXPECT_EQ(seen["close"], Json({{"code", 1}, {"reason", "schema nosuch does not exist"}}));
  // The reason reaches the page twice, as one "error" message and as the reason of the close, with
  // nothing else pushed.
  ASSERT_EQ(seen["pushes"].size(), 1u) << seen["pushes"].dump();
  EXPECT_EQ(seen["pushes"][0]["method"], "error");
  EXPECT_EQ(seen["pushes"][0]["text"], "schema nosuch does not exist");
}

// Two identical tables of 1M rows: nothing is written, and the comparison
// reaches its total; a channel closed mid-compare takes both readers'
// queries off the server.
TEST_F(SyncMariaDbPeerTest, IdenticalBigTablesAndAClosedChannel) {
  // These counters cover the whole server, so nothing else may write to it between the two
  // readings. Ordering by name keeps the joined text comparable.
  auto counters = [] {
    return Sql("SELECT GROUP_CONCAT(VARIABLE_VALUE ORDER BY VARIABLE_NAME) FROM information_schema.GLOBAL_STATUS "
               "WHERE VARIABLE_NAME IN ('COM_INSERT', 'COM_UPDATE', 'COM_DELETE')");
  };
  const std::string before = counters();
  auto start = std::chrono::steady_clock::now();
  Run("sync_big_a", {Step("same", "sync_big_b", {{"stream", true}, {"tables", {"big"}}})});
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "1M identical rows compared in " << took << " s\n";
  EXPECT_EQ(counters(), before);
  auto same = Seen("same");
  EXPECT_EQ(same["close"], kClosed0);
  EXPECT_TRUE(same["other"].empty());
  auto last = same["progress"].back();
  // Rows of both sides count: 1,000,000 from the source and 1,000,000 from the target.
  EXPECT_EQ(last["total"], 2000000);
  EXPECT_EQ(last["current"], 2000000);

  const std::string dir = dir_->path();
  Json args = {{"source", Record()},
               {"target", Record()},
               {"dir", dir},
               {"register", {{{"method", "dataSyncSource"}, {"request", {{"schema", "sync_big_a"}}}, {"as", "sync"}}}},
               {"steps", {Step("cut", "sync_big_b", {{"stream", true}, {"tables", {"big"}}}, {{"closeChannelAt", "big"}})}},
               {"afterSchema", "sync_big_a"}};
  // Runs on its own thread because the test has to watch the server meanwhile. The lambda refers
  // to args, which is safe to leave by a failed assertion: scenario is declared later, so it is
  // destroyed first, and the destructor of a std::async future waits for the thread.
  auto scenario = std::async(std::launch::async, [&] {
    return pageclient::RunScenario(pageclient::Backend::Shared().Port(), "copy", "twoTabs", args.dump(), 300);
  });
  // The text of this query fits its own LIKE pattern, so the USER condition has to keep it out.
  // Sql must therefore run as a user other than tolvan, or the count never reaches 0.
  auto readers = [] {
    return std::stoi(Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'tolvan' AND INFO LIKE "
                         "'SELECT%`big`%ORDER BY%'"));
  };
  // Waits for the file that marks the closing of the channel. The wait on the future doubles as
  // the 10 ms pause and catches a scenario that ended without ever getting there, showing its
  // output.
  for (auto until = std::chrono::steady_clock::now() + 120s; !std::filesystem::exists(dir + "/cut.closing");) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    ASSERT_NE(scenario.wait_for(10ms), std::future_status::ready) << scenario.get().output;
  }
  auto closed = std::chrono::steady_clock::now();
  while (readers() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), closed + 30s) << "the readers' queries stayed on the server";
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "readers gone "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count()
            << " ms after the close\n";
  auto r = scenario.get();
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::testdialect
