// The table export on the test tab over PostgreSQL, through the page
// client: the script, run with psql into an empty database, rebuilds the
// table, batched or not; the import template's rules and the JSON file,
// read back by openpyxl and Python's json.
#include <gtest/gtest.h>

#include "core/common/testpeer/workbook.h"
#include "test/pageclient/pageclient.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::Postgres;

class ExportPostgresPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& pg = Postgres::Shared();
    testing::ServeTestTab();
    pg.Sql(R"(CREATE TABLE orders (id int PRIMARY KEY, customer varchar(100), note text, amount numeric(10,2),
        created timestamp, paid boolean, data bytea);
      INSERT INTO orders SELECT n,
        CASE WHEN n % 7 = 0 THEN NULL ELSE '客户 ' || n || ' O''Brien \ "q" 🍣' END,
        CASE n % 5 WHEN 0 THEN '' WHEN 1 THEN NULL ELSE repeat(E'x\n\t\\''', n % 20) END,
        CASE WHEN n % 11 = 0 THEN NULL ELSE n * 1.25 END, timestamp '2024-01-01' + n * interval '1 minute',
        n % 2 = 0, CASE WHEN n % 3 = 0 THEN NULL ELSE decode('00ff275c22' || lpad(to_hex(n), 8, '0'), 'hex') END
        FROM generate_series(1, 3001) n;
      ALTER TABLE orders OWNER TO tolvan;)",
           pg.database());
  }
  static Json Record() {
    auto& pg = Postgres::Shared();
    return {{"dbType", 1}, {"host", pg.host()}, {"port", pg.port()}, {"user", pg.user()},
            {"password", pg.password()}, {"defaultDb", pg.database()}};
  }
  // One text of every row, to compare two databases.
  static std::string Digest(const std::string& db) {
    return Postgres::Shared().Sql("SELECT count(*) || ' ' || md5(string_agg(o::text, '|' ORDER BY id)) FROM orders o",
                                  db);
  }
};

TEST_F(ExportPostgresPeerTest, TableScriptRebuildsTheTable) {
  testpeer::TempDir dir("export-pg");
  auto request = [](bool batch) {
    return Json{{"db", "tolvan"}, {"schema", "public"}, {"tables", {"orders"}}, {"type", 0},
                {"property", {{"ddl", true}, {"dml", true}, {"batch", batch}}}};
  };
  testing::RunJobs(Record(), dir.path(),
                   {{{"kind", "exportTable"}, {"request", request(true)}, {"name", "batched.sql"}},
                    {{"kind", "exportTable"}, {"request", request(false)}, {"name", "single.sql"}}});
  auto& pg = Postgres::Shared();
  const std::string want = Digest(pg.database());
  ASSERT_EQ(want.substr(0, 5), "3001 ");
  for (const std::string name : {"batched.sql", "single.sql"}) {
    auto seen = testing::Seen(dir.path(), name);
    EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen["errors"].dump();
    const std::string db = name == "batched.sql" ? "restored_batched" : "restored_single";
    pg.Sql("DROP DATABASE IF EXISTS " + db);
    pg.Sql("CREATE DATABASE " + db);
    testpeer::ProcessOptions o;
    o.env = {{"PGPASSWORD", pg.superPassword()}};
    testpeer::Run({Postgres::BinDir() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", pg.host(), "-p",
                   std::to_string(pg.port()), "-U", pg.superUser(), "-d", db, "-f", dir.path() + "/" + name},
                  o);
    EXPECT_EQ(Digest(db), want) << name;
  }
}

class WritersPostgresPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& pg = Postgres::Shared();
    testing::ServeTestTab();
    pg.Sql(R"(CREATE TABLE tpl (id int PRIMARY KEY, b boolean, n varchar(100), d numeric(10,2), t timestamp);
      CREATE TABLE j ("k""q" text, "line
break" int, flag boolean, x float8, n numeric);
      INSERT INTO j VALUES ('a', 1, true, 'NaN', 1.5), (NULL, NULL, NULL, '-Infinity', NULL),
        (E'tab\there', -2, false, 0.25, 007);
      ALTER TABLE tpl OWNER TO tolvan; ALTER TABLE j OWNER TO tolvan;)",
           pg.database());
  }
  static Json Record() {
    auto& pg = Postgres::Shared();
    return {{"dbType", 1}, {"host", pg.host()}, {"port", pg.port()}, {"user", pg.user()},
            {"password", pg.password()}, {"defaultDb", pg.database()}};
  }
  static Json Tables(std::vector<std::string> names, int type) {
    return {{"db", "tolvan"}, {"schema", "public"}, {"tables", names}, {"type", type}};
  }
};

