// A table's indexes, keys, constraints and triggers on the fixture's
// shop.st (testdata/fixture.sql), read in this process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"

namespace tolvan::postgresql {
namespace {

using json = nlohmann::ordered_json;
using testing::Conf;
using testing::Peers;
using testing::Record;

// Each test gets its own pool and executor on the shared test server. The two versions are only
// arguments that select the code path under test; the server behind them is the same for both.
class PostgresStructurePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreatePool(ctx_.first, Conf(Record(Peers::Shared().pg.user())));
    // CreatePool hands its error back in the result, so it is rethrown here to fail the test with
    // the original cause.
    if (made.err) std::rethrow_exception(made.err);
    pool_ = made.pool;
    ex_ = sqlx::NewExecutor(pool_->Get(""));
  }
  void TearDown() override {
    // The executor was made from the pool's handle, so it is released before the pool closes; the
    // context is cancelled last.
    ex_.reset();
    pool_->Close();
    ctx_.second();
  }
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context());
  handfunc::PoolPtr pool_;
  std::unique_ptr<sqlx::SqlxExecutor> ex_;
  const Version v15{"15.0"}, v96{"9.6"};
};

// Returns JSON null when no entry has the name, so a test can check absence with is_null.
json Find(const json& list, const std::string& name) {
  for (auto& e : list)
    if (e["name"] == name) return e;
  return nullptr;
}

TEST_F(PostgresStructurePeerTest, TheTableAsTheServerHasIt) {
  json s = schema::GetTableStructure(*ex_, "tolvan", "shop", "st", DBType::PostgreSQL, v15);
  EXPECT_EQ(s["priKeyName"], "st_pk");
  EXPECT_EQ(s["table"]["oldName"], "st");
  EXPECT_EQ(s["fields"].size(), 8u);
  // The primary key is reported through priKeyName and must not appear again among the indexes.
  EXPECT_TRUE(Find(s["indexes"], "st_pk").is_null());
  json partial = Find(s["indexes"], "st_partial");
  EXPECT_EQ(partial["whereCondition"], "(c > 0)");
  EXPECT_EQ(partial["isUnique"], true);
  EXPECT_EQ(partial["columns"][0]["isKeyColumn"], true);
  json expr = Find(s["indexes"], "st_expr");
  ASSERT_EQ(expr["columns"].size(), 2u);
  // An expression column has no column name, so its name is the expression's text.
  EXPECT_EQ(expr["columns"][0]["name"], "lower(a)");
  EXPECT_EQ(expr["columns"][1]["name"], "upper(b)");
  EXPECT_EQ(expr["columns"][1]["isKeyColumn"], false);
  json desc = Find(s["indexes"], "st_desc")["columns"][0];
  // NULLS FIRST is what PostgreSQL uses for DESC unless told otherwise, and it is expected to be
  // spelled out.
  EXPECT_EQ(std::make_pair(desc["sortOrder"], desc["nullsOrder"]), std::make_pair(json("DESC"), json("NULLS FIRST")));
  json hash = Find(s["indexes"], "st_hash");
  EXPECT_EQ(hash["indexType"], "hash");
  // A hash index has no ordering, so the sort order is null rather than "ASC".
  EXPECT_TRUE(hash["columns"][0]["sortOrder"].is_null());
  ASSERT_EQ(s["foreignKeys"].size(), 1u);
  json fk = s["foreignKeys"][0];
  EXPECT_EQ(fk["columns"], json({"x", "y"}));
  EXPECT_EQ(fk["foreignColumns"], json({"x", "y"}));
  // The definition checked below has no ON UPDATE clause; the rule must still read as the default,
  // NO ACTION.
  EXPECT_EQ(std::make_pair(fk["deleteRule"], fk["updateRule"]), std::make_pair(json("CASCADE"), json("NO ACTION")));
  EXPECT_EQ(fk["constraintDefinition"], "FOREIGN KEY (x, y) REFERENCES shop.ref(x, y) ON DELETE CASCADE");
  ASSERT_EQ(s["constraints"].size(), 2u);
  EXPECT_EQ(s["constraints"][0]["checkClause"], "(c > 0)");
  EXPECT_EQ(s["constraints"][0]["noInherit"], false);
  EXPECT_EQ(s["constraints"][1]["checkClause"], "(d > 0)");
  // NO INHERIT is carried by this flag and must not be left in the clause text.
  EXPECT_EQ(s["constraints"][1]["noInherit"], true);
  ASSERT_EQ(s["triggers"].size(), 1u);
  EXPECT_EQ(s["triggers"][0]["name"], "audit");
  // A disabled trigger is still listed, with its state in the flag.
  EXPECT_EQ(s["triggers"][0]["enabled"], false);
  EXPECT_EQ(std::make_pair(s["triggers"][0]["insertTrigger"], s["triggers"][0]["updateTrigger"]),
            std::make_pair(json(true), json(true)));
  // A partitioned table's index is listed.
  auto pt = schema::GetTableIndexList(*ex_, "shop", "pt", DBType::PostgreSQL, v15);
  ASSERT_EQ(pt.size(), 1u);
  EXPECT_EQ(pt[0].Name, "pt_v");
  // Before 10: plain columns only, with their sort details from the flags.
  auto old = schema::GetTableIndexList(*ex_, "shop", "st", DBType::PostgreSQL, v96);
  for (auto& i : old) {
    // The expression index is still listed on this path, but its expressions yield no column
    // entries.
    if (i.Name == "st_expr") EXPECT_TRUE(i.Columns.empty());
    if (i.Name == "st_desc") {
      ASSERT_EQ(i.Columns.size(), 1u);
      EXPECT_EQ(i.Columns[0].Name, "d");
      EXPECT_EQ(i.Columns[0].SortOrder, "DESC");
    }
  }
  // An unknown table name is an error, while the empty name just below gives a structure with no
  // fields.
  EXPECT_THROW(schema::GetTableStructure(*ex_, "tolvan", "shop", "nosuch", DBType::PostgreSQL, v15), sqlx::NoRowsError);
  json empty = schema::GetTableStructure(*ex_, "tolvan", "shop", "", DBType::PostgreSQL, v15);
  EXPECT_EQ(empty["fields"], json::array());
}

