// The MySQL tab's job channels against a real MariaDB, driven by the page
// client (scenarios/mysql-jobs.js): whole-database and table exports
// replayed by the command-line client, the dispatcher's refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/workbook.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::mysql {
namespace {

using Json = nlohmann::ordered_json;
using testpeer::MariaDb;

class MysqlJobsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MariaDb::Shared().Sql(testing::ReadTestdata("jobs.sql"));
    testing::ServeDatabaseRoutes();
    testing::ServePageSchemas();
  }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("mysql-jobs"); }

  static Json Record() {
    auto& db = MariaDb::Shared();
    return {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
  }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return fileutil::ReadFile(Dir() + "/" + name); }
  Json Seen(const std::string& name) const { return Json::parse(File(name + ".json")); }

  // Runs the steps on the page client; during the run, hooks[f] runs once
  // the scenario has signalled f, and the file f + ".done" is made after it.
  void Steps(const Json& steps, const std::map<std::string, std::function<void()>>& hooks = {}) {
    Json args = {{"record", Record()}, {"dir", Dir()}, {"steps", steps}};
    auto run = std::async(std::launch::async, [&] {
      return pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-jobs", "steps", args.dump(), 600);
    });
    for (const auto& [signal, fn] : hooks) {
      const auto path = Dir() + "/" + signal;
      while (!std::filesystem::exists(path)) {
        if (run.wait_for(20ms) == std::future_status::ready) break;
      }
      if (!std::filesystem::exists(path)) break;
      fn();
      std::ofstream(path + ".done").put('\n');
    }
    auto r = run.get();
    ASSERT_TRUE(r.ok) << r.output;
  }

  static std::string Sql(const std::string& sql) { return MariaDb::Shared().Sql(sql); }
  // The second column of each row of a SHOW or CHECKSUM statement.
  static std::string Second(const std::string& sql) {
    std::string out = Sql(sql), all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto tab = line.find('\t');
      all += (tab == std::string::npos ? line : line.substr(tab + 1)) + "\n";
    }
    return all;
  }
  // A CREATE TABLE text without what the generator writes out and the
  // server shows only when it was written: an index's BTREE and a foreign
  // key's NO ACTION, both the defaults.
  static std::string Canonical(std::string text) {
    for (const std::string clause : {" USING BTREE", " ON UPDATE NO ACTION", " ON DELETE NO ACTION"})
      for (size_t at = text.find(clause); at != std::string::npos; at = text.find(clause, at)) text.erase(at, clause.size());
    return text;
  }
  // Runs the script with the command-line client as root.
  static void Replay(const std::string& file) {
    auto& m = MariaDb::Shared();
    testpeer::ProcessOptions o;
    o.stdinFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(o.stdinFd, 0) << file;
    try {
      testpeer::Run({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "--default-character-set=utf8mb4",
                     "-h", m.host(), "-P", std::to_string(m.port()), "-u", m.rootUser(), "-p" + m.rootPassword()},
                    o);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ::close(o.stdinFd);
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

Json SqlProperty(bool dropIfExists = false) {
  return {{"ddl", true}, {"dml", true}, {"batch", true}, {"dropTableIfExists", dropIfExists}};
}

// Whole databases: CREATE DATABASE and use lines first, then per database
// its tables (qualified), routines and views; the script replayed after
// both databases are dropped gives every object back in its own database.
TEST_F(MysqlJobsPeerTest, SchemaExportReplaysIntoBothDatabases) {
  // Restores the fixture's two databases for the tests after this one.
  struct Restore {
    ~Restore() { MariaDb::Shared().Sql(testing::ReadTestdata("jobs.sql")); }
  } restore;
  Steps({{{"open", 0}},
         {{"tab", 0}, {"request", "getAllTable"}, {"payload", {{"schema", "shop"}}}, {"name", "listed"}},
         {{"signal", "listed"}},
         {{"wait", "listed.done"}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"schemas", {"shop", "shop2", "nowhere"}}, {"property", SqlProperty()}}},
          {"name", "schemas.sql"}}},
        {{"listed", [] { Sql("CREATE TABLE shop.late (id INT PRIMARY KEY); INSERT INTO shop.late VALUES (7)"); }}});
  auto listed = Seen("listed");
  EXPECT_EQ(listed["text"].get<std::string>().find("late"), std::string::npos) << listed.dump();
  auto seen = Seen("schemas.sql");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen.dump();
  std::string script = File("schemas.sql");

  // Order: both databases, then shop's objects, then shop2's.
  // The databases in the server's order, before any other object.
  size_t firstTable = script.find("-- shop.k DDL");
  for (const std::string db : {"-- shop DDL\r\nCREATE DATABASE `shop`\nCHARACTER SET utf8mb4\nCOLLATE "
                               "utf8mb4_general_ci;\nuse `shop`;",
                               "-- shop2 DDL\r\nCREATE DATABASE `shop2`\nCHARACTER SET latin1\nCOLLATE "
                               "latin1_swedish_ci;\nuse `shop2`;"})
    EXPECT_LT(script.find(db), firstTable) << db;
  std::vector<std::string> order = {"-- shop.k DDL\r\nCREATE TABLE `shop`.`k`",
                                    "-- shop.late DDL",
                                    "-- shop.t DDL\r\nCREATE TABLE `shop`.`t`",
                                    "-- shop.f DDL\r\nUSE `shop`;",
                                    "-- shop.orders_total DDL",
                                    "-- shop.pr DDL",
                                    "-- shop.v_orders DDL",
                                    "-- shop2.t DDL\r\nCREATE TABLE `shop2`.`t`",
                                    "-- shop2.f DDL\r\nUSE `shop2`;",
                                    "-- shop2.v DDL",
                                    "-- shop.orders Constraints\r\nALTER TABLE `shop`.`orders`"};
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = script.find(part);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script.substr(0, 3000);
    EXPECT_GE(found, at) << part;
    at = found;
  }
  EXPECT_EQ(script.find("nowhere"), std::string::npos);
  EXPECT_EQ(script.find("DROP VIEW"), std::string::npos);

  // What the replay must give back.
  const std::vector<std::string> tables = {"shop.t", "shop.p", "shop.orders", "shop.k", "shop.late", "shop2.t"};
  std::map<std::string, std::string> create, sum;
  for (const auto& t : tables) {
    create[t] = Second("SHOW CREATE TABLE " + t);
    sum[t] = Second("CHECKSUM TABLE " + t);
  }
  const std::string views = "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE "
                            "TABLE_SCHEMA IN ('shop','shop2') ORDER BY 1, 2";
  const std::string routines = "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION FROM "
                               "information_schema.ROUTINES WHERE ROUTINE_SCHEMA IN ('shop','shop2') ORDER BY 1, 2";
  const std::string triggers = "SELECT TRIGGER_SCHEMA, TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING FROM "
                               "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA IN ('shop','shop2') ORDER BY 1, 2";
  std::string viewsBefore = Sql(views), routinesBefore = Sql(routines), triggersBefore = Sql(triggers);

  Sql("DROP DATABASE shop; DROP DATABASE shop2");
  Replay(Dir() + "/schemas.sql");
  for (const auto& t : tables) {
    EXPECT_EQ(Canonical(Second("SHOW CREATE TABLE " + t)), Canonical(create[t])) << t;
    EXPECT_EQ(Second("CHECKSUM TABLE " + t), sum[t]) << t;
  }
  EXPECT_EQ(Sql(views), viewsBefore);
  EXPECT_EQ(Sql(routines), routinesBefore);
  EXPECT_EQ(Sql(triggers), triggersBefore);
  EXPECT_EQ(Sql("SELECT shop.orders_total(1, 'ab'), shop.f(), shop2.f()"), "3\t1\t2\n");
  // The triggers fire in their own databases.
  Sql("INSERT INTO shop.orders (id, pid, qty) VALUES (9, 1, 1); INSERT INTO shop2.t VALUES (9, 'nine')");
  EXPECT_EQ(Sql("SELECT qty, note FROM shop.orders WHERE id = 9"), "2\tauto\n");
  EXPECT_EQ(Sql("SELECT s FROM shop2.t WHERE id = 9"), "NINE\n");
}

