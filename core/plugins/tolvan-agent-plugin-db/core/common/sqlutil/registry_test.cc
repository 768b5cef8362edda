/*
 * Checks which Util the registry returns for a database type, how a lookup fails, and what the
 * returned object does. Identity matters in the first test: folded types must share one object,
 * while others have a Util of their own that may still use a shared dialect. The remaining tests
 * cover markers and parameters, isolation levels, comparing statements, quoting tables and looking
 * up fields by name.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

using F = mapper::FieldFormatType;

class RegistryTest : public ::testing::Test {
 protected:
  // Runs before each test because looking up a type without a mapper throws.
  void SetUp() override { testdialects::RegisterTestMappers(); }
};

// Returns an empty string when the lookup succeeds, so an unexpected success shows up as a
// mismatch with the expected message.
std::string FailureOf(DBType t) {
  try {
    GetInstance(t);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(RegistryTest, FoldingSharesUtilities) {
  // The MySQL family shares one Util; openGauss shares PostgreSQL's.
  auto mysql = GetInstance(DBType::MySQL);
  for (auto t : {DBType::MariaDB, DBType::TiDB, DBType::OceanBase, DBType::PolarDB})
    EXPECT_EQ(GetInstance(t), mysql) << DBTypeCode(t);
  EXPECT_EQ(mysql->GetCurrentDbType(), DBType::MySQL);
  EXPECT_EQ(GetInstance(DBType::OpenGauss), GetInstance(DBType::PostgreSQL));

  // KingbaseES keeps its own Util and code, with PostgreSQL's rules.
  auto kingbase = GetInstance(DBType::KingbaseES);
  EXPECT_NE(kingbase, GetInstance(DBType::PostgreSQL));
  EXPECT_EQ(kingbase->GetCurrentDbType(), DBType::KingbaseES);
  EXPECT_EQ(kingbase->Dialect().EscapeFieldName("a\"b"), "\"a\"\"b\"");

  // DM has its own Util over the Oracle dialect utility.
  auto dm = GetInstance(DBType::Dameng);
  auto oracle = GetInstance(DBType::Oracle);
  EXPECT_NE(dm, oracle);
  // The addresses are compared, so this must be the same dialect object and not an equal copy. The
  // code and split settings checked below belong to the Util instead.
  EXPECT_EQ(&dm->Dialect(), &oracle->Dialect());
  EXPECT_EQ(dm->GetCurrentDbType(), DBType::Dameng);
  EXPECT_FALSE(dm->GetSplitConfig().allowCommentSign);
  EXPECT_TRUE(dm->GetSplitConfig().hasMultipleStmt);

  // Folding can also cross to another product's type, and a type may fold to itself.
  EXPECT_EQ(FoldDBType(DBType::Doris), DBType::Clickhouse);
  EXPECT_EQ(FoldDBType(DBType::DUCKDB), DBType::DUCKDB);
}

TEST_F(RegistryTest, Failures) {
  // The mapper is looked up before the dialect: code 2 fails at the first step, and code 3, once
  // it has a mapper, fails at the second.
  EXPECT_EQ(FailureOf(static_cast<DBType>(2)), "sqlutil mapper not registered for db type 2");
  // A mapper without a dialect utility: every product has one, so an unassigned code.
  RegisterMapper(static_cast<DBType>(3), [] { return std::make_shared<testdialects::TestMapper>(); });
  EXPECT_EQ(FailureOf(static_cast<DBType>(3)), "unsupported db type 3");
}

TEST_F(RegistryTest, FacadeOperations) {
  auto pg = GetInstance(DBType::PostgreSQL);
  mapper::FieldTypeInfoImpl text(F::Text, "text"), num(F::Number, "numeric");

  EXPECT_TRUE(pg->IsNull(std::nullopt, text));
  EXPECT_TRUE(pg->IsNull(" ", num));  // a blank number is written as NULL
  EXPECT_FALSE(pg->IsNull("", text));

  // This form leaves a ${} marker and returns the value together with its column type. The native
  // form below gives "?" and a driver argument, and a missing value still keeps its marker.
  auto [var, param] = pg->GetSetValueVar("x", num);
  EXPECT_EQ(var, "${}");
  EXPECT_EQ(param.Value, "x");
  EXPECT_EQ(param.ParamType.GetFormatType(), F::Number);
  auto [nvar, arg] = pg->GetSetValueNativeVar(std::nullopt, text);
  EXPECT_EQ(nvar, "?");
  EXPECT_TRUE(arg.IsNull());

  EXPECT_EQ(pg->ReplaceToNativeParams("SELECT ? , '?' -- ?\n, ?"), "SELECT $1 , '?' -- ?\n, $2");
  EXPECT_THROW(pg->Dialect().EchoSql("a=${} AND b=${}", {EchoSqlParam{"1", num}}), Error);
  try {
    pg->Dialect().EchoSql("${}${}${}", {EchoSqlParam{"1", num}, EchoSqlParam{"2", num}});
    // Without this line, a call that does not throw would let the test pass.
    ADD_FAILURE() << "three markers with two parameters did not fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "expected 3 params, actual 2 params");
  }

  // Oracle has no READ UNCOMMITTED level, so the value expected for KingbaseES would not work
  // there.
  EXPECT_EQ(GetInstance(DBType::Oracle)->GetDefaultIsolation(), IsolationLevel::Default);
  EXPECT_EQ(GetInstance(DBType::Dameng)->GetDefaultIsolation(), IsolationLevel::Default);
  EXPECT_EQ(GetInstance(DBType::KingbaseES)->GetDefaultIsolation(), IsolationLevel::ReadUncommitted);

  // Blanks outside quotes do not matter; case does.
  EXPECT_TRUE(pg->Equal("SELECT a ,b\nFROM t", "SELECTa,b FROM   t"));
  EXPECT_FALSE(pg->Equal("SELECT 'a b'", "SELECT 'ab'"));
  EXPECT_FALSE(pg->Equal("select a", "SELECT a"));
  // Comments keep their blanks, and the line feed that ends a "--" comment stays too; without it,
  // b would become part of the comment.
  EXPECT_EQ(pg->purify(" a -- x y\n b /* c d */ 'e f' "), "a-- x y\nb/* c d */'e f'");
}

