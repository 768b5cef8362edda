// Path operations and remote files against Debian's sftp-server: over pipes
// as root, and through sshd's sftp subsystem as the test account.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::sftp {
namespace {

using testing::ErrorOf;
using testpeer::Sshd;

std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The SFTP client of the test account, through sshd, and its home folder.
class AccountSftp {
 public:
  AccountSftp() {
    const Sshd& sshd = Sshd::Shared();
    sshclient::Config config;
    config.User = sshd.user();
    config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
    config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
    auto conn = net::DialTcp({}, sshd.host(), sshd.port());
    ssh_ = sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
    client = Client::NewClient(*ssh_, {Charset("UTF-8"), UseConcurrentWrites(true), UseConcurrentReads(true)});
    home = getpwnam(sshd.user().c_str())->pw_dir;
  }
  // A folder of the account's own below its home.
  std::string Folder(const std::string& name) {
    std::string p = home + "/" + name;
    std::filesystem::create_directories(p);
    const Sshd& sshd = Sshd::Shared();
    passwd* pw = getpwnam(sshd.user().c_str());
    ::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    return p;
  }

  std::shared_ptr<sshclient::Client> ssh_;
  std::unique_ptr<Client> client;
  std::string home;
};

TEST(SftpOpsPeerTest, ReadDirMatchesLsAndConvertsNames) {
  testpeer::TempDir dir("sftp-list");
  std::string d = dir.path();
  dir.Write("file.txt", "hello");
  std::filesystem::create_directory(d + "/sub");
  std::filesystem::create_symlink("file.txt", d + "/link");
  dir.Write("\xd6\xd0\xce\xc4.txt", "gbk");  // "中文.txt" in GBK

  testing::SftpServerProcess server;
  auto c = server.Connect({Charset("GBK")});
  auto entries = c->ReadDir(d);
  std::map<std::string, fileInfo> byName;
  for (const auto& e : entries) byName[e.Name()] = e;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName.count("."), 0u);
  for (const auto& [name, e] : byName) {
    SCOPED_TRACE(name);
    std::string host = name == "\xe4\xb8\xad\xe6\x96\x87.txt" ? "\xd6\xd0\xce\xc4.txt" : name;
    // The host's own view: ls -l of the entry (the link itself).
    std::string ls = testpeer::Run({"/bin/ls", "-ld", d + "/" + host}, {});
    std::istringstream fields(ls);
    std::string mode, links, user, group;
    fields >> mode >> links >> user >> group;
    EXPECT_EQ(e.Sys().RawMode, mode);
    EXPECT_EQ(e.Sys().User, user);
    EXPECT_EQ(e.Sys().Group, group);
    struct stat st;
    ASSERT_EQ(lstat((d + "/" + host).c_str(), &st), 0);
    EXPECT_EQ(e.Size(), int64_t(st.st_size));
    EXPECT_EQ(e.IsDir(), S_ISDIR(st.st_mode));
  }
  EXPECT_EQ(byName["link"].Mode() & ModeType, ModeSymlink);
  EXPECT_EQ(byName["sub"].Mode() & ModeType, ModeDir);
  EXPECT_EQ(byName["file.txt"].Mode() & ModeType, 0u);
  // Stat of the UTF-8 name reaches the GBK file.
  EXPECT_EQ(c->Stat(d + "/\xe4\xb8\xad\xe6\x96\x87.txt").Size(), 3);
  EXPECT_EQ(c->Stat(d + "/").Name(), dir.path().substr(dir.path().rfind('/') + 1));
}

