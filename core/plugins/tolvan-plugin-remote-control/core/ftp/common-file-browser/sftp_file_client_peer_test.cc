// The SFTP file client against OpenSSH's sftp-server behind sshd, listing
// the same folder the host's own ls shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_browser_testing.h"

namespace tolvan::remotecontrol::common_file_browser {
namespace {

using filetest::Connect;
using filetest::Peer;
using sftp::testing::ErrorOf;

// name -> fields 1, 3 and 4 of the host's `ls -l`.
std::map<std::string, std::vector<std::string>> LsLong(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> out;
  // The C locale keeps the columns in a fixed form, whatever the host's language.
  FILE* p = ::popen(("LC_ALL=C ls -l " + dir).c_str(), "r");
  char line[4096];
  while (p && ::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Drops the "total" line, which has too few fields to be an entry.
    if (f.size() < 9) continue;
    // For a link the line goes on with "-> target", but the ninth field is still its name.
    // Splitting at blanks means the names listed must contain none.
    std::string name = f[8];
    out[name] = {f[0], f[2], f[3]};
  }
  if (p) ::pclose(p);
  return out;
}

class SftpListingPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running on a folder that was not set up.
    if (::geteuid() != 0) GTEST_SKIP() << "foreign owners need root";
    d = dir.path();
    ::chmod(d.c_str(), 0755);
    ::mkdir((d + "/dir").c_str(), 0755);
    ::chmod((d + "/dir").c_str(), 0755);
    ::mkdir((d + "/sticky").c_str(), 0777);
    ::chmod((d + "/sticky").c_str(), 01777);
    std::ofstream(d + "/file") << "hello";
    ::chmod((d + "/file").c_str(), 0644);
    // An owner without an account makes both sides show a number, so the comparison covers that
    // case too.
    std::ofstream(d + "/foreign") << "x";
    ::chown((d + "/foreign").c_str(), 4242, 4242);
    ::chmod((d + "/foreign").c_str(), 0640);
    ::symlink("dir", (d + "/link").c_str());
    ::symlink("nowhere", (d + "/dangling").c_str());
  }
  testpeer::TempDir dir{"tolvan-sftp-list"};
  std::string d;
};

TEST_F(SftpListingPeerTest, ModesAndOwnersAreTheServersAndLinksCostOneStatEach) {
  auto s = Connect();
  // The log is shared with other tests, so only what is added from here on is counted.
  const size_t logStart = Peer::Shared().Log().size();
  auto list = s.files->ReadDir(d);
  std::map<std::string, FileInfo> byName;
  for (const auto& f : list) byName[f.Name] = f;
  // dir, sticky, file, foreign, link and dangling.
  ASSERT_EQ(byName.size(), 6u);
  auto ls = LsLong(d);
  for (const auto& [name, f] : byName) {
    // Checked before indexing, because ls[name] would add an empty entry for a missing name.
    ASSERT_EQ(ls.count(name), 1u) << name;
    EXPECT_EQ((std::vector<std::string>{f.Mode, f.User, f.Group}), ls[name]) << name;
  }
  EXPECT_TRUE(byName["link"].IsLink);
  EXPECT_TRUE(byName["link"].IsDir);
  // The SFTP client leaves a link's target empty, unlike the local one.
  EXPECT_EQ(byName["link"].Target, "");
  EXPECT_FALSE(byName["dangling"].IsDir);
  EXPECT_EQ(byName["file"].Size, 5);
  EXPECT_EQ(byName["file"].Perm, 0644u);

  // sftp-server writes its log lines as it serves: give it a moment.
  std::string log;
  // Up to 50 waits of 100 ms, about five seconds, ending early once the dangling link appears in
  // the log.
  for (int i = 0; i < 50; i++) {
    log = Peer::Shared().Log().substr(logStart);
    if (log.find("/dangling") != std::string::npos) break;
    usleep(100 * 1000);
  }
  size_t stats = 0;
  // The searched text is 11 characters long, so the path starts at at + 11 and runs to the next
  // quote. It also matches inside "lstat name", so a needless lstat of an entry would be caught as
  // well.
  for (size_t at = 0; (at = log.find("stat name \"", at)) != std::string::npos; at++) {
    auto end = log.find('"', at + 11);
    std::string path = log.substr(at + 11, end - at - 11);
    EXPECT_TRUE(path == d + "/link" || path == d + "/dangling") << path;
    stats++;
  }
  // One request for each of the two links and none for the other entries.
  EXPECT_EQ(stats, 2u) << log;

  auto st = s.files->Stat(d + "/link");
  EXPECT_FALSE(st.IsLink);
  EXPECT_TRUE(st.IsDir);
  // A plain status reply has no long listing line to take these from; joining them checks that all
  // three are empty.
  EXPECT_EQ(st.Mode + st.User + st.Group, "");
  auto lst = s.files->Lstat(d + "/link");
  EXPECT_TRUE(lst.IsLink);
  EXPECT_TRUE(lst.IsDir);
  EXPECT_EQ(s.files->RealPath(d + "/link"), s.files->RealPath(d + "/dir"));
  s.files->Close();
}

TEST(SftpFileClientPeerTest, OperationsAndTheirErrors) {
  auto s = Connect();
  auto& c = *s.files;
  EXPECT_FALSE(c.CanExecuteCommand());
  EXPECT_EQ(ErrorOf([&] { c.ExecuteCommand("true"); }), "SFTP protocol does not support command execution");
  EXPECT_EQ(ErrorOf([&] { c.Stat("/no/such/path"); }), "file does not exist");
  EXPECT_FALSE(c.PathExists("/no/such/path"));
  EXPECT_EQ(c.Getwd(), c.RealPath("."));
  EXPECT_EQ(c.Join({"/", "a"}), "/a");

  // The process id keeps runs at the same time out of each other's folders.
  const std::string base = "/tmp/tolvan-sftp-ops-" + std::to_string(::getpid());
  c.MkdirAll(base + "/a/b");
  EXPECT_TRUE(c.Stat(base + "/a/b").IsDir);
  auto f = c.Create(base + "/a/f");
  f->Write(std::string_view("0123456789"));
  // Whence 2 counts from the end: 10 bytes minus 4 is offset 6, which leaves "6789" to read.
  EXPECT_EQ(f->Seek(-4, 2), 6);
  char buf[8];
  // The string copies from buf only after both arguments are evaluated, so Read has already filled
  // it.
  EXPECT_EQ(std::string(buf, f->Read(buf, sizeof buf)), "6789");
  EXPECT_EQ(f->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(f->Stat().Size, 10);
  EXPECT_EQ(f->Stat().Mode, "");
  f->Close();
  // Only some error is expected, as the wording for a folder that is not empty is the server's.
  EXPECT_NE(ErrorOf([&] { c.RemoveDir(base + "/a"); }), "no error");
  c.Chmod(base + "/a/f", 0600);
  EXPECT_EQ(c.Stat(base + "/a/f").Perm, 0600u);
  c.Rename(base + "/a/f", base + "/a/g");
  EXPECT_TRUE(c.PathExists(base + "/a/g"));
  c.Remove(base + "/a/g");
  // Folders go from the innermost outward, since removal does not descend into them.
  c.RemoveDir(base + "/a/b");
  c.RemoveDir(base + "/a");
  c.RemoveDir(base);
  EXPECT_FALSE(c.PathExists(base));
  c.Close();
}

}  // namespace
}  // namespace tolvan::remotecontrol::common_file_browser