TEST_F(PostgresStructurePeerTest, FullKeys) {
  // Passing nullopt asks whether the table has a usable key at all; a list asks whether those
  // columns cover one.
  auto key = [&](const std::string& table, std::optional<std::vector<std::string>> cols) {
    return schema::HasFullKey(*ex_, "shop", table, cols, DBType::PostgreSQL, v15);
  };
  EXPECT_TRUE(key("t1", std::vector<std::string>{"ID", "name"}));
  EXPECT_FALSE(key("t1", std::vector<std::string>{"name"}));
  EXPECT_TRUE(key("t1", std::nullopt));
  EXPECT_FALSE(key("nosuch", std::vector<std::string>{"id"}));
  EXPECT_FALSE(key("nosuch", std::nullopt));
  // Keyless: only a whole unique index of NOT NULL columns identifies rows.
  Peers::Shared().pg.Sql(
      "CREATE TABLE shop.keyless (a int, b int); CREATE TABLE shop.uniq (a int NOT NULL, b int);"
      "CREATE UNIQUE INDEX ON shop.uniq (a); CREATE TABLE shop.nullable (a int, b int); CREATE UNIQUE INDEX ON "
      "shop.nullable (a); GRANT ALL ON shop.keyless, shop.uniq, shop.nullable TO tolvan",
      "tolvan");
  EXPECT_FALSE(key("keyless", std::nullopt));
  EXPECT_TRUE(key("uniq", std::nullopt));
  EXPECT_TRUE(key("uniq", std::vector<std::string>{"a"}));
  // Column b is outside the unique index, so it identifies no row although the table itself has a
  // key.
  EXPECT_FALSE(key("uniq", std::vector<std::string>{"b"}));
  // A unique index accepts several NULLs in a nullable column, so it does not single out a row.
  EXPECT_FALSE(key("nullable", std::nullopt));
  // The server is shared between tests, so the extra tables are removed again. The checks above
  // use EXPECT, which lets a failed one still reach this line.
  Peers::Shared().pg.Sql("DROP TABLE shop.keyless, shop.uniq, shop.nullable", "tolvan");
}

TEST(PostgresStructureTextTest, VectorsAndCheckClauses) {
  EXPECT_TRUE(schema::parseIntArray("").empty());
  EXPECT_TRUE(schema::parseIntArray("{}").empty());
  // Both spellings the server uses are accepted: the space-separated vector form and the braced,
  // comma-separated array form.
  EXPECT_EQ(schema::parseIntArray("1 0 3"), (std::vector<int64_t>{1, 0, 3}));
  EXPECT_EQ(schema::parseIntArray("{1,0,3}"), (std::vector<int64_t>{1, 0, 3}));
  EXPECT_EQ(schema::parseIntArray("{ -2 }"), (std::vector<int64_t>{-2}));
  try {
    schema::parseIntArray("{1,x}");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // The message quotes the offending element and the array text without its braces.
    EXPECT_NE(std::string(e.what()).find("failed to parse 'x' as integer in array '1,x'"), std::string::npos) << e.what();
  }
  struct Case {
    const char* in;
    // Doubled parentheses are reduced to a single pair, even from three, and a trailing NO INHERIT
    // is dropped. Text without doubled parentheses stays as it is, and the case that starts with a
    // space is only trimmed.
    const char* want;
  } cases[] = {{"((a > 0))", "(a > 0)"}, {"((a > 0)) NO INHERIT", "(a > 0)"}, {"(a > 0)", "(a > 0)"},
               {"a > 0", "a > 0"},       {" ((b)) ", "((b))"},                {"(((c)))", "(c)"}};
  for (const auto& c : cases) EXPECT_EQ(schema::StripCheckClause(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvan::postgresql
