/*
 * Checks the runtime helpers that shape command output and build shell lines, by calling them with
 * fixed inputs and comparing the results. No shell is started: the grep and find lines are
 * compared as text, so a change in flag order or quoting fails a test. Limits are tried at the
 * edge and one step past it. The tests share no state and can run in any order.
 */
#include "core/common/util/runtimecore/runtimecore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvan::runtimecore {
namespace {

TEST(RuntimeCoreTest, TimeoutRule) {
  struct Case {
    // Zero and below select the default of 120000; 600001 is cut to 600000, and values from 1 up
    // to that limit pass unchanged.
    int64_t in, want;
  } cases[] = {{0, 120000}, {-5, 120000}, {1, 1}, {600000, 600000}, {600001, 600000}, {45000, 45000}};
  for (auto& c : cases) EXPECT_EQ(EffectiveTimeoutMs(c.in), c.want) << c.in;
}

TEST(RuntimeCoreTest, CaptureKeepsFirstRunesAndSplitCharacters) {
  safeLimitBuffer b(5);
  std::string four = "\xF0\x9F\x98\x80";  // U+1F600
  b.Write("ab" + four.substr(0, 2));
  EXPECT_EQ(b.String(), "ab");  // the cut character waits for its rest
  b.Write(four.substr(2) + "\xFF" + "cdef");
  // a, b, the emoji, the invalid byte and c: five runes; the rest dropped.
  EXPECT_EQ(b.String(), "ab" + four + "\xFF" + "c");
  EXPECT_TRUE(b.Truncated());
  // A megabyte written after the limit must leave the kept text as it was.
  b.Write(std::string(1 << 20, 'x'));
  EXPECT_EQ(b.String(), "ab" + four + "\xFF" + "c");
  // Filling the buffer exactly is not truncation: the flag needs a byte beyond the limit.
  safeLimitBuffer exact(3);
  exact.Write("abc");
  EXPECT_FALSE(exact.Truncated());
}

TEST(RuntimeCoreTest, CombineAndTruncate) {
  EXPECT_EQ(combineRuntimeOutputs(" out\n", "\terr "), "out\nerr");
  EXPECT_EQ(combineRuntimeOutputs("  ", "err"), "err");
  EXPECT_EQ(combineRuntimeOutputs("out", ""), "out");

  std::string t = truncateRuntimeOutput(std::string(40000, 'a'));
  // The marker is 23 characters long, so 30000 - 23 = 29977 characters of text stay and the whole
  // is exactly kOutputRunes.
  EXPECT_EQ(t, std::string(29977, 'a') + std::string(kTruncationMarker));
  EXPECT_EQ(truncateRuntimeOutput(std::string(30000, 'a')), std::string(30000, 'a'));
  // A capture that dropped bytes: marked even when the kept part is short.
  EXPECT_EQ(truncateRuntimeOutput(std::string(30000, 'a'), true), std::string(29977, 'a') + std::string(kTruncationMarker));
  EXPECT_EQ(truncateRuntimeOutput(" abc ", true), "abc" + std::string(kTruncationMarker));
  // Counted and cut in runes; an invalid byte is one rune shown as U+FFFD.
  std::string multi;
  // 30001 characters, one over the limit. The cut keeps 29977 of them: the invalid byte, shown in
  // three bytes, and 29976 characters of two bytes each.
  for (int i = 0; i < 30001; i++) multi += i == 0 ? "\xFF" : "\xC3\xA9";
  std::string cut = truncateRuntimeOutput(multi);
  EXPECT_EQ(cut.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(cut.size(), 3 + 29976 * 2 + kTruncationMarker.size());
}

TEST(RuntimeCoreTest, Filter) {
  EXPECT_EQ(applyRuntimeOutputFilter("ok\nan error here\nfine", "error"), "an error here");
  // The text is trimmed before the lines are matched, or ^a would miss the indented first line.
  EXPECT_EQ(applyRuntimeOutputFilter("  A\nb\na\r\n", "(?i)^a"), "A\na");
  EXPECT_EQ(applyRuntimeOutputFilter(" text ", "  "), "text");
  EXPECT_EQ(applyRuntimeOutputFilter("l1\nl2", "x"), "");
  try {
    applyRuntimeOutputFilter("x", "[");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("invalid filter regex: ", 0), 0u) << e.what();
  }
}

TEST(RuntimeCoreTest, QuoteAndResult) {
  EXPECT_EQ(quoteRuntimeCommand("echo 'a b'"), "'echo '\"'\"'a b'\"'\"''");
  runtimeCommandResult r;
  EXPECT_EQ(ResultJson(r).dump(), R"({"running":false})");
  // Zero is a known exit code and has to appear, unlike the unset one above.
  r.ExitCode = 0;
  r.ShellUsed = "bash";
  EXPECT_EQ(ResultJson(r).dump(), R"({"running":false,"exit_code":0,"shell_used":"bash"})");
}

}  // namespace
}  // namespace tolvan::runtimecore

