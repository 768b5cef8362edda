// How the log channel cuts the engine's bytes into lines and batches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-docker/core/logs.h"

namespace tolvan::docker {
namespace {

TEST(DockerLogs, LinesEndAtLineFeedsWithoutTheirCarriageReturnAndLongOnesComeInPieces) {
  LineSplitter s;
  std::vector<std::string> out;
  std::string long1(kMaxLogLine * 2 + 10, 'x');
  for (const std::string& chunk : {std::string("a\r\nb"), std::string("c\n\n"), std::string("r\r"), std::string("\n") + long1,
                                   std::string("\nlast\r")})
    s.Add(chunk.data(), chunk.size(), out);
  s.Finish(out);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ((std::vector<std::string>(out.begin(), out.begin() + 4)), (std::vector<std::string>{"a", "bc", "", "r"}));
  EXPECT_EQ(out[4].size(), kMaxLogLine);
  EXPECT_EQ(out[5].size(), kMaxLogLine);
  EXPECT_EQ(out[6], std::string(10, 'x'));
  EXPECT_EQ(out[7], "last");
  // A line of exactly the limit is one line, its line feed in the same
  // chunk or the next; a longer one goes on in a piece of its own.
  out.clear();
  std::string exact(kMaxLogLine, 'y');
  for (const std::string& chunk : {exact + "\nz\n", exact, std::string("\nw\n"), exact, std::string("q\n")})
    s.Add(chunk.data(), chunk.size(), out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].size(), kMaxLogLine);
  EXPECT_EQ(out[1], "z");
  EXPECT_EQ(out[2].size(), kMaxLogLine);
  EXPECT_EQ(out[3], "w");
  EXPECT_EQ(out[4].size(), kMaxLogLine);
  EXPECT_EQ(out[5], "q");
}

TEST(DockerLogs, BatchesHoldAtMost500LinesAndSurviveBytesThatAreNoText) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1001; i++) lines.push_back("l" + std::to_string(i));
  lines.push_back("\xff\xfe bad");
  auto batches = LogBatches(lines);
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> sizes;
  std::vector<std::string> all;
  for (auto& b : batches) {
    auto j = nlohmann::json::parse(b);
    sizes.push_back(j.size());
    for (auto& l : j) all.push_back(l);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 2}));
  EXPECT_EQ(all[1000], "l1000");
  EXPECT_NE(all[1001].find(" bad"), std::string::npos);
  EXPECT_TRUE(LogBatches({}).empty());
}

}  // namespace
}  // namespace tolvan::docker
