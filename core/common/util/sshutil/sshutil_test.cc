#include "core/common/util/sshutil/sshutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs_testing.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshutil/sshutil_testing.h"
#include "core/common/util/util.h"

namespace tolvan::sshutil {
namespace {

namespace fs = std::filesystem;
using testing::KnownHostsTest;
using testing::Slurp;

SshPublicKey FakeKey(const std::string& type, char fill) {
  auto be = [](uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16 & 0xff), char(n >> 8 & 0xff), char(n & 0xff)};
  };
  return PublicKeyFromBlob(be(uint32_t(type.size())) + type + be(32) + std::string(32, fill));
}

TEST(KnownHostsFormatTest, NormalizedAddressesAndLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example.org:22", "example.org"}, {"example.org", "example.org"},       {"example.org:2222", "[example.org]:2222"},
      {"[example.org]:22", "example.org"}, {"[::1]:22", "::1"},             {"[fe80::1]:2222", "[fe80::1]:2222"},
      {"2001:db8::1", "2001:db8::1"},      {"[10.0.0.1]", "10.0.0.1"},       {"203.0.113.5:22", "203.0.113.5"},
  };
  for (auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.want) << c.in;

  SshPublicKey k = FakeKey("ssh-ed25519", 'k');
  EXPECT_EQ(k.type, "ssh-ed25519");
  EXPECT_EQ(KnownHostsLine("example.org:2222", k), "[example.org]:2222 ssh-ed25519 " + util::Base64StdEncode(k.blob));
  EXPECT_THROW(PublicKeyFromBlob(std::string("\0\0\0\x09short", 9)), Error);
  EXPECT_EQ(FingerprintSHA256(k).rfind("SHA256:", 0), 0u);
  EXPECT_EQ(FingerprintSHA256(k).find('='), std::string::npos);
}

