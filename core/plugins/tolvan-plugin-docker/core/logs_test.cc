// How the log channel cuts the engine's bytes into lines and batches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-docker/core/logs.h"

namespace tolvan::docker {
namespace {

// Copies the lines out, since the views that LogLines hands out point into its own block, which
// clear() and later pushes change.
std::vector<std::string> Texts(const LogLines& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); i++) out.emplace_back(lines[i]);
  return out;
}

// The chunks part a line in its middle, a carriage return from its line feed and a long line from
// its end, so the splitter has to carry its partial line from one Add to the next.
TEST(DockerLogs, LinesEndAtLineFeedsWithoutTheirCarriageReturnAndLongOnesComeInPieces) {
  LineSplitter s;
  LogLines cut;
  // Two full pieces and ten bytes over, hence the lines of 65536, 65536 and 10 bytes below.
  std::string long1(kMaxLogLine * 2 + 10, 'x');
  for (const std::string& chunk : {std::string("a\r\nb"), std::string("c\n\n"), std::string("r\r"), std::string("\n") + long1,
                                   std::string("\nlast\r")})
    s.Add(chunk.data(), chunk.size(), cut);
  s.Finish(cut);
  std::vector<std::string> out = Texts(cut);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ((std::vector<std::string>(out.begin(), out.begin() + 4)), (std::vector<std::string>{"a", "bc", "", "r"}));
  EXPECT_EQ(out[4].size(), kMaxLogLine);
  EXPECT_EQ(out[5].size(), kMaxLogLine);
  EXPECT_EQ(out[6], std::string(10, 'x'));
  // No line feed follows this line, so its carriage return is dropped by Finish.
  EXPECT_EQ(out[7], "last");
  // A line of exactly the limit is one line, its line feed in the same
  // chunk or the next; a longer one goes on in a piece of its own.
  cut.clear();
  std::string exact(kMaxLogLine, 'y');
  // A full partial line at a chunk's end is held until the next byte is known: a line feed there
  // closes it with no empty line after, while "q" pushes the full piece out and begins a line of
  // its own.
  for (const std::string& chunk : {exact + "\nz\n", exact, std::string("\nw\n"), exact, std::string("q\n")})
    s.Add(chunk.data(), chunk.size(), cut);
  out = Texts(cut);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].size(), kMaxLogLine);
  EXPECT_EQ(out[1], "z");
  EXPECT_EQ(out[2].size(), kMaxLogLine);
  EXPECT_EQ(out[3], "w");
  EXPECT_EQ(out[4].size(), kMaxLogLine);
  EXPECT_EQ(out[5], "q");
}

TEST(DockerLogs, BatchesHoldAtMost500LinesAndSurviveBytesThatAreNoText) {
  LogLines lines;
  // These 1001 lines and the broken one make 1002, so the batches hold 500, 500 and 2.
  for (int i = 0; i < 1001; i++) lines.Push("l" + std::to_string(i));
  lines.Push("\xff\xfe bad");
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
  // Checks the readable tail alone; what the two bad bytes turn into is the JSON library's choice.
  EXPECT_NE(all[1001].find(" bad"), std::string::npos);
  // No lines give no batch at all, not one holding "[]".
  EXPECT_TRUE(LogBatches({}).empty());
}

// Every line's JSON text is the library's own, byte for byte: the page
// sees the same packets whichever way a line was written.
TEST(DockerLogs, LineTextsAreWrittenAsTheJsonLibraryWritesThem) {
  std::string controls;
  for (int c = 0; c < 0x20; c++) controls.push_back(char(c));
  const std::vector<std::string> cases = {
      "",
      "plain line",
      "quote \" and backslash \\ in the middle",
      "\"\\",
      controls,
      "del \x7f stays",
      "tab\tcr\rff\fbs\b",
      "caf\xc3\xa9 \xe6\x97\xa5\xe5\xbf\x97 \xf0\x9f\x99\x82",
      "ascii then \xff bad",
      "cut \xe6\x97",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "mixed \"\xc3\xa9\"\n\xfe",
  };
  LogLines lines;
  nlohmann::json expect = nlohmann::json::array();
  for (const std::string& c : cases) {
    std::string mine;
    AppendJsonString(mine, c);
    // A byte from 0x80 up sends the whole line to the library. In the last case a quote has been
    // escaped by then, so the output must go back to its start first or that part would appear
    // twice.
    EXPECT_EQ(mine, nlohmann::json(c).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << c;
    lines.Push(c);
    expect.push_back(c);
  }
  auto batches = LogBatches(lines);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], expect.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(DockerLogs, AppendedLinesKeepTheirBoundaries) {
  LogLines a, b;
  a.Push("one");
  a.Push("");
  b.Push("two");
  b.Push("three");
  a.Append(b);
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"one", "", "two", "three"}));
  // 3 + 0 + 3 + 5: the empty line adds an end but no byte.
  EXPECT_EQ(a.bytes(), 11u);
  a.swap(b);
  EXPECT_EQ(Texts(a), (std::vector<std::string>{"two", "three"}));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);
}

}  // namespace
}  // namespace tolvan::docker
