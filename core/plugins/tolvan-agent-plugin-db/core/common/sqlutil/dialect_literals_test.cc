/*
 * Pins down what the shared grammars accept and refuse, and what base64 decoding keeps of damaged
 * input. The refused lists matter most: a text wrongly accepted there could be written into SQL
 * without quotes.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

TEST(DialectLiterals, NumberGrammar) {
  // The last number does not fit in 64 bits: the grammar judges the form, not the range.
  for (auto s : {"0", "-12", "+7", "3.", ".5", "-0.25", "1e5", "1E-3", "12.5e+2", "18446744073709551616"})
    EXPECT_TRUE(IsNumberLiteral(s)) << s;
  for (auto s : {"", "-", ".", "e5", "1e", "--1", "+-1", "1.2.3", "1,5", "0x1F", " 1", "1 ", "1;", "1--",
                 "1/*", "NaN", "Infinity", "1; DROP TABLE t", "1)"})
    EXPECT_FALSE(IsNumberLiteral(s)) << s;
}

TEST(DialectLiterals, BooleanWords) {
  for (auto s : {"1", "true", "TRUE", "t", "T", "yes", "Yes", "on", "ON"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (auto s : {"0", "false", "False", "f", "no", "NO", "off", "Off"}) EXPECT_EQ(ParseBool(s), false) << s;
  // The single letters y and n are no boolean words, though t and f are, and blanks are not
  // trimmed.
  for (auto s : {"", "2", "y", "n", "maybe", " true", "1 "}) EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(DialectLiterals, BareFunctionCalls) {
  for (auto s : {"NOW()", "now( )", "CURRENT_TIMESTAMP(6)", "sysdate()", "_f1(3)", "UTC_TIMESTAMP( 3 )"})
    EXPECT_TRUE(IsBareFunctionCall(s)) << s;
  // Blanks may stand inside the parentheses but not before them, hence "f (1)" is refused.
  for (auto s : {"NOW", "NOW(", "()", "1NOW()", "NOW()x", "NOW();", "NOW(), (SELECT 1)", "f(a)", "f('x')",
                 "f(1,2)", "f(-1)", "f(()", "NOW() -- x", "a.b()", "f (1)"})
    EXPECT_FALSE(IsBareFunctionCall(s)) << s;
}

TEST(DialectLiterals, Base64Prefix) {
  using dialecttest::ArgText;
  EXPECT_EQ(ArgText(DecodeBase64Prefix("AP8=")), "b:00ff");
  EXPECT_EQ(ArgText(DecodeBase64Prefix("AAEC")), "b:000102");
  EXPECT_EQ(ArgText(DecodeBase64Prefix("QUI=")), "b:4142");
  EXPECT_EQ(ArgText(DecodeBase64Prefix("AAEC\r\nAwQF")), "b:000102030405");
  // What decodes before a fault is kept; an unpadded tail is dropped.
  EXPECT_EQ(ArgText(DecodeBase64Prefix("AAEC!!!!")), "b:000102");
  EXPECT_EQ(ArgText(DecodeBase64Prefix("AAECAw")), "b:000102");
  EXPECT_EQ(ArgText(DecodeBase64Prefix("")), "b:");
  // The first character is already outside the alphabet, so the result is empty and not an error.
  EXPECT_EQ(ArgText(DecodeBase64Prefix("'; DROP")), "b:");
  // The length is given because the leading zero byte would otherwise end the string at once.
  EXPECT_EQ(HexLower({std::string("\x00\xab\xff", 3)}), "00abff");
}

}  // namespace
}  // namespace tolvan::sqlutil
