// trzsz in the SSH terminal as the page drives it (test/pageclient/
// scenarios/ssh.js): the npm package's trz and tsz run by nodejs on Debian's
// sshd, tmux on the host, a fake dialog program that answers from a file,
// and Xvfb with xclip for the clipboard.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/common/testpeer/pipe_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using testpeer::pipetest::RandomBytes;

// Missing parent folders are made first, and an existing file is replaced. The stream is a
// temporary, so the data is written and closed before chmod; chmod then sets the exact mode, which
// creation alone would leave to the umask.
void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Readable by every account: folders 0755, files 0644.
void OpenUp(const std::string& root) {
  ::chmod(root.c_str(), 0755);
  // The walk leaves out root itself, hence the separate chmod before it. Scripts lose their
  // execute bits here, so a caller must set those again afterwards.
  for (auto& e : fs::recursive_directory_iterator(root))
    ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
}

class TrzszTerminalPeerTest : public ::testing::Test {
 protected:
  // Runs its body once per process. When the npm install fails it returns early and the pointers
  // below stay null, which is why SetUp skips before it touches sshd_.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      signal(SIGPIPE, SIG_IGN);
      npmError_ = pageclient::EnsureNpmInstalled();
      if (!npmError_.empty()) return;
      xvfb_ = new testpeer::Xvfb();
      setenv("DISPLAY", xvfb_->display().c_str(), 1);
      tmp_ = new testpeer::TempDir("trzsz-peer-");
      std::string pkg = tmp_->path() + "/trzsz";
      fs::copy(pageclient::NpmModulesDir() + "/trzsz", pkg, fs::copy_options::recursive);
      std::string bin = tmp_->path() + "/bin", fake = tmp_->path() + "/fake";
      // Each wrapper execs node, so node takes the shell's place and its exit status is the
      // tool's; "$@" keeps arguments with spaces whole.
      for (const char* tool : {"trz", "tsz"})
        Put(bin + "/" + tool, "#!/bin/sh\nexec /usr/bin/node " + pkg + "/bin/" + tool + ".js \"$@\"\n", 0755);
      answer_ = tmp_->path() + "/answer";
      // Until a test writes a path here, the dialog program exits with 1, as a cancel does.
      Put(answer_, "CANCEL");
      // The dialog program: the test's answer, or a cancel.
      Put(fake + "/zenity", "#!/bin/sh\n[ \"$(cat " + answer_ + ")\" = CANCEL ] && exit 1\ncat " + answer_ + "\necho\n",
          0755);
      OpenUp(tmp_->path());
      // Must come after OpenUp, which has just set these scripts to 0644. The answer file gets its
      // wider mode afterwards for the same reason.
      for (const char* p : {"/bin/trz", "/bin/tsz", "/fake/zenity"}) ::chmod((tmp_->path() + p).c_str(), 0755);
      ::chmod(answer_.c_str(), 0666);
      const char* path = std::getenv("PATH");
      // The fake folder goes first, so a lookup of zenity finds the script before an installed
      // one.
      setenv("PATH", (fake + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
      testpeer::SshdOptions opt;
      // Sessions on the test sshd find the trz and tsz wrappers by name through this PATH; the
      // fake dialog is not on it.
      opt.extraConfig = "SetEnv PATH=" + bin + ":/usr/bin:/bin\n";
      sshd_ = new testpeer::Sshd(opt);
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }

  void SetUp() override {
    if (!npmError_.empty()) GTEST_SKIP() << "trzsz tools not installed: " << npmError_;
    const passwd* pw = getpwnam(sshd_->user().c_str());
    ASSERT_NE(pw, nullptr);
    // The counter gives each test its own host folder: t1, then t2.
    hostDir_ = sshd_->dir() + "/home/t" + std::to_string(++count_);
    Put(hostDir_ + "/f.bin", RandomBytes(5 << 20, 1));
    Put(hostDir_ + "/tree/top.txt", "top");
    Put(hostDir_ + "/tree/a/b/deep.bin", RandomBytes(100000, 2));
    fs::create_directories(hostDir_ + "/tree/empty");
    for (const char* d : {"up1", "up2", "up3", "up5"}) fs::create_directories(hostDir_ + "/" + d);
    longName_ = "a-rather-long-file-name-that-will-not-fit-into-a-narrow-progress-line-of-the-terminal-at-all.bin";
    Put(hostDir_ + "/" + longName_, "");
    // Growing the empty file gives 200 MiB that reads as zeros, without writing that much data.
    fs::resize_file(hostDir_ + "/" + longName_, 200ull << 20);
    for (auto& e : fs::recursive_directory_iterator(hostDir_))
      if (::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) FAIL() << "chown " << e.path();
    // The recursive walk above does not visit hostDir_ itself, so it gets its owner here; the
    // login user can then create files in it.
    ASSERT_EQ(::chown(hostDir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    local_ = std::make_unique<testpeer::TempDir>("trzsz-local-");
    Put(local_->path() + "/one.bin", RandomBytes(300000, 3));
    Put(local_->path() + "/two.txt", "two\n");
    Put(local_->path() + "/updir/sub/x.txt", "x");
  }

  static inline std::string npmError_;
  static inline testpeer::Xvfb* xvfb_;
  static inline testpeer::TempDir* tmp_;
  static inline testpeer::Sshd* sshd_;
  static inline std::string answer_;
  static inline int count_ = 0;
  std::string hostDir_, longName_;
  std::unique_ptr<testpeer::TempDir> local_;
};

TEST_F(TrzszTerminalPeerTest, Transfers) {
  json args = {{"port", sshd_->port()},    {"user", sshd_->user()},      {"password", sshd_->password()},
               {"hostDir", hostDir_},      {"localDir", local_->path()}, {"answerFile", answer_},
               {"longName", longName_},    {"binDir", tmp_->path() + "/bin"}};
  // The checks are made in the scenario; this side sees only its verdict and prints its output on
  // failure.
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", "trzszTransfers", args.dump(), 600);
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
