// The common file API against two sshd servers (one with SFTP, one
// without) and local folders.
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/file_api.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/sftp_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::ftputil {
namespace {

using sftp::testing::ErrorOf;
using testpeer::Sshd;

const sshutil::HostKeyCallback kAccept = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};

Sshd& NoSftp() {
  static Sshd s([] {
    testpeer::SshdOptions o;
    o.sftp = false;
    return o;
  }());
  return s;
}

// known_hosts_v2 in a folder of the test's own.
const std::string& KnownHostsDir() {
  static testpeer::TempDir dir("tolvan-known-hosts");
  static bool set = [] {
    sshutil::SetKnownHostsFolder([] { return dir.path(); });
    return true;
  }();
  (void)set;
  return dir.path();
}

FtpConfig Config(const Sshd& s) {
  FtpConfig c;
  c.Host = s.host();
  c.Port = s.port();
  c.User = s.user();
  c.Auths = {{2, "ignored", ""}, {0, s.password(), ""}};
  return c;
}

TEST(FileApiPeerTest, OwnedClientsByType) {
  auto withSftp = CreateOwnedFileClient(kAccept, Config(Sshd::Shared()));
  EXPECT_EQ(withSftp.kind, kKindSftp);
  EXPECT_NE(dynamic_cast<common_file_browser::SftpFileClient*>(withSftp.client.get()), nullptr);
  EXPECT_NE(withSftp.sftp, nullptr);
  ASSERT_NE(withSftp.ssh, nullptr);
  EXPECT_TRUE(withSftp.client->Stat("/").IsDir);
  withSftp.client->Close();
  withSftp.ssh->Close();

  auto shell = CreateOwnedFileClient(kAccept, Config(NoSftp()));
  EXPECT_EQ(shell.kind, kKindShell);
  EXPECT_EQ(shell.sftp, nullptr);
  EXPECT_TRUE(shell.client->Stat("/").IsDir);
  EXPECT_EQ(shell.client->Getwd(), getpwnam(NoSftp().user().c_str())->pw_dir);
  // A copy whose target the host's cat cannot write fails, at the target's close at the latest.
  {
    auto f = shell.client->Create("copy-src");
    f->Write(std::string_view("data"));
    f->Close();
  }
  shell.client->Mkdir("ro");
  shell.client->Chmod("ro", 0555);
  EXPECT_NE(ErrorOf([&] { CopyFileCommon(Context::Background(), *shell.client, "copy-src", "ro/x"); }), "no error");
  CopyFileCommon(Context::Background(), *shell.client, "copy-src", "copy-dst");
  EXPECT_EQ(shell.client->Stat("copy-dst").Size, 4);
  shell.ssh->Close();

  FtpConfig c = Config(Sshd::Shared());
  c.Type = 1;
  EXPECT_EQ(ErrorOf([&] { CreateOwnedFileClient(kAccept, c); }), "todo");
  for (int t : {2, 5}) {
    c.Type = t;
    EXPECT_EQ(ErrorOf([&] { CreateOwnedFileClient(kAccept, c); }), "config type error");
  }
  c.Type = 3;
  c.DockerConnId = "d";
  c.DockerContainerId = "c";
  auto container = CreateOwnedFileClient(nullptr, c);
  EXPECT_EQ(container.kind, kKindContainer);
  EXPECT_EQ(container.ssh, nullptr);
}

TEST(FileApiPeerTest, HostKeysAreNeverTakenUnasked) {
  const std::string file = KnownHostsDir() + "/known_hosts_v2";
  std::ofstream(file) << "";
  EXPECT_NE(ErrorOf([&] { CreateOwnedFileClient(nullptr, Config(Sshd::Shared())); }), "no error");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");

  // A changed key: the host's entry names another key.
  const std::string changed = "[127.0.0.1]:" + std::to_string(Sshd::Shared().port()) +
                              " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOpBcxvBpYX6cN0dh7UpR9I2vPn5jjg8mYkxhuJkQx1N\r\n";
  std::ofstream(file) << changed;
  EXPECT_NE(ErrorOf([&] { CreateOwnedFileClient(nullptr, Config(Sshd::Shared())); }), "no error");
  std::ifstream again(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), changed);

  // A known key passes without asking.
  std::ofstream(file) << "[127.0.0.1]:" << Sshd::Shared().port() << " " << Sshd::Shared().PublicLine("ed25519")
                      << "\r\n";
  auto ok = CreateOwnedFileClient(nullptr, Config(Sshd::Shared()));
  EXPECT_EQ(ok.kind, kKindSftp);
  ok.client->Close();
  ok.ssh->Close();
}

