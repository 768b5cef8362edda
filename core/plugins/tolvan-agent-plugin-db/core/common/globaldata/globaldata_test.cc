/*
 * Checks that a stored value lives as long as the context of its newest store under that key, and
 * that a typed load answers only for the type that was stored.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"

#include <gtest/gtest.h>

#include <regex>

namespace tolvan::globaldata {
namespace {

// Ending ctx1 must leave "second" in place, since a removal belongs to one store and not to the
// key.
TEST(GlobalDataTest, KeyStaysWithItsNewestOwner) {
  auto [ctx1, cancel1] = WithCancel(Context::Background());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  const std::string key = "hand-over-test-key";
  StoreByKey(key, std::string("first"), ctx1);
  StoreByKey(key, std::string("second"), ctx2);
  cancel1();
  EXPECT_EQ(LoadAs<std::string>(key), "second");
  cancel2();
  EXPECT_FALSE(Load(key));
}

TEST(GlobalDataTest, StoreMakesRandomKeysAndEndedContextsRemoveAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string a = Store(1, ctx), b = Store(2, ctx);
  // The pattern fixes the version digit 4 and the variant digit 8, 9, a or b of a random UUID.
  std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, uuid4)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(LoadAs<int>(a), 1);
  EXPECT_FALSE(LoadAs<std::string>(a));  // present, but of another kind
  cancel();
  EXPECT_FALSE(Load(a));
  EXPECT_FALSE(Load(b));
  StoreByKey("late", 3, ctx);  // ctx has ended: never visible afterwards
  EXPECT_FALSE(Load("late"));
}

}  // namespace
}  // namespace tolvan::globaldata