// A database of what a plain table list leaves out or a generated CREATE
// TABLE loses: a sequence, versioned tables (implicit and explicit period),
// a partitioned table, an invisible column, an Aria table's options, TIME(6),
// an expression default, text with a NUL byte, a view calling a function and
// a view on that view (read before it by name), a trigger made under another
// sql_mode and an event. Its "exportSchema" script,
// replayed by the command-line client and by "importSql", gives each back.
TEST_F(MysqlJobsPeerTest, SchemaExportRestoresEveryKindOfTable) {
  struct Cleanup {
    ~Cleanup() { MariaDb::Shared().Sql("DROP DATABASE IF EXISTS rx"); }
  } cleanup;
  // The objects' client character set is the one the replays use.
  Sql("SET NAMES utf8mb4; DROP DATABASE IF EXISTS rx; CREATE DATABASE rx CHARACTER SET utf8mb4; USE rx;"
      "CREATE SEQUENCE sq START WITH 100 INCREMENT BY 5; SELECT NEXTVAL(sq);"
      "CREATE TABLE sv (id INT PRIMARY KEY, a INT) WITH SYSTEM VERSIONING;"
      "INSERT INTO sv VALUES (1, 1), (2, 2); UPDATE sv SET a = 3 WHERE id = 1; DELETE FROM sv WHERE id = 2;"
      "CREATE TABLE ex (id INT, s TIMESTAMP(6) GENERATED ALWAYS AS ROW START INVISIBLE,"
      " e TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE, PERIOD FOR SYSTEM_TIME(s, e)) WITH SYSTEM VERSIONING;"
      "INSERT INTO ex (id) VALUES (7);"
      "CREATE TABLE pt (id INT) PARTITION BY RANGE (id) (PARTITION p0 VALUES LESS THAN (10),"
      " PARTITION p1 VALUES LESS THAN MAXVALUE); INSERT INTO pt VALUES (1), (20);"
      "CREATE TABLE inv (id INT, h INT INVISIBLE); INSERT INTO inv (id, h) VALUES (1, 2);"
      "CREATE TABLE ar (id INT) ENGINE = Aria TRANSACTIONAL = 1 STATS_PERSISTENT = 1; INSERT INTO ar VALUES (4);"
      "CREATE TABLE tm (id INT PRIMARY KEY, t6 TIME(6), u VARCHAR(40) DEFAULT (UUID()), s VARCHAR(10));"
      "INSERT INTO tm (id, t6, s) VALUES (1, '12:34:56.789012', CONCAT('a', CHAR(0), 'b'));"
      "CREATE FUNCTION f() RETURNS INT DETERMINISTIC RETURN 41;"
      "CREATE VIEW b_base AS SELECT f() AS x; CREATE VIEW a_top AS SELECT x + 1 AS y FROM b_base;"
      "SET SESSION sql_mode = 'PIPES_AS_CONCAT';"
      "CREATE TRIGGER tm_bi BEFORE INSERT ON tm FOR EACH ROW SET NEW.s = COALESCE(NEW.s, 'p' || 'q');"
      "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO UPDATE ar SET id = id;"
      "SET SESSION sql_mode = DEFAULT");
  const std::vector<std::string> tables = {"sv", "ex", "pt", "inv", "ar", "tm", "sq", "a_top", "b_base"};
  const std::string rows = "SELECT * FROM rx.sv; SELECT id, s > 0 FROM rx.ex; SELECT * FROM rx.pt ORDER BY 1;"
                           "SELECT id, h FROM rx.inv; SELECT * FROM rx.ar; SELECT id, t6, HEX(s), LENGTH(u) FROM rx.tm;"
                           "SELECT * FROM rx.a_top; SELECT COUNT(*) FROM rx.sv FOR SYSTEM_TIME ALL";
  std::map<std::string, std::string> create;
  for (const auto& t : tables) create[t] = Second("SHOW CREATE TABLE rx." + t);
  const std::string rowsBefore = Sql(rows), event = Second("SHOW CREATE EVENT rx.ev");
  // The statement comes back inside BEGIN ... END, as the designer writes every trigger.
  const std::string trigger = "SELECT TRIGGER_NAME, SQL_MODE FROM information_schema.TRIGGERS WHERE "
                              "TRIGGER_SCHEMA = 'rx'";
  const std::string triggerBefore = Sql(trigger);
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"schemas", {"rx"}}, {"property", SqlProperty()}}},
          {"name", "rx.sql"}}});
  ASSERT_EQ(Seen("rx.sql")["close"], Json({{"code", 0}, {"reason", ""}})) << Seen("rx.sql").dump();
  const std::string script = File("rx.sql");
  EXPECT_LT(script.find("-- rx.f DDL"), script.find("-- rx.b_base DDL"));
  EXPECT_LT(script.find("-- rx.b_base DDL"), script.find("-- rx.a_top DDL"));
  EXPECT_LT(script.find("-- rx.f DDL"), script.find("-- rx.ev DDL"));

  auto sameAsBefore = [&](const std::string& how) {
    SCOPED_TRACE(how);
    for (const auto& t : tables) EXPECT_EQ(Canonical(Second("SHOW CREATE TABLE rx." + t)), Canonical(create[t])) << t;
    // Only the current rows travel: one version of each of sv's rows.
    std::string expected = rowsBefore;
    expected.replace(expected.rfind("3\n"), 2, "1\n");
    EXPECT_EQ(Sql(rows), expected);
    EXPECT_EQ(Sql("SELECT NEXTVAL(rx.sq)"), "5100\n");
    EXPECT_EQ(Second("SHOW CREATE EVENT rx.ev"), event);
    EXPECT_EQ(Sql(trigger), triggerBefore);
    // Under its own sql_mode || joins the texts.
    Sql("INSERT INTO rx.tm (id) VALUES (9)");
    EXPECT_EQ(Sql("SELECT s FROM rx.tm WHERE id = 9"), "pq\n");
  };
  Sql("DROP DATABASE rx");
  Replay(Dir() + "/rx.sql");
  sameAsBefore("mariadb client");

  Sql("DROP DATABASE rx");
  Json jobs = Json::array({{{"kind", "importSql"},
                            {"request", {{"schema", "mysql"}, {"continueOnError", false}}},
                            {"name", "imp"},
                            {"files", {Dir() + "/rx.sql"}}}});
  Json args = {{"record", Record()}, {"path", "/database/mysql/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(Seen("imp")["errors"].size(), 0u) << Seen("imp").dump();
  sameAsBefore("importSql");
}

// The sys schema the server ships (views over performance_schema, routines
// under their own sql_mode, a table with triggers): its "exportSchema"
// script loads without an error into a server that no longer has it, by
// the command-line client and by "importSql", and gives every object back.
TEST_F(MysqlJobsPeerTest, ShippedSysSchemaExportLoadsBack) {
  if (Sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'sys'") != "1\n")
    GTEST_SKIP() << "this server has no sys schema";
  const std::string objects =
      "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'sys' ORDER BY 1;"
      "SELECT TABLE_NAME, VIEW_DEFINITION, DEFINER, SECURITY_TYPE FROM information_schema.VIEWS "
      " WHERE TABLE_SCHEMA = 'sys' ORDER BY 1;"
      "SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION, SQL_MODE, DEFINER, SECURITY_TYPE, IS_DETERMINISTIC,"
      " SQL_DATA_ACCESS, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'sys' ORDER BY 1, 2;"
      "SELECT SPECIFIC_NAME, ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME, DTD_IDENTIFIER FROM "
      " information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = 'sys' ORDER BY 1, 2;"
      "SELECT TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT, SQL_MODE, DEFINER FROM "
      " information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'sys' ORDER BY 1;"
      "SELECT variable, value, set_by FROM sys.sys_config ORDER BY 1";
  const std::string before = Sql(objects), config = Second("SHOW CREATE TABLE sys.sys_config");
  ASSERT_NE(before.find("FUNCTION"), std::string::npos) << before.substr(0, 2000);
  // The shipped script again at the end, whatever happened in between.
  struct Restore {
    ~Restore() {
      try {
        MariaDb::Shared().Sql("DROP DATABASE IF EXISTS sys");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      Replay("/usr/share/mysql/mysql_sys_schema.sql");
    }
  } restore;
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"schemas", {"sys"}}, {"property", SqlProperty()}}},
          {"name", "sys.sql"}}});
  ASSERT_EQ(Seen("sys.sql")["close"], Json({{"code", 0}, {"reason", ""}})) << Seen("sys.sql").dump();

  auto sameAsBefore = [&](const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(Sql(objects), before);
    EXPECT_EQ(Canonical(Second("SHOW CREATE TABLE sys.sys_config")), Canonical(config));
    EXPECT_EQ(Sql("SELECT sys.format_bytes(2048), sys.extract_table_from_file_name('/a/b/t1.ibd')"), "2.00 KiB\tt1\n");
  };
  Sql("DROP DATABASE sys");
  Replay(Dir() + "/sys.sql");
  sameAsBefore("mariadb client");

  Sql("DROP DATABASE sys");
  Json jobs = Json::array({{{"kind", "importSql"},
                            {"request", {{"schema", "mysql"}, {"continueOnError", false}}},
                            {"name", "imp"},
                            {"files", {Dir() + "/sys.sql"}}}});
  Json args = {{"record", Record()}, {"path", "/database/mysql/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(Seen("imp")["errors"].size(), 0u) << Seen("imp").dump();
  sameAsBefore("importSql");
}

// One table: its statements name the bare table, after DROP TABLE IF
// EXISTS when asked; the script rebuilds it in another database.
TEST_F(MysqlJobsPeerTest, TableExportNamesTheBareTable) {
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"schema", "shop"}, {"tables", {"orders"}}, {"type", 0}, {"property", SqlProperty(true)}}},
          {"name", "orders.sql"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request",
           {{"schema", "shop"},
            {"tables", {"t", "p"}},
            {"Wheres", {"id > 1", ""}},
            {"Selects", {Json::array({"id", "name"}), Json::array()}},
            {"type", 0},
            {"property", SqlProperty()}}},
          {"name", "two.sql"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"schema", "shop"}, {"tables", {"orders"}}, {"type", 4}}},
          {"name", "orders.xlsx"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"schema", "copy"}, {"tables", {"o`rders"}}, {"type", 0}, {"property", SqlProperty(true)}}},
          {"name", "quoted.sql"}}});
  auto seen = Seen("orders.sql");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen.dump();
  std::string script = File("orders.sql");
  EXPECT_NE(script.find("-- orders DDL\r\nDROP TABLE IF EXISTS `orders`;\nCREATE TABLE `orders` ("), std::string::npos)
      << script;
  EXPECT_NE(script.find("-- orders Constraints\r\nALTER TABLE `orders`"), std::string::npos) << script;
  EXPECT_NE(script.find("DELIMITER $$\nCREATE TRIGGER `t_bi` BEFORE INSERT ON `orders`"), std::string::npos) << script;
  EXPECT_EQ(script.find("`shop`"), std::string::npos) << script;
  Sql("DROP DATABASE IF EXISTS rebuilt; CREATE DATABASE rebuilt; CREATE TABLE rebuilt.p (id INT PRIMARY KEY)");
  {
    std::ofstream use(Dir() + "/use.sql");
    use << "USE rebuilt;\n" << script;
  }
  Replay(Dir() + "/use.sql");
  EXPECT_EQ(Second("CHECKSUM TABLE rebuilt.orders"), Second("CHECKSUM TABLE shop.orders"));
  EXPECT_EQ(Sql("SELECT TRIGGER_SCHEMA FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'rebuilt'"), "rebuilt\n");
  // Backticks and quotes in table and column names.
  {
    std::ofstream use(Dir() + "/use-quoted.sql");
    use << "USE rebuilt;\n" << File("quoted.sql");
  }
  Replay(Dir() + "/use-quoted.sql");
  EXPECT_EQ(Second("CHECKSUM TABLE rebuilt.`o``rders`"), Second("CHECKSUM TABLE copy.`o``rders`")) << File("quoted.sql");

  // Filters and column choices by table position.
  std::string two = File("two.sql");
  EXPECT_EQ(Seen("two.sql")["close"], Json({{"code", 0}, {"reason", ""}}));
  // t: id 1 filtered out, two columns.
  EXPECT_NE(two.find("INSERT INTO `t` (`id`,`name`) VALUES (2,''),(3,'line\\nbreak\\ttab');"), std::string::npos)
      << two;
  EXPECT_NE(two.find("ST_GeomFromText("), std::string::npos) << two;

  // The data dictionary: eleven columns with their widths; only the key
  // column has a position.
  EXPECT_EQ(Seen("orders.xlsx")["close"], Json({{"code", 0}, {"reason", ""}})) << Seen("orders.xlsx").dump();
  Json book = Json::parse(testpeer::ReadWorkbook(Dir() + "/orders.xlsx"));
  ASSERT_EQ(book.size(), 1u) << book.dump();
  const Json& sheet = book[0];
  ASSERT_EQ(sheet["rows"].size(), 5u) << sheet.dump();
  EXPECT_EQ(sheet["rows"][0], Json({"PriKey", "Name", "FullType", "Length", "Scala", "Nullable", "Default", "Comment",
                                    "Charset", "Collation", "Extra"}));
  EXPECT_EQ(sheet["rows"][1][0], "1");
  EXPECT_EQ(sheet["rows"][1][1], "id");
  EXPECT_EQ(sheet["rows"][2][0], nullptr);  // pid: not in the key
  EXPECT_EQ(sheet["rows"][2][1], "pid");
  EXPECT_EQ(sheet["rows"][3][6], "0");  // qty's default
  // The file keeps a width with the cell padding the writer adds.
  std::vector<double> widths;
  for (const std::string col : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"})
    widths.push_back(std::floor(sheet["widths"].value(col, 0.0)));
  EXPECT_EQ(widths, (std::vector<double>{10, 30, 20, 10, 10, 10, 20, 40, 15, 20, 30})) << sheet["widths"].dump();
}

