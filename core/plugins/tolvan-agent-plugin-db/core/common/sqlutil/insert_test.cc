#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

using F = mapper::FieldFormatType;
using testdialects::TestColumn;

class InsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdialects::RegisterTestMappers();
    my = GetInstance(DBType::MySQL);
    pg = GetInstance(DBType::PostgreSQL);
    // The first column is generated: it never appears and takes no value.
    cols = {std::make_shared<TestColumn>("id", F::Integer, "INT", true),
            std::make_shared<TestColumn>("name", F::Text, "VARCHAR"),
            std::make_shared<TestColumn>("n", F::Integer, "INT")};
  }
  UtilPtr my, pg;
  Columns cols;
};

TEST_F(InsertTest, LiteralForm) {
  Rows rows = {{"1", "a'b", "5"}, {"2", std::nullopt, " 7 "}};
  EXPECT_EQ(my->Dialect().GetInsertSQL("shop", "t", false, cols, rows),
            "INSERT INTO `shop`.`t` (`name`,`n`) VALUES ('a''b',5),(NULL,7)");
  EXPECT_EQ(pg->Dialect().GetInsertSQL("", "t", false, cols, rows),
            "INSERT INTO \"t\" (\"name\",\"n\") VALUES ('a''b',5),(NULL,7)");
  // A short row reads its missing cells as NULL instead of running off its end.
  EXPECT_EQ(my->Dialect().GetInsertSQL("", "t", false, cols, {{"1"}}), "INSERT INTO `t` (`name`,`n`) VALUES (NULL,NULL)");
}

TEST_F(InsertTest, ParameterisedForms) {
  auto [sql, args] = pg->GetInsertSQLWithParams("s", "t", false, cols, {{"1", "x", "2"}, {"2", std::nullopt, "3"}});
  EXPECT_EQ(sql, "INSERT INTO \"s\".\"t\" (\"name\",\"n\") VALUES ($1,$2),($3,$4)");
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], sqlx::Value(std::string("x")));
  EXPECT_TRUE(args[2].IsNull());

  // Rows that hold the writable columns only.
  auto [sql2, args2] = my->GetInsertSQLWithParams("", "t", false, cols, {{"x", "2"}});
  EXPECT_EQ(sql2, "INSERT INTO `t` (`name`,`n`) VALUES (?,?)");
  EXPECT_EQ(args2, (std::vector<sqlx::Value>{std::string("x"), std::string("2")}));

  auto [sql3, args3] = my->GetInsertSQLWithDefaults("", "t", false, cols, {{"1", "", ""}, {"2", "y"}});
  EXPECT_EQ(sql3, "INSERT INTO `t` (`name`,`n`) VALUES (DEFAULT,DEFAULT),(?,DEFAULT)");
  EXPECT_EQ(args3, (std::vector<sqlx::Value>{std::string("y")}));
}

TEST_F(InsertTest, CacheKeysAndEviction) {
  // Same names, different dialects or verbs: different heads whatever the order.
  EXPECT_EQ(genStandardInsertSqlPrefix(*pg, "INSERT INTO", "", "t", cols), "INSERT INTO \"t\" (\"name\",\"n\") VALUES ");
  EXPECT_EQ(genStandardInsertSqlPrefix(*my, "INSERT INTO", "", "t", cols), "INSERT INTO `t` (`name`,`n`) VALUES ");
  EXPECT_EQ(genStandardInsertSqlPrefix(*my, "INSERT OR REPLACE INTO", "", "t", cols),
            "INSERT OR REPLACE INTO `t` (`name`,`n`) VALUES ");
  // A column that became generated leaves the head: no stale head puts
  // values under the wrong columns.
  Columns generated = {cols[0], cols[1], std::make_shared<TestColumn>("n", F::Integer, "INT", true)};
  EXPECT_EQ(my->Dialect().GetInsertSQL("", "t", false, generated, {{"1", "x", "5"}}), "INSERT INTO `t` (`name`) VALUES ('x')");
  EXPECT_EQ(my->GetInsertSQLWithParams("", "t", false, generated, {{"1", "x", "5"}}).first,
            "INSERT INTO `t` (`name`) VALUES (?)");
  // Blanks in names cannot make two tables share a key.
  EXPECT_NE(getSqlSchemaKey("s", "a b", cols, "k", 0), getSqlSchemaKey("s a", "b", cols, "k", 0));
  EXPECT_NE(getSqlSchemaKey("", "t", cols, "k", 0), getSqlSchemaKey("", "t", cols, "k", 0, true));

  int builds = 0;
  auto build = [&builds] {
    builds++;
    return std::string("text");
  };
  getCache("evict-me", build);
  for (int i = 0; i < 128; i++) getCache("filler " + std::to_string(i), build);
  EXPECT_EQ(lruCache().Len(), 128u);
  EXPECT_EQ(builds, 129);
  getCache("filler 127", build);  // still there
  EXPECT_EQ(builds, 129);
  EXPECT_EQ(getCache("evict-me", build), "text");  // pushed out, built again
  EXPECT_EQ(builds, 130);
}

}  // namespace
}  // namespace tolvan::sqlutil