TEST(SftpOpsPeerTest, LargeFileRoundTripKeepsItsHash) {
  AccountSftp a;
  std::string d = a.Folder("roundtrip");
  std::string data(200u << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  auto f = a.client->Create(d + "/big.bin");
  for (size_t off = 0; off < data.size(); off += 1u << 20) {
    auto [n, err] = f->Write(data.data() + off, std::min<size_t>(1u << 20, data.size() - off));
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(n, std::min<size_t>(1u << 20, data.size() - off));
  }
  f->Close();
  EXPECT_EQ(Sha256(Slurp(d + "/big.bin")), Sha256(data));

  auto r = a.client->Open(d + "/big.bin");
  std::string back;
  std::string buf(1u << 20, '\0');
  for (;;) {
    auto [n, err] = r->Read(buf.data(), buf.size());
    back.append(buf.data(), n);
    if (err) {
      EXPECT_TRUE(IsError<EofError>(err));
      break;
    }
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(Sha256(back), Sha256(data));
  EXPECT_EQ(r->Seek(0, 2), int64_t(data.size()));
  r->Close();

  // Past the end: what is there, and the end of file.
  std::ofstream(d + "/small.bin", std::ios::binary) << std::string(40000, 's');
  auto s = a.client->Open(d + "/small.bin");
  auto [n, err] = s->ReadAt(buf.data(), 100000, 0);
  EXPECT_EQ(n, 40000u);
  EXPECT_TRUE(IsError<EofError>(err));
}

TEST(SftpOpsPeerTest, ErrorsAndAttributes) {
  AccountSftp a;
  std::string d = a.Folder("attrs");
  Client& c = *a.client;
  // Not there, not allowed, not empty.
  EXPECT_EQ(ErrorOf([&] { c.Stat(d + "/missing"); }), "file does not exist");
  try {
    c.Stat(d + "/missing");
  } catch (const std::exception& e) {
    EXPECT_NE(FindError<NotExistError>(e), nullptr);
  }
  std::string locked = a.Folder("attrs/locked");
  ::chmod(locked.c_str(), 0555);
  try {
    c.Mkdir(locked + "/new");
    ADD_FAILURE() << "mkdir in a 0555 folder succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(FindError<PermissionError>(e), nullptr) << e.what();
  }
  c.Mkdir(d + "/full");
  auto f = c.Create(d + "/full/x");
  f->Close();
  std::string rmdir = ErrorOf([&] { c.Remove(d + "/full"); });
  EXPECT_EQ(rmdir.rfind("sftp: \"", 0), 0u) << rmdir;  // the server's RMDIR status
  EXPECT_EQ(ErrorOf([&] { c.Remove(d + "/gone"); }), "file does not exist");
  c.Remove(d + "/full/x");
  c.Remove(d + "/full");
  EXPECT_FALSE(std::filesystem::exists(d + "/full"));

  // Mode and times, as the host sees them.
  auto g = c.Create(d + "/tool");
  g->Write("#!/bin/sh\n", 10);
  g->Close();
  c.Chmod(d + "/tool", ModeSetuid | 0755);
  EXPECT_EQ(testpeer::Run({"/usr/bin/stat", "-c", "%a", d + "/tool"}, {}), "4755\n");
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1500000000));
  auto mt = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  c.Chtimes(d + "/tool", at, mt);
  EXPECT_EQ(testpeer::Run({"/usr/bin/stat", "-c", "%X %Y", d + "/tool"}, {}), "1500000000 1600000000\n");
  EXPECT_EQ(c.Stat(d + "/tool").ModTime(), mt);

  // Rename, RealPath, MkdirAll over what exists.
  c.Rename(d + "/tool", d + "/tool2");
  EXPECT_TRUE(std::filesystem::exists(d + "/tool2"));
  EXPECT_EQ(c.RealPath(d + "/./locked/.."), d);
  c.MkdirAll(d + "/deep/er/still/");
  EXPECT_TRUE(std::filesystem::is_directory(d + "/deep/er/still"));
  EXPECT_EQ(ErrorOf([&] { c.MkdirAll(d + "/tool2/x"); }), "mkdir " + d + "/tool2: not a directory");
}

// Glob against Debian's sftp-server over pipes: a lone "[" is malformed, an
// escaped "*" names only the file called "*", and a folder level is
// expanded first, each folder's names then matched in listing order.
TEST(SftpOpsPeerTest, GlobOverSftpServer) {
  testpeer::TempDir dir("sftp-glob");
  std::string d = dir.path();
  for (const char* sub : {"p", "q", "r", "s"}) std::filesystem::create_directory(d + "/" + sub);
  dir.Write("p/b", "1");
  dir.Write("q/b", "2");
  dir.Write("r/c", "3");  // a folder without a b
  dir.Write("s/bb", "4");
  dir.Write("*", "star");
  dir.Write("x*", "not the star");
  testing::SftpServerProcess server;
  auto c = server.Connect();

  EXPECT_EQ(ErrorOf([&] { c->Glob("["); }), "syntax error in pattern");
  EXPECT_EQ(ErrorOf([&] { c->Glob(d + "/*/["); }), "syntax error in pattern");
  EXPECT_EQ(c->Glob(d + "/\\*"), std::vector<std::string>{d + "/*"});

  // The server's own order of the folders, which the matches keep.
  std::vector<std::string> want;
  for (const auto& e : c->ReadDir(d))
    if (e.IsDir() && std::filesystem::exists(d + "/" + e.Name() + "/b")) want.push_back(d + "/" + e.Name() + "/b");
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(c->Glob(d + "/*/b"), want);
  EXPECT_EQ(c->Glob(d + "/?/b?"), std::vector<std::string>{d + "/s/bb"});
  // Without wildcards: the path itself when it exists, else nothing.
  EXPECT_EQ(c->Glob(d + "/r/c"), std::vector<std::string>{d + "/r/c"});
  EXPECT_TRUE(c->Glob(d + "/r/b").empty());
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp
