#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx {
namespace {

TEST(Rebind, RewritesOnlyPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    BindType bind;
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {BindType::Dollar, "SELECT ? , '?', \"?\", ? -- ?\n/* ? */ ?", "SELECT $1 , '?', \"?\", $2 -- ?\n/* ? */ $3"},
           {BindType::Dollar, "SELECT $tag$ ? $tag$, ?::int", "SELECT $tag$ ? $tag$, $1::int"},
           {BindType::Dollar, "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
           {BindType::At, "SELECT [a?b], ?", "SELECT [a?b], @p1"},
           {BindType::Question, "SELECT ?", "SELECT ?"},
           {BindType::Named, "SELECT ?, ?", "SELECT :arg1, :arg2"},
       })
    EXPECT_EQ(Rebind(c.bind, c.in), c.out) << c.in;
}

TEST(Interpolate, WritesLiteralsAndChecksTheCount) {
  auto lit = [](const Value& v) { return v.IsNull() ? std::string("NULL") : "<" + v.ToString() + ">"; };
  EXPECT_EQ(Interpolate("a=? AND b='?' AND c=? # ?", SqlSyntax::MySql(), kQuestion, {1, nullptr}, lit),
            "a=<1> AND b='?' AND c=NULL # ?");
  // A backslash-escaped quote does not end a MySQL string.
  EXPECT_EQ(Interpolate("x='\\'?' , ?", SqlSyntax::MySql(), kQuestion, {"v"}, lit), "x='\\'?' , <v>");
  // Numbered markers may repeat and come in any order.
  EXPECT_EQ(Interpolate("@p2, @p1, @p2, @p10x", SqlSyntax::SqlServer(), kQuestion | kAtP, {"a", "b"}, lit),
            "<b>, <a>, <b>, @p10x");
  try {
    Interpolate("? ?", SqlSyntax::MySql(), kQuestion, {1}, lit);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: expected 2 arguments, got 1");
  }
}

TEST(BindNamed, TakesArgumentsByNameAndKeepsCasts) {
  auto [sql, args] = BindNamed(BindType::Dollar, "SELECT :a, :b::text, ':a', :a", {{"a", 1}, {"b", "x"}});
  EXPECT_EQ(sql, "SELECT $1, $2::text, ':a', $3");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], Value("x"));
  EXPECT_THROW(BindNamed(BindType::Question, "SELECT :missing", {}), Error);
}

}  // namespace
}  // namespace tolvan::sqlx
