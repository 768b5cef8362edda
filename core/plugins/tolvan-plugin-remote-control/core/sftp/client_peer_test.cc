// The connection against Debian's sftp-server: over pipes, through sshd's
// sftp subsystem, and as a server command run through sudo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testpeer::Sshd;

// Logs in by public key as the given user on the test sshd. The host key callback returns without
// looking at the key, so any server key passes. NewClient takes the connection by reference, so
// the tests hold the result in a local declared before their SFTP clients, which are then
// destroyed first.
std::shared_ptr<sshclient::Client> SshAs(const std::string& user) {
  const Sshd& sshd = Sshd::Shared();
  sshclient::Config config;
  config.User = user;
  config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
  config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  auto conn = net::DialTcp({}, sshd.host(), sshd.port());
  return sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
}

// Sends a bare STAT through sendPacket rather than Client::Stat, so the tests exercise the
// transport itself. An ATTRS reply ends the lambda without a throw, and its attributes are not
// parsed.
std::string StatError(Client& c, const std::string& path) {
  return ErrorOf([&] {
    sshFxpStatPacket p;
    p.ID = c.nextID();
    p.Path = path;
    auto [typ, data] = c.sendPacket(nullptr, p);
    // Normalising turns status code 2 into NotExistError, so a missing path reads "file does not
    // exist" and not the server's own wording.
    if (typ == sshFxpStatus) std::rethrow_exception(normaliseError(unmarshalStatus(p.ID, data)));
    if (typ != sshFxpAttrs) throw unimplementedPacketErr(typ);
  });
}

TEST(SftpClientPeerTest, SftpServerOverPipes) {
  testing::SftpServerProcess server;
  auto c = server.Connect();
  EXPECT_FALSE(c->ext.empty());
  EXPECT_EQ(c->ext.count("posix-rename@openssh.com"), 1u);
  EXPECT_EQ(StatError(*c, "/"), "no error");
  EXPECT_EQ(StatError(*c, "/no/such/path"), "file does not exist");
  c->Close();
  // Wait reports what ended the receive task, here the end of the stream that followed Close.
  EXPECT_EQ(ErrorOf([&] { c->Wait(); }), "EOF");
}

TEST(SftpClientPeerTest, KilledServerFailsEveryWaiter) {
  testing::SftpServerProcess server;
  auto c = server.Connect();
  // A stopped server keeps its pipes open but answers nothing, so the requests below stay pending
  // until the kill.
  server.Kill(SIGSTOP);
  std::vector<std::string> errs(10);
  std::vector<std::thread> waiters;
  // The index is captured by value and errs already has its ten elements, so the threads write to
  // separate strings without a lock.
  for (int i = 0; i < 10; i++) waiters.emplace_back([&, i] { errs[size_t(i)] = StatError(*c, "/"); });
  // Gives the ten threads time to send their requests before the server dies; a later one would
  // test the already closed connection instead.
  std::this_thread::sleep_for(300ms);
  server.Kill(SIGKILL);
  for (auto& t : waiters) t.join();
  for (const auto& e : errs) EXPECT_EQ(e, "connection lost");
  EXPECT_EQ(ErrorOf([&] { c->Wait(); }), "EOF");
  // A request made after the end must fail at once, not wait for a reply that cannot come.
  EXPECT_EQ(StatError(*c, "/"), "connection lost");
}

TEST(SftpClientPeerTest, SubsystemOfTheSshConnection) {
  auto ssh = SshAs(Sshd::Shared().user());
  auto c = Client::NewClient(*ssh, {Charset("UTF-8"), UseConcurrentWrites(true), UseConcurrentReads(true)});
  EXPECT_EQ(c->charset, "UTF-8");
  EXPECT_TRUE(c->useConcurrentWrites);
  // The option takes the positive sense while the field stores the negative, so true has to arrive
  // here as false.
  EXPECT_FALSE(c->disableConcurrentReads);
  EXPECT_EQ(StatError(*c, "/tmp"), "no error");
}

TEST(SftpClientPeerTest, ServerCommandThroughSudo) {
  const Sshd& sshd = Sshd::Shared();
  testing::SudoRule rule(sshd.user());
  testpeer::TempDir secret("sftp-root-only");
  ::chmod(secret.path().c_str(), 0700);
  std::string file = secret.Write("inside", "x");
  auto ssh = SshAs(sshd.user());

  auto plain = Client::NewClient(*ssh);
  // Mode 0700 on the folder keeps the login user out. This refusal is the baseline that gives the
  // success through sudo below its meaning.
  EXPECT_EQ(StatError(*plain, file), "permission denied");

  // With -S, sudo reads the password from standard input, the same stream that carries the SFTP
  // requests afterwards.
  std::string cmd = "sudo -S " + testing::SudoRule::ServerPath();
  auto asRoot = Client::NewClientCustomCmd(sshd.password(), *ssh, cmd);
  EXPECT_EQ(StatError(*asRoot, file), "no error");

  // A command with "sudo " that asks nothing: the handshake waits out the second.
  std::string quiet = "echo 'sudo ' > /dev/null; exec " + testing::SudoRule::ServerPath();
  auto t0 = Clock::now();
  auto waited = Client::NewClientCustomCmd("unused", *ssh, quiet);
  auto took = Clock::now() - t0;
  // The lower bound proves that the full second was waited out; the upper one leaves 1.5 seconds
  // for starting the session and the handshake.
  EXPECT_GE(took, 1000ms);
  EXPECT_LE(took, 2500ms);
  EXPECT_EQ(StatError(*waited, "/tmp"), "no error");

  // Without a password nothing reads standard error and nothing waits.
  t0 = Clock::now();
  auto direct = Client::NewClientCustomCmd("", *ssh, quiet);
  // The limit lies below the one-second wait, so the same command passes only if that wait was
  // skipped.
  EXPECT_LT(Clock::now() - t0, 900ms);
  EXPECT_EQ(StatError(*direct, "/tmp"), "no error");
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp
