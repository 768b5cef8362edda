// The table export on the test tab over PostgreSQL, through the page
// client: the script, run with psql into an empty database, rebuilds the
// table, batched or not.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvan::testdialect
