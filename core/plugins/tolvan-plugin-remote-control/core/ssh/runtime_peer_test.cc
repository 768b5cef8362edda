// The assistant's runtime on a terminal connection as the page drives it
// (test/pageclient/scenarios/ssh-runtime.js): Debian's sshd with SFTP (its
// sftp-server logging each session) and without, and a scripted asyncssh
// host whose commands end without an exit status.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/hostile_sftp_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/routes_testing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/runtime.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::ssh {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The home folder from the user database, or an empty string for an unknown user. getpwnam returns
// shared storage, so the value is copied out at once.
std::string Home(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

class RuntimePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Writing to a connection the peer has closed would otherwise end the whole test binary by
      // signal. Ignored, it comes back as an EPIPE error.
      signal(SIGPIPE, SIG_IGN);
      // Downloads give files the source's bits under this mask.
      ::umask(022);
      // The login user of the sshd may differ from the one running the tests, and has to be able
      // to enter this folder to reach the files in it.
      dir_ = new testpeer::TempDir("ssh-runtime-");
      ::chmod(dir_->path().c_str(), 0755);
      sftpLog_ = dir_->path() + "/sftp.log";
      // The log is created beforehand and made writable for everyone, since sftp-server appends to
      // it as the login user.
      std::ofstream(sftpLog_).flush();
      ::chmod(sftpLog_.c_str(), 0666);
      testpeer::SshdOptions opt;
      // The helper's own SFTP setting stays off because extraConfig brings the subsystem line.
      // With -e the server logs to stderr, which the line appends to sftpLog_.
      opt.sftp = false;
      opt.extraConfig = "Subsystem sftp " +
                        testpeer::FindProgram({"sftp-server"}, {"/usr/lib/openssh", "/usr/libexec/openssh"}) +
                        " -e -l INFO 2>>" + sftpLog_ + "\n";
      sshd_ = new testpeer::Sshd(opt);
      testpeer::SshdOptions plain;
      plain.sftp = false;
      noSftp_ = new testpeer::Sshd(plain);
      big_ = dir_->path() + "/big.bin";
      {
        std::ofstream f(big_, std::ios::binary);
        // Seeking to the last position and writing one byte gives a file of 41,943,040 bytes that
        // reads as zeros up to its final "x", without writing them all.
        f.seekp((40 << 20) - 1);
        f.put('x');
      }
      ::chmod(big_.c_str(), 0644);
      // Large enough that a download is still running when it is stopped.
      huge_ = dir_->path() + "/huge.bin";
      {
        std::ofstream f(huge_, std::ios::binary);
        // Made the same way, so that 4 GiB need hardly any disk space where the file system
        // supports holes.
        f.seekp(kHugeSize - 1);
        f.put('x');
      }
      ::chmod(huge_.c_str(), 0644);
      asyncPort_ = testpeer::FreePort();
      testpeer::ProcessOptions popt;
      popt.logFile = dir_->path() + "/nostatus.log";
      scripted_ = new testpeer::Process({"/usr/bin/python3", std::string(TOLVAN_SSH_TESTDATA) + "/nostatus_server.py",
                                         std::to_string(asyncPort_), sshd_->password()},
                                        popt);
      // The scripted host needs time to start. If its port does not open in 30 seconds, the end of
      // its log goes into the error, as the reason would otherwise be lost with the temporary
      // folder.
      if (!testpeer::WaitPort(asyncPort_, 30s))
        throw std::runtime_error("scripted server did not start: " + testpeer::Tail(popt.logFile));
      ServeRemoteControlRoutes();
      pageclient::Backend::Shared().Register("remote-control", registerTestRoutes);
    });
  }

  // The servers go before the folder, which holds the logs they write and the files they serve.
  static void TearDownTestSuite() {
    delete scripted_;
    delete noSftp_;
    delete sshd_;
    delete dir_;
    scripted_ = nullptr;
    noSftp_ = sshd_ = nullptr;
    dir_ = nullptr;
  }

  // Builds the arguments the scenarios share. A test that needs another host or user copies them
  // and replaces single keys.
  static json Args() {
    return {{"port", sshd_->port()},      {"user", sshd_->user()},      {"password", sshd_->password()},
            {"home", Home(sshd_->user())}, {"noSftpPort", noSftp_->port()}, {"asyncPort", asyncPort_},
            {"big", big_}, {"huge", huge_}, {"hugeSize", kHugeSize}};
  }
  static void Run(const std::string& scenario, json args = Args(), int timeoutSeconds = 180) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "ssh-runtime", scenario, args.dump(),
                                     timeoutSeconds);
    // A failed scenario shows the page client's output, which is where the reason stands; this
    // side only knows that it failed.
    EXPECT_TRUE(r.ok) << r.output;
  }
  static std::string SftpLog() {
    std::ifstream in(sftpLog_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline testpeer::TempDir* dir_;
  static inline testpeer::Sshd *sshd_, *noSftp_;
  static inline testpeer::Process* scripted_;
  static inline uint16_t asyncPort_;
  static inline std::string sftpLog_, big_, huge_;
  // The cast comes before the shift because 4 << 30 does not fit in an int. The value is
  // 4,294,967,296.
  static constexpr int64_t kHugeSize = int64_t(4) << 30;
};

// A wait on a background command returns once its caller's context ends:
// one that had ended before the wait began, and one that several waits on
// the same command share (as when the terminal closes). A wait that hangs
// fails the test binary.
TEST_F(RuntimePeerTest, WaitEndsWithItsContext) {
  using testpeer::Within;
  sshclient::Config cfg;
  cfg.User = sshd_->user();
  cfg.Auth = {sshclient::Password(sshd_->password())};
  cfg.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  auto conn = net::DialTcp(Context(), sshd_->host(), sshd_->port());
  auto client = sshclient::Client::Connect(Context(), conn, net::JoinHostPort(sshd_->host(), sshd_->port()), cfg);
  // The manager gets a context of its own, so that ending a wait's context below leaves the
  // command running.
  auto [root, closeRoot] = WithCancel(Context());
  runtimeCommandManager mgr(root, std::make_shared<runtimeSSHClientAdapter>(client));
  runtimeCommandExecRequest req;
  // The sleep is longer than the 20 seconds each step is given. A wait that merely lasted until
  // the command ended would therefore miss its limit instead of passing.
  req.Command = "sleep 60";
  req.RunInBackground = true;
  std::string id = mgr.Execute(Context(), &req).ShellID;
  ASSERT_FALSE(id.empty());

  auto [ended, end] = WithCancel(Context());
  end();
  Within(20s, "wait with an ended context", [&] { EXPECT_THROW(mgr.Wait(ended, id), runtimeCommandError); });

  // The waits and the cancel race with each other, so the round is repeated: ten rounds of six
  // waits that share one context.
  for (int round = 0; round < 10; round++) {
    auto [shared, closeShared] = WithCancel(Context());
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; i++)
      waiters.emplace_back([&, ctx = shared] { EXPECT_THROW(mgr.Wait(ctx, id), runtimeCommandError); });
    // Gives the threads time to enter their wait. One that comes late meets a context that has
    // already ended, and has to throw just the same.
    std::this_thread::sleep_for(50ms);
    // The cancel is timed by itself, since it could hang too if it had to wait for something a
    // waiter holds.
    Within(20s, "cancel under concurrent waits", [&, cancel = closeShared] { cancel(); });
    Within(20s, "concurrent waits", [&] {
      for (auto& w : waiters) w.join();
    });
  }
  // After 61 cancelled waits the command must still be there to kill: a wait gives up on its own
  // and does not take the command with it.
  EXPECT_TRUE(mgr.Kill(id).Killed);
  mgr.Close();
  closeRoot();
  client->Close();
}

