// Saved assets in a git repository reached over SSH: sshd from the test
// peers, a bare repository owned by its test account.
#include <pwd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::core {
namespace {

using test_support::ErrorOf;
using test_support::Git;
namespace fs = std::filesystem;


// Exercises the git-backed asset repository against a real sshd. The suite shares one temporary
// home, which also serves as the known-hosts folder; each test starts with no known hosts and a
// fresh bare repository, so it must call TrustHost before a connection can succeed. Results are
// checked from both ends: through the repository or sync calls, and by running git directly on the
// bare directory.
class GitPeerTest : public ::testing::Test {
 protected:
  static testpeer::Sshd& S() { return testpeer::Sshd::Shared(); }
  static void SetUpTestSuite() {
    home_ = new testpeer::TempDir("git-peer-home");
    env_ = new plugin::ScopedEnvironment([](plugin::Environment& e) { e.RootDir = home_->path(); });
    // The program keeps the known hosts in the SSH plugin's folder; here the home will do.
    sshutil::SetKnownHostsFolder([dir = home_->path()] { return dir; });
    S();
  }
  static void TearDownTestSuite() {
    // The folder callback is withdrawn before the home it names is deleted.
    sshutil::SetKnownHostsFolder(nullptr);
    delete env_;
    env_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    fs::remove(sshutil::KnownHostsPath());
    // A bare repository the test account owns, reached by absolute path.
    struct passwd* pw = ::getpwnam(S().user().c_str());
    // An assertion, as the account's home directory is read from pw in the next step.
    ASSERT_NE(pw, nullptr);
    bare_ = std::string(pw->pw_dir) + "/r" + std::to_string(counter_++) + ".git";
    // The counter starts at 0 in each run, so r0.git may be left from an earlier one and would
    // bring its commits along.
    fs::remove_all(bare_);
    Git({"init", "-q", "--bare", "-b", "main", bare_});
    // The repository was created by the user running the tests, but pushes arrive as the sshd
    // account, which needs to own the files. The colon with no group after it selects the
    // account's login group.
    testpeer::Run({testpeer::FindProgram({"chown"}, {"/bin", "/usr/bin"}), "-R", S().user() + ":", bare_}, {});
  }
  repository::RepositorySource Source() const {
    repository::RepositorySource s;
    s.type = "git";
    s.git.repository = "ssh://" + S().user() + "@127.0.0.1:" + std::to_string(S().port()) + bare_;
    s.git.privateKey = S().RootKeyPem("ed25519");
    return s;
  }
  static void TrustHost() {
    std::string line = S().PublicLine("ed25519");
    // The public line is the key type, a space and the base64 blob; what follows the first space
    // is decoded.
    auto key = sshutil::PublicKeyFromBlob(util::Base64StdDecode(line.substr(line.find(' ') + 1)));
    std::string name = sshutil::NormalizeAddress("127.0.0.1:" + std::to_string(S().port()));
    sshutil::AppendKnownHosts(name, name, key);
  }
  std::string Log() const { return Git({"--git-dir", bare_, "log", "--format=%an %s", "main"}); }

  static testpeer::TempDir* home_;
  static plugin::ScopedEnvironment* env_;
  static int counter_;
  std::string bare_;
};
testpeer::TempDir* GitPeerTest::home_ = nullptr;
plugin::ScopedEnvironment* GitPeerTest::env_ = nullptr;
int GitPeerTest::counter_ = 0;

TEST_F(GitPeerTest, UnknownHostIsRefusedThenKnownHostWorks) {
  std::string name = "[127.0.0.1]:" + std::to_string(S().port());
  std::string err = ErrorOf([&] { repository::NewRepository(Source())->WriteFile(sync::kRepositoryFile, "x"); });
  EXPECT_NE(err.find("ssh host key of " + name + " is not known or has changed"), std::string::npos) << err;
  // The private key is part of the source's settings and must not turn up in an error text.
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Git({"--git-dir", bare_, "rev-list", "--all", "--count"}), "0") << "the remote is as it was";

  TrustHost();
  auto repo = repository::NewRepository(Source());
  // The remote has no commit yet, and a missing file reads as an empty optional instead of an
  // error.
  EXPECT_FALSE(repo->ReadFile(sync::kRepositoryFile).has_value());
  repo->WriteFile(sync::kRepositoryFile, "[]");
  EXPECT_EQ(*repo->ReadFile(sync::kRepositoryFile), "[]");
  repo->Close();
  // The whole log is compared, so the write must have made exactly one commit.
  EXPECT_EQ(Log(), std::string("Tolvan Update ") + sync::kRepositoryFile);
}

TEST_F(GitPeerTest, AStoreThatCannotBeReadIsTheErrorNotAnUnknownKey) {
  TrustHost();
  // The host's key has been stored, so the failure can only come from the store that is no longer
  // reachable; the text must say so and not blame the key.
  sshutil::SetKnownHostsFolder(nullptr);
  std::string err = ErrorOf([&] { repository::NewRepository(Source())->WriteFile(sync::kRepositoryFile, "x"); });
  // Put back before the checks, because the following tests need the folder.
  sshutil::SetKnownHostsFolder([dir = home_->path()] { return dir; });
  EXPECT_NE(err.find("cannot be checked: ssh: known hosts folder not set"), std::string::npos) << err;
  EXPECT_EQ(Git({"--git-dir", bare_, "rev-list", "--all", "--count"}), "0") << "the remote is as it was";
}

TEST_F(GitPeerTest, TwoPagesSyncThroughOneRemote) {
  TrustHost();
  model::MemberAssetSyncRequest req;
  req.source = Source();
  req.source.encryptKey = "git key";
  model::AssetConfModel a;
  a.id = "from-page-1";
  a.updated = 5;
  req.list = {a};
  // The first page already holds the one asset there is, so nothing comes back to it.
  EXPECT_TRUE(sync::Sync(req).empty());
  // An empty list plays the second page: what it receives can only have come through the remote.
  req.list.clear();
  auto got = sync::Sync(req);
  // An assertion, since the next line reads the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "from-page-1");
}

// Last: it changes the shared server's host key.
TEST_F(GitPeerTest, ZChangedHostKeyIsRefused) {
  TrustHost();
  // This write succeeds with the key on record, so the refusal below is due to the replaced key
  // alone.
  repository::NewRepository(Source())->WriteFile(sync::kRepositoryFile, "1");
  S().ReplaceEd25519Key();
  std::string err = ErrorOf([&] { repository::NewRepository(Source())->WriteFile(sync::kRepositoryFile, "2"); });
  EXPECT_NE(err.find("is not known or has changed"), std::string::npos) << err;
  // Still the one commit from before the change: the refused write left nothing on the remote.
  EXPECT_EQ(Git({"--git-dir", bare_, "rev-list", "--count", "main"}), "1");
}

}  // namespace
}  // namespace tolvan::repository::core
