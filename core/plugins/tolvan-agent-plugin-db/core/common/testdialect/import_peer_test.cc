// The import channels on the test tab over MariaDB, through the page client:
// scripts with and without background groups, an upload cut in a
// statement, and a template workbook filled by openpyxl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

MariaDb& Server() {
  static MariaDb* db = new MariaDb();
  return *db;
}

const Json kOk = {{"code", 0}, {"reason", ""}};
const Json kFailed = {{"code", 1}, {"reason", ""}};

class ImportMariaDbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServeTestTab();
    Server().Sql("CREATE DATABASE imp CHARACTER SET utf8mb4; GRANT ALL ON *.* TO 'tolvan'@'%';"
                 "CREATE TABLE imp.t (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO imp.t VALUES (5, 'five');"
                 "CREATE TABLE imp.sheet (d DATE, b BOOLEAN, s VARCHAR(20)) CHARACTER SET utf8mb4;");
  }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("import-mariadb"); }

  static Json Record() {
    auto& db = Server();
    return {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
  }
  std::string Write(const std::string& name, const std::string& text) const { return dir_->Write(name, text); }
  Json Seen(const std::string& name) const { return testing::Seen(dir_->path(), name); }
  void Run(const Json& jobs) const {
    Json args = {{"record", Record()}, {"dir", dir_->path()}, {"jobs", jobs}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 300);
    ASSERT_TRUE(r.ok) << r.output;
  }
  static std::string Sql(const std::string& sql) { return Server().Sql(sql); }
  // Runs a script with the command-line client into a database.
  static void Client(const std::string& db, const std::string& file) {
    auto& m = Server();
    testpeer::ProcessOptions o;
    o.stdinFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(o.stdinFd, 0);
    testpeer::Run({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "-h", m.host(), "-P",
                   std::to_string(m.port()), "-u", m.rootUser(), "-p" + m.rootPassword(), db},
                  o);
    ::close(o.stdinFd);
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// A failing statement without continueOnError skips the rest of its file;
// the next file still runs; the upload is answered 200; a long error is cut.
TEST_F(ImportMariaDbPeerTest, ScriptFilesRunInOrderAndFailuresSkipTheirFile) {
  Sql("CREATE DATABASE s1");
  const std::string one = Write("one.sql",
                                "CREATE TABLE a (id INT PRIMARY KEY);\nINSERT INTO a VALUES (1);\n-- three\n-- four\n"
                                "-- five\n-- six\nCREATE TABLE a (id INT);\nINSERT INTO a VALUES (2);\n");
  const std::string two = Write("two.sql", "CREATE TABLE b (id INT);\nINSERT INTO b VALUES (1), (2);\n");
  const std::string longError = Write("long.sql", "INSERT INTO nope VALUES ('" + std::string(3000, 'x') + "');\n");
  Json request = {{"db", "s1"}};
  Run({{{"kind", "importSql"}, {"request", request}, {"name", "two"}, {"files", {one, two}}},
       {{"kind", "importSql"}, {"request", request}, {"name", "long"}, {"files", {longError}}}});
  auto seen = Seen("two");
  EXPECT_EQ(seen["close"], kFailed);
  ASSERT_EQ(seen["errors"].size(), 1u) << seen["errors"].dump();
  const std::string err = seen["errors"][0];
  EXPECT_EQ(err.rfind("row:7,err:CREATE TABLE a (id INT);,reason:", 0), 0u) << err;
  EXPECT_NE(err.find("already exists"), std::string::npos) << err;
  EXPECT_EQ(seen["upload"]["status"], 200) << seen["upload"].dump();
  EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id) FROM s1.a"), "1\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM s1.b"), "2\n");
  EXPECT_EQ(seen["progress"].back()["name"], "two.sql");
  auto cut = Seen("long");
  ASSERT_EQ(cut["errors"].size(), 1u);
  const std::string text = cut["errors"][0];
  EXPECT_EQ(text.size(), 1029u);
  EXPECT_EQ(text.substr(512, 5), " ... ");
}

// Background groups keep the script's order and leave no session settings
// behind; a failing INSERT rolls its whole group back, naming its lines.
TEST_F(ImportMariaDbPeerTest, AsyncGroupsKeepTheOrderAndTheirSessions) {
  std::string script = "CREATE TABLE g (id INT PRIMARY KEY, v INT);\n";
  for (int i = 1; i <= 250; i++) script += "INSERT INTO g VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
  script += "UPDATE g SET v = v * 10 WHERE id <= 250;\n";
  for (int i = 251; i <= 500; i++) script += "INSERT INTO g VALUES (" + std::to_string(i) + ", " + std::to_string(i) + ");\n";
  const std::string file = Write("g.sql", script);
  Sql("CREATE DATABASE a1; CREATE DATABASE a2");
  Client("a2", file);
  // Group 2 holds INSERTs 102..202 (lines 103..203): line 151 repeats a key
  // of its own group.
  std::string failing = "CREATE TABLE f (id INT PRIMARY KEY);\n";
  for (int i = 1; i <= 250; i++) failing += "INSERT INTO f VALUES (" + std::to_string(i == 150 ? 149 : i) + ");\n";
  const std::string bad = Write("f.sql", failing);
  Run({{{"kind", "importSql"}, {"request", {{"db", "a1"}, {"asyncInsert", true}}}, {"name", "g"}, {"files", {file}}},
       {{"kind", "importSql"}, {"request", {{"db", "a1"}, {"asyncInsert", true}}}, {"name", "f"}, {"files", {bad}}}});
  auto seen = Seen("g");
  EXPECT_EQ(seen["close"], kOk) << seen["errors"].dump();
  EXPECT_EQ(Sql("CHECKSUM TABLE a1.g").substr(5), Sql("CHECKSUM TABLE a2.g").substr(5));
  EXPECT_EQ(Sql("SELECT SUM(v) FROM a1.g"), Sql("SELECT SUM(v) FROM a2.g"));
  // The groups' connections, with the bulk load's session settings, are
  // closed, not handed back to the tab's pool: none is left on a1.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string left;
  do {
    left = Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'tolvan' AND DB = 'a1'");
    if (left == "0\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(left, "0\n");
  auto failed = Seen("f");
  EXPECT_EQ(failed["close"], kFailed);
  ASSERT_FALSE(failed["errors"].empty());
  const std::string err = failed["errors"][0];
  EXPECT_NE(err.find("Duplicate entry"), std::string::npos) << err;
  EXPECT_NE(err.find(", group of 101 statements from line 103 to 203 rolled back"), std::string::npos) << err;
  // Group 1 committed, group 2 left nothing (the last group may have gone
  // out before the failure was known).
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM a1.f WHERE id <= 101"), "101\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM a1.f WHERE id BETWEEN 102 AND 202"), "0\n");
}

// mariadb-dump files of two databases holding a table of the same name (an
// id 0, fractional TIMESTAMPs, the server's zone not UTC), with its table
// locks and without, import with background groups on and off equal to the
// source, cell for cell: the groups see the script's database, zone,
// sql_mode and character set, and the locked INSERTs run where the lock is.
TEST_F(ImportMariaDbPeerTest, DumpsImportEqualToTheirSource) {
  Sql("SET GLOBAL time_zone = '+05:00'; CREATE DATABASE d1; CREATE DATABASE d2;"
      "SET SESSION time_zone = '+00:00', sql_mode = 'NO_AUTO_VALUE_ON_ZERO';"
      "CREATE TABLE d1.a (id INT AUTO_INCREMENT PRIMARY KEY, ts TIMESTAMP(6) NULL, v VARCHAR(40)) CHARACTER SET utf8mb4;"
      "CREATE TABLE d2.a LIKE d1.a;"
      "INSERT INTO d1.a VALUES (0, '2024-10-27 00:30:00.000001', 'zero'), (1, '2024-10-27 01:30:00', 'a\\\\b''c\\td');"
      "INSERT INTO d1.a (id, ts, v) SELECT seq, FROM_UNIXTIME(1700000000 + seq), CONCAT('r', seq) FROM d1.seq_2_to_400;"
      "INSERT INTO d2.a VALUES (0, '2000-01-01 00:00:00', 'caf\xc3\xa9'), (7, NULL, NULL);");
  auto snapshot = [] {
    std::string out;
    for (const char* db : {"d1", "d2"})
      out += Sql(std::string("SET SESSION group_concat_max_len = 10000000; SELECT COUNT(*), MD5(GROUP_CONCAT("
                             "CONCAT_WS(':', id, UNIX_TIMESTAMP(ts), HEX(ts), HEX(v)) ORDER BY id)) FROM ") + db + ".a");
    return out;
  };
  const std::string source = snapshot();
  auto& m = Server();
  auto dump = [&](const std::string& name, std::vector<std::string> options) {
    const std::string file = dir_->path() + "/" + name;
    std::vector<std::string> argv = {testpeer::FindProgram({"mariadb-dump", "mysqldump"}), "--no-defaults", "-h",
                                     m.host(), "-P", std::to_string(m.port()), "-u", m.rootUser(),
                                     "-p" + m.rootPassword(), "--result-file=" + file};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* db : {"--databases", "d1", "d2"}) argv.push_back(db);
    testpeer::Run(argv, {});
    return file;
  };
  const std::string locked = dump("locked.sql", {});
  const std::string unlocked = dump("unlocked.sql", {"--skip-add-locks", "--skip-extended-insert"});
  for (const auto& file : {locked, unlocked}) {
    for (bool async : {true, false}) {
      SCOPED_TRACE(file + (async ? " with background groups" : ""));
      Sql("DROP DATABASE d1; DROP DATABASE d2");
      Run({{{"kind", "importSql"}, {"request", {{"db", "imp"}, {"asyncInsert", async}}}, {"name", "dump"},
            {"files", {file}}}});
      auto seen = Seen("dump");
      EXPECT_EQ(seen["close"], kOk) << seen["errors"].dump();
      EXPECT_EQ(snapshot(), source);
    }
  }
  Sql("SET GLOBAL time_zone = 'SYSTEM'");
}

// Two background groups that lock the same two rows in opposite orders: the
// server breaks the deadlock by undoing one of them, which runs again and
// adds its rows; no failure is reported, with continueOnError or without. When
// the group also wrote to a MyISAM table, which the undoing leaves as it is,
// it is not run again (its rows there would be written twice): it fails.
TEST_F(ImportMariaDbPeerTest, AGroupUndoneToBreakADeadlockRunsAgain) {
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    for (bool goOn : {false, true}) {
      SCOPED_TRACE(std::string(engine) + (goOn ? ", continueOnError" : ", stop on error"));
      Sql(std::string("DROP DATABASE IF EXISTS dl; CREATE DATABASE dl; CREATE TABLE dl.a (id INT PRIMARY KEY, v INT);"
                      "CREATE TABLE dl.b (id INT PRIMARY KEY, v INT); CREATE TABLE dl.f (i INT) ENGINE=") +
          engine + "; CREATE TABLE dl.z (s INT); INSERT INTO dl.a VALUES (1, 0); INSERT INTO dl.b VALUES (1, 0)");
      // A group is 101 INSERTs: each holds its first row, waits for the other
      // to hold its own, then asks for the other's.
      auto group = [](const char* first, const char* last, int base) {
        std::string g = std::string("INSERT INTO ") + first + " VALUES (1, 0) ON DUPLICATE KEY UPDATE v = v + 1;\n" +
                        "INSERT INTO z SELECT SLEEP(0.5);\n";
        for (int i = 0; i < 98; i++) g += "INSERT INTO f VALUES (" + std::to_string(base + i) + ");\n";
        return g + "INSERT INTO " + last + " VALUES (1, 0) ON DUPLICATE KEY UPDATE v = v + 1;\n";
      };
      const std::string file = Write("dl.sql", group("a", "b", 0) + group("b", "a", 1000));
      Run({{{"kind", "importSql"}, {"request", {{"db", "dl"}, {"asyncInsert", true}, {"continueOnError", goOn}}},
            {"name", "dl"}, {"files", {file}}}});
      auto seen = Seen("dl");
      const std::string counts = Sql("SELECT (SELECT v FROM dl.a), (SELECT v FROM dl.b), (SELECT COUNT(*) FROM dl.f)");
      if (std::string(engine) == "InnoDB") {
        EXPECT_EQ(seen["close"], kOk) << seen["errors"].dump();
        EXPECT_EQ(counts, "2\t2\t196\n");
      } else {
        EXPECT_EQ(seen["close"], kFailed);
        ASSERT_EQ(seen["errors"].size(), 1u) << seen["errors"].dump();
        EXPECT_NE(seen["errors"][0].get<std::string>().find("Deadlock"), std::string::npos) << seen["errors"].dump();
        EXPECT_EQ(counts, "1\t1\t196\n");
      }
    }
  }
}

// With continueOnError a background group skips only its failing statement,
// and names it; the statements packed with it still run.
TEST_F(ImportMariaDbPeerTest, ContinueOnErrorSkipsOnlyTheFailingInsert) {
  Sql("CREATE DATABASE c1; CREATE TABLE c1.k (id INT PRIMARY KEY)");
  std::string script;
  for (int i = 1; i <= 7; i++) script += i == 4 ? "INSERT INTO k VALUES (4,);\n" : "INSERT INTO k VALUES (" + std::to_string(i) + ");\n";
  const std::string file = Write("k.sql", script);
  Run({{{"kind", "importSql"}, {"request", {{"db", "c1"}, {"asyncInsert", true}, {"continueOnError", true}}},
        {"name", "k"}, {"files", {file}}}});
  auto seen = Seen("k");
  EXPECT_EQ(seen["close"], kFailed);
  ASSERT_EQ(seen["errors"].size(), 1u) << seen["errors"].dump();
  EXPECT_EQ(seen["errors"][0].get<std::string>().rfind("INSERT INTO k VALUES (4,);,reason:", 0), 0u) << seen["errors"].dump();
  EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM c1.k"), "1,2,3,5,6,7\n");
}

// A background group reads at the server's own level: its INSERT ... SELECT
// over rows another session holds uncommitted waits for them, as the
// command-line client's would (here until the script's own lock wait limit,
// which the group repeats), and never copies them.
TEST_F(ImportMariaDbPeerTest, BackgroundGroupsNeverCopyUncommittedRows) {
  Sql("CREATE DATABASE u1; CREATE TABLE u1.src (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB;"
      "CREATE TABLE u1.dst LIKE u1.src; INSERT INTO u1.src SELECT seq, CONCAT('v', seq) FROM u1.seq_1_to_10");
  auto& m = Server();
  testpeer::Process writer({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "-h", m.host(), "-P",
                            std::to_string(m.port()), "-u", m.rootUser(), "-p" + m.rootPassword(), "-e",
                            "BEGIN; INSERT INTO u1.src VALUES (1000, 'dirty'); UPDATE u1.src SET v = 'dirty' "
                            "WHERE id = 1; SELECT SLEEP(60)"},
                           {});
  const std::string held = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); Sql(held) != "1\n";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer never held its transaction";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string file =
      Write("copy.sql", "SET SESSION innodb_lock_wait_timeout = 1;\nINSERT INTO dst SELECT * FROM src;\n");
  Run({{{"kind", "importSql"}, {"request", {{"db", "u1"}, {"asyncInsert", true}}}, {"name", "copy"}, {"files", {file}}}});
  std::string id = Sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'");
  Sql("KILL " + id.substr(0, id.find('\n')));
  writer.Stop();
  auto seen = Seen("copy");
  EXPECT_EQ(seen["close"], kFailed) << seen.dump();
  ASSERT_EQ(seen["errors"].size(), 1u) << seen.dump();
  EXPECT_NE(seen["errors"][0].get<std::string>().find("Lock wait timeout"), std::string::npos) << seen.dump();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM u1.dst"), "0\n");
}

