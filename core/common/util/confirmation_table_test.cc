/*
 * Checks that an approval works once, for its own key and exact text, until it expires or a newer
 * one pushes it out.
 */
#include "core/common/util/confirmation_table.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvan::util {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmationTableTest, AnIdServesItsOwnTextOnceAndLasts) {
  ConfirmationTable<int> t(8, 5min);
  std::string id = t.Issue(3, "FLUSHDB");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(t.Issue(3, "FLUSHDB"), id) << "ids are not reused";
  EXPECT_TRUE(t.Take(id, 3, "FLUSHDB"));
  EXPECT_FALSE(t.Take(id, 3, "FLUSHDB")) << "used up";

  // A refused try uses the id up as well.
  struct Case {
    int key;
    std::string text;
  } wrong[] = {{4, "FLUSHDB"}, {3, "FLUSHDB "}, {3, "flushdb"}};
  for (const auto& c : wrong) {
    // Every case needs a fresh id, because the refused Take erases it; the second try, with the
    // right key and text, proves that.
    std::string other = t.Issue(3, "FLUSHDB");
    EXPECT_FALSE(t.Take(other, c.key, c.text)) << c.key << " " << c.text;
    EXPECT_FALSE(t.Take(other, 3, "FLUSHDB"));
  }
  EXPECT_FALSE(t.Take("", 3, "FLUSHDB"));
  EXPECT_FALSE(t.Take("not-issued", 3, "FLUSHDB"));

  // With a life of zero, expires equals the time of issue, and Prune drops entries whose expires
  // is not later than now.
  ConfirmationTable<std::string> expired(8, 0s);
  EXPECT_FALSE(expired.Take(expired.Issue("s1", "DROP TABLE t"), "s1", "DROP TABLE t"));
}

TEST(ConfirmationTableTest, TheOldestGoesWhenFull) {
  ConfirmationTable<std::string> t(2, 5min);
  std::string first = t.Issue("s", "a");
  std::string second = t.Issue("s", "b");
  // The table holds two, so this third Issue first erases the entry with the lowest issue number.
  std::string third = t.Issue("s", "c");
  EXPECT_FALSE(t.Take(first, "s", "a"));
  EXPECT_TRUE(t.Take(second, "s", "b"));
  EXPECT_TRUE(t.Take(third, "s", "c"));
}

}  // namespace
}  // namespace tolvan::util
