// The PostgreSQL tab's job channels on the fixture testdata/jobs.sql
// (database pgjobs), driven by the page client (scenarios/postgresql-jobs.js
// and import.js): schema and table exports replayed by psql, imports,
// table copies between two tabs, data and structure syncs, every request
// method from one table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/workbook.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using Json = nlohmann::ordered_json;
using testing::Peers;

constexpr const char* kDb = "pgjobs";

class PostgresJobsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServeDatabaseRoutes();
    auto& pg = Peers::Shared().pg;
    if (pg.Sql("SELECT count(*) FROM pg_database WHERE datname = 'pgjobs'") == "0\n") pg.Sql("CREATE DATABASE pgjobs");
  }
  void SetUp() override {
    Sql(testing::ReadText(TOLVAN_PG_TESTDATA "/jobs.sql"));
    dir_ = std::make_unique<testpeer::TempDir>("tolvan-pg-jobs-");
  }

  static std::string Sql(const std::string& sql, const std::string& db = kDb) { return Peers::Shared().pg.Sql(sql, db); }
  static Json Record() { return testing::Record(Peers::Shared().pg.superUser(), {{"defaultDb", kDb}}); }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return testing::ReadText(Dir() + "/" + name); }
  Json Seen(const std::string& name) const { return Json::parse(File(name + ".json")); }

  void Steps(const Json& steps) {
    Json args = {{"record", Record()}, {"dir", Dir()}, {"steps", steps}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-jobs", "steps", args.dump(), 600);
    ASSERT_TRUE(r.ok) << r.output;
  }
  void Imports(const Json& jobs) {
    Json args = {{"record", Record()}, {"path", "/database/postgresql/ws"}, {"dir", Dir()}, {"jobs", jobs}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
    ASSERT_TRUE(r.ok) << r.output;
  }

  // Runs psql as the superuser on db: the statement first, then the file.
  static void Psql(const std::string& db, const std::string& first, const std::string& file) {
    auto& pg = Peers::Shared().pg;
    testpeer::ProcessOptions o;
    o.env = {{"PGPASSWORD", pg.superPassword()}};
    std::vector<std::string> cmd = {testpeer::Postgres::BinDir() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                    pg.host(), "-p", std::to_string(pg.port()), "-U", pg.superUser(), "-d", db};
    if (!first.empty()) cmd.insert(cmd.end(), {"-c", first});
    cmd.insert(cmd.end(), {"-f", file});
    try {
      testpeer::Run(cmd, o);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  // A schema's definitions as the catalogue has them, schema name taken out.
  static std::string Definitions(const std::string& db, const std::string& schema) {
    const std::string s = "'" + schema + "'";
    std::string out = Sql(
        "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
        "SELECT 'col ' || table_name || '.' || column_name || ' ' || data_type || ' ' || "
        "coalesce(character_maximum_length::text, '') || ' ' || coalesce(numeric_precision::text || ',' || "
        "numeric_scale::text, '') || coalesce(datetime_precision::text, '') || ' ' || is_nullable || ' ' || "
        "coalesce(column_default, '') || ' ' || is_identity || ' ' || ordinal_position AS x "
        "FROM information_schema.columns WHERE table_schema = " + s +
        " UNION ALL SELECT 'con ' || c.relname || ' ' || pg_get_constraintdef(k.oid) FROM pg_constraint k "
        "JOIN pg_class c ON c.oid = k.conrelid WHERE k.connamespace = " + s + "::regnamespace"
        " UNION ALL SELECT 'idx ' || indexdef FROM pg_indexes WHERE schemaname = " + s +
        " UNION ALL SELECT 'view ' || viewname || ' ' || definition FROM pg_views WHERE schemaname = " + s +
        " UNION ALL SELECT 'fn ' || p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ') ' || "
        "pg_get_functiondef(p.oid) FROM pg_proc p WHERE p.pronamespace = " + s + "::regnamespace"
        " UNION ALL SELECT 'part ' || c.relname || ' ' || pg_get_expr(c.relpartbound, c.oid) FROM pg_class c "
        "WHERE c.relnamespace = " + s + "::regnamespace AND c.relispartition"
        " UNION ALL SELECT 'inh ' || c.relname || ' ' || p.relname FROM pg_inherits i JOIN pg_class c ON c.oid = "
        "i.inhrelid JOIN pg_class p ON p.oid = i.inhparent WHERE c.relnamespace = " + s + "::regnamespace"
        " UNION ALL SELECT 'comment ' || coalesce(obj_description(" + s + "::regnamespace, 'pg_namespace'), '')"
        " UNION ALL SELECT 'colcomment ' || c.relname || ' ' || d.description FROM pg_description d JOIN pg_class c "
        "ON c.oid = d.objoid WHERE c.relnamespace = " + s + "::regnamespace) t",
        db);
    for (size_t at = out.find(schema + "."); at != std::string::npos; at = out.find(schema + ".", at))
      out.replace(at, schema.size() + 1, "S.");
    return out;
  }
  // The number of the table's own rows and a digest of them in key order.
  static std::string Rows(const std::string& db, const std::string& table, bool own = true) {
    return Sql("SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM " +
                   std::string(own ? "ONLY " : "") + table + " t",
               db);
  }
  static Json Property() { return {{"ddl", true}, {"dml", true}, {"batch", true}}; }
  static Json Closed() { return {{"code", 0}, {"reason", ""}}; }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// Both schemas' scripts first, each ending in its search path, then shop's
// tables, views and routines, then shop2's; psql replays the script into an
// empty database with every definition and row (the parent's rows once).
TEST_F(PostgresJobsPeerTest, SchemaExportReplaysIntoAnEmptyDatabase) {
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"db", kDb}, {"schemas", {"shop", "shop2"}}, {"property", Property()}}},
          {"name", "schemas.sql"}}});
  ASSERT_EQ(Seen("schemas.sql")["close"], Closed()) << Seen("schemas.sql").dump();
  const std::string script = File("schemas.sql");
  const std::vector<std::string> order = {
      "-- shop DDL\r\nCREATE SCHEMA \"shop\"",
      "SET search_path TO \"shop\";\n",
      "-- shop2 DDL\r\nCREATE SCHEMA \"shop2\"",
      "SET search_path TO \"shop2\";\n",
      "-- shop.animal DDL\r\nCREATE TABLE \"shop\".\"animal\"",
      "-- shop.animal_dog DDL\r\nCREATE TABLE \"shop\".\"animal_dog\"",
      "-- shop.m DDL\r\nCREATE TABLE \"shop\".\"m\"",
      "CREATE TABLE \"shop\".\"m_2024\" PARTITION OF \"shop\".\"m\" FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');",
      "-- shop.v_orders DDL",
      "-- shop.ov DDL\r\nDROP FUNCTION IF EXISTS \"shop\".\"ov\"(a",
      "-- shop.pr DDL\r\nDROP PROCEDURE IF EXISTS",
      "-- shop2.animal DDL",
      "-- shop2.v DDL",
      "-- shop2.f DDL",
  };
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script.substr(0, 6000);
    at = found;
  }
  EXPECT_EQ(script.find("m_2024 DDL"), std::string::npos) << "a partition listed as a table";
  // Each overload dropped by its own signature.
  for (const std::string overload : {"\"ov\"(a integer);", "\"ov\"(a text);"})
    EXPECT_GT(script.find("DROP FUNCTION IF EXISTS \"shop\"." + overload), script.find("-- shop.v_orders DDL")) << overload;

  const std::vector<std::string> tables = {"shop.customers", "shop.orders", "shop.typed",   "shop.k",
                                           "shop.animal",    "shop.animal_dog", "shop2.k", "shop2.animal",
                                           "shop2.animal_dog", "shop2.customers", "shop2.x"};
  Sql("DROP DATABASE IF EXISTS pgjobs_replay", "postgres");
  Sql("CREATE DATABASE pgjobs_replay", "postgres");
  Psql("pgjobs_replay", "", Dir() + "/schemas.sql");
  for (const std::string schema : {"shop", "shop2"})
    EXPECT_EQ(Definitions("pgjobs_replay", schema), Definitions(kDb, schema)) << schema;
  for (const auto& t : tables) EXPECT_EQ(Rows("pgjobs_replay", t), Rows(kDb, t)) << t;
  EXPECT_EQ(Rows("pgjobs_replay", "shop.m", false), Rows(kDb, "shop.m", false));
  EXPECT_EQ(Rows("pgjobs_replay", "shop.m_rest"), "1 " + Sql("SELECT md5('(2,2030-01-01,out)')").substr(0, 32) + "\n");
  EXPECT_EQ(Sql("SELECT shop.ov(1) || shop.ov('a')", "pgjobs_replay"), "2a!\n");
  Sql("DROP DATABASE pgjobs_replay", "postgres");
}

