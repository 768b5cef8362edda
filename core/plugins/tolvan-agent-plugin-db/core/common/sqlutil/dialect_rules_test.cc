/*
 * Exercises the grammars of unquoted values and the marker numbering by direct calls, with no
 * registry or database. Composite texts run through one table under both quote styles, and a
 * failing row prints its text.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

TEST(DialectRulesTest, CompositeGrammar) {
  struct Case {
    std::string text;
    QuoteStyle quotes;
    bool want;
  };
  const auto D = QuoteStyle::Doubling, B = QuoteStyle::Backslash;
  // The same text can change sides with the quote style. In 'a\' the backslash is an ordinary
  // character under D, so the second quote closes the string; under B it escapes that quote and
  // the string stays open.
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
  // The whole text must be one literal, so a number followed by more SQL is refused.
  EXPECT_FALSE(IsBooleanLiteral("1 OR 1"));
  // Indexes start at 0, so the lambda adds 1 to get :1 and :2.
  EXPECT_EQ(NumberEchoMarkers("a${}b${}", [](int i) { return ":" + std::to_string(i + 1); }), "a:1b:2");
}

}  // namespace
}  // namespace tolvan::sqlutil
