#include "core/common/util/handover/handover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

namespace tolvan::handover {
namespace {

TEST(HandoverTest, KeyStaysWithItsNewestOwner) {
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

TEST(HandoverTest, StoreMakesRandomKeysAndEndedContextsRemoveAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string a = Store(1, ctx), b = Store(2, ctx);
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

// A waiting taker gets the value as it is stored, and gives up at its limit
// or when its own context ends, whichever comes first.
TEST(HandoverTest, LoadWaitEndsAtTheStoreTheLimitOrTheContext) {
  using namespace std::chrono_literals;
  const std::string key = "load-wait-test-key";
  auto [owner, endOwner] = WithCancel(Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    StoreByKey(key, std::string("v"), owner);
  });
  auto got = LoadWait(key, Context::Background(), Clock::now() + 10s);
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::any_cast<std::string>(*got), "v");
  endOwner();
  const auto start = Clock::now();
  EXPECT_FALSE(LoadWait(key, Context::Background(), start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  auto [waiter, endWaiter] = WithCancel(Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    endWaiter();
  });
  EXPECT_FALSE(LoadWait(key, waiter, Clock::now() + 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  cancel.join();
}

// A taker that gives its key up tells the watchers of the key at once, and
// those that come while the mark is kept as they come; then the key is
// forgotten.
TEST(HandoverTest, GivingUpAKeyTellsItsWatchers) {
  using namespace std::chrono_literals;
  const std::string key = "given-up-test-key";
  std::vector<std::string> heard;
  auto listen = [&heard](const std::string& who) {
    return [&heard, who](const std::string& why) { heard.push_back(who + ":" + why); };
  };
  {
    GiveUpWatch early(key, listen("early"));
    { GiveUpWatch gone(key, listen("gone")); }  // left before: never told
    EXPECT_TRUE(heard.empty());
    // Kept far longer than the test runs: the late watcher is told however
    // long this thread waits for a core between these lines.
    GiveUp(key, "left", 1h);
    GiveUp(key, "again", 1h);  // the first reason holds
    GiveUpWatch late(key, listen("late"));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"early:left", "late:left"}));
  // Forgotten after the keep time: a new watcher waits again.
  const std::string brief = "given-up-briefly-test-key";
  GiveUp(brief, "left", 1ms);
  const auto until = std::chrono::steady_clock::now() + 60s;
  size_t before;
  do {
    std::this_thread::sleep_for(20ms);
    before = heard.size();
    GiveUpWatch probe(brief, listen("probe"));
  } while (heard.size() > before && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(heard.size(), before);
}

// A page's data lives under the page's own key for the whole process.
TEST(HandoverTest, TheBackgroundContextKeepsItsEntries) {
  StoreByKey("handover-forever", std::string("page"), Context::Background());
  auto [ctx, cancel] = WithCancel(Context::Background());
  StoreByKey("handover-forever-owned", 1, ctx);
  StoreByKey("handover-forever-owned", 2, Context::Background());
  cancel();
  EXPECT_EQ(LoadAs<std::string>("handover-forever"), "page");
  EXPECT_EQ(LoadAs<int>("handover-forever-owned"), 2);  // the later owner's value stays
}

}  // namespace
}  // namespace tolvan::handover