// One table with identity, bytea, timestamptz(6) and NULLs: its script
// replayed by psql and by "importSql" gives the rows back; its data
// dictionary has the eight columns; its template filled by openpyxl and
// imported inserts the rows.
TEST_F(PostgresJobsPeerTest, TableExportDictionaryAndImports) {
  Steps({{{"open", 0}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"db", kDb}, {"schema", "shop"}, {"tables", {"typed"}}, {"type", 0}, {"property", Property()}}},
          {"name", "typed.sql"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"db", kDb}, {"schema", "shop"}, {"tables", {"typed"}}, {"type", 4}}},
          {"name", "typed.xlsx"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"db", kDb}, {"schema", "shop"}, {"tables", {"k"}}, {"type", 5}}},
          {"name", "k.xlsx"}}});
  for (const std::string name : {"typed.sql", "typed.xlsx", "k.xlsx"})
    ASSERT_EQ(Seen(name)["close"], Closed()) << name << Seen(name).dump();
  const std::string script = File("typed.sql");
  EXPECT_EQ(script.find("\"shop\""), std::string::npos) << script;

  Sql("CREATE SCHEMA rep");
  Psql(kDb, "SET search_path TO rep", Dir() + "/typed.sql");
  EXPECT_EQ(Rows(kDb, "rep.typed"), Rows(kDb, "shop.typed"));

  auto dict = Json::parse(testpeer::ReadWorkbook(Dir() + "/typed.xlsx"));
  ASSERT_EQ(dict.size(), 1u) << dict.dump();
  auto rows = dict[0]["rows"];
  EXPECT_EQ(rows[0], Json({"PriKey", "Name", "FullType", "Length", "Scala", "Nullable", "Default", "Comment"}));
  std::string label;
  for (auto& r : rows)
    if (r[1] == "label") label = r.dump();
  EXPECT_NE(label.find("\"label\",\"varchar\""), std::string::npos) << label;
  EXPECT_NE(label.find("\"Yes\""), std::string::npos) << label;
  EXPECT_NE(label.find("\"a label\""), std::string::npos) << label;

  // The template's sheet filled as another program writes it.
  const std::string book = Dir() + "/k-filled.xlsx";
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sys, openpyxl\n"
                 "wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.worksheets[0]\n"
                 "for i in range(1, 31): ws.append([i, 'v%d' % i, i * 1.5])\n"
                 "wb.save(sys.argv[2])\n",
                 Dir() + "/k.xlsx", book},
                {});
  Sql("CREATE SCHEMA imp; CREATE SCHEMA imp2; CREATE TABLE imp2.k (id int PRIMARY KEY, v varchar(20), n numeric(10,2))");
  Imports({{{"kind", "importSql"}, {"request", {{"db", kDb}, {"schema", "imp"}}}, {"name", "script"},
            {"files", {Dir() + "/typed.sql"}}},
           {{"kind", "importXlsx"}, {"request", {{"db", kDb}, {"schema", "imp2"}}}, {"name", "book"}, {"files", {book}}}});
  for (const std::string name : {"script", "book"}) EXPECT_EQ(Seen(name)["close"], Closed()) << Seen(name).dump();
  EXPECT_EQ(Rows(kDb, "imp.typed"), Rows(kDb, "shop.typed"));
  EXPECT_EQ(Rows(kDb, "imp2.k"), Rows(kDb, "shop.k"));
  Sql("DROP SCHEMA rep CASCADE");
}