// A table with TIME(6), TIMESTAMP(6) in the fall-back hour of the server's
// zone, row 0, JSON null, BIT(64), binary and backslashed text: its table,
// schema and query scripts replayed by the command-line client, a paste and
// a stream data sync all give it back cell for cell, also when the server
// takes no backslash escapes; the structure keeps TIME(6) and the query's
// INSERTs leave the generated column out.
TEST_F(MysqlJobsPeerTest, ScriptsAndCopiesEqualTheirSource) {
  std::string mode = Sql("SELECT @@GLOBAL.sql_mode");
  mode.erase(mode.find_last_not_of('\n') + 1);
  struct Restore {
    std::string mode;
    ~Restore() {
      MariaDb::Shared().Sql("SET GLOBAL time_zone = 'SYSTEM', sql_mode = '" + mode +
                            "'; DROP DATABASE IF EXISTS rp; DROP DATABASE IF EXISTS rp_t; DROP DATABASE IF EXISTS rp_q;"
                            "DROP DATABASE IF EXISTS rp_p; DROP DATABASE IF EXISTS rp_d");
    }
  } restore{mode};
  // The zone whose 02:30 of 2024-10-27 is two instants.
  Sql("USE mysql;\n" + testpeer::Run({testpeer::FindProgram({"mariadb-tzinfo-to-sql", "mysql_tzinfo_to_sql"}),
                                      "/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
                                     {}));
  Sql("DROP DATABASE IF EXISTS rp; CREATE DATABASE rp;"
      "SET SESSION time_zone = '+00:00', sql_mode = 'NO_AUTO_VALUE_ON_ZERO';"
      "CREATE TABLE rp.rt (id INT AUTO_INCREMENT PRIMARY KEY, t6 TIME(6), ts TIMESTAMP(6) NULL, j JSON, b BIT(64),"
      " bin VARBINARY(8), g INT AS (id * 2) VIRTUAL, s VARCHAR(20)) CHARACTER SET utf8mb4;"
      "INSERT INTO rp.rt (id, t6, ts, j, b, bin, s) VALUES"
      " (0, '-00:00:00.000001', '2024-10-27 00:30:00.500000', 'null', b'1000000000000000000000000000000000000000000000000000000000000001', 0x005C27, 'a\\\\N\tz'),"
      " (1, '838:59:59.000000', '2024-10-27 01:30:00', '{\"a\": \"\\\\u0000\"}', 0, '', '\\\\N'),"
      " (2, NULL, NULL, NULL, NULL, NULL, NULL)");
  const std::string cells =
      "SET time_zone = '+00:00'; SELECT id, HEX(t6), HEX(ts), HEX(j), HEX(b), HEX(bin), g, HEX(s) FROM ";
  const std::string source = Sql(cells + "rp.rt ORDER BY id");
  ASSERT_NE(source.find("323032342D31302D32372030303A33303A30302E353030303030"), std::string::npos) << source;
  std::string create = Second("SHOW CREATE TABLE rp.rt");
  ASSERT_NE(create.find("`t6` time(6)"), std::string::npos) << create;
  // MariaDB's JSON check is not written by the generator (not this test's matter).
  const std::string check = " CHECK (json_valid(`j`))";
  if (auto at = create.find(check); at != std::string::npos) create.erase(at, check.size());
  const Json ok = {{"code", 0}, {"reason", ""}};
  for (const std::string serverMode : {"", "NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE("sql_mode " + serverMode);
    // The data sync's target differs in every way: a row missing, one
    // changed, one extra.
    Sql("SET GLOBAL time_zone = 'Europe/Berlin', sql_mode = '" + serverMode + "';"
        "DROP DATABASE IF EXISTS rp_t; DROP DATABASE IF EXISTS rp_q; DROP DATABASE IF EXISTS rp_p;"
        "DROP DATABASE IF EXISTS rp_d; CREATE DATABASE rp_t; CREATE DATABASE rp_q; CREATE DATABASE rp_p;"
        "CREATE DATABASE rp_d; CREATE TABLE rp_q.rt LIKE rp.rt; CREATE TABLE rp_d.rt LIKE rp.rt;"
        "INSERT INTO rp_d.rt (id, s) VALUES (1, 'old'), (9, 'extra')");
    Json query = {{"schema", "rp"}, {"type", 0}, {"property", {{"dml", true}}}, {"sql", "SELECT * FROM rt"}};
    Json paste = {{"ddl", true}, {"dml", true}, {"batch", true}};
    Steps({{{"open", 0}},
           {{"open", 1}},
           {{"tab", 0},
            {"job", "exportTable"},
            {"request", {{"schema", "rp"}, {"tables", {"rt"}}, {"type", 0}, {"property", SqlProperty()}}},
            {"name", "rt.sql"}},
           {{"tab", 0}, {"job", "exportSql"}, {"request", query}, {"name", "q.sql"}},
           {{"tab", 0},
            {"job", "exportSchema"},
            {"request", {{"schemas", {"rp"}}, {"property", SqlProperty()}}},
            {"name", "schema.sql"}},
           {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "rp"}}}, {"name", "copyToken"}},
           {{"tab", 0}, {"request", "dataSyncSource"}, {"payload", {{"schema", "rp"}}}, {"name", "syncToken"}},
           {{"tab", 1},
            {"job", "pasteTable"},
            {"tokenFrom", "copyToken"},
            {"request", {{"schema", "rp_p"}, {"sourceTables", {"rt"}}, {"property", paste}}},
            {"name", "paste"}},
           {{"tab", 1},
            {"job", "dataSync"},
            {"tokenFrom", "syncToken"},
            {"request", {{"schema", "rp_d"}, {"property", {{"stream", true}, {"tables", {"rt"}}}}}},
            {"name", "sync"}}});
    for (const char* job : {"rt.sql", "q.sql", "schema.sql", "paste", "sync"})
      ASSERT_EQ(Seen(job)["close"], ok) << job << ": " << Seen(job).dump();
    EXPECT_EQ(File("q.sql").find("`g`"), std::string::npos) << File("q.sql");
    for (const auto& [db, file] : {std::pair<std::string, std::string>{"rp_t", "rt.sql"}, {"rp_q", "q.sql"}}) {
      {
        std::ofstream use(Dir() + "/use-" + file);
        use << "USE " << db << ";\n" << File(file);
      }
      Replay(Dir() + "/use-" + file);
      EXPECT_EQ(Sql(cells + db + ".rt ORDER BY id"), source) << file << ":\n" << File(file);
    }
    EXPECT_EQ(Sql(cells + "rp_p.rt ORDER BY id"), source) << "paste";
    EXPECT_EQ(Sql(cells + "rp_d.rt ORDER BY id"), source) << "data sync";
    EXPECT_EQ(Second("SHOW CREATE TABLE rp_t.rt"), create);
    EXPECT_EQ(Second("SHOW CREATE TABLE rp_p.rt"), create);
    // The schema's script makes the database again.
    Sql("DROP DATABASE rp");
    Replay(Dir() + "/schema.sql");
    EXPECT_EQ(Sql(cells + "rp.rt ORDER BY id"), source) << File("schema.sql");
    EXPECT_EQ(Second("SHOW CREATE TABLE rp.rt"), create);
  }
}

