/*
 * Runs the local file manager and its helpers against real files in temporary directories. The
 * fixture builds a small tree anew for each of its tests, which then add the links, pipes or large
 * files they need. Searches start a real ripgrep, so one must be installed, and the test with the
 * planted program expects it at /usr/bin/rg. The last test does without the fixture and covers
 * output truncation and the ordering of glob results.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "core/common/runtime/fs.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"

namespace tolvan::repository::tools {
namespace {

void Put(const std::string& path, std::string_view data) { localfs::WriteFileAtomic(path, data, 0644); }

class LocalFilesTest : public ::testing::Test {
 protected:
  LocalFilesTest() : dir("local-files-") {
    // Parents come before children, as mkdir creates one level only.
    for (const char* d : {"/src", "/src/sub", "/empty"}) ::mkdir((dir.path() + d).c_str(), 0755);
    for (const char* f : {"/a.go", "/b.txt", "/src/c.go", "/src/sub/d.go", "/src/sub/e.log"})
      Put(dir.path() + f, "x\n");
  }
  std::string P(const std::string& rel) { return dir.path() + rel; }
  testpeer::TempDir dir;
  localFileManager m;
};

TEST_F(LocalFilesTest, GlobElementsAndRecursiveWalks) {
  EXPECT_EQ(m.Glob(Context(), dir.path(), "*.go"), (std::vector<std::string>{P("/a.go")}));
  // "**" also stands for no directory at all, which is why a.go at the top is found.
  EXPECT_EQ(m.Glob(Context(), dir.path(), "**/*.go"),
            (std::vector<std::string>{P("/a.go"), P("/src/c.go"), P("/src/sub/d.go")}));
  // The first piece is the literal path ending in "/src/", and the walk records it as given, hence
  // the slash on that entry alone.
  EXPECT_EQ(m.Glob(Context(), dir.path(), "src/**"),
            (std::vector<std::string>{P("/src/"), P("/src/c.go"), P("/src/sub"), P("/src/sub/d.go"),
                                      P("/src/sub/e.log")}));
  // The pattern is absolute, so the base directory plays no part.
  EXPECT_EQ(m.Glob(Context(), dir.path(), P("/src/*/[d-e].*")),
            (std::vector<std::string>{P("/src/sub/d.go"), P("/src/sub/e.log")}));
  EXPECT_EQ(m.Glob(Context(), dir.path(), "nothing*"), std::vector<std::string>{});
  try {
    m.Glob(Context(), dir.path(), "  ");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "pattern is required");
  }
  // An unclosed class is an error and not an empty result.
  EXPECT_THROW(m.Glob(Context(), dir.path(), "[a"), Error);
}

TEST_F(LocalFilesTest, PatternElements) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.go", "a.go", true},   {"*.go", ".go", true},     {"?.go", "ab.go", false}, {"[^a]*", "b", true},
      {"[^a]*", "a", false},    {"\\*", "*", true},        {"\\*", "a", false},      {"é?", "éa", true},
      {"*x*y", "axbxy", true},  {"[a-c]", "d", false},     {"", "", true},           {"a*", "a", true},
  };
  for (auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  // Both are malformed at their end: a class that never closes, and a backslash with nothing to
  // escape. In the second the "a" alone would already have used up the name.
  EXPECT_THROW(matchPattern("[", "x"), Error);
  EXPECT_THROW(matchPattern("a\\", "a"), Error);
}

