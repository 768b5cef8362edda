#include <gtest/gtest.h>

#include "core/common/runtime/error.h"
#include "core/common/util/stringutil/stringutil.h"

namespace tolvan::stringutil {
namespace {

TEST(StringutilTest, LinesAndSpaces) {
  EXPECT_EQ(Splitln("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b", "c", ""}));
  EXPECT_EQ(Splitln(""), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimDoubleWhiteSpace("  a   b\t\t c "), " a b\t\t c ");
}

TEST(StringutilTest, Numbers) {
  EXPECT_EQ(TrimAndSafeCastInt(" -42\n"), -42);
  EXPECT_EQ(TrimAndSafeCastInt("+7"), 7);
  EXPECT_THROW(TrimAndSafeCastInt("4 2"), Error);
  EXPECT_THROW(TrimAndSafeCastInt(""), Error);

  EXPECT_EQ(PureInt("Mem: 1,024 kB"), 1024);
  EXPECT_EQ(PureInt("none"), 0);

  EXPECT_EQ(PureFloat(""), 0);
  EXPECT_EQ(PureFloat("12.5%"), 12.5);
  EXPECT_EQ(PureFloat("load .75"), 0.75);
  try {
    PureFloat("n/a");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseFloat: parsing \"\": invalid syntax");
  }
  EXPECT_THROW(PureFloat("1.2.3"), Error);
}

}  // namespace
}  // namespace tolvan::stringutil