// Kinds the tab does not serve, and an opening that is not a packet, are
// refused; the dispatcher goes on serving the tab.
TEST_F(MysqlJobsPeerTest, DispatcherRefusesAndGoesOn) {
  Json query = {{"schema", "shop"}, {"type", 0}, {"property", {{"dml", true}}}, {"sql", "SELECT 1 AS one"}};
  Steps({{{"open", 0}},
         {{"tab", 0}, {"job", "exportJson"}, {"request", {{"schema", "shop"}}}, {"name", "json"}},
         {{"tab", 0}, {"job", "exportSql"}, {"request", query}, {"name", "after-kind.sql"}},
         {{"tab", 0}, {"raw", "not a packet"}, {"name", "raw"}},
         {{"tab", 0}, {"job", "exportSql"}, {"request", query}, {"name", "after-raw.sql"}}});
  EXPECT_EQ(Seen("json")["close"], Json({{"code", 1}, {"reason", "illegal channel"}}));
  for (const std::string name : {"after-kind.sql", "after-raw.sql"}) {
    EXPECT_EQ(Seen(name)["close"], Json({{"code", 0}, {"reason", ""}})) << name;
    EXPECT_NE(File(name).find("INSERT INTO"), std::string::npos) << File(name);
  }
}

// Tables copied in tab A and pasted in tab B: created under the engine's
// names, rows equal to the byte, each structure read once; a token that
// names nothing is refused.
TEST_F(MysqlJobsPeerTest, PasteCopiesTablesFromAnotherTab) {
  struct Cleanup {
    ~Cleanup() {
      MariaDb::Shared().Sql("SET GLOBAL general_log = 0; DROP TABLE IF EXISTS copy.t, copy.p, copy.p_copy1");
    }
  } cleanup;
  Sql("SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1");
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "copy"}, {"sourceTables", {"t", "p"}}, {"property", property}}},
          {"name", "paste"}},
         {{"signal", "pasted"}},
         {{"wait", "pasted.done"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "copy"}, {"sourceTables", {"p"}}, {"property", property}}},
          {"name", "again"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"request", {{"token", "no-such-token"}, {"schema", "copy"}, {"sourceTables", {"t"}}, {"property", property}}},
          {"name", "unknown"}}},
        {{"pasted", [] { Sql("SET GLOBAL general_log = 0"); }}});
  EXPECT_EQ(Seen("token")["text"].get<std::string>().size(), 36u);
  auto paste = Seen("paste");
  EXPECT_EQ(paste["close"], Json({{"code", 0}, {"reason", ""}})) << paste.dump();
  // One read of each table's triggers: its structure, read once for both DDLs.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE '%FROM information_schema.TRIGGERS%'"),
            "2\n");
  const std::string t = "SELECT id, HEX(name), HEX(price), HEX(data), HEX(flags), HEX(made), HEX(kind), v FROM ";
  EXPECT_EQ(Sql(t + "copy.t ORDER BY id"), Sql(t + "shop.t ORDER BY id"));
  const std::string p = "SELECT id, ST_AsText(g), ST_AsText(pt), ST_SRID(pt), HEX(label) FROM ";
  EXPECT_EQ(Sql(p + "copy.p ORDER BY id"), Sql(p + "shop.p ORDER BY id"));
  EXPECT_EQ(Second("CHECKSUM TABLE copy.t"), Second("CHECKSUM TABLE shop.t"));
  // p exists now: the second paste makes p_copy1.
  EXPECT_EQ(Seen("again")["close"], Json({{"code", 0}, {"reason", ""}})) << Seen("again").dump();
  EXPECT_EQ(Sql(p + "copy.p_copy1 ORDER BY id"), Sql(p + "shop.p ORDER BY id"));
  EXPECT_EQ(Seen("unknown")["close"], Json({{"code", 1}, {"reason", "invalid data source"}}));
}