TEST_F(LocalFilesTest, StatReadDirAndPaths) {
  EXPECT_EQ(m.AbsPath(Context(), P("/src/")), P("/src"));
  EXPECT_THROW(m.AbsPath(Context(), " "), Error);
  FileInfo missing = m.Stat(Context(), P("/none"));
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(missing.Path, P("/none"));
  // The parent is a regular file, so stat fails with ENOTDIR; only ENOENT is turned into Exists
  // false.
  EXPECT_THROW(m.Stat(Context(), P("/a.go/x")), ErrnoError);  // not a directory
  ::symlink(P("/src").c_str(), P("/link").c_str());
  auto entries = m.ReadDir(Context(), dir.path());
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  // "link" points to a directory but has no slash, because ReadDir does not follow links.
  EXPECT_EQ(names, (std::vector<std::string>{"a.go", "b.txt", "empty/", "link", "src/"}));
  ::chmod(P("/b.txt").c_str(), 04751);
  FileInfo b = m.Stat(Context(), P("/b.txt"));
  // The special bit of 04751 is kept apart from the permissions, leaving 0751 here.
  EXPECT_EQ(b.Mode & kModePerm, 0751u);
  EXPECT_TRUE(b.Mode & kModeSetuid);
  EXPECT_TRUE(m.Stat(Context(), P("/src")).Mode & kModeDir);
}

TEST_F(LocalFilesTest, RipgrepArgumentsInOrder) {
  GrepQuery q;
  q.Pattern = "-foo";
  q.OutputMode = "content";
  q.Context = 2;
  // Left out of the expected arguments, since Context is set and takes precedence.
  q.BeforeContext = 5;
  q.LineNumber = true;
  q.IgnoreCase = true;
  q.Type = "go";
  q.Glob = "*.go";
  q.Multiline = true;
  EXPECT_EQ(ripgrepArgs(q, "/p"),
            (std::vector<std::string>{"--no-heading", "--color=never", "-C", "2", "-n", "-i", "--type", "go", "--glob",
                                      "*.go", "-U", "--multiline", "--multiline-dotall", "-e", "-foo", "/p"}));
  GrepQuery c;
  c.Pattern = "x";
  c.OutputMode = "count";
  // Has no effect in count mode, so no "-n" is expected.
  c.LineNumber = true;
  EXPECT_EQ(ripgrepArgs(c, "/p"), (std::vector<std::string>{"--no-heading", "--color=never", "-c", "-e", "x", "/p"}));
  c.OutputMode = "";
  // Index 2 is the first argument after the two fixed ones; an empty mode selects "-l".
  EXPECT_EQ(ripgrepArgs(c, "/p")[2], "-l");
}

TEST_F(LocalFilesTest, GrepThroughRipgrep) {
  Put(P("/five.txt"), "one\n-foo two\nthree\nfour\nfive\n");
  GrepQuery q;
  q.Pattern = "-foo";
  q.Path = P("/five.txt");
  q.OutputMode = "content";
  EXPECT_EQ(m.Grep(Context(), q), "-foo two\n");
  q.Pattern = "absent-text";
  EXPECT_EQ(m.Grep(Context(), q), "");
  // An unclosed group is an invalid expression, which ripgrep reports through its exit code and
  // standard error.
  q.Pattern = "(";
  try {
    m.Grep(Context(), q);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("rg failed: ")) << e.what();
  }
  // The fixture's files hold only "x", so five.txt is the one file with an "o"; the empty mode
  // prints its path.
  q.Pattern = "o";
  q.OutputMode = "";
  q.Path = dir.path();
  EXPECT_EQ(m.Grep(Context(), q), P("/five.txt") + "\n");
}