namespace tolvan::runtimecore {
namespace {

TEST(RuntimeCoreTest, PathsAndSearchRoots) {
  // Without a wildcard the root is the parent folder; with one it ends before the first wildcard
  // element.
  struct Case {
    const char *in, *clean, *root;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c", "/a/b"},
      {"/../x", "/x", "/"},
      {"a/../../b", "../b", ".."},
      {"", ".", "."},
      {"/home/u/*.go", "/home/u/*.go", "/home/u"},
      {"/home/u/src/*/notes.txt", "/home/u/src/*/notes.txt", "/home/u/src"},
      {"/*.go", "/*.go", "/"},
      {"*.go", "*.go", "."},
      {"/home/u/a[bc]", "/home/u/a[bc]", "/home/u"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cleanRuntimePath(c.in), c.clean) << c.in;
    EXPECT_EQ(runtimeGlobSearchRoot(c.in), c.root) << c.in;
  }
}

TEST(RuntimeCoreTest, GrepLines) {
  runtimeGrepQuery q;
  // The leading dash shows why the line needs '--': grep would otherwise read the pattern as
  // options.
  q.Pattern = "-it's";
  EXPECT_EQ(buildRuntimeGrepCommand("/h", &q),
            "if [ -d '/h' ]; then 'grep' '-l' '-R' '--' '-it'\"'\"'s' '/h'; else 'grep' '-l' '--' '-it'\"'\"'s' '/h'; fi");
  q.OutputMode = "content";
  // Context wins over BeforeContext: the expected line has -C 2 and no -B 5.
  q.Context = 2;
  q.BeforeContext = 5;
  q.LineNumber = true;
  q.IgnoreCase = true;
  q.Type = "go";
  EXPECT_EQ(buildRuntimeGrepCommand("/h", &q),
            "if [ -d '/h' ]; then find '/h' -type f '(' -name '*.go' -o -name 'go.mod' -o -name 'go.sum' -o -name "
            "'go.work' ')' -exec 'sh' '-c' '\"$0\" \"$@\"; [ $? -le 1 ]' 'grep' '-H' '-C' '2' '-n' '-i' '--' "
            "'-it'\"'\"'s' {} + || exit 2; else 'grep' '-H' '-C' '2' '-n' '-i' '--' '-it'\"'\"'s' '/h'; fi");
  runtimeGrepQuery b;
  // Blanks around the output mode and the glob are ignored.
  b.OutputMode = " content ";
  b.BeforeContext = 1;
  b.Glob = " *.txt ";
  b.Type = "md";
  EXPECT_NE(buildRuntimeGrepCommand("/h", &b).find("'grep' '-H' '-B' '1' '--'"), std::string::npos);
  EXPECT_EQ(buildRuntimeFindPredicates(&b), "'(' -name '*.txt' ')' -a '(' -name '*.md' -o -name '*.markdown' ')'");
  EXPECT_EQ(buildRuntimeFindPredicates(nullptr), "");

  struct Bad {
    runtimeGrepQuery q;
    const char* err;
  } bad[] = {{{.Type = "TS"}, "unsupported grep type: TS"},
             {{.OutputMode = "x"}, "unsupported output mode: x"},
             {{.Multiline = true}, "multiline grep is not supported on ssh runtime"}};
  for (auto& c : bad) {
    try {
      buildRuntimeGrepCommand("/h", &c.q);
      ADD_FAILURE() << c.err;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.err);
    }
  }
  EXPECT_THROW(buildRuntimeGrepCommand("/h", nullptr), std::exception);
}

}  // namespace
}  // namespace tolvan::runtimecore
