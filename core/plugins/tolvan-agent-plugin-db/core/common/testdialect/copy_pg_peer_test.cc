// Table paste between two test tabs over PostgreSQL: the copy goes into the
// request's schema, with equal rows, and nothing lands in public.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::Postgres;

// Source and target use the same connection record, so only the schema in each request separates
// the copy from its original.
TEST(CopyPostgresPeerTest, PasteIntoAnotherSchema) {
  auto& pg = Postgres::Shared();
  testing::ServeTestTab();
  // Of the 3,001 rows, 428 have a NULL name (every 7th) and 1,000 have NULL data (every 3rd), so
  // the comparison covers NULLs beside quotes, backslashes and multibyte text. Without the final
  // ALTER TABLE the table would belong to the role that runs this setup, not to tolvan.
  pg.Sql(R"(CREATE SCHEMA cs1 AUTHORIZATION tolvan; CREATE SCHEMA s2 AUTHORIZATION tolvan;
    CREATE TABLE cs1.items (id int PRIMARY KEY, name text, price numeric(10,2), paid boolean, data bytea,
      created timestamp);
    INSERT INTO cs1.items SELECT n, CASE WHEN n % 7 = 0 THEN NULL ELSE '客户 ' || n || ' O''Brien \ "q"' END,
      n * 1.25, n % 2 = 0, CASE WHEN n % 3 = 0 THEN NULL ELSE decode('00ff275c22' || lpad(to_hex(n), 8, '0'), 'hex') END,
      timestamp '2024-01-01' + n * interval '1 minute' FROM generate_series(1, 3001) n;
    ALTER TABLE cs1.items OWNER TO tolvan;)",
         pg.database());
  testpeer::TempDir dir("copy-pg");
  Json record = {{"dbType", 1},          {"host", pg.host()},         {"port", pg.port()},
                 {"user", pg.user()},    {"password", pg.password()}, {"defaultDb", pg.database()}};
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // The registration binds schema cs1 to a token kept under the name "copy"; the step passes that
  // name, and its own request carries the target schema s2.
  Json args = {{"source", record},
               {"target", record},
               {"dir", dir.path()},
               {"register", {{{"method", "copyTable"}, {"request", {{"db", pg.database()}, {"schema", "cs1"}}}, {"as", "copy"}}}},
               {"steps",
                {{{"name", "s2"},
                  {"token", "copy"},
                  {"request", {{"db", pg.database()}, {"schema", "s2"}, {"sourceTables", {"items"}}, {"property", property}}}}}}};
  testing::RunCopy("twoTabs", args);
  auto seen = testing::Seen(dir.path(), "s2");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}})) << seen["errors"].dump();
  // Gives the row count, a space and the md5 of all rows as text. The ORDER BY inside string_agg
  // makes the result independent of the order in which rows were stored.
  auto digest = [&](const std::string& table) {
    return pg.Sql("SELECT count(*) || ' ' || md5(string_agg(o::text, '|' ORDER BY id)) FROM " + table + " o",
                  pg.database());
  };
  EXPECT_EQ(digest("s2.items"), digest("cs1.items"));
  // Equal digests alone would also hold for two tables that are both short, so the count is pinned
  // too.
  EXPECT_EQ(digest("s2.items").substr(0, 5), "3001 ");
  // The pattern also catches a copy under a derived name, such as items_copy1.
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE 'items%'",
                   pg.database()),
            "0\n");
}

// Text keys, 1% of the rows missing on the target and 1% more there than
// on the source, in stream mode: the target ends equal to the source.
TEST(SyncPostgresPeerTest, TextKeysWithDriftBothWays) {
  auto& pg = Postgres::Shared();
  testing::ServeTestTab();
  // The UPDATE flips 20 rows (v = 1, 1001, ... 19001). None of them is among the 200 rows left out
  // (v ending in 07) or the 200 extra ones (v ending in 03), so the three kinds of drift do not
  // overlap. Both tables hold 20,000 rows before the run, which means a count alone would not show
  // any difference.
  pg.Sql(R"(CREATE SCHEMA ps1 AUTHORIZATION tolvan; CREATE SCHEMA ps2 AUTHORIZATION tolvan;
    CREATE TABLE ps1.words (k text PRIMARY KEY, v int, note text);
    INSERT INTO ps1.words SELECT 'w' || n || 'é', n, CASE WHEN n % 9 = 0 THEN NULL ELSE 'n' || n END
      FROM generate_series(1, 20000) n;
    CREATE TABLE ps2.words (k text PRIMARY KEY, v int, note text);
    INSERT INTO ps2.words SELECT * FROM ps1.words WHERE v % 100 <> 7;
    INSERT INTO ps2.words SELECT 'w' || n || 'x', n, 'extra' FROM generate_series(1, 20000) n WHERE n % 100 = 3;
    UPDATE ps2.words SET v = -v WHERE v % 1000 = 1;
    ALTER TABLE ps1.words OWNER TO tolvan; ALTER TABLE ps2.words OWNER TO tolvan;)",
         pg.database());
  testpeer::TempDir dir("sync-pg");
  Json record = {{"dbType", 1},          {"host", pg.host()},         {"port", pg.port()},
                 {"user", pg.user()},    {"password", pg.password()}, {"defaultDb", pg.database()}};
  // Unlike a paste step, this one names its kind and its progress channel, and the tables to
  // compare stand inside property.
  Json args = {
      {"source", record},
      {"target", record},
      {"dir", dir.path()},
      {"register", {{{"method", "dataSyncSource"}, {"request", {{"db", pg.database()}, {"schema", "ps1"}}}, {"as", "sync"}}}},
      {"steps",
       {{{"name", "drift"},
         {"kind", "dataSync"},
         {"progress", "dataSyncProcess"},
         {"token", "sync"},
         {"request",
          {{"db", pg.database()}, {"schema", "ps2"}, {"property", {{"stream", true}, {"tables", {"words"}}}}}}}}}};
  testing::RunCopy("twoTabs", args);
  auto seen = testing::Seen(dir.path(), "drift");
  EXPECT_EQ(seen["close"], Json({{"code", 0}, {"reason", ""}}));
  EXPECT_TRUE(seen["errors"].empty()) << seen["errors"].dump();
  // The last report must carry the final numbers in both sets of counters: 200 inserts, 200
  // deletes and 20 updates, each also counted as done.
  auto last = seen["progress"].back();
  EXPECT_EQ(last["insert"], 200);
  EXPECT_EQ(last["delete"], 200);
  EXPECT_EQ(last["update"], 20);
  EXPECT_EQ(last["inserted"], 200);
  EXPECT_EQ(last["deleted"], 200);
  EXPECT_EQ(last["updated"], 20);
  // Whole rows are hashed in key order, so a lost update of v shows as well as a missing or extra
  // key.
  auto digest = [&](const std::string& table) {
    return pg.Sql("SELECT count(*) || ' ' || md5(string_agg(o::text, '|' ORDER BY k)) FROM " + table + " o",
                  pg.database());
  };
  EXPECT_EQ(digest("ps2.words"), digest("ps1.words"));
}

}  // namespace
}  // namespace tolvan::testdialect
