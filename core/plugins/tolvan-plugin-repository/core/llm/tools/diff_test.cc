/*
 * Checks the diff functions by exact output text and counts, from single line changes to inputs
 * past the table bound. Small cases fix the order of lines, the header and the treatment of line
 * ends. The large case also measures time and resident memory, so its result depends on the
 * machine as well as on the code.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/diff.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::repository::tools {
namespace {

TEST(DiffTest, LinesInCommonSubsequenceOrder) {
  // After "a" both choices leave a common length of 1 (the "c"), and the tie puts the removal of
  // "b" before the addition of "B".
  auto ops = buildLineDiffOps({"a", "b", "c"}, {"a", "B", "c"});
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, diffOpKind::kept);
  EXPECT_EQ(ops[1].kind, diffOpKind::removed);
  EXPECT_EQ(ops[1].line, "b");
  EXPECT_EQ(ops[2].kind, diffOpKind::added);
  EXPECT_EQ(ops[2].line, "B");
  EXPECT_EQ(ops[3].kind, diffOpKind::kept);
  // The path is only trimmed, so its leading slash follows the "a/" prefix and doubles it.
  UnifiedDiff d = buildUnifiedDiff("/srv/x.txt", "a\nb\nc\n", "a\nB\nc\n");
  EXPECT_EQ(d.text, "--- a//srv/x.txt\n+++ b//srv/x.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(d.additions, 1);
  EXPECT_EQ(d.deletions, 1);
}

TEST(DiffTest, LineEndsAndEmptySides) {
  // The first two rows differ only in a missing final break or in "\r\n", and so must report no
  // change.
  struct Case {
    std::string path, a, b, text;
    int add, del;
  } cases[] = {
      {"f", "x\ny\n", "x\ny", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\n y\n", 0, 0},
      {"f", "x\r\ny\r\n", "x\ny\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\n y\n", 0, 0},
      {"  ", "", "", "--- a/file\n+++ b/file\n@@ -1,0 +1,0 @@\n", 0, 0},
      {"n", "", "1\n2\n3", "--- a/n\n+++ b/n\n@@ -1,0 +1,3 @@\n+1\n+2\n+3\n", 3, 0},
      {"e", "a\n\n", "a\n", "--- a/e\n+++ b/e\n@@ -1,2 +1,1 @@\n a\n-\n", 0, 1},  // a second break is a line
      {"r", "a\rb", "a\rb", "--- a/r\n+++ b/r\n@@ -1,1 +1,1 @@\n a\rb\n", 0, 0},
  };
  for (auto& c : cases) {
    UnifiedDiff d = buildUnifiedDiff(c.path, c.a, c.b);
    EXPECT_EQ(d.text, c.text) << c.path;
    EXPECT_EQ(d.additions, c.add) << c.path;
    EXPECT_EQ(d.deletions, c.del) << c.path;
  }
}

TEST(DiffTest, BinaryOrOversizedGivesTheEmptyDiff) {
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a".
  std::string nul("a\0b", 3);
  std::string big(kMaxDiffContentBytes + 1, 'x');
  std::string exact(kMaxDiffContentBytes, 'x');
  EXPECT_FALSE(isBinaryDiffContent(""));
  EXPECT_FALSE(isBinaryDiffContent(exact));
  EXPECT_TRUE(isBinaryDiffContent(big));
  EXPECT_TRUE(isBinaryDiffContent(nul));
  EXPECT_TRUE(isBinaryDiffContent("\xff"));
  // One bad side is enough, whichever it is. "\xc3" opens a two-byte UTF-8 sequence that never
  // finishes.
  for (auto& [a, b] : std::vector<std::pair<std::string, std::string>>{{nul, "x"}, {"x", big}, {"\xc3", "x"}}) {
    UnifiedDiff d = buildUnifiedDiffFromBytes("p", a, b);
    EXPECT_EQ(d.text, "");
    EXPECT_EQ(d.additions + d.deletions, 0);
  }
  // Text compares byte for byte whatever the encoding.
  EXPECT_EQ(buildUnifiedDiff("p", "\xc3", "x").deletions, 1);
  // Empty content counts as text, so emptying a file still gives a full diff.
  UnifiedDiff gone = buildUnifiedDiffFromBytes("p", "a\nb\n", "");
  EXPECT_EQ(gone.text, "--- a/p\n+++ b/p\n@@ -1,2 +1,0 @@\n-a\n-b\n");
}

TEST(DiffTest, LargeTextsStayBounded) {
  std::string a, b;
  for (int i = 0; i < 20000; i++) {
    a += "line " + std::to_string(i) + "\n";
    b += "line " + std::to_string(i % 7 == 0 ? -i : i) + "\n";
  }
  // Signed, so that memory shrinking during the call gives a negative difference instead of a huge
  // one.
  int64_t before = int64_t(testpeer::ResidentBytes());
  auto start = std::chrono::steady_clock::now();
  UnifiedDiff d = buildUnifiedDiff("big", a, b);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_LT(int64_t(testpeer::ResidentBytes()) - before, 32 << 20);
  // Beyond the table bound: every old line removed, then every new one added.
  EXPECT_EQ(d.deletions, 20000);
  // Equal lines are counted too, which shows that no matching took place.
  EXPECT_EQ(d.additions, 20000);
  EXPECT_TRUE(d.text.starts_with("--- a/big\n+++ b/big\n@@ -1,20000 +1,20000 @@\n-line 0\n-line 1\n"));
  // Within the bound (1000 x 1000 lines) the table runs.
  std::string c, e;
  // 1001 x 1001 is 1002001 cells, under the limit of 4000000, so the one changed line is found
  // exactly.
  for (int i = 0; i < 1000; i++) {
    c += std::to_string(i) + "\n";
    e += std::to_string(i == 500 ? -1 : i) + "\n";
  }
  UnifiedDiff small = buildUnifiedDiff("s", c, e);
  EXPECT_EQ(small.additions, 1);
  EXPECT_EQ(small.deletions, 1);
}

}  // namespace
}  // namespace tolvan::repository::tools