// A paste while another session holds an uncommitted INSERT and UPDATE on
// the source copies only the committed rows.
TEST_F(MysqlJobsPeerTest, PasteCopiesOnlyCommittedRows) {
  struct Cleanup {
    ~Cleanup() { MariaDb::Shared().Sql("DROP DATABASE IF EXISTS dirty_src; DROP TABLE IF EXISTS copy.u"); }
  } cleanup;
  Sql("DROP DATABASE IF EXISTS dirty_src; CREATE DATABASE dirty_src;"
      "CREATE TABLE dirty_src.u (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB;"
      "INSERT INTO dirty_src.u SELECT seq, CONCAT('v', seq) FROM dirty_src.seq_1_to_100");
  auto& m = MariaDb::Shared();
  testpeer::Process writer({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "-h", m.host(), "-P",
                            std::to_string(m.port()), "-u", m.rootUser(), "-p" + m.rootPassword(), "-e",
                            "BEGIN; INSERT INTO dirty_src.u VALUES (1000, 'dirty'); UPDATE dirty_src.u SET v = 'dirty' "
                            "WHERE id = 1; SELECT SLEEP(60)"},
                           {});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'") != "1\n";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer never held its transaction";
    std::this_thread::sleep_for(20ms);
  }
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "dirty_src"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "copy"}, {"sourceTables", {"u"}}, {"property", property}}},
          {"name", "paste"}}});
  std::string id = Sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'");
  Sql("KILL " + id.substr(0, id.find('\n')));
  writer.Stop();
  auto paste = Seen("paste");
  EXPECT_EQ(paste["close"], Json({{"code", 0}, {"reason", ""}})) << paste.dump();
  EXPECT_EQ(Sql("SELECT COUNT(*), MAX(id), SUM(v = 'dirty') FROM copy.u"), "100\t100\t0\n");
}