TEST_F(KnownHostsTest, AppendWritesOneLinePerNameWithCrLf) {
  SshPublicKey k = FakeKey("ssh-ed25519", 'a');
  std::string b64 = util::Base64StdEncode(k.blob);
  EXPECT_FALSE(CheckKnownHosts("example.org:22", "203.0.113.5:22", k));
  AppendKnownHosts("example.org:22", "203.0.113.5:22", k);
  EXPECT_EQ(Slurp(KnownHostsPath()),
            "example.org ssh-ed25519 " + b64 + "\r\n203.0.113.5 ssh-ed25519 " + b64 + "\r\n");
  struct stat st;
  ASSERT_EQ(::stat(KnownHostsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(CheckKnownHosts("example.org:22", "198.51.100.7:22", k));  // the name still matches
  EXPECT_TRUE(CheckKnownHosts("other.example:22", "203.0.113.5:22", k));  // so does the address
  EXPECT_FALSE(CheckKnownHosts("example.org:2222", "203.0.113.5:2222", k));
  AppendKnownHosts("example.org:22", "203.0.113.5:22", k);  // known: nothing written
  AppendKnownHosts("[::1]:2200", "[::1]:2200", k);           // the same name twice: one line
  EXPECT_EQ(Slurp(KnownHostsPath()), "example.org ssh-ed25519 " + b64 + "\r\n203.0.113.5 ssh-ed25519 " + b64 +
                                         "\r\n[::1]:2200 ssh-ed25519 " + b64 + "\r\n");
}

TEST_F(KnownHostsTest, EntryKilledBeforeItsRenameLeavesTheOldFile) {
  SshPublicKey k = FakeKey("ssh-ed25519", 'a');
  AppendKnownHosts("example.org:22", "203.0.113.5:22", k);
  std::string before = Slurp(KnownHostsPath());
  // A new host and a changed key (which rewrites the file) alike.
  EXPECT_TRUE(localfs::testing::KilledBeforePublish([&] { AppendKnownHosts("new.example:22", "", k); }));
  EXPECT_TRUE(localfs::testing::KilledBeforePublish(
      [&] { AppendKnownHosts("example.org:22", "203.0.113.5:22", FakeKey("ssh-ed25519", 'b')); }));
  EXPECT_EQ(Slurp(KnownHostsPath()), before);
}

TEST_F(KnownHostsTest, KnownKeyStillAsksButNeedsNoAnswer) {
  SshPublicKey k = FakeKey("ssh-ed25519", 'b');
  AppendKnownHosts("host.example:22", "192.0.2.1:22", k);
  auto confirm = std::make_shared<KnownHostConfirm>();
  int asked = 0;
  confirm->HandleFunc([&] {
    asked++;
    EXPECT_FALSE(confirm->WantConfirm);
    EXPECT_FALSE(confirm->KeyChanged);
    EXPECT_EQ(confirm->Hostname, "host.example:22");
    EXPECT_EQ(confirm->PublicKey, k);
    confirm->Allow = false;  // not consulted for a known key
  });
  EXPECT_NO_THROW(WaitConfirmHostKeyCallback(std::nullopt, confirm)("host.example:22", "192.0.2.1:22", k));
  EXPECT_EQ(asked, 1);
}

TEST_F(KnownHostsTest, UnknownKeyNeedsTheUsersYes) {
  SshPublicKey k = FakeKey("ssh-ed25519", 'c');
  auto confirm = std::make_shared<KnownHostConfirm>();
  auto check = WaitConfirmHostKeyCallback(std::nullopt, confirm);
  try {
    check("new.example:22", "192.0.2.2:22", k);  // no hook at all
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ssh: non-certificate host key");
  }
  confirm->HandleFunc([&] {
    EXPECT_TRUE(confirm->WantConfirm);
    EXPECT_FALSE(confirm->KeyChanged);
    confirm->Allow = false;
  });
  EXPECT_THROW(check("new.example:22", "192.0.2.2:22", k), Error);
  confirm->HandleFunc([] { throw Error("page went away"); });
  EXPECT_THROW(check("new.example:22", "192.0.2.2:22", k), Error);
  EXPECT_FALSE(fs::exists(KnownHostsPath()));

  // Allowed once, not remembered; then allowed and remembered under the alias.
  confirm->HandleFunc([&] { confirm->Allow = true; });
  EXPECT_NO_THROW(check("new.example:22", "192.0.2.2:22", k));
  EXPECT_FALSE(fs::exists(KnownHostsPath()));
  confirm->HandleFunc([&] {
    confirm->Allow = true;
    confirm->Persist = true;
  });
  auto aliased = WaitConfirmHostKeyCallback(KnownHostAlias{"alias.example:22", "10.1.1.1:22"}, confirm);
  aliased("new.example:22", "192.0.2.2:22", k);
  EXPECT_EQ(confirm->Hostname, "alias.example:22");
  EXPECT_TRUE(CheckKnownHosts("alias.example:22", "", k));
  EXPECT_TRUE(CheckKnownHosts("10.1.1.1:22", "", k));
  EXPECT_FALSE(CheckKnownHosts("new.example:22", "192.0.2.2:22", k));
}

TEST_F(KnownHostsTest, ChangedKeyIsAskedAsSuchAndReplacesTheStaleLine) {
  SshPublicKey oldKey = FakeKey("ssh-ed25519", 'o');
  SshPublicKey rsa = FakeKey("ssh-rsa", 'r');
  SshPublicKey newKey = FakeKey("ssh-ed25519", 'n');
  AppendKnownHosts("srv.example:2222", "192.0.2.9:2222", oldKey);
  AppendKnownHosts("srv.example:2222", "192.0.2.9:2222", rsa);
  AppendKnownHosts("other.example:22", "192.0.2.10:22", oldKey);

  auto confirm = std::make_shared<KnownHostConfirm>();
  confirm->HandleFunc([&] {
    EXPECT_TRUE(confirm->WantConfirm);
    EXPECT_TRUE(confirm->KeyChanged);
    EXPECT_EQ(confirm->KnownKeyType, "ssh-ed25519");  // the remembered key of the same algorithm
    EXPECT_EQ(confirm->KnownFingerprint, FingerprintSHA256(oldKey));
    confirm->Allow = true;
    confirm->Persist = true;
  });
  WaitConfirmHostKeyCallback(std::nullopt, confirm)("srv.example:2222", "192.0.2.9:2222", newKey);
  std::string b64Old = util::Base64StdEncode(oldKey.blob), b64Rsa = util::Base64StdEncode(rsa.blob),
              b64New = util::Base64StdEncode(newKey.blob);
  EXPECT_EQ(Slurp(KnownHostsPath()),
            "[srv.example]:2222 ssh-rsa " + b64Rsa + "\r\n[192.0.2.9]:2222 ssh-rsa " + b64Rsa +
                "\r\nother.example ssh-ed25519 " + b64Old + "\r\n192.0.2.10 ssh-ed25519 " + b64Old +
                "\r\n[srv.example]:2222 ssh-ed25519 " + b64New + "\r\n[192.0.2.9]:2222 ssh-ed25519 " + b64New +
                "\r\n");

  // A first key of another algorithm for a known host is marked too.
  SshPublicKey ecdsa = FakeKey("ecdsa-sha2-nistp256", 'e');
  confirm->HandleFunc([&] {
    EXPECT_TRUE(confirm->KeyChanged);
    EXPECT_EQ(confirm->KnownKeyType, "ssh-rsa");
    confirm->Allow = false;
  });
  EXPECT_THROW(WaitConfirmHostKeyCallback(std::nullopt, confirm)("srv.example:2222", "192.0.2.9:2222", ecdsa),
               Error);
  // A new host is a first visit.
  confirm->HandleFunc([&] {
    EXPECT_FALSE(confirm->KeyChanged);
    EXPECT_EQ(confirm->KnownFingerprint, "");
    confirm->Allow = true;
  });
  WaitConfirmHostKeyCallback(std::nullopt, confirm)("fresh.example:22", "192.0.2.11:22", newKey);
}

// An address is shared by the hosts behind it: its line never vouches for a
// name whose own line records another key, and without an address (a
// proxied connection) only the name counts, in the check and in the record.
TEST_F(KnownHostsTest, ANamesOwnLineOutweighsAnAddressLine) {
  SshPublicKey k1 = FakeKey("ssh-ed25519", '1'), k3 = FakeKey("ssh-ed25519", '3');
  SshPublicKey rsa = FakeKey("ssh-rsa", 'r');
  AppendKnownHosts("b.example:22", "192.0.2.50:1080", k3);
  AppendKnownHosts("a.example:22", "192.0.2.50:1080", k1);
  AppendKnownHosts("r.example:22", "", rsa);
  struct Case {
    std::string host, remote;
    SshPublicKey key;
    bool known;
  } cases[] = {
      {"b.example:22", "192.0.2.50:1080", k1, false},  // b's own line says k3
      {"b.example:22", "192.0.2.50:1080", k3, true},
      {"c.example:22", "192.0.2.50:1080", k1, true},  // a direct visit by a known address
      {"c.example:22", "", k1, false},
      {"a.example:22", "", k1, true},
      {"r.example:22", "192.0.2.50:1080", k1, true},  // r records a key of another algorithm only
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckKnownHosts(c.host, c.remote, c.key), c.known) << c.host << " " << c.remote;

  auto confirm = std::make_shared<KnownHostConfirm>();
  std::vector<KnownHostConfirm> asked;
  confirm->HandleFunc([&] {
    asked.push_back(*confirm);
    confirm->Allow = true;
    confirm->Persist = true;
  });
  auto check = WaitConfirmHostKeyCallback(std::nullopt, confirm);
  check("b.example:22", "192.0.2.50:1080", k1);
  check("c.example:22", "", k1);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].WantConfirm);
  EXPECT_TRUE(asked[0].KeyChanged);
  EXPECT_EQ(asked[0].KnownFingerprint, FingerprintSHA256(k3));
  EXPECT_TRUE(asked[1].WantConfirm);
  EXPECT_FALSE(asked[1].KeyChanged);  // a first visit, whatever other hosts hold
  std::string b1 = util::Base64StdEncode(k1.blob), br = util::Base64StdEncode(rsa.blob);
  EXPECT_EQ(Slurp(KnownHostsPath()), "a.example ssh-ed25519 " + b1 + "\r\n[192.0.2.50]:1080 ssh-ed25519 " + b1 +
                                         "\r\nr.example ssh-rsa " + br + "\r\nb.example ssh-ed25519 " + b1 +
                                         "\r\nc.example ssh-ed25519 " + b1 + "\r\n");
}

