/*
 * Checks the file helpers against real files, each test in its own scratch folder that is deleted
 * when the test leaves scope. Failures are compared as text through ErrorOf, and folder listings
 * through Names, so a leftover temporary file shows up as an extra name. The crash test runs its
 * write in a forked child and lets the parent look at what is left on disk.
 */
#include "core/common/runtime/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs_testing.h"

namespace fs = std::filesystem;

namespace tolvan::localfs {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, not a
    // temporary string.
    std::string p = (fs::temp_directory_path() / "tolvan-fs-XXXXXX").string();
    path = ::mkdtemp(p.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Returns "" when fn throws nothing, so comparing the result with a message also proves that
// something was thrown.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Sorted because directory_iterator gives entries in no set order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FsTest, ReadFileWholeAndErrorsInGoForm) {
  TempDir d;
  std::string big(300 * 1024, 'x');
  // The zero byte and the 300 KiB size would expose a read that treats content as a C string or
  // stops after one smaller block.
  big[12345] = '\0';
  std::ofstream(d.path + "/f", std::ios::binary) << big;
  EXPECT_EQ(ReadFile(d.path + "/f"), big);
  EXPECT_EQ(ErrorOf([&] { ReadFile(d.path + "/none"); }), "open " + d.path + "/none: no such file or directory");
  EXPECT_FALSE(ReadFileIfExists(d.path + "/none"));
  // A folder can be opened for reading and fails only at the read, so the message starts with
  // "read" and not "open".
  EXPECT_EQ(ErrorOf([&] { ReadFile(d.path); }), "read " + d.path + ": is a directory");
  try {
    ReadFile(d.path + "/none");
  } catch (const ErrnoError& e) {
    EXPECT_EQ(e.Errno(), ENOENT);
    EXPECT_EQ(e.Op(), "open");
  }
}

TEST(FsTest, WriteFileAtomicReplacesWholeWithModeAndLeavesNoTemporary) {
  TempDir d;
  std::string p = d.path + "/f.json";
  WriteFileAtomic(p, "one", 0600);
  // Differs from the first write in length and mode, so a leftover byte or a kept 0600 would show
  // below.
  WriteFileAtomic(p, "two!", 0644);
  EXPECT_EQ(ReadFile(p), "two!");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100644 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Names(d.path), std::vector<std::string>{"f.json"});

  // A target that cannot be replaced (a folder with a child) keeps its
  // content and the temporary file goes.
  fs::create_directories(d.path + "/busy/child");
  std::string err = ErrorOf([&] { WriteFileAtomic(d.path + "/busy", "x", 0600); });
  // rfind with position 0 tests for a prefix; the characters after ".tmp-" are left open.
  EXPECT_EQ(err.rfind("rename " + d.path + "/busy.tmp-", 0), 0u) << err;
  EXPECT_NE(err.find(" " + d.path + "/busy: "), std::string::npos) << err;
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(Names(d.path), (std::vector<std::string>{"busy", "f.json"}));
  // No folder: the open of the temporary file names it.
  err = ErrorOf([&] { WriteFileAtomic(d.path + "/no/f", "x", 0600); });
  EXPECT_EQ(err.rfind("open " + d.path + "/no/f.tmp-", 0), 0u) << err;
}

TEST(FsTest, KilledBetweenWriteAndRenameKeepsTheOldFile) {
  TempDir d;
  std::string p = d.path + "/entry.json";
  WriteFileAtomic(p, "old", 0600);
  // The hook is set only in the child, so this process can go on writing and reading normally.
  EXPECT_TRUE(testing::KilledBeforePublish([&] { WriteFileAtomic(p, "new", 0600); }));
  EXPECT_EQ(ReadFile(p), "old");
  EXPECT_TRUE(testing::KilledBeforePublish([&] { CreateFileAtomic(d.path + "/fresh", "new", 0600); }));
  EXPECT_FALSE(fs::exists(d.path + "/fresh"));
}

TEST(FsTest, CreateFileAtomicNeverReplaces) {
  TempDir d;
  std::string p = d.path + "/key";
  EXPECT_TRUE(CreateFileAtomic(p, "first", 0600));
  // An existing target is reported as false, not as an exception, and the listing below shows that
  // the refused content leaves no file behind.
  EXPECT_FALSE(CreateFileAtomic(p, "second", 0600));
  EXPECT_EQ(ReadFile(p), "first");
  EXPECT_EQ(Names(d.path), std::vector<std::string>{"key"});
}

TEST(FsTest, MkdirAllAndRemoveAll) {
  TempDir d;
  MkdirAll(d.path + "/a/b/c", 0700);
  MkdirAll(d.path + "/a/b/c", 0700);
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b/c"));
  std::ofstream(d.path + "/a/file") << "x";
  // The error names the component that is in the way, /a/file, not the longer path that was asked
  // for.
  EXPECT_EQ(ErrorOf([&] { MkdirAll(d.path + "/a/file/x", 0700); }), "mkdir " + d.path + "/a/file: not a directory");
  RemoveAll(d.path + "/a");
  // Removing a path that is already gone counts as success.
  RemoveAll(d.path + "/a");
  EXPECT_FALSE(fs::exists(d.path + "/a"));
}

TEST(FsTest, JoinAndDir) {
  struct Case {
    std::string a, b, want;
  };
  for (const auto& c : std::vector<Case>{{"a", "b", "a/b"},
                                         {"a/", "b", "a/b"},
                                         {"a", "/b", "a/b"},
                                         {"/", "b", "/b"},
                                         {"", "b", "b"},
                                         {"a", "", "a"}})
    EXPECT_EQ(Join(c.a, c.b), c.want) << c.a << " + " << c.b;
  // A trailing slash adds no empty last name, so "a/b/" gives "a" just as "a/b" does; a name
  // without a slash gives ".", and "/b" keeps the root.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b", "/a"}, {"a/b", "a"}, {"b", "."}, {"/b", "/"}, {"a//b", "a"}, {"a/b/", "a"}})
    EXPECT_EQ(Dir(in), want) << in;
}

}  // namespace
}  // namespace tolvan::localfs