// A copy of shop.orders and shop.customers (serial, foreign key, partial
// index) from tab A pasted into shop2 on tab B: default key and index names,
// sequences of its own in shop2, equal rows; a copied parent takes only its
// own rows; a SQLite tab's copy is refused before anything is made.
TEST_F(PostgresJobsPeerTest, PasteCopiesTablesIntoTheOtherSchema) {
  Sql("DROP TABLE shop2.customers");
  const std::string file = Dir() + "/other.db";
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('create table t (id int)'); c.commit()",
                 file},
                {});
  Json paste = {{"db", kDb}, {"schema", "shop2"}, {"property", Property()}};
  Json other = paste;
  other["sourceTables"] = {"t"};
  paste["sourceTables"] = {"customers", "orders", "animal"};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"open", 2}, {"path", "/database/sqlite/ws"}, {"record", {{"dbType", 6}, {"host", file}}}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"db", kDb}, {"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 2}, {"request", "copyTable"}, {"payload", {{"schema", "main"}}}, {"name", "sqliteToken"}},
         {{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste}, {"name", "paste"}},
         {{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "sqliteToken"}, {"request", other}, {"name", "other"}}});
  ASSERT_EQ(Seen("paste")["close"], Closed()) << Seen("paste").dump();
  for (const std::string t : {"customers", "orders"}) EXPECT_EQ(Rows(kDb, "shop2." + t), Rows(kDb, "shop." + t)) << t;
  // The shop2.animal of the fixture is there: the copy takes another name
  // and only the parent's own row.
  EXPECT_EQ(Sql("SELECT count(*) FROM shop2.animal_copy1"), "1\n");
  EXPECT_EQ(Sql("SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), ', ' ORDER BY conname) FROM pg_constraint "
                "WHERE conrelid = 'shop2.orders'::regclass"),
            "orders_customer_id_fkey FOREIGN KEY (customer_id) REFERENCES shop2.customers(id), orders_pkey PRIMARY KEY "
            "(id)\n");
  EXPECT_EQ(Sql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'shop2' AND tablename = 'orders' AND indexname <> "
                "'orders_pkey'"),
            "CREATE INDEX orders_customer_id_idx ON shop2.orders USING btree (customer_id) WHERE (note IS NULL)\n");
  EXPECT_EQ(Sql("SELECT column_default FROM information_schema.columns WHERE table_schema = 'shop2' AND table_name = "
                "'orders' AND column_name = 'id'"),
            "nextval('shop2.orders_id_seq'::regclass)\n");
  EXPECT_EQ(Seen("other")["close"], Json({{"code", 1}, {"reason", "source dialect sqlite is not supported by this tab"}}))
      << Seen("other").dump();
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relnamespace = 'shop2'::regnamespace AND relname = 't'"), "0\n");
}

