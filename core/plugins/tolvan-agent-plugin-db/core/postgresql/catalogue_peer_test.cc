// The PostgreSQL catalogue of schemas, tables and columns on the fixture
// (testdata/fixture.sql): requests through the page client
// (scenarios/postgresql.js "catalogue"), readers, variants and the
// completion index in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/util/digest.h"
#include "core/common/util/strutil/hex.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::postgresql {
namespace {

using json = nlohmann::ordered_json;
using testing::Conf;
using testing::Peers;
using testing::Record;
namespace fs = std::filesystem;

// A session of the ordinary user on the fixture's database.
struct Session {
  std::pair<Context, CancelFunc> ctx = WithCancel(Context());
  handfunc::PoolPtr pool;
  std::unique_ptr<sqlx::SqlxExecutor> ex;
  Session() {
    auto made = CreatePool(ctx.first, Conf(Record(Peers::Shared().pg.user())));
    // CreatePool hands its error back as a value. Rethrown here, it fails the test at once instead
    // of leaving a null pool to be used below.
    if (made.err) std::rethrow_exception(made.err);
    pool = made.pool;
    ex = sqlx::NewExecutor(pool->Get(""));
  }
  ~Session() {
    // Torn down in reverse: the executor uses a handle of the pool, so it goes before the pool
    // closes, and the context is cancelled last.
    ex.reset();
    pool->Close();
    ctx.second();
  }
};

// Asks pred every 20 ms until it holds or the time is up. It is asked before the clock is read, so
// it runs at least once, and once more after the last sleep.
template <class F>
bool Within(Duration d, F pred) {
  for (auto until = Clock::now() + d;; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
  }
}

std::vector<std::string> Names(const std::vector<schema::TableSummary>& list) {
  std::vector<std::string> out;
  for (auto& t : list) out.push_back(t.Name);
  return out;
}

// The columns of shop.grandchild with the ancestor each is reported from.
json GrandchildParents() {
  json out = json::array();
  // A column is reported from the table that declares it, not from the nearest parent: id comes
  // from "parent" although "child" stands between. An empty name marks a column of grandchild
  // itself.
  for (auto [c, p] : std::vector<std::pair<const char*, const char*>>{
           {"id", "parent"}, {"a", "parent"}, {"b", "parent"}, {"c", "child"}, {"id2", ""}, {"id3", ""}, {"g", ""},
           {"price", ""}, {"at", ""}})
    out.push_back(json::array({c, p}));
  return out;
}

class PostgresCataloguePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peers::Shared();
    testing::ServeDatabaseRoutes();
  }
  // These choose the SQL variant and need not match the server's own version. Both variants run on
  // the same server, so their results can be compared directly.
  const Version v15{"15.0"}, v96{"9.6"};
};

