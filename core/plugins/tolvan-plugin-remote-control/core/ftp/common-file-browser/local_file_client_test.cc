/*
 * Checks path joining, mode text and the local file client against a real disk. The LocalListing
 * tests build a temporary folder with links, devices and foreign owners, which needs root, and
 * read it back through the client. The remaining tests run unprivileged: they walk one temporary
 * tree through creation, renaming and removal, and run shell commands. Error texts are compared in
 * full, so a change of wording in the client shows up here.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::common_file_browser {
namespace {

using sftp::testing::ErrorOf;

void Touch(const std::string& path, mode_t mode, const std::string& content = "") {
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode is set. The separate chmod gives the exact mode whatever the umask.
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(LocalFileClientTest, JoinCleansLexically) {
  struct {
    std::vector<std::string> in;
    // Empty elements are skipped, ".." removes the element before it, and at the root it has no
    // effect. A path that cancels itself out, such as "a" and "..", becomes ".", while no elements
    // at all give an empty string.
    std::string want;
  } cases[] = {
      {{"/", "a"}, "/a"},       {{"a", "..", "b"}, "b"},   {{"/a/", "./b//"}, "/a/b"}, {{"", ""}, ""},
      {{}, ""},                 {{"a", ".."}, "."},        {{"/", ".."}, "/"},         {{"..", "a"}, "../a"},
      {{"", "x", "", "y/"}, "x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(LocalFileClientTest, ModeTextOfEveryKind) {
  struct {
    uint32_t mode;
    // Unlike ls, the kind letters go in front and the execute bits stay "x": a sticky folder
    // starts with "dt", a character device with "Dc", and setuid on a plain file puts "u" where
    // the dash would be.
    std::string want;
  } cases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"}, {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFIFO | 0644, "prw-r--r--"},  {S_IFCHR | 0666, "Dcrw-rw-rw-"},          {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},  {S_IFSOCK | 0755, "Srwxr-xr-x"},           {S_IFREG | 0, "----------"},
      {S_IFREG | S_ISGID | 02750, "grwxr-x---"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
}

// A folder of every kind of entry the listing shows.
class LocalListing : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests may rely on every entry below being
    // there.
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes and foreign owners need root";
    d = dir.path();
    ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((d + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/sticky").c_str(), 0777), 0);
    // mkdir applies the umask to its mode, so the wanted bits are set again explicitly; the other
    // chmod calls here do the same.
    ASSERT_EQ(::chmod((d + "/sticky").c_str(), 01777), 0);
    Touch(d + "/setuid", 04755);
    ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((d + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::chmod((d + "/null").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("dir", (d + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);
    Touch(d + "/foreign", 0644, "abc");
    // The number must have no account on the host, as the listing is expected to fall back to
    // showing it.
    ASSERT_EQ(::chown((d + "/foreign").c_str(), 4242, 4242), 0);
    Touch(d + "/B", 0644);
    // A name whose first byte lies above ASCII, to show that sorting goes by bytes and not by
    // locale.
    Touch(d + "/\xc3\xa9", 0644);
  }

  testpeer::TempDir dir{"tolvan-files"};
  std::string d;
  LocalFileClient client;
};

TEST_F(LocalListing, EntriesInByteOrderWithModesOwnersAndLinks) {
  auto list = client.ReadDir(d);
  std::vector<std::string> names;
  std::map<std::string, FileInfo> byName;
  for (const auto& f : list) {
    names.push_back(f.Name);
    byName[f.Name] = f;
  }
  // Capital "B" is 0x42 and sorts before the lower-case names; the name starting with byte 0xc3
  // comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "dangling", "dir", "foreign", "link", "null", "pipe", "setuid",
                                             "sticky", "\xc3\xa9"}));
  EXPECT_EQ(byName["dir"].Mode, "drwxr-xr-x");
  EXPECT_TRUE(byName["dir"].IsDir);
  EXPECT_EQ(byName["sticky"].Mode, "dtrwxrwxrwx");
  EXPECT_EQ(byName["setuid"].Mode, "urwxr-xr-x");
  // Perm keeps only the nine permission bits; the setuid bit shows in Mode alone.
  EXPECT_EQ(byName["setuid"].Perm, 0755u);
  EXPECT_EQ(byName["pipe"].Mode, "prw-r--r--");
  EXPECT_EQ(byName["null"].Mode, "Dcrw-rw-rw-");

  const auto& link = byName["link"];
  EXPECT_TRUE(link.IsLink);
  // The link's own status is not a folder's; this comes from the second stat of its target, which
  // fails for the dangling link below.
  EXPECT_TRUE(link.IsDir);
  EXPECT_EQ(link.Mode, "Lrwxrwxrwx");
  EXPECT_EQ(link.Target, "dir");
  const auto& dangling = byName["dangling"];
  EXPECT_TRUE(dangling.IsLink);
  EXPECT_FALSE(dangling.IsDir);
  EXPECT_EQ(dangling.Target, "nowhere");

  EXPECT_EQ(byName["foreign"].User, "4242");
  EXPECT_EQ(byName["foreign"].Size, 3);
  EXPECT_EQ(byName["B"].Group, "root");
  // A lower bound that only milliseconds can pass: the same time in seconds would be about a
  // thousand times smaller.
  EXPECT_GT(byName["B"].UpdatedTime, int64_t(1600000000000));
}

TEST_F(LocalListing, StatFollowsLinksAndLstatDoesNot) {
  auto st = client.Stat(d + "/link");
  // The name comes from the path asked for, while kind and mode come from the folder the link
  // leads to.
  EXPECT_EQ(st.Name, "link");
  EXPECT_FALSE(st.IsLink);
  EXPECT_TRUE(st.IsDir);
  EXPECT_EQ(st.Mode, "drwxr-xr-x");
  auto lst = client.Lstat(d + "/link");
  EXPECT_TRUE(lst.IsLink);
  EXPECT_TRUE(lst.IsDir);
  EXPECT_EQ(lst.Target, "dir");
  // Both sides are resolved, so the test holds even if the temporary folder itself lies behind a
  // link.
  EXPECT_EQ(client.RealPath(d + "/link"), client.RealPath(d + "/dir"));
  EXPECT_EQ(ErrorOf([&] { client.Stat(d + "/nope"); }), "stat " + d + "/nope: no such file or directory");
}

TEST(LocalFileClientTest, FilesFoldersAndTheirErrors) {
  testpeer::TempDir dir{"tolvan-files"};
  const std::string d = dir.path();
  LocalFileClient c;
  c.MkdirAll(d + "/a/b/c");
  // The repeat must succeed: folders that already exist are no error.
  c.MkdirAll(d + "/a/b/c");
  EXPECT_TRUE(c.Stat(d + "/a/b/c").IsDir);

  auto f = c.Create(d + "/a/f.txt");
  f->Write(std::string_view("hello world"));
  // Offset 6 from the start lies just past "hello ", so the next read returns the five bytes of
  // "world" and the one after it 0, the end of the file.
  EXPECT_EQ(f->Seek(6, 0), 6);
  char buf[16];
  size_t k = f->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, k), "world");
  EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(f->Stat().Name, "f.txt");
  EXPECT_EQ(f->Stat().Size, 11);
  f->Close();
  EXPECT_EQ(ErrorOf([&] { f->Close(); }), "close " + d + "/a/f.txt: file already closed");
  // Written files are not executable.
  EXPECT_EQ(c.Stat(d + "/a/f.txt").Perm & 0111, 0u);

  // The error names f.txt rather than x, because the recursion stops at the ancestor that is not a
  // folder.
  EXPECT_EQ(ErrorOf([&] { c.MkdirAll(d + "/a/f.txt/x"); }), "mkdir " + d + "/a/f.txt: not a directory");
  // The text is rmdir's; unlink's complaint about a folder would hide the real reason.
  EXPECT_EQ(ErrorOf([&] { c.RemoveDir(d + "/a"); }), "remove " + d + "/a: directory not empty");
  EXPECT_EQ(ErrorOf([&] { c.OpenFile(d + "/nope/x", kOpenWriteNew); }),
            "open " + d + "/nope/x: no such file or directory");
  c.Rename(d + "/a/f.txt", d + "/a/g.txt");
  EXPECT_FALSE(c.PathExists(d + "/a/f.txt"));
  EXPECT_TRUE(c.PathExists(d + "/a/g.txt"));
  c.Chmod(d + "/a/g.txt", 0640);
  EXPECT_EQ(c.Stat(d + "/a/g.txt").Mode, "-rw-r-----");
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  c.Chtimes(d + "/a/g.txt", when, when);
  // Seconds set through Chtimes come back as milliseconds, hence the three extra zeros.
  EXPECT_EQ(c.Stat(d + "/a/g.txt").UpdatedTime, int64_t(1700000000000));
  c.Remove(d + "/a/g.txt");
  // Remove takes an empty folder as well as a file.
  c.Remove(d + "/a/b/c");
  EXPECT_FALSE(c.PathExists(d + "/a/b/c"));

  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(c.Getwd(), cwd);
}

TEST(LocalFileClientTest, CommandsRunWithShAndKeepTheirOutputOnFailure) {
  LocalFileClient c;
  EXPECT_TRUE(c.CanExecuteCommand());
  // Both streams land in one string, in the order the shell wrote them.
  EXPECT_EQ(c.ExecuteCommand("echo out; echo err >&2"), "out\nerr\n");
  try {
    c.ExecuteCommand("echo partial; exit 3");
    // Reached only if the failing command did not throw; without it the test would pass with
    // nothing checked.
    ADD_FAILURE() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "exit status 3");
    EXPECT_EQ(e.Output(), "partial\n");
  }
}

}  // namespace
}  // namespace tolvan::remotecontrol::common_file_browser