// A source tab of another dialect is refused at once, by every two-tab job,
// before anything is written.
TEST_F(MysqlJobsPeerTest, SourcesOfAnotherDialectAreRefused) {
  const std::string file = Dir() + "/other.db";
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('create table t (id int)'); c.commit()",
                 file},
                {});
  Json sqlite = {{"dbType", 6}, {"host", file}};
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Json request = {{"schema", "copy"}, {"sourceTables", {"t"}}, {"property", property}};
  Json steps = {{{"open", 0}, {"path", "/database/sqlite/ws"}, {"record", sqlite}}, {{"open", 1}}};
  for (const char* kind : {"copyTable", "dataSyncSource", "structSyncSource"})
    steps.push_back({{"tab", 0}, {"request", kind}, {"payload", {{"schema", "main"}}}, {"name", std::string(kind) + "Token"}});
  steps.push_back({{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "copyTableToken"}, {"request", request}, {"name", "paste"}});
  steps.push_back({{"tab", 1},
                   {"job", "dataSync"},
                   {"tokenFrom", "dataSyncSourceToken"},
                   {"request", {{"schema", "copy"}, {"tables", {"t"}}}},
                   {"name", "sync"}});
  steps.push_back({{"tab", 1},
                   {"job", "structSync"},
                   {"tokenFrom", "structSyncSourceToken"},
                   {"request", {{"schema", "copy"}}},
                   {"name", "struct"}});
  Steps(steps);
  const Json refused = {{"code", 1}, {"reason", "source dialect sqlite is not supported by this tab"}};
  for (const char* name : {"paste", "sync", "struct"}) EXPECT_EQ(Seen(name)["close"], refused) << Seen(name).dump();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'copy' AND TABLE_NAME = 't'"), "0\n");
}

// A pasted table's trigger is made after its rows: the rows arrive as the
// source holds them, nothing is logged, and the trigger then works on the copy.
TEST_F(MysqlJobsPeerTest, PastedTriggersDoNotFireOnTheCopiedRows) {
  struct Cleanup {
    ~Cleanup() { MariaDb::Shared().Sql("DROP DATABASE IF EXISTS trig_src; DROP TABLE IF EXISTS copy.tg, copy.tg_log"); }
  } cleanup;
  Sql("DROP DATABASE IF EXISTS trig_src; CREATE DATABASE trig_src;"
      "CREATE TABLE trig_src.tg (id INT PRIMARY KEY, n INT, note VARCHAR(20));"
      "SET SESSION max_recursive_iterations = 10000; INSERT INTO trig_src.tg SELECT i, i * 7, CONCAT('row ', i) FROM (WITH RECURSIVE s(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) SELECT i FROM s) x;"
      "CREATE TABLE trig_src.tg_log (id INT); CREATE TABLE copy.tg_log (id INT);"
      "CREATE TRIGGER trig_src.tg_bi BEFORE INSERT ON trig_src.tg FOR EACH ROW SET NEW.n = NEW.n + 1;"
      "CREATE TRIGGER trig_src.tg_ai AFTER INSERT ON trig_src.tg FOR EACH ROW INSERT INTO tg_log VALUES (NEW.id)");
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "trig_src"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "copy"}, {"sourceTables", {"tg"}}, {"property", property}}},
          {"name", "paste"}}});
  auto paste = Seen("paste");
  EXPECT_EQ(paste["close"], Json({{"code", 0}, {"reason", ""}})) << paste.dump();
  EXPECT_EQ(Second("CHECKSUM TABLE copy.tg"), Second("CHECKSUM TABLE trig_src.tg"));
  EXPECT_EQ(Sql("SELECT COUNT(*), SUM(n) FROM copy.tg"), Sql("SELECT COUNT(*), SUM(n) FROM trig_src.tg"));
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM copy.tg_log"), "0\n");
  EXPECT_EQ(Sql("SELECT TRIGGER_NAME, ACTION_TIMING FROM information_schema.TRIGGERS "
                "WHERE TRIGGER_SCHEMA = 'copy' AND EVENT_OBJECT_TABLE = 'tg' ORDER BY TRIGGER_NAME"),
            "tg_ai\tAFTER\ntg_bi\tBEFORE\n");
  Sql("INSERT INTO copy.tg VALUES (9001, 1, 'new')");
  EXPECT_EQ(Sql("SELECT n FROM copy.tg WHERE id = 9001"), "2\n");
  EXPECT_EQ(Sql("SELECT COUNT(*), MAX(id) FROM copy.tg_log"), "1\t9001\n");
}