TEST_F(PostgresCataloguePeerTest, RequestsOfTheTab) {
  json args = {{"record", Record(Peers::Shared().pg.user())},
               {"detail", {12, 1, 1, 2}},
               {"grandchild", GrandchildParents()}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql", "catalogue", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(PostgresCataloguePeerTest, TableListsByVersion) {
  Session s;
  auto list = schema::GetTableSummaryList(*s.ex, "tolvan", "shop", "", DBType::PostgreSQL, v15);
  // Numbers in names sort by value, so t10 comes after t2. Inheriting tables such as child are
  // missing here, as they are listed under their parent, and so is the partition pt_a.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"_hidden", "Orders", "parent", "pt", "ref", "st", "t1", "t2", "t10"}));
  EXPECT_EQ(Names(schema::GetTableSummaryList(*s.ex, "tolvan", "shop", "child", DBType::PostgreSQL, v15)),
            std::vector<std::string>{"grandchild"});
  // The row estimate once the statistics have the fixture's rows.
  EXPECT_TRUE(Within(5s, [&] {
    // The server publishes its row statistics with a delay, so the list is read again for up to 5
    // seconds until t1 shows its 7 rows.
    for (auto& t : schema::GetTableSummaryList(*s.ex, "tolvan", "shop", "", DBType::PostgreSQL, v15))
      if (t.Name == "t1") return t.RowCount == 7;
    return false;
  }));
  // Before 10: the same tables, no estimate, no partition key.
  auto old = schema::GetTableSummaryList(*s.ex, "tolvan", "shop", "", DBType::PostgreSQL, v96);
  // The older variant must not lose or reorder tables; only the two details checked in the loop
  // may be absent.
  EXPECT_EQ(Names(old), Names(list));
  for (auto& t : old) {
    EXPECT_FALSE(t.RowCount) << t.Name;
    EXPECT_EQ(t.PartitionExpression, "") << t.Name;
  }
  auto one = schema::GetTableSummary(*s.ex, "tolvan", "shop", "grandchild", DBType::PostgreSQL, v15);
  EXPECT_EQ(std::make_pair(one.OldName, one.OldSchema), std::make_pair(std::string("grandchild"), std::string("shop")));
  // A partition is left out here as it is from the list, and the single reader says so by throwing
  // instead of answering an empty summary.
  EXPECT_THROW(schema::GetTableSummary(*s.ex, "tolvan", "shop", "pt_a", DBType::PostgreSQL, v15), sqlx::NoRowsError);
  EXPECT_TRUE(schema::IsTableExist(*s.ex, "shop", "Orders"));
  // Names are compared exactly as stored: the table was created as "Orders", so the lower-case
  // spelling does not exist.
  EXPECT_FALSE(schema::IsTableExist(*s.ex, "shop", "orders"));
}

TEST_F(PostgresCataloguePeerTest, ColumnsWithInheritanceIdentityAndGeneration) {
  Session s;
  // Both variants must agree on every property checked here except identityCache, which the older
  // one leaves null.
  for (const Version& v : {v15, v96}) {
    auto fields = schema::GetFieldsByTable(*s.ex, "shop", "grandchild", true, DBType::PostgreSQL, v);
    ASSERT_EQ(fields.size(), 9u);
    // Fields are compared as the JSON the page receives. An unknown column gives a null value, so
    // the comparisons on it fail without ending the test.
    auto by = [&](const std::string& name) {
      for (auto& f : fields)
        if (f.Name == name) return nlohmann::ordered_json(f);
      return nlohmann::ordered_json();
    };
    auto id = by("id"), id2 = by("id2"), id3 = by("id3"), g = by("g"), price = by("price"), at = by("at");
    EXPECT_EQ(id["parentTable"], "parent");
    EXPECT_EQ(id["parentTableSchema"], "shop");
    EXPECT_EQ(id["priPosition"], 1);
    EXPECT_EQ(by("c")["parentTable"], "child");
    EXPECT_EQ(id2["generatedType"], "ALWAYS AS IDENTITY");
    EXPECT_EQ(id3["generatedType"], "BY DEFAULT AS IDENTITY");
    EXPECT_EQ(g["generatedType"], "ALWAYS AS STORED");
    EXPECT_EQ(std::make_pair(price["length"], price["scala"]), std::make_pair(json(10), json(2)));
    EXPECT_EQ(price["formatType"], 0);
    // For a time type the length carries the fractional-second precision, here 3. For the numeric
    // price above it is the total digits, 10, with 2 after the point in "scala".
    EXPECT_EQ(std::make_pair(at["fieldType"], at["length"]), std::make_pair(json("timestamptz"), json(3)));
    EXPECT_TRUE(price["priPosition"].is_null());
    EXPECT_TRUE(price["default"].is_null());
    if (v == v15) {
      EXPECT_EQ(id3["identityCache"], "5");
      EXPECT_EQ(id2["identityCache"], "1");
    } else {
      EXPECT_TRUE(id3["identityCache"].is_null());
    }
  }
  // The space in the schema's name makes this fail if a reader puts the name into its SQL
  // unquoted.
  auto ident = schema::GetFieldsByTable(*s.ex, "s x", "ident", true, DBType::PostgreSQL, v15);
  ASSERT_EQ(ident.size(), 2u);
  EXPECT_EQ(ident[0].IdentityCache, "1");
  EXPECT_TRUE(ident[0].IsImmutable());
  // The readers leave no setting on the pooled connections.
  auto handle = s.pool->Get("");
  std::vector<sqlx::Conn> conns;
  // The four connections are held at the same time, so the pool must hand out different ones,
  // among them those the readers used. Taken and returned one by one, the same connection could
  // come back each time.
  for (int i = 0; i < 4; i++) conns.push_back(handle->Connection(Context()));
  for (auto& c : conns) EXPECT_EQ(c.QueryRow(Context(), "SHOW search_path")[0].ToString(), "\"$user\", public");

  // Four names give three entries: the repeated t1 is counted once, and the unknown table keeps an
  // entry with no columns instead of failing the whole read.
  auto many = schema::GetFieldsByTables(*s.ex, "shop", {"t1", "nosuch", "t1", "Orders"}, DBType::PostgreSQL, v15);
  EXPECT_EQ(many.size(), 3u);
  EXPECT_EQ(many["t1"].size(), 2u);
  EXPECT_TRUE(many["nosuch"].empty());
  ASSERT_EQ(many["Orders"].size(), 3u);
  EXPECT_EQ(many["Orders"][0].PriPosition, 1);
  EXPECT_EQ(many["Orders"][1].Comment, "sum");
}

TEST_F(PostgresCataloguePeerTest, CompletionIndexInSessionAndFile) {
  auto& pg = Peers::Shared().pg;
  Session s;
  auto conf = std::make_shared<const common::ConnConf>(Conf(Record(pg.user())));
  // Each call makes an empty session map with the same connection settings, so it stands for a new
  // session: only the file can carry a list from one scope to the next.
  auto scope = [&] {
    return schema::CompletionScope{std::make_shared<schema::SessionMap>(), conf, DBType::PostgreSQL, Version("15.0")};
  };
  std::string identity = "schema-short-127.0.0.1-" + std::to_string(pg.port()) + "-1-tolvan--tolvan";
  EXPECT_EQ(schema::SchemaShortIdentity(*conf, "tolvan"), identity);
  // A file left by an earlier run would answer the first call, which is meant to read the server.
  indexcache::Remove(identity);
  // This table tells the sources apart: once dropped, it can only come from a stored copy.
  pg.Sql("CREATE TABLE shop.dropme (x int)", pg.database());
  auto first = scope();
  auto list = schema::GetSchemaShort(first, false, "tolvan", *s.ex);
  auto tables = [](const schema::SchemaShortList& l) {
    std::vector<std::string> out;
    for (auto& sc : *l)
      if (sc.Name == "shop" && sc.Tables)
        for (auto& t : *sc.Tables) out.push_back(t.Name + ":" + t.Type.value_or(""));
    return out;
  };
  auto shop = tables(list);
  for (const char* want : {"Orders:table", "v1:view", "mv1:materialized view", "ext:foreign table", "dropme:table"})
    EXPECT_NE(std::find(shop.begin(), shop.end(), want), shop.end()) << want;
  // Names with a leading underscore stay out of the completion index, although the table list
  // above does show _hidden.
  for (auto& t : shop) EXPECT_NE(t[0], '_') << t;
  // Partitions are left out as well; completing the partitioned table is enough.
  EXPECT_EQ(std::find(shop.begin(), shop.end(), "pt_a:table"), shop.end());
  std::string path = indexcache::PathOf(identity);
  // The file is named by the MD5 of the identity in hex, so hosts and database names with odd
  // characters never reach the file system.
  EXPECT_EQ(fs::path(path).filename().string(), strutil::HexString(util::Md5Sum(identity)));
  // The file lists a database's tables, so only its owner may read and write it: mode 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The session's copy answers again; a new session reads the file, which
  // still lists the dropped table.
  EXPECT_EQ(schema::GetSchemaShort(first, false, "tolvan", *s.ex), list);
  pg.Sql("DROP TABLE shop.dropme", pg.database());
  auto fromFile = tables(schema::GetSchemaShort(scope(), false, "tolvan", *s.ex));
  EXPECT_NE(std::find(fromFile.begin(), fromFile.end(), "dropme:table"), fromFile.end());
  // A refresh reads the server.
  auto fresh = tables(schema::GetSchemaShort(scope(), true, "tolvan", *s.ex));
  EXPECT_EQ(std::find(fresh.begin(), fresh.end(), "dropme:table"), fresh.end());
  // A damaged or empty file costs one rebuild.
  for (const char* bad : {"garbage", "[]", "[{\"name\":"}) {
    // Three kinds of bad content: no JSON at all, a valid but empty list, and JSON cut off in the
    // middle. The empty list is rebuilt too, not taken for a database without schemas.
    ASSERT_TRUE(indexcache::Write(identity, bad));
    auto rebuilt = tables(schema::GetSchemaShort(scope(), false, "tolvan", *s.ex));
    EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), "Orders:table"), rebuilt.end()) << bad;
    // The rebuild must also replace the file, or each new session would pay for it again.
    EXPECT_NE(indexcache::Read(identity).value_or(""), bad);
  }
  // The file's layout reads back as written.
  auto text = schema::EncodeSchemaShort(*list);
  auto back = schema::DecodeSchemaShort(text);
  ASSERT_TRUE(back);
  // Encoding the decoded list gives the same text, so nothing is lost on the way through the file.
  // The next check holds the encoder to the same content as the general JSON conversion.
  EXPECT_EQ(schema::EncodeSchemaShort(*back), text);
  EXPECT_EQ(nlohmann::ordered_json::parse(text), nlohmann::ordered_json(*list));
}