// The page may say "importInfo" before its upload arrives; an upload cut
// inside a statement never runs that statement.
TEST_F(ImportMariaDbPeerTest, EarlyInfoAndACutUpload) {
  const std::string ok = Write("ok.sql", "INSERT INTO t VALUES (6, 'six');\n");
  const std::string del = Write("del.sql", "DELETE FROM t WHERE id=5;\n");
  // The upload ends inside the DELETE.
  Run({{{"kind", "importSql"}, {"request", {{"db", "imp"}}}, {"name", "early"}, {"files", {ok}}, {"early", true}},
       {{"kind", "importSql"}, {"request", {{"db", "imp"}}}, {"name", "cut"}, {"files", {del}}, {"abort", 12}}});
  EXPECT_EQ(Seen("early")["close"], kOk) << Seen("early")["errors"].dump();
  auto cut = Seen("cut");
  EXPECT_EQ(cut["close"], kFailed) << cut.dump();
  ASSERT_FALSE(cut["errors"].empty());
  EXPECT_EQ(cut["errors"][0].get<std::string>().rfind("upload failed: ", 0), 0u) << cut["errors"].dump();
  EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM imp.t"), "5,6\n");
}

// A channel the page closes before its upload: the upload, of either kind,
// is refused at once (the jobs wait 300 s for an upload) and runs nothing.
TEST_F(ImportMariaDbPeerTest, AnUploadAfterItsChannelClosedIsRefused) {
  const std::string late = Write("late.sql", "INSERT INTO t VALUES (7, 'seven');\n");
  Run({{{"kind", "importSql"}, {"request", {{"db", "imp"}}}, {"name", "script"}, {"files", {late}}, {"noUpload", true}},
       {{"kind", "importXlsx"}, {"request", {{"schema", "imp"}}}, {"name", "book"}, {"files", {late}}, {"noUpload", true}}});
  for (const char* name : {"script", "book"}) {
    auto up = Seen(name)["upload"];
    EXPECT_EQ(up["status"], 400) << name << ": " << up.dump();
    EXPECT_NE(up["text"].get<std::string>().find("the import did not take the upload"), std::string::npos)
        << name << ": " << up.dump();
    EXPECT_LT(up["ms"].get<int64_t>(), 10000) << name;
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM imp.t WHERE id = 7"), "0\n");
}

// The import template of a table, filled by openpyxl with 1,201 rows,
// imports every row: dates as dates, booleans, empty cells, CJK. A sheet
// named like no table fails with "illegal input"; a file that is no
// workbook with "file format error:".
TEST_F(ImportMariaDbPeerTest, FilledTemplateImports) {
  testing::RunJobs(Record(), dir_->path(),
                   {{{"kind", "exportTable"},
                     {"request", {{"schema", "imp"}, {"tables", {"sheet"}}, {"type", 5}}},
                     {"name", "template.xlsx"}}});
  ASSERT_EQ(Seen("template.xlsx")["close"], kOk);
  const std::string fill = Write("fill.py", R"PY(
import datetime, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
for i in range(1201):
    day = datetime.date(2024, 2, 29) if i == 0 else datetime.date(2024, 1, 1) + datetime.timedelta(days=i % 300)
    ws.append([day, i % 2 == 0, None if i % 3 == 0 else "客户%d" % i])
wb.save(sys.argv[2])
other = openpyxl.Workbook()
other.active.title = "nosuch"
other.active.append(["x"])
other.active.append(["1"])
other.save(sys.argv[3])
)PY");
  const std::string filled = dir_->path() + "/filled.xlsx", nosuch = dir_->path() + "/nosuch.xlsx";
  testpeer::Run({"/usr/bin/python3", fill, dir_->path() + "/template.xlsx", filled, nosuch}, {});
  const std::string text = Write("text.xlsx", "this is not a workbook\n");
  Json request = {{"schema", "imp"}, {"batch", true}};
  Run({{{"kind", "importXlsx"}, {"request", request}, {"name", "filled"}, {"files", {filled}}},
       {{"kind", "importXlsx"}, {"request", request}, {"name", "nosuch"}, {"files", {nosuch}}},
       {{"kind", "importXlsx"}, {"request", request}, {"name", "text"}, {"files", {text}}}});
  auto seen = Seen("filled");
  EXPECT_EQ(seen["close"], kOk) << seen["errors"].dump();
  EXPECT_EQ(Sql("SELECT COUNT(*), SUM(b), COUNT(s) FROM imp.sheet"), "1201\t601\t800\n");
  EXPECT_EQ(Sql("SELECT d, b, s FROM imp.sheet WHERE s = '客户1'"), "2024-01-02\t0\t客户1\n");
  // Row 1, and every 300th from row 60 (1 January + 59 days).
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM imp.sheet WHERE d = '2024-02-29'"), "5\n");
  ASSERT_FALSE(seen["progress"].empty());
  const Json last = seen["progress"].back();
  EXPECT_EQ(last["name"], "sheet");
  EXPECT_LE(last["current"].get<int64_t>(), last["total"].get<int64_t>());
  EXPECT_GT(last["current"].get<int64_t>(), 0);
  auto none = Seen("nosuch");
  EXPECT_EQ(none["close"], kFailed);
  EXPECT_EQ(none["errors"], Json({"illegal input"}));
  auto bad = Seen("text");
  EXPECT_EQ(bad["close"], kFailed);
  ASSERT_EQ(bad["errors"].size(), 1u);
  EXPECT_EQ(bad["errors"][0].get<std::string>().rfind("file format error:", 0), 0u) << bad["errors"].dump();
}

// A workbook cell of a binary column is Base64 (the export's form) only
// when the whole cell is: "AP8=" stores 00 FF, "hello" its own bytes.
TEST_F(ImportMariaDbPeerTest, BinaryCellsAreBase64OnlyWhenWhole) {
  Sql("CREATE TABLE imp.bl (id INT PRIMARY KEY, b BLOB)");
  const std::string make = Write("bl.py", R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "bl"
ws.append(["id", "b"])
ws.append(["1", "hello"])
ws.append(["2", "AP8="])
wb.save(sys.argv[1])
)PY");
  const std::string book = dir_->path() + "/bl.xlsx";
  testpeer::Run({"/usr/bin/python3", make, book}, {});
  Run({{{"kind", "importXlsx"}, {"request", {{"schema", "imp"}}}, {"name", "bl"}, {"files", {book}}}});
  EXPECT_EQ(Seen("bl")["close"], kOk) << Seen("bl")["errors"].dump();
  EXPECT_EQ(Sql("SELECT id, HEX(b) FROM imp.bl ORDER BY id"), "1\t68656C6C6F\n2\t00FF\n");
}

// Background batches of a sheet run in the sheet's order on the one
// connection, each failure reported by its own batch: of 20 batches, the
// 3rd and the 4th repeat keys 8 and 9 of the 1st, so exactly those two
// fail, the 3rd first (the two race under workers taking turns), and the other 18 batches' rows stay.
TEST_F(ImportMariaDbPeerTest, BackgroundBatchesRunInTheSheetsOrder) {
  Sql("CREATE TABLE imp.ord (id INT PRIMARY KEY, v VARCHAR(20))");
  const std::string make = Write("ord.py", R"PY(
import sys, openpyxl
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("ord")
ws.append(["id", "v"])
for r in range(10000):
    batch = r // 500
    key = {2: 8, 3: 9}[batch] if batch in (2, 3) and r % 500 == 7 else r + 1
    ws.append([key, "b%d" % batch])
wb.save(sys.argv[1])
)PY");
  const std::string book = dir_->path() + "/ord.xlsx";
  testpeer::Run({"/usr/bin/python3", make, book}, {});
  for (bool keepGoing : {true, false}) {
    SCOPED_TRACE(keepGoing);
    Sql("TRUNCATE imp.ord");
    Run({{{"kind", "importXlsx"},
          {"request", {{"schema", "imp"}, {"batch", true}, {"asyncInsert", true}, {"continueOnError", keepGoing}}},
          {"name", "ord"},
          {"files", {book}}}});
    const Json seen = Seen("ord");
    EXPECT_EQ(seen["close"], kFailed);
    ASSERT_GE(seen["errors"].size(), 1u);
    EXPECT_NE(seen["errors"][0].get<std::string>().find("Duplicate entry '8'"), std::string::npos) << seen["errors"].dump();
    if (keepGoing) {
      ASSERT_EQ(seen["errors"].size(), 2u) << seen["errors"].dump();
      EXPECT_NE(seen["errors"][1].get<std::string>().find("Duplicate entry '9'"), std::string::npos);
      EXPECT_EQ(Sql("SELECT COUNT(*), COUNT(DISTINCT v) FROM imp.ord"), "9000\t18\n");
    } else {
      // The batches before the failure are in; the sheet ends at its next row.
      EXPECT_EQ(Sql("SELECT MIN(v), COUNT(*) >= 1000 FROM imp.ord WHERE v IN ('b0', 'b1')"), "b0\t1\n");
      EXPECT_EQ(Sql("SELECT COUNT(*) FROM imp.ord WHERE v = 'b3'"), "0\n");
    }
  }
}

}  // namespace
}  // namespace tolvan::testdialect
