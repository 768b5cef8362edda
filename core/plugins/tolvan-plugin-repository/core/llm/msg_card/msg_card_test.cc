/*
 * Checks that ten thousand ids made in a row are distinct, well formed, strictly rising and
 * stamped with the present time, and that an event's JSON has its keys in order and drops empty
 * ids.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/msg_card/msg_card.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvan::repository::msg_card {
namespace {

TEST(GenCardIdTest, DistinctVersion7TimeOrdered) {
  std::set<std::string> seen;
  std::string last;
  // NowUnix cuts off the fraction, so this bound is early already; the further second is leeway.
  const int64_t before = NowUnix() * 1000 - 1000;
  for (int i = 0; i < 10000; i++) {
    std::string id = GenCardId();
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_EQ(id[8], '-');
    ASSERT_EQ(id[13], '-');
    ASSERT_EQ(id[18], '-');
    ASSERT_EQ(id[23], '-');
    ASSERT_EQ(id[14], '7') << id;                                    // version
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10
    for (char c : id) ASSERT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // Fixed width and lower-case hex make string order equal to time order, and ids made within
    // one millisecond must rise too.
    ASSERT_GT(id, last) << "not after " << last;
    last = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
  // The first 48 bits are the Unix time in milliseconds.
  int64_t ms = std::stoll(last.substr(0, 8) + last.substr(9, 4), nullptr, 16);
  // Characters 0 to 7 and 9 to 12 are the twelve hex digits of the time, with the hyphen at 8
  // skipped.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, NowUnix() * 1000 + 5000);
}

TEST(MsgCardEventTest, JsonLeavesOutEmptyIds) {
  MsgCardEvent e{"c1", "shell", kStatusSucceeded, "", "q1", {{"a", 1}}, 42};
  EXPECT_EQ(ToJson(e).dump(), R"({"id":"c1","type":"shell","status":2,"questionId":"q1","data":{"a":1},"time":42})");
  e.ToolCallID = "t1";
  e.QuestionID = "";
  EXPECT_EQ(ToJson(e).dump(), R"({"id":"c1","type":"shell","status":2,"toolCallId":"t1","data":{"a":1},"time":42})");
}

}  // namespace
}  // namespace tolvan::repository::msg_card