TEST(FileApiPeerTest, AWrongPassphraseFailsBeforeAnyLogin) {
  FtpConfig c = Config(Sshd::Shared());
  c.Auths = {{1, "wrong", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n"},
             {0, Sshd::Shared().password(), ""}};
  EXPECT_NE(ErrorOf([&] { CreateOwnedFileClient(kAccept, c); }), "no error");
}

TEST(FileApiPeerTest, OneSharedClientPerTerminal) {
  auto ssh = CreateOwnedFileClient(kAccept, Config(Sshd::Shared())).ssh;
  SessionMap owner;
  std::vector<std::thread> threads;
  std::vector<FileClientPtr> got(8);
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] { got[size_t(i)] = GetOrCreateSharedSSHFileClient(&owner, ssh, "", "", "").client; });
  for (auto& t : threads) t.join();
  for (auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(GetOrCreateSharedSSHFileClient(&owner, ssh, " UTF-8 ", "", "").client, got[0]);
  EXPECT_EQ(ErrorOf([&] { GetOrCreateSharedSSHFileClient(&owner, ssh, "GBK", "", ""); }),
            "shared sftp charset conflict");
  EXPECT_EQ(ErrorOf([&] { GetOrCreateSharedSSHFileClient(&owner, ssh, "", "sudo sftp-server", ""); }),
            "shared sftp custom command conflict");
  EXPECT_EQ(ErrorOf([&] { GetOrCreateSharedSSHFileClient(nullptr, ssh, "", "", ""); }), "owner session is required");
  EXPECT_EQ(ErrorOf([&] { GetOrCreateSharedSSHFileClient(&owner, nullptr, "", "", ""); }), "ssh client is unavailable");

  // A page that borrows it releases nothing; the terminal's release closes it.
  SessionMap page;
  page.Store(kFileClient, got[0]);
  page.Store(kFileClientBorrowed, true);
  EXPECT_TRUE(IsBorrowedFileClient(page));
  EXPECT_TRUE(got[0]->Stat("/").IsDir);
  CloseCommonFileApi(owner);
  for (const char* k : {kLocalFileClient, kFileClient, kFileClientBorrowed, kSharedFileClient, kSharedSftpClient,
                        kSharedFileClientType, kSharedFileClientCharset, kSharedFileClientCustomCmd})
    EXPECT_FALSE(owner.Contains(k)) << k;

  SessionMap odd;
  odd.Store(kSharedFileClient, std::string("not a client"));
  EXPECT_EQ(ErrorOf([&] { GetOrCreateSharedSSHFileClient(&odd, ssh, "", "", ""); }),
            "shared file client is unavailable");
  ssh->Close();
}