TEST_F(KnownHostsTest, AnUnwritableFileFailsTheAcceptedHandshake) {
  fs::create_directories(KnownHostsPath());  // a folder where the file should be
  auto confirm = std::make_shared<KnownHostConfirm>();
  confirm->HandleFunc([&] {
    confirm->Allow = true;
    confirm->Persist = true;
  });
  EXPECT_THROW(WaitConfirmHostKeyCallback(std::nullopt, confirm)("a.example:22", "192.0.2.3:22",
                                                                 FakeKey("ssh-ed25519", 'd')),
               Error);
}

// Until the program names an absolute folder the store fails, and the
// working directory (wherever the backend was started) gets nothing.
TEST(KnownHostsFolderTest, UnsetOrRelativeFolderFailsAndWritesNothing) {
  testpeer::TempDir cwd("sshutil-cwd");
  std::string saved = fs::current_path().string();
  fs::current_path(cwd.path());
  struct Case {
    std::function<std::string()> folder;
    std::string error;
  } cases[] = {
      {nullptr, "ssh: known hosts folder not set"},
      {[] { return std::string(); }, "ssh: known hosts folder not set"},
      {[] { return std::string("data/remote-control"); },
       "ssh: known hosts folder not set (not an absolute path: data/remote-control)"},
  };
  SshPublicKey k = FakeKey("ssh-ed25519", 'u');
  auto errorOf = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  };
  for (auto& c : cases) {
    SetKnownHostsFolder(c.folder);
    EXPECT_EQ(errorOf([] { KnownHostsPath(); }), c.error);
    EXPECT_EQ(errorOf([&] { CheckKnownHosts("a.example:22", "192.0.2.4:22", k); }), c.error);
    EXPECT_EQ(errorOf([&] { AppendKnownHosts("a.example:22", "192.0.2.4:22", k); }), c.error);
    // A handshake fails with it before the user is asked.
    auto confirm = std::make_shared<KnownHostConfirm>();
    bool asked = false;
    confirm->HandleFunc([&] {
      asked = true;
      confirm->Allow = true;
      confirm->Persist = true;
    });
    EXPECT_EQ(errorOf([&] { WaitConfirmHostKeyCallback(std::nullopt, confirm)("a.example:22", "192.0.2.4:22", k); }),
              c.error);
    EXPECT_FALSE(asked);
  }
  SetKnownHostsFolder(nullptr);
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

