#include "core/common/util/strutil/hex.h"

#include <gtest/gtest.h>

namespace tolvan::strutil {
namespace {

TEST(HexTest, DigitsBothWays) {
  EXPECT_EQ(HexString(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexString("\xab", true), "AB");
  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_GE(HexValue(c), 0) << c;
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(HexValue('\0'), -1);
}

TEST(HexTest, PercentCodingRoundTripsAndNamesTheBadEscape) {
  EXPECT_EQ(PercentEncode("a b/ü~", "-_.~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(PercentEncode("a b", "", true), "a+b");
  EXPECT_EQ(PercentEncodeIf("a b/", [](unsigned char c) { return c != ' '; }), "a%20b/");
  EXPECT_EQ(PercentDecode("a%20b%2f%C3%BC+"), "a b/ü+");
  EXPECT_EQ(PercentDecode("a+b", true), "a b");
  for (const auto& [in, at] : std::vector<std::pair<std::string, size_t>>{{"%", 0}, {"ab%2", 2}, {"x%zz", 1}}) {
    size_t bad = 99;
    EXPECT_FALSE(PercentDecode(in, false, &bad)) << in;
    EXPECT_EQ(bad, at) << in;
  }
}

}  // namespace
}  // namespace tolvan::strutil