TEST(FileApiPeerTest, ASilentHostFailsWithinTheHandshakeLimit) {
  auto silent = net::ListenTcp("127.0.0.1", 0);  // connections wait in its backlog, never answered
  FtpConfig c;
  c.Host = "127.0.0.1";
  c.Port = silent->Port();
  c.User = "nobody";
  c.Auths = {{0, "pw", ""}};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(ErrorOf([&] { CreateOwnedFileClient(kAccept, c); }), "no error");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(FileApiPeerTest, AServerCommandThroughSudoReadsWhatTheAccountCannot) {
  const Sshd& sshd = Sshd::Shared();
  sftp::testing::SudoRule rule(sshd.user());
  testpeer::TempDir secret("tolvan-root-only");
  ::chmod(secret.path().c_str(), 0700);
  secret.Write("inside", "x");
  FtpConfig c = Config(sshd);
  auto plain = CreateOwnedFileClient(kAccept, c);
  EXPECT_EQ(ErrorOf([&] { plain.client->ReadDir(secret.path()); }), "permission denied");
  plain.client->Close();
  plain.ssh->Close();
  c.CustomCmd = " sudo -S " + sftp::testing::SudoRule::ServerPath() + " ";
  auto root = CreateOwnedFileClient(kAccept, c);
  EXPECT_EQ(root.kind, kKindSftp);
  auto list = root.client->ReadDir(secret.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "inside");
  root.client->Close();
  root.ssh->Close();
}

TEST(FileApiPeerTest, AnAddressWithColonsIsDialledInBrackets) {
  auto unused = net::ListenTcp("127.0.0.1", 0);
  FtpConfig c;
  c.Host = "::1";
  c.Port = unused->Port();
  c.User = "nobody";
  c.Auths = {{0, "pw", ""}};
  std::string err = ErrorOf([&] { CreateOwnedFileClient(kAccept, c); });
  EXPECT_NE(err.find("[::1]:" + std::to_string(c.Port)), std::string::npos) << err;
}

TEST(FileApiPeerTest, SessionLookups) {
  SessionMap s;
  EXPECT_EQ(ErrorOf([&] { GetCommonFileApi(s, true); }), "file client is unavailable");
  auto local = EnsureLocalFileClient(s);
  EXPECT_EQ(EnsureLocalFileClient(s), local);
  EXPECT_EQ(GetCommonFileApi(s, false), local);
  s.Store(kFileClient, 42);
  EXPECT_EQ(ErrorOf([&] { GetCommonFileApi(s, true); }), "file client is unavailable");
  EXPECT_FALSE(IsBorrowedFileClient(s));
  CloseCommonFileApi(s);
  EXPECT_FALSE(s.Contains(kLocalFileClient));
  EXPECT_FALSE(s.Contains(kFileClient));
}

TEST(FileApiPeerTest, Roots) {
  testpeer::TempDir home("tolvan-home");
  for (const char* d : {"Desktop", "Documents", "documents", "notes", "下载"}) ::mkdir((home.path() + "/" + d).c_str(), 0755);
  std::ofstream(home.path() + "/Downloads") << "a file, not a folder";
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  std::string err;
  auto roots = GetLocalRoots(&err);
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(err, "");
  std::vector<std::string> got;
  for (const auto& r : roots) got.push_back(r.Name + "|" + std::to_string(r.Type) + "|" + r.Path.substr(0, 1));
  std::string base = home.path().substr(home.path().rfind('/') + 1);
  EXPECT_EQ(got, (std::vector<std::string>{"/|1|/", base + "|2|/", "Desktop|3|/", "Documents|4|/", "Documents|4|/",
                                           "Downloads|5|/"}));
  EXPECT_EQ(roots.back().Path, home.path() + "/下载");
  EXPECT_TRUE(GetRoots("/", "/", {"Desktop"}).empty());

  // Remote: a working directory of "/" has no home entry of its own.
  common_file_browser::LocalFileClient local;
  class AtRoot : public common_file_browser::LocalFileClient {
   public:
    std::string Getwd() override { return "/"; }
  } atRoot;
  auto remote = GetRemoteRoots(atRoot);
  ASSERT_GE(remote.size(), 1u);
  EXPECT_EQ(remote[0].Path, "/");
  std::set<std::string> names;
  for (const auto& r : remote) names.insert(r.Name);
  EXPECT_TRUE(names.count("home"));
  (void)local;
}

}  // namespace
}  // namespace tolvan::remotecontrol::ftputil
