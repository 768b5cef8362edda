#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/clickhouse_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/duckdb_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/oracle_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlserver_util.h"

namespace tolvan::sqlutil {
namespace {

TEST(DialectRulesTest, CompositeGrammar) {
  struct Case {
    std::string text;
    QuoteStyle quotes;
    bool want;
  };
  const auto D = QuoteStyle::Doubling, B = QuoteStyle::Backslash;
  for (auto& c : std::vector<Case>{
           {"(1,'a')", D, true},
           {" [ 1 , -2.5e3 , NULL ] ", D, true},
           {"{'a': (1, [true, false]), 'b': nan}", D, true},
           {"[[], ()]", D, true},
           {"'it''s'", D, true},
           {"'it\\'s'", B, true},
           {"'it\\'s'", D, false},  // the string ends at the second quote
           {"'a\\'", D, true},
           {"'a\\'", B, false},
           {"1", D, true},
           {"", D, false},
           {"1, 2", D, false},
           {"(1), (2)", D, false},
           {"(1,)", D, false},
           {"(1", D, false},
           {"(1]", D, false},
           {"{1}", D, false},
           {"(1); DROP TABLE t", D, false},
           {"(1 -- x)", D, false},
           {"(--1)", D, false},
           {"(/*x*/1)", D, false},
           {"(id)", D, false},
           {"(SELECT 1)", D, false},
       })
    EXPECT_EQ(IsCompositeLiteral(c.text, c.quotes), c.want) << c.text;

  EXPECT_TRUE(IsHexBinaryLiteral("0x"));
  EXPECT_TRUE(IsHexBinaryLiteral("0XaF09"));
  EXPECT_FALSE(IsHexBinaryLiteral("0xag"));
  EXPECT_FALSE(IsHexBinaryLiteral("x00"));
  EXPECT_TRUE(IsBooleanLiteral("TRUE"));
  EXPECT_TRUE(IsBooleanLiteral("-1"));
  EXPECT_FALSE(IsBooleanLiteral("yes"));
  EXPECT_FALSE(IsBooleanLiteral("1 OR 1"));
  EXPECT_EQ(NumberEchoMarkers("a${}b${}", [](int i) { return ":" + std::to_string(i + 1); }), "a:1b:2");
}

// Registers the four utilities and says whether each type finds its own.
bool RegisteredUtilitiesServeTheirTypes() {
  RegisterOracleDbUtil();
  RegisterSqlServerDbUtil();
  RegisterClickhouseDbUtil();
  RegisterDuckdbDbUtil();
  for (auto t : {DBType::Oracle, DBType::Dameng, DBType::SqlServer, DBType::Clickhouse, DBType::DUCKDB})
    RegisterMapper(t, [] { return std::make_shared<testdialects::TestMapper>(); });
  auto oracle = GetInstance(DBType::Oracle), dm = GetInstance(DBType::Dameng);
  auto is = [](DBType t, auto* probe) {
    return dynamic_cast<decltype(probe)>(&GetInstance(t)->GetDbUtil()) != nullptr;
  };
  return oracle != dm && &oracle->GetDbUtil() == &dm->GetDbUtil() && dm->GetCurrentDbType() == DBType::Dameng &&
         is(DBType::Dameng, static_cast<const oracleDbUtil*>(nullptr)) &&
         GetInstance(DBType::Doris) == GetInstance(DBType::Clickhouse) &&
         is(DBType::Doris, static_cast<const clickhouseDbUtil*>(nullptr)) &&
         is(DBType::SqlServer, static_cast<const sqlserverDbUtil*>(nullptr)) &&
         is(DBType::DUCKDB, static_cast<const duckdbDbUtil*>(nullptr)) &&
         GetInstance(DBType::SqlServer)->GetPageSql(2, 10) == "OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY";
}

// The dialect utilities are found by type once registered; DM shares the
// Oracle utility and Doris the ClickHouse one. The registry is process-wide
// and other tests of this binary register their own dialects under these
// codes, so the check runs in a child process of its own.
TEST(DialectRulesDeathTest, RegistrationByType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RegisteredUtilitiesServeTheirTypes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvan::sqlutil