// The template of a table: a rule per column class (none on the decimal),
// the columns' number formats, and a comment on every header cell.
TEST_F(WritersPostgresPeerTest, TemplateRulesFormatsAndComments) {
  testpeer::TempDir dir("writers-pg");
  testing::RunJobs(Record(), dir.path(), {{{"kind", "exportTable"}, {"request", Tables({"tpl"}, 5)}, {"name", "tpl.xlsx"}}});
  auto seen = testing::Seen(dir.path(), "tpl.xlsx");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen["errors"].dump();
  Json book = Json::parse(testpeer::ReadWorkbook(dir.path() + "/tpl.xlsx"));
  ASSERT_EQ(book.size(), 1u);
  const Json& s = book[0];
  EXPECT_EQ(s["name"], "tpl");
  EXPECT_EQ(s["freeze"], "A2");
  EXPECT_EQ(s["rows"], Json({{"id", "b", "n", "d", "t"}}));
  Json rules = Json::array();
  for (const auto& r : s["rules"]) rules.push_back({r["range"], r["type"], r["op"], r["f1"], r["blank"]});
  // The integer takes a rule of any value (no rule in the file), the
  // decimal none.
  EXPECT_EQ(rules, Json::parse(R"([["B2:B1048576","list",null,"\"0,1\"",true],
                                   ["C2:C1048576","textLength","lessThanOrEqual","100",true],
                                   ["E2:E1048576","textLength","lessThanOrEqual","19",true]])"))
      << s["rules"].dump();
  EXPECT_EQ(s["colfmt"]["A"], "General");
  EXPECT_EQ(s["colfmt"]["B"], "@");
  EXPECT_EQ(s["colfmt"]["C"], "@");
  EXPECT_EQ(s["colfmt"]["D"], "@");
  EXPECT_EQ(s["colfmt"]["E"], "yyyy-MM-DD HH:mm:ss");
  EXPECT_EQ(s["comments"].size(), 5u);
  EXPECT_EQ(s["comments"]["A1"]["text"], "PriKey1\nFullType:integer\nNullable:False\nComment:\n");
  EXPECT_EQ(s["comments"]["C1"]["text"], "FullType:character varying(100)\nNullable:True\nComment:\n");
  EXPECT_EQ(s["comments"]["A1"]["author"], "Tolvan\n");
}

// JSON: one table a bare array, two an object keyed by name; names with
// quotes and line breaks, NULL, booleans, numbers and the doubles JSON has
// no number for all read back with Python's json.
TEST_F(WritersPostgresPeerTest, JsonOfOneAndTwoTables) {
  testpeer::TempDir dir("writers-pg");
  testing::RunJobs(Record(), dir.path(),
                   {{{"kind", "exportTable"}, {"request", Tables({"j"}, 2)}, {"name", "one.json"}},
                    {{"kind", "exportTable"}, {"request", Tables({"j", "tpl"}, 2)}, {"name", "two.json"}}});
  for (const std::string name : {"one.json", "two.json"}) {
    EXPECT_EQ(testing::Seen(dir.path(), name)["close"], Json({{"code", 0}, {"reason", ""}})) << name;
    // Python's reader, strict about NaN as JSON is.
    testpeer::Run({"/usr/bin/python3", "-c",
                   "import json, sys; json.load(open(sys.argv[1]), parse_constant=lambda c: sys.exit(c))",
                   dir.path() + "/" + name},
                  {});
  }
  Json one = Json::parse(testing::ReadFile(dir.path() + "/one.json"));
  EXPECT_EQ(one, Json::parse(R"([{"k\"q":"a","line\nbreak":1,"flag":true,"x":"NaN","n":1.5},
                                 {"k\"q":null,"line\nbreak":null,"flag":null,"x":"-Infinity","n":null},
                                 {"k\"q":"tab\there","line\nbreak":-2,"flag":false,"x":0.25,"n":7}])"));
  Json two = Json::parse(testing::ReadFile(dir.path() + "/two.json"));
  EXPECT_EQ(two["j"], one);
  EXPECT_EQ(two["tpl"], Json::array());
}

// A script with background groups, as the ordinary user (who may not change
// the replication role), into the schema the request names: every group
// lands, the unqualified table in imp2.
TEST_F(WritersPostgresPeerTest, ScriptImportIntoASchemaAsAnOrdinaryUser) {
  auto& pg = Postgres::Shared();
  pg.Sql("CREATE SCHEMA imp2 AUTHORIZATION tolvan", pg.database());
  testpeer::TempDir dir("import-pg");
  std::string script = "CREATE TABLE g (id int PRIMARY KEY, v text);\n";
  for (int i = 1; i <= 250; i++) script += "INSERT INTO g VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "');\n";
  const std::string file = dir.Write("g.sql", script);
  Json args = {{"record", Record()},
               {"dir", dir.path()},
               {"jobs",
                {{{"kind", "importSql"},
                  {"request", {{"db", "tolvan"}, {"schema", "imp2"}, {"asyncInsert", true}}},
                  {"name", "g"},
                  {"files", {file}}}}}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 300);
  ASSERT_TRUE(r.ok) << r.output;
  auto seen = testing::Seen(dir.path(), "g");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen["errors"].dump();
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM imp2.g", pg.database()), "250\n");
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM pg_tables WHERE tablename = 'g'", pg.database()), "1\n");
}

}  // namespace
}  // namespace tolvan::testdialect