TEST_F(PostgresCataloguePeerTest, ATableListWithoutCacheRebuildsTheIndex) {
  auto& pg = Peers::Shared().pg;
  std::string identity = "schema-short-127.0.0.1-" + std::to_string(pg.port()) + "-1-tolvan--";
  pg.Sql("CREATE TABLE shop.later (x int)", pg.database());
  // Seeds a stored index without the new table, so "later" can only appear in the file if the
  // index was rebuilt during the scenario.
  indexcache::Write(identity, "[]");
  // The first "detail" number is 13 here and 12 in the test above: shop.later is one table more in
  // the schema.
  json args = {{"record", Record(pg.user())},
               {"detail", {13, 1, 1, 2}},
               {"holdMs", 2000},
               {"grandchild", GrandchildParents()}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql", "catalogue", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
  // Searched with its quotes, so only a complete name matches. A missing file reads as an empty
  // text and fails the check as well.
  EXPECT_NE(indexcache::Read(identity).value_or("").find("\"later\""), std::string::npos);
  // The database is shared by the tests, and the table would upset the counts and lists the others
  // expect.
  pg.Sql("DROP TABLE shop.later", pg.database());
}

// Looks only at the SQL texts, so variants for servers the fixture does not run are covered
// without a connection.
TEST(PostgresCatalogueTextTest, VariantsByKindAndVersion) {
  const Version v15("15.0"), v96("9.6");
  auto has = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
  for (auto kind : {DBType::KingbaseES, DBType::OpenGauss}) {
    std::string one = schema::FieldsByTableSql(kind, v15), many = schema::FieldsByTablesSql(kind, v15, 2);
    for (const auto& s : {one, many}) {
      EXPECT_FALSE(has(s, "udt_name")) << s;
      EXPECT_FALSE(has(s, "identity_cache")) << s;
      EXPECT_TRUE(has(s, "columns.datetime_precision, COALESCE")) << s;
    }
  }
  EXPECT_TRUE(has(schema::ParentTablesSql(DBType::KingbaseES), "i.\"level\""));
  EXPECT_FALSE(has(schema::ParentTablesSql(DBType::PostgreSQL), "\"level\""));
  std::string full = schema::FieldsByTableSql(DBType::PostgreSQL, v15), old = schema::FieldsByTableSql(DBType::PostgreSQL, v96);
  EXPECT_TRUE(has(full, "identity_cache") && has(full, "columns.character_set_name"));
  EXPECT_FALSE(has(old, "identity_cache"));
  std::string many = schema::FieldsByTablesSql(DBType::PostgreSQL, v15, 3);
  // $1 is already taken, so three tables are numbered $2 to $4. A wrong start would bind the first
  // table's name to another parameter.
  EXPECT_TRUE(has(many, "IN ($2,$3,$4)") && has(many, "CAST(columns.identity_maximum AS BIGINT)"));
  EXPECT_FALSE(has(many, "character_set_name"));
  // relispartition and pg_get_partkeydef came with PostgreSQL 10. Naming either on an older server
  // fails the whole statement, so both shapes, with and without a parent, must leave them out.
  for (bool parent : {false, true}) {
    EXPECT_FALSE(has(schema::TableSummarySql(false, parent, v96), "relispartition"));
    EXPECT_FALSE(has(schema::TableSummarySql(false, parent, v96), "pg_get_partkeydef"));
    EXPECT_TRUE(has(schema::TableSummarySql(false, parent, v15), "n_live_tup"));
  }
  // PostgreSQL has the pg_matviews view since 9.3, so for 9.2 the count is a constant 0. openGauss
  // also reports a 9.2 version, but its materialized views are counted through relkind, so the
  // kind must be decided before the version.
  EXPECT_TRUE(has(schema::SchemaDetailSql(DBType::OpenGauss, Version("9.2.4")), "relkind = 'm'"));
  EXPECT_TRUE(has(schema::SchemaDetailSql(DBType::PostgreSQL, Version("9.2")), "0 AS matview_count"));
  EXPECT_TRUE(has(schema::SchemaDetailSql(DBType::PostgreSQL, v96), "pg_matviews"));
}

}  // namespace
}  // namespace tolvan::postgresql
