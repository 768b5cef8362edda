// The host-key check against Debian's sshd, started on a loopback port with
// host keys made at test time.
#include <libssh/libssh.h>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/sshutil/sshutil_testing.h"
#include "core/common/util/util.h"

namespace tolvan::sshutil {
namespace {

using testing::Slurp;

// Connects through libssh far enough to get the server's host key, preferring
// the given host-key algorithms.
SshPublicKey ServerKey(uint16_t port, const char* hostKeys) {
  ssh_session s = ssh_new();
  bool noConfig = false;
  unsigned int p = port;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeys);
  if (ssh_connect(s) != SSH_OK) {
    std::string err = ssh_get_error(s);
    ssh_free(s);
    throw Error("ssh connect: " + err);
  }
  ssh_key key = nullptr;
  ssh_get_server_publickey(s, &key);
  SshPublicKey k = PublicKeyFromSsh(key);
  ssh_key_free(key);
  ssh_disconnect(s);
  ssh_free(s);
  return k;
}

class KnownHostsPeerTest : public testing::KnownHostsTest {};

TEST_F(KnownHostsPeerTest, NewKnownAndChangedHostKeys) {
  testpeer::Sshd server;
  std::string hostname = "localhost:" + std::to_string(server.port());
  std::string remote = "127.0.0.1:" + std::to_string(server.port());
  auto confirm = std::make_shared<KnownHostConfirm>();
  std::vector<KnownHostConfirm> questions;
  bool allow = true;
  confirm->HandleFunc([&] {
    questions.push_back(*confirm);
    confirm->Allow = allow;
    confirm->Persist = true;
  });
  auto check = WaitConfirmHostKeyCallback(std::nullopt, confirm);

  // A new host: asked, accepted, remembered under both names.
  SshPublicKey first = ServerKey(server.port(), "ssh-ed25519");
  EXPECT_EQ(first.type + " " + util::Base64StdEncode(first.blob), server.PublicLine("ed25519"));
  check(hostname, remote, first);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].WantConfirm);
  EXPECT_FALSE(questions[0].KeyChanged);
  std::string port = std::to_string(server.port());
  EXPECT_EQ(Slurp(KnownHostsPath()), "[localhost]:" + port + " " + server.PublicLine("ed25519") + "\r\n[127.0.0.1]:" +
                                         port + " " + server.PublicLine("ed25519") + "\r\n");

  // The same key later: told, not asked.
  allow = false;
  check(hostname, remote, ServerKey(server.port(), "ssh-ed25519"));
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_FALSE(questions[1].WantConfirm);

  // The server's RSA key, signed with rsa-sha2 as Debian's sshd requires.
  SshPublicKey rsa = ServerKey(server.port(), "rsa-sha2-512,rsa-sha2-256");
  EXPECT_EQ(rsa.type, "ssh-rsa");
  EXPECT_EQ(rsa.type + " " + util::Base64StdEncode(rsa.blob), server.PublicLine("rsa"));

  // A changed key: asked as a change, with the remembered fingerprint; refused first.
  std::string oldFingerprint = server.Fingerprint("ed25519");
  server.ReplaceEd25519Key();
  SshPublicKey second = ServerKey(server.port(), "ssh-ed25519");
  ASSERT_NE(second, first);
  EXPECT_THROW(check(hostname, remote, second), Error);
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_TRUE(questions[2].WantConfirm);
  EXPECT_TRUE(questions[2].KeyChanged);
  EXPECT_EQ(questions[2].KnownKeyType, "ssh-ed25519");
  EXPECT_EQ(questions[2].KnownFingerprint, oldFingerprint);
  EXPECT_EQ(FingerprintSHA256(second), server.Fingerprint("ed25519"));

  allow = true;
  check(hostname, remote, second);
  EXPECT_EQ(Slurp(KnownHostsPath()), "[localhost]:" + port + " " + server.PublicLine("ed25519") + "\r\n[127.0.0.1]:" +
                                         port + " " + server.PublicLine("ed25519") + "\r\n");
}

}  // namespace
}  // namespace tolvan::sshutil
