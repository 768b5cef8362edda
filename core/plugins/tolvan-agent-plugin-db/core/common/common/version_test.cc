/*
 * Checks the strict parser against good and malformed text, then the ordering of versions of
 * unequal length.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/common/runtime/error.h"

namespace tolvan::common {
namespace {

TEST(Version, ParsesDottedNumbersOnly) {
  EXPECT_EQ(Version::Parse("10.11.6").Segments(), (std::vector<uint64_t>{10, 11, 6}));
  EXPECT_EQ(Version::Parse("8").String(), "8");
  // Segments are numbers, so leading zeros are not written back.
  EXPECT_EQ(Version::Parse("007.0").String(), "7.0");
  // The last entry has only digits but exceeds 64 bits.
  for (const char* bad : {"", "v8", ".8", "8.", "8..0", "8.0-x", " 8", "99999999999999999999"}) {
    try {
      Version::Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "malformed version \"" + std::string(bad) + "\"");
    }
  }
}

TEST(Version, ComparesSegmentsAsNumbersWithMissingAsZero) {
  EXPECT_EQ(Version("8.0"), Version("8.0.0"));
  EXPECT_GT(Version("5.7.10"), Version("5.7.6"));
  EXPECT_LT(Version("5.7"), Version("5.7.1"));
  // As text "10.2" would sort below "9.99.99"; as numbers 10 beats 9.
  EXPECT_GT(Version("10.2"), Version("9.99.99"));
  // A default version has no segments and compares as all zeros.
  EXPECT_LT(Version(), Version("0.0.1"));
}

}  // namespace
}  // namespace tolvan::common
