// The MySQL catalogue reads and the value mapper against a real MariaDB
// with the shop fixture (testdata/shop.sql).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/shop_fixture.h"

namespace tolvan::mysql {
namespace {

using testpeer::MariaDb;

class MysqlSchemaPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mapper::RegisterMySQLMapper();
    testing::LoadShopFixture();
  }
  static std::shared_ptr<pool::DBPool> Pool(std::map<std::string, std::string> params = {}) {
    auto& db = MariaDb::Shared();
    common::ConnConf c;
    c.dbType = DBType::MariaDB;
    c.host = db.host();
    c.port = db.port();
    c.user = db.user();
    c.password = db.password();
    c.params = std::move(params);
    auto p = pool::NewDBPool(c);
    p->RegisterInit(useDatabase);
    return p;
  }
};

// Reads every row of shop.t ordered by a and renders column name with the mapper.
std::vector<std::map<std::string, std::optional<std::string>>> Render(pool::DBPool& p, bool display) {
  auto util = sqlutil::GetInstance(DBType::MariaDB);
  auto fields = schema::GetColumns(*sqlx::NewExecutor(p.Get("shop")), "shop", "t", DBType::MariaDB, Version("10.11"));
  auto rows = p.Get("shop")->Query(Context(), "SELECT * FROM t ORDER BY a");
  std::vector<std::map<std::string, std::optional<std::string>>> out;
  auto names = rows.Columns();
  while (rows.Next()) {
    std::map<std::string, std::optional<std::string>> r;
    for (size_t i = 0; i < names.size(); i++)
      r[names[i]] = util->GetMapper()->ToStr(*fields[i], std::any(rows[i]), display);
    out.push_back(std::move(r));
  }
  return out;
}

TEST_F(MysqlSchemaPeerTest, MapperRendersFixtureCells) {
  auto p = Pool();
  auto rows = Render(*p, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["flags"], "b'101'");
  EXPECT_EQ(rows[1]["flags"], "b'0'");
  EXPECT_EQ(rows[2]["flags"], std::nullopt);
  EXPECT_EQ(rows[0]["data"], "(blob:png)33B");
  EXPECT_EQ(rows[1]["data"], std::string(100, 'a'));
  EXPECT_EQ(rows[2]["data"], "(blob:txt)68.4KB");
  EXPECT_EQ(rows[0]["pos"], "POINT(1 2)");
  EXPECT_EQ(rows[1]["pos"], "POINT(-0.1 3.25)");
  EXPECT_EQ(rows[0]["latin"], "caf\xc3\xa9");
  EXPECT_EQ(rows[0]["a"], "0000000001");
  auto latinPool = Pool({{"charset", "latin1"}});
  auto latin = Render(*latinPool, true);
  // A latin1 connection's text comes back converted to UTF-8.
  EXPECT_EQ(latin[0]["latin"], "caf\xc3\xa9");
  auto plain = Render(*p, false);
  EXPECT_EQ(plain[0]["pos"], "SRID=4326;POINT(1 2)");
  EXPECT_EQ(plain[0]["data"], "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ");
}

TEST_F(MysqlSchemaPeerTest, InsertOfRenderedValuesReadsBackEqual) {
  auto& db = MariaDb::Shared();
  db.Sql("DROP TABLE IF EXISTS shop.t_copy; CREATE TABLE shop.t_copy LIKE shop.t;");
  auto p = Pool();
  auto util = sqlutil::GetInstance(DBType::MariaDB);
  auto cols = schema::GetColumns(*sqlx::NewExecutor(p->Get("shop")), "shop", "t", DBType::MariaDB, Version("10.11"));
  sqlutil::Rows rows;
  for (auto& r : Render(*p, false)) {
    std::vector<sqlutil::CellText> row;
    for (auto& c : cols) row.push_back(r[c->GetName()]);
    rows.push_back(std::move(row));
  }
  std::string sql = util->Dialect().GetInsertSQL("shop", "t_copy", false, cols, rows);
  // Too long for one argument of the client: it reads the statement from a file.
  testpeer::TempDir dir("tolvan-insert-");
  db.Sql("source " + dir.Write("insert.sql", "SET NAMES utf8mb4;\n" + sql + ";\n", 0644));
  std::string hex = "SELECT HEX(a),HEX(b),HEX(price),HEX(updated),HEX(kind),HEX(v),HEX(s),HEX(flags),HEX(data),"
                    "HEX(pos),HEX(latin),HEX(note),ST_SRID(pos) FROM shop.";
  EXPECT_EQ(db.Sql(hex + "t_copy ORDER BY a"), db.Sql(hex + "t ORDER BY a")) << sql.substr(0, 2000);
  EXPECT_EQ(db.Sql("SELECT ST_SRID(pos) FROM shop.t_copy WHERE a = 1"), "4326\n");
}

TEST_F(MysqlSchemaPeerTest, KeyTestOnResultColumns) {
  auto p = Pool();
  auto ex = sqlx::NewExecutor(p->Get("shop"));
  using V = std::vector<std::string>;
  EXPECT_TRUE(schema::HasFullKey(*ex, "shop", "keyed", V{"ID", "name"}));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "keyed", V{"name"}));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "keyless", V{"name"}));
  EXPECT_TRUE(schema::HasFullKey(*ex, "shop", "keyless", V{"code", "name"}));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "keyless", V{"maybe"}));  // unique but nullable
  EXPECT_TRUE(schema::HasFullKey(*ex, "shop", "t", V{"a", "B", "kind"}));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "t", V{"a"}));
  EXPECT_TRUE(schema::HasFullKey(*ex, "shop", "keyless", std::nullopt));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "missing", std::nullopt));
  EXPECT_FALSE(schema::HasFullKey(*ex, "shop", "missing", V{"id"}));
}

TEST_F(MysqlSchemaPeerTest, FieldsOfSeveralTables) {
  auto p = Pool();
  auto ex = sqlx::NewExecutor(p->Get("shop"));
  auto m = schema::GetFieldsByTables(*ex, "shop", {"keyed", "missing"}, DBType::MariaDB, Version("10.11"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["keyed"].size(), 3u);
  EXPECT_EQ(m["keyed"][0].PriPosition, 1);
  EXPECT_TRUE(m["missing"].empty());
  EXPECT_THROW(schema::GetFieldsByTables(*ex, "shop", {}, DBType::MariaDB, Version("10.11")), Error);
}

}  // namespace
}  // namespace tolvan::mysql
