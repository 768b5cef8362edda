// The smallest dialect: what a new one writes is its class over the shared
// base in a file of its own, a factory, one registration and a value mapper.
// Everything else (splitting, INSERT builders, conditions, placeholders)
// comes with the Util that GetInstance builds over it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

namespace tolvan::sqlutil {
namespace {

using dialecttest::Col;
using dialecttest::F;
using dialecttest::Key;
using dialecttest::T;

// A code no product uses, so the builtin dialects keep theirs.
constexpr DBType kTiny = static_cast<DBType>(3);

// The dialect's own file: names in double quotes, standard literals, "$n"
// placeholders, LIMIT/OFFSET paging, "#" not a comment.
class tinyDbUtil final : public plainDbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo&) const override { return value; }
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override {
    return EchoSqlWith(*this, sql, params, [](const std::string& s) {
      return NumberEchoMarkers(s, [](int i) { return "$" + std::to_string(i + 1); });
    });
  }
  std::string EscapeFieldName(const std::string& name) const override { return QuoteWith(name, '"'); }
  std::string EscapeStrValue(const std::string& text) const override { return QuoteWith(text, '\''); }
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo&) const override {
    return value ? EscapeStrValue(*value) : "NULL";
  }
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override {
    return DropIfExistsWith(*this, schema, table);
  }
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool, const Columns& columns,
                           const Rows& rows) const override {
    return genStandardInsertSQL(DialectUtil<tinyDbUtil>(kTiny), "INSERT INTO", schema, table, columns, rows);
  }
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                            const std::string& table, bool,
                                                                            const Columns& columns,
                                                                            const TextRows& rows) const override {
    return genStandardInsertSQLWithDefaults(DialectUtil<tinyDbUtil>(kTiny), "INSERT INTO", schema, table, columns,
                                            rows);
  }
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithParams(const std::string& schema,
                                                                          const std::string& table, bool,
                                                                          const Columns& columns,
                                                                          const Rows& rows) const override {
    return genStandardInsertSQLWithParams(DialectUtil<tinyDbUtil>(kTiny), "INSERT INTO", schema, table, columns,
                                          rows);
  }
  std::string GetPageSql(int64_t page, int64_t size) const override {
    return fmt::format("LIMIT {} OFFSET {}", size, (page - 1) * size);
  }
  void Init(splitConfig& config) const override {
    config.allowCommentSign = false;
    config.standardConformingStrings = true;
    SetBlock(config, BeginBlock({}, {"end"}));
  }
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override {
    return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                              [](int i) { return "$" + std::to_string(i + 1); });
  }
};

// What builtin_dialects.cc and the dialect's start-up (bootstrap) do for a real one.
UtilPtr Tiny() {
  static const bool registered = [] {
    RegisterDbUtil(kTiny, [] { return std::make_shared<const tinyDbUtil>(); });
    RegisterMapper(kTiny, [] { return std::make_shared<testdialects::TestMapper>(); });
    return true;
  }();
  (void)registered;
  return GetInstance(kTiny);
}

TEST(TinyDialect, ServesEveryOperationThroughTheRegistry) {
  auto util = Tiny();
  ASSERT_EQ(util, GetInstance(kTiny));
  EXPECT_EQ(util->GetCurrentDbType(), kTiny);
  const dbUtil& d = util->Dialect();

  // Splitter settings from Init: "#" is no comment, BEGIN ... END is one statement.
  EXPECT_EQ(util->Split("SELECT 1 # 2; BEGIN SELECT 1; SELECT 2; END; SELECT 'a;b'"),
            (std::vector<std::string>{"SELECT 1 # 2;", "BEGIN SELECT 1; SELECT 2; END;", "SELECT 'a;b'"}));

  // Quoting and the shared base's defaults.
  EXPECT_EQ(d.EscapeFieldName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(d.EscapeValue(CellText("it's"), T(F::Text)), "'it''s'");
  EXPECT_EQ(d.GetPageSql(3, 10), "LIMIT 10 OFFSET 20");
  EXPECT_EQ(d.GetDropIfExists("s", "t"), "DROP TABLE IF EXISTS \"s\".\"t\";");
  EXPECT_EQ(d.GetWhere("c", std::nullopt, T(F::Text)), "\"c\" IS NULL");
  EXPECT_EQ(d.GetWhere("c", CellText("x"), T(F::Text)), "\"c\" = 'x'");
  EXPECT_EQ(d.GetInsertDefault(), "DEFAULT");
  EXPECT_EQ(d.GetRowIdName(), "");

  // The INSERT builders, literal and with native placeholders.
  Columns cols = {Key("id", F::Text), Col("name", F::Text)};
  EXPECT_EQ(d.GetInsertSQL("", "t", false, cols, {{"1", "a'b"}, {"2", std::nullopt}}),
            "INSERT INTO \"t\" (\"id\",\"name\") VALUES ('1','a''b'),('2',NULL)");
  auto [sql, args] = util->GetInsertSQLWithParams("", "t", false, cols, {{"1", "x"}});
  EXPECT_EQ(sql, "INSERT INTO \"t\" (\"id\",\"name\") VALUES ($1,$2)");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], sqlx::Value("x"));

  // Echo markers: literals for display, numbered placeholders to run.
  auto echo = d.EchoSql("UPDATE t SET name = ${} WHERE id = ${}",
                        {{CellText("n"), T(F::Text)}, {CellText("1"), T(F::Text)}});
  EXPECT_EQ(echo.echo, "UPDATE t SET name = 'n' WHERE id = '1'");
  EXPECT_EQ(echo.native, "UPDATE t SET name = $1 WHERE id = $2");
  EXPECT_EQ(util->ReplaceToNativeParams("a = ? AND b = '?'"), "a = $1 AND b = '?'");
}

}  // namespace
}  // namespace tolvan::sqlutil