// A data sync from tab A's shop.k into tab B's copy.k (rows missing, extra
// and changed on the target) leaves the two tables equal; a token of a copy
// registration is refused.
TEST_F(MysqlJobsPeerTest, DataSyncMakesTheTargetEqual) {
  struct Restore {
    ~Restore() { MariaDb::Shared().Sql(testing::ReadTestdata("jobs.sql")); }
  } restore;
  ASSERT_NE(Second("CHECKSUM TABLE copy.k"), Second("CHECKSUM TABLE shop.k"));
  Json property = {{"stream", true}, {"tables", {"k"}}};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "dataSyncSource"}, {"payload", {{"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "shop"}}}, {"name", "copyToken"}},
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "copy"}, {"property", property}}},
          {"name", "sync"}},
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "copyToken"},
          {"request", {{"schema", "copy"}, {"property", property}}},
          {"name", "wrongKind"}}});
  auto sync = Seen("sync");
  EXPECT_EQ(sync["close"], Json({{"code", 0}, {"reason", ""}})) << sync.dump();
  EXPECT_EQ(Second("CHECKSUM TABLE copy.k"), Second("CHECKSUM TABLE shop.k"));
  EXPECT_EQ(Seen("wrongKind")["close"], Json({{"code", 1}, {"reason", "invalid data source"}}));
}

// What a table's structure says apart from where it lives and what the
// server counts: the keys naming its schema, sizes, times and counters.
Json Comparable(Json j) {
  static const std::set<std::string> drop = {"schema", "oldSchema", "tableRows", "dataLength", "maxDataLength",
                                             "indexLength", "dataFree", "createTime", "updateTime", "checkTime",
                                             "autoIncrement", "newAutoIncrement", "charsets", "cardinality"};
  if (j.is_object()) {
    Json out = Json::object();
    for (auto& [k, v] : j.items())
      if (!drop.count(k)) out[k] = Comparable(v);
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (auto& v : j) out.push_back(Comparable(v));
    return out;
  }
  return j;
}

// A structure sync from tab A's shop into tab B's copy: after the page's
// confirmation the changed table's structure equals the source's.
TEST_F(MysqlJobsPeerTest, StructSyncMakesTheTableEqual) {
  struct Restore {
    ~Restore() { MariaDb::Shared().Sql(testing::ReadTestdata("jobs.sql")); }
  } restore;
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "structSyncSource"}, {"payload", {{"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "structSync"},
          {"tokenFrom", "token"},
          {"execAfter", 1},
          {"request", {{"schema", "copy"}, {"property", {{"tables", {"ch"}}}}}},
          {"name", "sync"}},
         {{"tab", 0}, {"request", "getTableStruct"}, {"payload", {{"schema", "shop"}, {"table", "ch"}}}, {"name", "src"}},
         {{"tab", 1}, {"request", "getTableStruct"}, {"payload", {{"schema", "copy"}, {"table", "ch"}}}, {"name", "dst"}}});
  auto sync = Seen("sync");
  EXPECT_EQ(sync["close"], Json({{"code", 0}, {"reason", ""}})) << sync.dump();
  bool altered = false;
  for (auto& m : sync["messages"])
    if (m["method"] == "structSyncProcess") {
      auto p = Json::parse(m["text"].get<std::string>());
      EXPECT_EQ(p["changeType"], 2) << p.dump();
      altered = p["sql"].get<std::string>().find("ALTER TABLE `ch`") != std::string::npos;
    }
  EXPECT_TRUE(altered) << sync.dump();
  auto src = Comparable(Json::parse(Seen("src")["text"].get<std::string>()));
  auto dst = Comparable(Json::parse(Seen("dst")["text"].get<std::string>()));
  EXPECT_EQ(dst, src);
}

// An exported table script imported into an empty database recreates the
// table; a workbook's sheet fills the table of its name.
TEST_F(MysqlJobsPeerTest, ImportsScriptsAndWorkbooks) {
  struct Cleanup {
    ~Cleanup() { MariaDb::Shared().Sql("DROP DATABASE IF EXISTS imp; DROP DATABASE IF EXISTS imp2"); }
  } cleanup;
  Sql("DROP DATABASE IF EXISTS imp; CREATE DATABASE imp; DROP DATABASE IF EXISTS imp2; CREATE DATABASE imp2; "
      "CREATE TABLE imp2.k (id INT PRIMARY KEY, v VARCHAR(20), n INT)");
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"schema", "shop"}, {"tables", {"orders", "k"}}, {"type", 0}, {"property", SqlProperty()}}},
          {"name", "tables.sql"}}});
  ASSERT_EQ(Seen("tables.sql")["close"], Json({{"code", 0}, {"reason", ""}}));
  // A workbook as another program writes it: a header row, then the rows.
  const std::string book = Dir() + "/k.xlsx";
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sys, openpyxl\n"
                 "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'k'\n"
                 "ws.append(['id', 'v', 'n'])\n"
                 "for i in range(1, 501): ws.append([i, 'v%d' % i, i * 3])\n"
                 "wb.save(sys.argv[1])\n",
                 book},
                {});
  Json args = {{"record", Record()},
               {"path", "/database/mysql/ws"},
               {"dir", Dir()},
               {"jobs",
                {{{"kind", "importSql"},
                  {"request", {{"schema", "imp"}}},
                  {"name", "script"},
                  {"files", {Dir() + "/tables.sql"}}},
                 {{"kind", "importXlsx"}, {"request", {{"schema", "imp2"}}}, {"name", "book"}, {"files", {book}}}}}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  for (const std::string name : {"script", "book"})
    EXPECT_EQ(Seen(name)["close"], Json({{"code", 0}, {"reason", ""}})) << Seen(name).dump();
  for (const std::string t : {"orders", "k"})
    EXPECT_EQ(Second("CHECKSUM TABLE imp." + t), Second("CHECKSUM TABLE shop." + t)) << t;
  EXPECT_EQ(Sql("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'imp'"), "t_bi\n");
  EXPECT_EQ(Second("CHECKSUM TABLE imp2.k"), Second("CHECKSUM TABLE shop.k"));
}

