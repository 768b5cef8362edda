/*
 * Exercises the local walk, the walk through a file client and the copy inside one client on real
 * files: first in temporary folders on the local disk, then through an SFTP client talking to a
 * server process. The walk tests gather paths and messages in vectors through the two callbacks
 * and compare them once the walk has returned or thrown. The copy test wraps the target file so
 * that writing to it cancels the context, which puts the cancellation at a known amount of data.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/sftp_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::ftputil {
namespace {

using common_file_browser::LocalFileClient;
using common_file_browser::SftpFileClient;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// a/b/c with a file in b, and a link to a.
struct Tree {
  // Must stay declared before root, whose initializer reads dir.path().
  testpeer::TempDir dir{"tolvan-walk"};
  std::string root = dir.path() + "/a";
  Tree() {
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/b").c_str(), 0755);
    ::mkdir((root + "/b/c").c_str(), 0755);
    // The temporary stream is destroyed at the end of the statement, so the byte is on disk and
    // the file closed before a walk starts.
    std::ofstream(root + "/b/f") << "x";
    ::symlink(root.c_str(), (root + "/b/up").c_str());
  }
};

TEST(RecursionTest, LocalWalksInBothOrdersAndDoNotEnterLinks) {
  Tree t;
  // Each string is the path below the root, "@" and the level. Deep order gives a folder after its
  // entries, so the root, with an empty path and level 0, comes last; the other order gives it
  // first. b/up appears once with nothing below it, which shows that the link was not entered.
  struct {
    bool deep;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"b/c@2", "b/f@2", "b/up@2", "b@1", "@0"}},
      {false, {"@0", "b@1", "b/c@2", "b/f@2", "b/up@2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    RecursionLocal(
        Context::Background(), {t.root}, c.deep, false,
        [&](LocalIterator& it, const std::string& path, const LocalStat&) {
          // For the root itself, root.size() + 1 is one past the end and substr would throw; the
          // min clamps it to the path's size, giving an empty string and so "@0".
          seen.push_back(path.substr(std::min(path.size(), t.root.size() + 1)) + "@" +
                         std::to_string(it.CurrentLevel));
        },
        nullptr);
    EXPECT_EQ(seen, c.want) << c.deep;
  }
}

TEST(RecursionTest, LocalClientWalkReportsLinkLoops) {
  Tree t;
  LocalFileClient client;
  std::vector<std::string> seen, errors;
  // With errorContinue set, the loop at b/up is reported and the walk still returns normally.
  RecursionCommon(
      Context::Background(), client, {t.root}, false, true,
      [&](CommonIterator&, const std::string& path, const FileInfo&) { seen.push_back(path); },
      [&](CommonIterator&, const std::string& path, const FileInfo&, std::exception_ptr err) {
        errors.push_back(path + " | " + ExceptionMessage(err));
      });
  // The five are the root, b, b/c, b/f and the link b/up: the link is still handed to the callback
  // although it is not entered.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(errors, (std::vector<std::string>{t.root + "/b/up | symbolic link loop: " + t.root + "/b/up"}));
}

TEST(RecursionTest, MissingRootReachesTheErrorCallback) {
  LocalFileClient client;
  std::vector<std::string> errors;
  // Without errorContinue a failing root does both: it reaches the error callback and then ends
  // the walk with an exception. The vector lives outside the call, so it can be checked after the
  // throw.
  EXPECT_THROW(RecursionCommon(
                   Context::Background(), client, {"/no/such/root"}, true, false,
                   [](CommonIterator&, const std::string&, const FileInfo&) {},
                   [&](CommonIterator&, const std::string& p, const FileInfo&, std::exception_ptr err) {
                     errors.push_back(p + " | " + ExceptionMessage(err));
                   }),
               Error);
  EXPECT_EQ(errors, (std::vector<std::string>{"/no/such/root | stat /no/such/root: no such file or directory"}));
}

// Cancels the context once the first MiB went into the target.
class CancelAfterFirstMiB : public common_file_browser::File {
 public:
  CancelAfterFirstMiB(std::unique_ptr<File> f, CancelFunc cancel) : f_(std::move(f)), cancel_(std::move(cancel)) {}
  size_t Read(void* p, size_t n) override { return f_->Read(p, n); }
  void Write(const void* p, size_t n) override {
    // The write goes through before it is counted, so the bytes that trigger the cancel are
    // already in the target.
    f_->Write(p, n);
    written_ += n;
    // With blocks of 65,535 bytes, 16 writes make 1,048,560, just short of 1,048,576, so the 17th
    // write cancels at 1,114,095 bytes.
    if (written_ >= (1u << 20)) cancel_();
  }
  using File::Write;
  void Close() override { f_->Close(); }
  int64_t Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  FileInfo Stat() override { return f_->Stat(); }

 private:
  std::unique_ptr<File> f_;
  CancelFunc cancel_;
  size_t written_ = 0;
};

class CancellingClient : public SftpFileClient {
 public:
  CancellingClient(std::unique_ptr<sftp::Client> c, std::string target, CancelFunc cancel)
      : SftpFileClient(std::move(c)), target_(std::move(target)), cancel_(std::move(cancel)) {}
  std::unique_ptr<common_file_browser::File> OpenFile(const std::string& path, int flags) override {
    auto f = SftpFileClient::OpenFile(path, flags);
    // The source is opened through this method too; it is returned unwrapped so that only bytes
    // written to the target count.
    if (path != target_) return f;
    return std::make_unique<CancelAfterFirstMiB>(std::move(f), cancel_);
  }

 private:
  std::string target_;
  CancelFunc cancel_;
};

// Debian's sftp-server over pipes, as root: the walk and the copy through
// the SFTP file client.
class SftpWalkPeerTest : public testing::Test {
 protected:
  SftpWalkPeerTest() : client(server.Connect({sftp::UseConcurrentReads(true), sftp::UseConcurrentWrites(true)})) {}
  // Runs before the members are destroyed, so the client is closed while the server object still
  // exists.
  ~SftpWalkPeerTest() override { client.Close(); }
  // Must stay declared before client: members are initialized in this order, and client is built
  // from server.Connect().
  sftp::testing::SftpServerProcess server;
  SftpFileClient client;
  testpeer::TempDir dir{"tolvan-sftp-walk"};
};

TEST_F(SftpWalkPeerTest, LinksBackAreReportedAndOtherLinksFollowed) {
  const std::string d = dir.path();
  ::mkdir((d + "/top").c_str(), 0755);
  ::mkdir((d + "/top/sib").c_str(), 0755);
  std::ofstream(d + "/top/sib/s1") << "1";
  ::mkdir((d + "/top/w").c_str(), 0755);
  ::symlink("..", (d + "/top/w/up").c_str());
  ::symlink(".", (d + "/top/w/self").c_str());
  ::symlink("../sib", (d + "/top/w/tosib").c_str());
  // Two folders that link to each other are not ancestors of one another,
  // yet a walk through them would never end.
  ::mkdir((d + "/top/x").c_str(), 0755);
  ::mkdir((d + "/top/y").c_str(), 0755);
  ::symlink("../y", (d + "/top/x/toy").c_str());
  ::symlink("../x", (d + "/top/y/tox").c_str());

  std::vector<std::string> seen, errors;
  // The walk starts at w, so "up" resolves to the folder above it and "self" to w itself, both
  // loops, while "tosib" leads to a sibling that is neither and is entered.
  RecursionCommon(
      Context::Background(), client, {d + "/top/w"}, false, true,
      [&](CommonIterator&, const std::string& path, const FileInfo&) { seen.push_back(path.substr(d.size())); },
      [&](CommonIterator&, const std::string& path, const FileInfo&, std::exception_ptr err) {
        // The first 20 characters are exactly "symbolic link loop: "; the path is added without
        // the temporary folder's changing name.
        errors.push_back(ExceptionMessage(err).substr(0, 20) + path.substr(d.size()));
      });
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"symbolic link loop: /top/w/self", "symbolic link loop: /top/w/up"}));
  // s1 lies outside w, so it can only be seen if the walk went through the link.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/top/w/tosib/s1"), seen.end());

  seen.clear();
  errors.clear();
  // From x the walk goes through toy into y, where tox leads back to x. The walk came through x,
  // so tox is reported there and not entered.
  RecursionCommon(
      Context::Background(), client, {d + "/top/x"}, true, true,
      [&](CommonIterator&, const std::string& path, const FileInfo&) { seen.push_back(path.substr(d.size())); },
      [&](CommonIterator&, const std::string& path, const FileInfo&, std::exception_ptr) {
        errors.push_back(path.substr(d.size()));
      });
  EXPECT_EQ(errors, (std::vector<std::string>{"/top/x/toy/tox"}));

  // Without errorContinue the loop ends the walk with its error.
  EXPECT_THROW(RecursionCommon(
                   Context::Background(), client, {d + "/top/w"}, false, false,
                   [](CommonIterator&, const std::string&, const FileInfo&) {}, nullptr),
               Error);
}

TEST_F(SftpWalkPeerTest, CopyFileWithinTheClient) {
  const std::string d = dir.path();
  std::string data(50 << 20, '\0');
  // A fixed seed gives the same bytes on each run, and 50 MiB divides by 8, so the loop fills the
  // whole string.
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  { std::ofstream(d + "/src", std::ios::binary) << data; }
  CopyFileCommon(Context::Background(), client, d + "/src", d + "/dst");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 50 MiB.
  EXPECT_TRUE(ReadAll(d + "/dst") == data);

  // Onto a folder that is not there: the target's open fails.
  EXPECT_THROW(CopyFileCommon(Context::Background(), client, d + "/src", d + "/missing/dst"), sftp::NotExistError);

  // Cancelled after the first MiB: what was written is a prefix of the source.
  auto [ctx, cancel] = WithCancel(Context::Background());
  sftp::testing::SftpServerProcess second;
  CancellingClient cancelling(second.Connect(), d + "/part", cancel);
  // The copy checks the context before each write, so the write after the cancelling one is not
  // made and the copy throws instead.
  EXPECT_THROW(CopyFileCommon(ctx, cancelling, d + "/src", d + "/part"), CanceledError);
  cancelling.Close();
  std::string part = ReadAll(d + "/part");
  // The lower bound holds because the cancel comes only after 1 MiB was written; the upper bound
  // shows that the copy stopped early.
  EXPECT_GE(part.size(), size_t(1 << 20));
  EXPECT_LT(part.size(), data.size());
  EXPECT_TRUE(data.compare(0, part.size(), part) == 0);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ftputil