TEST_F(RuntimePeerTest, ForegroundCommands) { Run("runtimeForeground"); }

TEST_F(RuntimePeerTest, BackgroundCommands) { Run("runtimeBackground"); }

TEST_F(RuntimePeerTest, CommandsWithoutExitStatus) {
  json a = Args();
  a["user"] = "anyone";
  Run("runtimeNoStatus", a);
}

TEST_F(RuntimePeerTest, FileRequests) { Run("runtimeFiles"); }

TEST_F(RuntimePeerTest, FirstFileRequestsShareOneClient) {
  // Counts SFTP sessions by the server's log lines. Stepping one position on after each find keeps
  // the search from meeting the same line again.
  auto count = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("session opened", at)) != std::string::npos; at++) n++;
    return n;
  };
  // The log gathers the sessions of earlier tests as well, so only the growth during this scenario
  // is compared.
  size_t before = count(SftpLog());
  Run("runtimeSharedClient");
  EXPECT_EQ(count(SftpLog()) - before, 1u) << SftpLog();
}

TEST_F(RuntimePeerTest, FileRequestsOverShellCommands) {
  json a = Args();
  // The main port now leads to the host without SFTP, so the scenario's file requests have to work
  // by shell commands.
  a["port"] = noSftp_->port();
  a["user"] = noSftp_->user();
  a["password"] = noSftp_->password();
  Run("runtimeNoSftp", a);
}

TEST_F(RuntimePeerTest, GlobAndGrep) { Run("runtimeSearch"); }

TEST_F(RuntimePeerTest, GlobWithoutSftp) {
  json a = Args();
  // Only the login and the home folder change here; the port without SFTP is already among the
  // arguments as "noSftpPort".
  a["user"] = noSftp_->user();
  a["password"] = noSftp_->password();
  a["home"] = Home(noSftp_->user());
  Run("runtimeSearchNoSftp", a);
}

// Files and trees both ways through "scpTransfer" on the page's queue, and a
// scripted SFTP host whose listing climbs out of the folder it lists.
TEST_F(RuntimePeerTest, DirectoryTransfers) {
  testpeer::TempDir local("ssh-runtime-xfer-"), remote("ssh-runtime-hostile-");
  std::filesystem::create_directories(remote.path() + "/hostile");
  // An ordinary file stands beside whatever the scripted server adds to its listings, so the
  // scenario also has an entry that can be copied.
  std::ofstream(remote.path() + "/hostile/ok.txt") << "ok";
  ftp::testing::HostileSftpServer server(TOLVAN_HOSTILE_SFTP, remote.path());
  json a = Args();
  a["local"] = local.path();
  a["hostile"] = remote.path() + "/hostile";
  a["hostilePort"] = server.port;
  a["hostilePassword"] = server.password;
  Run("runtimeTransfers", a, 300);
}

TEST_F(RuntimePeerTest, DirectoryTransferStops) {
  testpeer::TempDir local("ssh-runtime-stop-");
  json a = Args();
  a["local"] = local.path();
  Run("runtimeTransferStops", a, 300);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