TEST_F(LocalFilesTest, LinesStreamedWithinTheRange) {
  // The first line ends in CR LF and the last has no line end, which covers both special cases of
  // the reader.
  Put(P("/lines.txt"), "l0\r\nl1\nl2\nl3\nl4");
  LineRange r = readLocalLines(P("/lines.txt"), 2, 2);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"l2", "l3"}));
  EXPECT_TRUE(r.more);
  // l4 is taken after the end of the file is reached, and nothing follows it, so more stays false.
  r = readLocalLines(P("/lines.txt"), 3, 2);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"l3", "l4"}));
  EXPECT_FALSE(r.more);
  r = readLocalLines(P("/lines.txt"), 0, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"l0"}));
  // An offset behind the last line gives an empty range, not an error.
  r = readLocalLines(P("/lines.txt"), 9, 2);
  EXPECT_TRUE(r.lines.empty());
  // A 4 GiB sparse file: the first lines come at once, the file is not held.
  int fd = ::open(P("/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string head;
  for (int i = 0; i < 20; i++) head += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(::ftruncate(fd, int64_t(4) << 30), 0);
  ::close(fd);
  size_t before = testpeer::ResidentBytes();
  auto start = std::chrono::steady_clock::now();
  // The eleventh line settles the range and lies in the first chunk, so the zeros that fill the
  // rest, a single endless line, are never scanned.
  r = readLocalLines(P("/sparse"), 0, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(r.lines.size(), 10u);
  EXPECT_TRUE(r.more);
  EXPECT_LT(int64_t(testpeer::ResidentBytes()) - int64_t(before), 16 << 20);
  // Ten bytes over the limit, with no newline anywhere, so the reader has to give up while
  // collecting the line.
  Put(P("/long"), std::string(kMaxReadLineBytes + 10, 'x'));
  EXPECT_THROW(readLocalLines(P("/long"), 0, 1), Error);
  // A named pipe without a writer fails at once instead of waiting for one.
  ::mkfifo(P("/fifo").c_str(), 0644);
  EXPECT_THROW(readLocalLines(P("/fifo"), 0, 1), Error);
}

TEST_F(LocalFilesTest, RipgrepPlantedInTheWorkingFolderNeverRuns) {
  ::mkdir(P("/linux_amd64").c_str(), 0755);
  std::string marker = P("/planted-ran");
  // If this script were ever run it would create the marker file, which the last check looks for.
  Put(P("/linux_amd64/rg"), "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod(P("/linux_amd64/rg").c_str(), 0755);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(P("/src").c_str()), 0);  // the planted copy is in a parent
  std::string found = findRipgrep();
  GrepQuery q;
  q.Pattern = "x";
  // No path is set, so the search covers the working directory, now /src, where c.go contains the
  // "x".
  std::string out = m.Grep(Context(), q);
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the fixture's directory goes away.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(found, "/usr/bin/rg");
  EXPECT_NE(out.find("c.go"), std::string::npos) << out;
  EXPECT_FALSE(localfs::ReadFileIfExists(marker));
}

TEST(FileToolLimitsTest, HeadLimitAndOrder) {
  // Two of five lines are kept and the cut is marked. A limit equal to the line count adds no
  // mark, and 0 means no limit; surrounding white space is trimmed.
  EXPECT_EQ(applyHeadLimit("1\n2\n3\n4\n5\n", 2), "1\n2\n... (output truncated)");
  EXPECT_EQ(applyHeadLimit("1\n2\n3\n4\n5\n", 5), "1\n2\n3\n4\n5");
  EXPECT_EQ(applyHeadLimit(" 1\n2 ", 0), "1\n2");
  testpeer::TempDir dir("glob-order-");
  auto files = NewLocalFileManager();
  std::vector<std::string> paths;
  // "a" and "d" share the time 200, so only their paths can decide their order.
  for (auto [name, t] : std::vector<std::pair<std::string, int>>{{"b", 100}, {"c", 300}, {"a", 200}, {"d", 200}}) {
    std::string p = dir.path() + "/" + name;
    Put(p, "x");
    utimbuf ut{t, t};
    ::utime(p.c_str(), &ut);
    paths.push_back(p);
  }
  paths.push_back(dir.path() + "/missing");
  auto sorted = sortGlobMatchesByModTime(Context(), files, paths);
  std::vector<std::string> names;
  for (auto& p : sorted) names.push_back(p.substr(dir.path().size() + 1));
  // Newest first, equal times by path; an unreadable path by its name.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "d", "b", "missing"}));
}

}  // namespace
}  // namespace tolvan::repository::tools