TEST_F(RegistryTest, QuotingAndFieldLookup) {
  EXPECT_EQ(strDoubleQuoteReplacer().Replace("a\"b\\c\n\a"), "a\\\"b\\\\c\\n\\a");
  EXPECT_EQ(backtickQuoteReplacer().Replace("a`b"), "a\\`b");
  EXPECT_EQ(singleQuoteReplacer().Replace("it's\t"), "it\\'s\\t");
  EXPECT_EQ(singleQuoteReplacer2().Replace("it's"), "it''s");
  // Both quotes at each end go, while the escaped one inside survives as a plain quote.
  EXPECT_EQ(UnEscapeStrDoubleQuoteParam("\"\"a\\\"b\\n\"\""), "a\"b\n");
  EXPECT_EQ(UnEscapeStrBacktickQuoteParam("`a\\`b`"), "a`b");
  EXPECT_EQ(UnEscapeStrSingleQuoteParam("'it\\'s'"), "it's");
  EXPECT_EQ(UnEscapeStrSingleQuoteParam2("'it''s'"), "it's");

  // Id and id are both present, so an exact match can be told apart from the lower-case fallback.
  std::map<std::string, int> m{{"NAME", 1}, {"Id", 2}, {"id", 3}};
  EXPECT_EQ(GetField(m, std::string("Id")), 2);
  EXPECT_EQ(GetField(m, std::string("ID")), 3);    // the lower-case key before the upper-case one
  EXPECT_EQ(GetField(m, std::string("name")), 1);  // found as NAME only after name and name failed
  EXPECT_FALSE(GetField(m, std::string("nope")).has_value());
}

}  // namespace
}  // namespace tolvan::sqlutil