// Scripts that the command-line client cuts in its own way: the import with
// continueOnError and `mariadb --force` leave the same rows and routines, and
// report the same number of errors.
TEST_F(MysqlJobsPeerTest, ImportSplitsScriptsAsTheClientDoes) {
  struct Script {
    std::string sql, rows;  // rows: of SELECT * FROM t ORDER BY 1
    size_t errors;
  };
  const std::vector<Script> scripts = {
      {"CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT); INSERT INTO t VALUES (1,0,10),(2,0,20);\n"
       "UPDATE t SET a = b--1 WHERE id = 1;\n",
       "1\t11\t10\n2\t0\t20\n", 0},
      {"CREATE TABLE t (a INT); SELECT CASE WHEN 1 THEN 'x' END, 2; INSERT INTO t VALUES (1);\nDELIMITER $$\n"
       "CREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nINSERT INTO t VALUES (2);\n",
       "1\n2\n", 0},
      {"CREATE TABLE t (a INT);\nDELIMITER\nINSERT INTO t VALUES (1);\nDELIMITER ;\nINSERT INTO t VALUES (2);\n", "1\n2\n", 1},
      {"CREATE TABLE t (a INT);\nDELIMITER '//'\nINSERT INTO t VALUES (1)//\nDELIMITER ;\nINSERT INTO t VALUES (2);\n",
       "1\n2\n", 0},
      {"CREATE TABLE t (a INT);\nDELIMITER ; //\nINSERT INTO t VALUES (1);\ndelimiter ; # note\nINSERT INTO t VALUES (2);\n",
       "1\n2\n", 0},
      {"CREATE TABLE t (a INT); BEGIN WORK; INSERT INTO t VALUES (1); INSERT INTO nosuch VALUES (1);\n"
       "INSERT INTO t VALUES (2); COMMIT; INSERT INTO t VALUES (3);\n",
       "1\n2\n3\n", 1},
  };
  auto dbs = [&](size_t i) { return std::pair{"sq_i" + std::to_string(i), "sq_c" + std::to_string(i)}; };
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (auto& n : names) MariaDb::Shared().Sql("DROP DATABASE IF EXISTS " + n);
    }
  } cleanup;
  Json jobs = Json::array();
  for (size_t i = 0; i < scripts.size(); i++) {
    auto [imp, cli] = dbs(i);
    cleanup.names.insert(cleanup.names.end(), {imp, cli});
    Sql("DROP DATABASE IF EXISTS " + imp + "; CREATE DATABASE " + imp + "; DROP DATABASE IF EXISTS " + cli +
        "; CREATE DATABASE " + cli);
    const std::string file = Dir() + "/s" + std::to_string(i) + ".sql";
    std::ofstream(file) << scripts[i].sql;
    jobs.push_back({{"kind", "importSql"},
                    {"request", {{"schema", imp}, {"continueOnError", true}}},
                    {"name", "s" + std::to_string(i)},
                    {"files", {file}}});
  }
  Json args = {{"record", Record()}, {"path", "/database/mysql/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  auto& m = MariaDb::Shared();
  for (size_t i = 0; i < scripts.size(); i++) {
    SCOPED_TRACE(scripts[i].sql);
    auto [imp, cli] = dbs(i);
    const std::string file = Dir() + "/s" + std::to_string(i) + ".sql";
    testpeer::ProcessOptions o;
    o.stdinFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(o.stdinFd, 0);
    std::string clientOut;
    try {
      clientOut = testpeer::Run({testpeer::FindProgram({"mariadb", "mysql"}), "--no-defaults", "--force", "-h",
                                 m.host(), "-P", std::to_string(m.port()), "-u", m.rootUser(),
                                 "-p" + m.rootPassword(), "-D", cli},
                                o);
    } catch (const std::exception& e) {
      clientOut = e.what();  // with --force the client ends non-zero after an error
    }
    ::close(o.stdinFd);
    size_t clientErrors = 0;
    for (size_t at = clientOut.find("ERROR"); at != std::string::npos; at = clientOut.find("ERROR", at + 1))
      clientErrors++;
    EXPECT_EQ(clientErrors, scripts[i].errors) << clientOut;
    Json seen = Seen("s" + std::to_string(i));
    EXPECT_EQ(seen["errors"].size(), scripts[i].errors) << seen.dump();
    EXPECT_EQ(Sql("SELECT * FROM " + imp + ".t ORDER BY 1"), scripts[i].rows);
    EXPECT_EQ(Sql("SELECT * FROM " + cli + ".t ORDER BY 1"), scripts[i].rows);
    const std::string routines = "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '";
    EXPECT_EQ(Sql(routines + imp + "'"), Sql(routines + cli + "'"));
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'sq_i1'"), "1\n");
}

// A script upload that breaks off, or whose part ends before or after its
// announced size, runs only the whole statements that came before: a DELETE
// cut anywhere before its ";" never runs as a shorter one.
TEST_F(MysqlJobsPeerTest, CutUploadsRunOnlyWholeStatements) {
  struct Cleanup {
    ~Cleanup() { MariaDb::Shared().Sql("DROP DATABASE IF EXISTS cut"); }
  } cleanup;
  Sql("DROP DATABASE IF EXISTS cut; CREATE DATABASE cut; CREATE TABLE cut.t (id INT);"
      "INSERT INTO cut.t SELECT seq FROM cut.seq_1_to_10");
  const std::string head = "INSERT INTO t VALUES (100);\n", del = "DELETE FROM t WHERE id=5";
  const std::string script = Dir() + "/cut.sql", unfinished = Dir() + "/unfinished.sql";
  std::ofstream(script) << head << del << ";\n";
  std::ofstream(unfinished) << head << "DELETE FROM t WHERE id";
  Json jobs = Json::array();
  auto job = [&](const std::string& name, const std::string& file) {
    return Json{{"kind", "importSql"}, {"request", {{"schema", "cut"}}}, {"name", name}, {"files", {file}}};
  };
  for (size_t k = 0; k <= del.size(); k++) {
    auto j = job("at" + std::to_string(k), script);
    j["abort"] = head.size() + k;
    jobs.push_back(j);
  }
  // The part ends before its announced size, or goes on after it.
  for (int delta : {4, -4}) {
    auto j = job("size" + std::to_string(delta), unfinished);
    j["sizeDelta"] = delta;
    jobs.push_back(j);
  }
  Json args = {{"record", Record()}, {"path", "/database/mysql/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  for (auto& j : jobs) {
    auto seen = Seen(j["name"]);
    EXPECT_EQ(seen["close"]["code"], 1) << seen.dump();
    bool reported = false;
    for (auto& e : seen["errors"]) reported = reported || e.get<std::string>().rfind("upload failed: ", 0) == 0;
    EXPECT_TRUE(reported) << seen.dump();
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM cut.t WHERE id <= 10"), "10\n");
}

// Every request method of the tab, each answered once under its own name,
// and "error" for a payload that is not JSON where the method reads one;
// the assistant's statement runs in the database named, backtick and all.
TEST_F(MysqlJobsPeerTest, EveryMethodAnswersOnce) {
  struct Restore {
    ~Restore() { MariaDb::Shared().Sql(testing::ReadTestdata("jobs.sql")); }
  } restore;
  Json args = {{"record", Record()}, {"dir", Dir()}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-jobs", "methods", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  auto replies = Json::parse(File("methods.json"));
  EXPECT_NE(replies["executeSql"].get<std::string>().find("sh`op"), std::string::npos) << replies["executeSql"];
  EXPECT_EQ(replies["existTable"], "");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'shop' AND TABLE_NAME LIKE 'mt_r%'"),
            "0\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'mt_db'"), "0\n");
}

}  // namespace
}  // namespace tolvan::mysql
