// The read-only test on statements whose function names are quoted,
// qualified or split by comments, as the servers read them.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

// Checks IsSafeQuery per database type against two tables, one of statements it must refuse and
// one of statements it must accept. SetUp registers the test mappers before each test body, ahead
// of the GetInstance calls that look up a dialect by type.
class SafeQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { testdialects::RegisterTestMappers(); }
};

TEST_F(SafeQueryTest, NamesAreReadWithoutQuotesQualifiersAndComments) {
  struct Case {
    DBType type;
    const char* sql;
  };
  const Case unsafe[] = {
      {DBType::MySQL, "SELECT `LOAD_FILE`('/etc/hostname')"},
      {DBType::MySQL, "SELECT `SLEEP`(2)"},
      {DBType::MySQL, "SELECT `BENCHMARK`(20000000, MD5(1))"},
      {DBType::MySQL, "SELECT `GET_LOCK`('x', 1)"},
      {DBType::MySQL, "SELECT mysql . `Sleep` (2)"},
      {DBType::MySQL, "SELECT SLEEP/* pause */(2)"},
      {DBType::MySQL, "SELECT SLEEP -- pause\n(2)"},
      {DBType::MySQL, "SELECT /*!50000 SLEEP*/(2)"},
      // A backslash escapes in MySQL strings: the comment opener is inside the string.
      {DBType::MySQL, "SELECT '\\' /*', SLEEP(1), '*/'"},
      {DBType::MariaDB, "SELECT /*M!100100 `SLEEP`*/(2)"},
      {DBType::PostgreSQL, "SELECT \"pg_read_file\"('/etc/hostname')"},
      {DBType::PostgreSQL, "SELECT pg_catalog.\"pg_sleep\"(1)"},
      {DBType::PostgreSQL, "SELECT \"pg_catalog\" . \"PG_SLEEP\" (1)"},
      {DBType::PostgreSQL, "SELECT pg_sleep/**/(1)"},
      // A dollar-quoted string holds the comment opener.
      {DBType::PostgreSQL, "SELECT $$/*$$, pg_sleep(1), $$*/$$"},
      {DBType::PostgreSQL, "SELECT U&\"pg\\005fsleep\"(1)"},
      {DBType::SqlServer, "SELECT [dbo].[OPENROWSET]('x', 'y', 'z')"},
  };
  // EXPECT keeps the loop going after a failure, and the streamed type and SQL tell which row
  // failed.
  for (auto& c : unsafe) EXPECT_FALSE(GetInstance(c.type)->IsSafeQuery(c.sql)) << DBTypeCode(c.type) << ": " << c.sql;

  // These guard against refusing too much: quoted names alone, a leading comment, or $1 beside a
  // dollar-quoted string must not make a read unsafe.
  const Case safe[] = {
      {DBType::MySQL, "SELECT `id`, `name` FROM `shop`.`t` WHERE `id` = 1"},
      {DBType::MySQL, "/* report */ SELECT a FROM t"},
      {DBType::MySQL, "SHOW TABLES"},
      {DBType::MySQL, "DESC `t`"},
      {DBType::MySQL, "EXPLAIN SELECT * FROM t"},
      {DBType::PostgreSQL, "SELECT \"Id\", $$a b$$ FROM \"T\" WHERE x = $1"},
      {DBType::PostgreSQL, "EXPLAIN SELECT 1"},
      {DBType::SqlServer, "SELECT [id] FROM [dbo].[t]"},
  };
  for (auto& c : safe) EXPECT_TRUE(GetInstance(c.type)->IsSafeQuery(c.sql)) << DBTypeCode(c.type) << ": " << c.sql;
}

}  // namespace
}  // namespace tolvan::sqlutil