TEST(ParseEnvStrTest, ReferencesOnOneLine) {
  auto lookup = [](const std::string& name) -> std::string {
    if (name == "HOME") return "/home/u";
    if (name == "A") return "1";
    return "";
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PATH=${ HOME }/bin:${X}", "PATH=/home/u/bin:"},
      {"no references $HOME {A}", "no references $HOME {A}"},
      {"${A}${A}", "11"},
      {"open ${A\nclosed}", "open ${A\nclosed}"},
      {"${A\n${A}", "${A\n1"},
      {"$${A}}", "$1}"},
      {"${{A}}", "1}"},
      {"${}", ""},
  };
  for (auto& c : cases) EXPECT_EQ(ParseEnvStr(c.in, lookup), c.want) << c.in;
}

// Private keys in every format, made by ssh-keygen in a temporary folder.
class SignerTest : public ::testing::Test {
 protected:
  std::string MakeKey(const std::string& name, const std::vector<std::string>& args, const std::string& pass) {
    std::string path = dir_.path() + "/" + name;
    std::vector<std::string> argv = {testpeer::FindProgram({"ssh-keygen"}), "-q", "-N", pass, "-C", "test", "-f",
                                     path};
    argv.insert(argv.end(), args.begin(), args.end());
    testpeer::Run(argv, {});
    return path;
  }
  testpeer::TempDir dir_{"sshutil-keys"};
};

TEST_F(SignerTest, ReadsEveryFormatPlainAndProtected) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* header;
  } cases[] = {
      {"openssh_ed25519", {"-t", "ed25519"}, "BEGIN OPENSSH PRIVATE KEY"},
      {"pkcs1_rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "BEGIN RSA PRIVATE KEY"},
      {"sec1_ec", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, "BEGIN EC PRIVATE KEY"},
      {"pem_dsa", {"-t", "dsa", "-m", "PEM"}, "BEGIN DSA PRIVATE KEY"},
      {"pkcs8_ec", {"-t", "ecdsa", "-b", "384", "-m", "PKCS8"}, "PRIVATE KEY-----"},
  };
  for (auto& c : cases) {
    for (std::string pass : {"", "s3cret pass"}) {
      SCOPED_TRACE(std::string(c.name) + (pass.empty() ? " plain" : " protected"));
      std::string path = MakeKey(std::string(c.name) + (pass.empty() ? "" : "_enc"), c.args, pass);
      std::string pem = Slurp(path);
      ASSERT_NE(pem.find(c.header), std::string::npos) << pem.substr(0, 60);
      std::string pub = Slurp(path + ".pub");
      auto signer = GetSigner(pem, pass);
      SshPublicKey k = signer->PublicKey();
      EXPECT_EQ(pub.substr(0, pub.find(" test")), k.type + " " + util::Base64StdEncode(k.blob));
      if (pass.empty()) {
        EXPECT_NO_THROW(GetSigner(pem, "ignored for a plain key"));
        continue;
      }
      try {
        GetSigner(pem, "");
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "ssh: this private key is passphrase protected");
      }
      try {
        GetSigner(pem, "wrong");
        ADD_FAILURE();
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "ssh: decryption password incorrect");
      }
    }
  }
}

TEST_F(SignerTest, NotAKey) {
  struct Case {
    std::string pem, want;
  } cases[] = {
      {"just text", "ssh: no key found"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "ssh: failed to parse private key"},
  };
  for (auto& c : cases) {
    try {
      GetSigner(c.pem, "");
      ADD_FAILURE() << c.pem;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

}  // namespace
}  // namespace tolvan::sshutil