// A data sync of shop into shop2 (k, and the inheritance parent with its
// child) leaves both sides equal table by table, each row in its own table.
TEST_F(PostgresJobsPeerTest, DataSyncMakesEachTableEqual) {
  Json property = {{"stream", true}, {"tables", {"k", "animal", "animal_dog"}}};
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "dataSyncSource"}, {"payload", {{"db", kDb}, {"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "token"},
          {"request", {{"db", kDb}, {"schema", "shop2"}, {"property", property}}},
          {"name", "sync"}}});
  ASSERT_EQ(Seen("sync")["close"], Closed()) << Seen("sync").dump();
  for (const std::string t : {"k", "animal", "animal_dog"}) EXPECT_EQ(Rows(kDb, "shop2." + t), Rows(kDb, "shop." + t)) << t;
  EXPECT_EQ(Rows(kDb, "shop2.animal", false), Rows(kDb, "shop.animal", false));
}

// A structure sync of shop into shop2: the changed table's definition
// equals the source's inside shop2, shop's other tables are created there
// (their foreign keys inside shop2), and shop2's own table is dropped.
TEST_F(PostgresJobsPeerTest, StructSyncMakesShop2LikeShop) {
  Steps({{{"open", 0}},
         {{"open", 1}},
         {{"tab", 0}, {"request", "structSyncSource"}, {"payload", {{"db", kDb}, {"schema", "shop"}}}, {"name", "token"}},
         {{"tab", 1},
          {"job", "structSync"},
          {"tokenFrom", "token"},
          {"execAfter", 7},
          {"request", {{"db", kDb}, {"schema", "shop2"}, {"property", {{"allTable", true}}}}},
          {"name", "sync"}}});
  auto sync = Seen("sync");
  ASSERT_EQ(sync["close"], Closed()) << sync.dump();
  bool dropped = false;
  for (auto& m : sync["messages"])
    if (m["method"] == "structSyncProcess")
      dropped = dropped || Json::parse(m["text"].get<std::string>())["sql"] == "DROP TABLE \"shop2\".\"x\"";
  EXPECT_TRUE(dropped) << sync.dump();
  // The columns, constraints, indexes and comments of shop's tables.
  auto only = [](const std::string& defs) {
    static const std::set<std::string> tables = {"customers", "orders", "typed", "k", "m", "animal"};
    std::string out;
    std::istringstream lines(defs);
    for (std::string line; std::getline(lines, line);) {
      std::string table;
      if (line.rfind("col ", 0) == 0) table = line.substr(4, line.find('.') - 4);
      if (line.rfind("con ", 0) == 0 || line.rfind("colcomment ", 0) == 0) {
        size_t from = line.find(' ') + 1;
        table = line.substr(from, line.find(' ', from) - from);
      }
      if (line.rfind("idx ", 0) == 0) {
        size_t from = line.find(" S.") + 3;
        table = line.substr(from, line.find(' ', from) - from);
      }
      if (tables.count(table)) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(only(Definitions(kDb, "shop2")), only(Definitions(kDb, "shop")));
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_class WHERE relnamespace = 'shop2'::regnamespace AND relname = 'x'"), "0\n");
  EXPECT_EQ(Sql("SELECT confrelid::regclass FROM pg_constraint WHERE conrelid = 'shop2.orders'::regclass AND contype = 'f'"),
            "shop2.customers\n");
}

// Every request method once with a valid request (exactly one reply, under
// its own name) and, where it reads JSON, once with a payload that is not
// JSON ("error"); "insertTableData" answers the stored row.
TEST_F(PostgresJobsPeerTest, EveryMethodAnswersOnce) {
  Sql("CREATE TABLE shop.mt_k (id int PRIMARY KEY, v text); CREATE TABLE shop.mt_r (id int)");
  Sql("DROP DATABASE IF EXISTS mt_db", "postgres");
  Json args = {{"record", Record()}, {"dir", Dir()}, {"db", kDb}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-jobs", "methods", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  auto replies = Json::parse(File("methods.json"));
  EXPECT_EQ(replies.size(), 64u);
  auto inserted = Json::parse(replies["insertTableData"].get<std::string>());
  EXPECT_NE(inserted.dump().find("\"5\""), std::string::npos) << inserted.dump();
  EXPECT_NE(replies["executeSql"].get<std::string>().find("shop"), std::string::npos) << replies["executeSql"];
}

}  // namespace
}  // namespace tolvan::postgresql
