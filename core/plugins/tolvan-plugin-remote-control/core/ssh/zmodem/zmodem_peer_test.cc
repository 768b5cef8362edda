// ZMODEM in the SSH terminal as the page drives it (test/pageclient/
// scenarios/ssh.js): lrzsz's sz and rz run on Debian's sshd on loopback,
// files land in a local folder through the page's transfer queue, uploads
// are posted with curl.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/common/testpeer/pipe_testing.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh {
namespace {

using json = nlohmann::ordered_json;

using testpeer::pipetest::RandomBytes;

class ZModemTerminalPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      signal(SIGPIPE, SIG_IGN);
      sshd_ = new testpeer::Sshd();
      pageclient::Backend::Shared().Register("remote-control", registerRoutes);
    });
  }

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/sz")) GTEST_SKIP() << "lrzsz is not installed";
    const passwd* pw = getpwnam(sshd_->user().c_str());
    ASSERT_NE(pw, nullptr);
    // The account's own folder on the host, with the files to send.
    hostDir_ = sshd_->dir() + "/home/z" + std::to_string(++count_);
    std::filesystem::create_directories(hostDir_ + "/sub");
    for (const std::string& d : {hostDir_, hostDir_ + "/sub"}) ASSERT_EQ(::chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
    Put("f1", RandomBytes(1000, 1), 0644);
    Put("a b 中.bin", RandomBytes(200000, 2), 0644);
    Put("suid", RandomBytes(1234, 3), 04777);
    Put("esc.bin", "escaped", 0644);
    // Large and quick to make: zeros, which the sender escapes into twice as many bytes.
    std::filesystem::resize_file(Put("big", "", 0644), 200ull << 20);
    local_ = std::make_unique<testpeer::TempDir>("zmodem-local-");
    local_->Write("f1", "old", 0644);
    std::filesystem::create_directory(local_->path() + "/inner");
  }

  std::string Put(const std::string& name, const std::string& data, mode_t mode) {
    std::string path = hostDir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
    return path;
  }

  void Run(const std::string& scenario) {
    json other = {{"reqId", "x"}, {"confId", "y"}, {"filename", "z"}, {"fileSize", 1}};
    json args = {{"port", sshd_->port()},
                 {"user", sshd_->user()},
                 {"password", sshd_->password()},
                 {"hostDir", hostDir_},
                 {"localDir", local_->path()},
                 {"f1Size", 1000},
                 {"f2Size", 200000},
                 {"foreignToken", util::AesEncryptJson(nlohmann::json(other), std::string(24, 'k'))}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh", scenario, args.dump(), 300);
    EXPECT_TRUE(r.ok) << r.output;
  }

  static inline testpeer::Sshd* sshd_;
  static inline int count_ = 0;
  std::string hostDir_;
  std::unique_ptr<testpeer::TempDir> local_;
};

TEST_F(ZModemTerminalPeerTest, Downloads) { Run("zmodemDownloads"); }
TEST_F(ZModemTerminalPeerTest, Uploads) { Run("zmodemUploads"); }
TEST_F(ZModemTerminalPeerTest, AbortsAndRefusals) { Run("zmodemAborts"); }
TEST_F(ZModemTerminalPeerTest, GoneOrBrokenFarEnds) { Run("zmodemDeadEnds"); }

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
