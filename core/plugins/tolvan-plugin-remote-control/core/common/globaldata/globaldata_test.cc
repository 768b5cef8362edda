/*
 * Checks that registry entries live as long as the context they are bound to and that typed
 * lookups match the stored type exactly. Keys come from Store or are chosen by the test, and
 * cancelling a context must clear its entries at once.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/globaldata/globaldata.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tolvan::remotecontrol::globaldata {
namespace {

TEST(GlobalDataTest, EntriesLeaveWithTheirContext) {
  auto [ctx, cancel] = WithCancel(Context());
  std::set<std::string> keys;
  // The fixed 4 is the UUID version, and [89ab] holds its variant bits.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 20; i++) {
    auto k = Store(i, ctx);
    EXPECT_TRUE(std::regex_match(k, uuid)) << k;
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 20u);
  auto first = *keys.begin();
  EXPECT_TRUE(LoadAs<int>(first).has_value());
  EXPECT_FALSE(LoadAs<std::string>(first).has_value());  // another type reads as absent

  StoreByKey("forever", std::string("page"), Context::Background());
  cancel();
  for (auto& k : keys) EXPECT_FALSE(globalData().Contains(k));
  EXPECT_EQ(LoadAs<std::string>("forever"), "page");

  // An ended context removes at once; removal is by key, whatever it holds then.
  StoreByKey("late", 1, ctx);
  EXPECT_FALSE(globalData().Contains("late"));
  // Cancelling c2 also removes the value 2 stored under the background context.
  auto [c2, cancel2] = WithCancel(Context());
  StoreByKey("shared", 1, c2);
  StoreByKey("shared", 2, Context::Background());
  cancel2();
  EXPECT_FALSE(globalData().Contains("shared"));
}

}  // namespace
}  // namespace tolvan::remotecontrol::globaldata
