// The SSH client against Debian's sshd on a loopback port of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/common/testpeer/sshd.h"
#include "core/common/tls/testserver.h"
#include "core/common/util/sshclient/sshclient.h"

namespace tolvan::sshclient {
namespace {

using namespace std::chrono_literals;
using testpeer::Sshd;

sshutil::HostKeyCallback AcceptAnyKey() {
  return [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
}

Config KeyConfig(const std::string& user, const std::string& type = "ed25519") {
  Config c;
  c.User = user;
  c.Auth = {PublicKeys({sshutil::GetSigner(Sshd::Shared().RootKeyPem(type), "")})};
  c.HostKeyCallback = AcceptAnyKey();
  return c;
}

std::shared_ptr<Client> Connect(Config config, const Context& ctx = {}) {
  const Sshd& sshd = Sshd::Shared();
  auto conn = net::DialTcp(ctx, sshd.host(), sshd.port());
  return Client::Connect(ctx, conn, net::JoinHostPort(sshd.host(), sshd.port()), std::move(config));
}

// The test account's client that the tests share.
std::shared_ptr<Client> Shared() {
  static std::shared_ptr<Client> client = Connect(KeyConfig(Sshd::Shared().user()));
  return client;
}

std::string ReadAll(myioutil::Reader& r) {
  std::string out;
  char buf[16384];
  for (size_t n; (n = r.Read(buf, sizeof(buf))) > 0;) out.append(buf, n);
  return out;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class SshClientPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Sshd::Shared(); }
};

TEST_F(SshClientPeerTest, ExecStreamsAndExitStatus) {
  struct Case {
    std::string cmd, out, err, wait;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", "out", "err", "Process exited with status 3"},
      {"printf x; kill -TERM $$", "x", "", "Process exited with status 143 from signal TERM"},
      {"echo hi", "hi\n", "", "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto s = Shared()->NewSession();
    auto out = s->StdoutPipe();
    auto err = s->StderrPipe();
    s->Start(c.cmd);
    std::string gotErr;
    std::thread t([&] { gotErr = ReadAll(*err); });
    EXPECT_EQ(ReadAll(*out), c.out);
    t.join();
    EXPECT_EQ(gotErr, c.err);
    EXPECT_EQ(ErrorOf([&] { s->Wait(); }), c.wait);
  }
}

TEST_F(SshClientPeerTest, StdinCloseSendsEof) {
  auto s = Shared()->NewSession();
  auto in = s->StdinPipe();
  auto out = s->StdoutPipe();
  s->Start("wc -c");
  std::string block(1 << 20, 'x');
  for (int i = 0; i < 10; i++) in->Write(block);
  in->Close();
  EXPECT_EQ(ReadAll(*out), "10485760\n");
  s->Wait();
}

}  // namespace
}  // namespace tolvan::sshclient
