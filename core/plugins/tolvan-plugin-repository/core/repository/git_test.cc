// The git layer against bare repositories over the local transport; the
// SSH transport with its host-key check is tested with sshd in the routes' binary.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"

namespace tolvan::repository::repository {
namespace {

using test_support::ErrorOf;
using test_support::Git;
namespace fs = std::filesystem;


// Each test gets its own bare remote on main, and TMPDIR points at a folder of its own, so the
// clones a repository makes can be counted from outside.
class GitLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bare_ = dir_.path() + "/remote.git";
    Git({"init", "-q", "--bare", "-b", "main", bare_});
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  // An empty branch leaves the choice to the layer; the tests expect main. Passing true allows the
  // plain path in bare_.
  RepositoryPtr Open(const std::string& branch = "") {
    GitConfig c;
    c.repository = bare_;
    c.branch = branch;
    return NewGitRepository(c, true);
  }
  // Counts commits in the remote itself, so only pushed work shows.
  int Commits(const std::string& branch = "main") {
    return std::stoi(Git({"--git-dir", bare_, "rev-list", "--count", branch}));
  }
  // Counts entries directly under tmp_. The remote and the work tree live under dir_, so they
  // don't add to it.
  int Clones() const { return int(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator())); }

  testpeer::TempDir dir_{"git-layer"};
  testpeer::TempDir tmp_{"git-tmp"};
  std::string bare_;
};

TEST_F(GitLayerTest, EmptyRemoteGetsItsBranchFromTheFirstWrite) {
  auto repo = Open();
  // The remote has no commit yet, and the read must give no value instead of throwing.
  EXPECT_FALSE(repo->ReadFile("f.json").has_value());
  repo->WriteFile("f.json", "[1]");
  // The log must equal this one line, so it also proves that there is exactly one commit.
  EXPECT_EQ(Git({"--git-dir", bare_, "log", "--format=%an <%ae> %s", "main"}),
            "Tolvan <tolvan@localhost> Update f.json");
  EXPECT_EQ(*repo->ReadFile("f.json"), "[1]");
  // One clone serves all three calls.
  EXPECT_EQ(Clones(), 1);
  repo->Close();
  EXPECT_EQ(Clones(), 0) << "Close removes the clone";
}

TEST_F(GitLayerTest, CommitsOnlyChanges) {
  // Each Open() here is a temporary destroyed at the end of its statement, so the next step starts
  // from a new clone and sees only what was pushed.
  Open()->WriteFile("f.json", "a");
  EXPECT_EQ(Commits(), 1);
  Open()->WriteFile("f.json", "a");
  EXPECT_EQ(Commits(), 1) << "same bytes: no commit";
  Open()->WriteFile("f.json", "b");
  EXPECT_EQ(Commits(), 2);
  EXPECT_EQ(*Open()->ReadFile("f.json"), "b");
  // Deleting an absent file neither throws nor commits: the count stays at 2.
  Open()->DeleteFile("missing.json");
  EXPECT_EQ(Commits(), 2);
  Open()->DeleteFile("f.json");
  EXPECT_EQ(Commits(), 3);
  EXPECT_EQ(Git({"--git-dir", bare_, "log", "-1", "--format=%s", "main"}), "Delete f.json");
  EXPECT_EQ(Git({"--git-dir", bare_, "ls-tree", "--name-only", "main"}), "");
  EXPECT_FALSE(Open()->ReadFile("f.json").has_value());
}

TEST_F(GitLayerTest, ForcedPullTakesARewrittenRemote) {
  Open()->WriteFile("f.json", "ours");
  // Someone force-pushes an unrelated root commit.
  std::string work = dir_.path() + "/work";
  Git({"init", "-q", "-b", "main", work});
  Git({"-C", work, "commit", "-q", "--allow-empty", "-m", "unrelated root"});
  Git({"-C", work, "push", "-q", "-f", bare_, "main:main"});
  std::string rewritten = Git({"--git-dir", bare_, "rev-parse", "main"});
  // The new clone must build on the unrelated root: main^ equal to the rewritten hash shows that
  // the forced commit was kept as parent.
  Open()->WriteFile("f.json", "after");
  EXPECT_EQ(Git({"--git-dir", bare_, "rev-parse", "main^"}), rewritten);
  EXPECT_EQ(*Open()->ReadFile("f.json"), "after");
}

TEST_F(GitLayerTest, RefusedUrlsAndFailedClonesLeaveNoFolder) {
  struct Case {
    std::string url, key, err;
  } cases[] = {
      {"", "", "git repository url is required"},
      {"file:///srv/x.git", "", "unsupported git repository url format: file:///srv/x.git"},
      {"ftp://u:secret@h/x.git", "", "unsupported git repository url format: ftp://***@h/x.git"},
      {"ssh://git@127.0.0.1/x.git", "", "ssh private key is required for ssh protocol"},
      {"git@127.0.0.1:x.git", "not a key", "parse ssh private key error: "},
  };
  for (const auto& c : cases) {
    GitConfig g;
    g.repository = c.url;
    g.privateKey = c.key;
    std::string err = ErrorOf([&] { NewGitRepository(g); });
    // Compares only the prefix, because the key parser's detail after the colon may vary.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << c.url;
    EXPECT_EQ(Clones(), 0) << c.url;
  }
  GitConfig missing;
  missing.repository = dir_.path() + "/no-such.git";
  // allowLocal lets the path through the URL check, so the failure comes from the clone step and
  // its folder must be gone too.
  EXPECT_EQ(ErrorOf([&] { NewGitRepository(missing, true); }).rfind("git clone error: ", 0), 0u);
  EXPECT_EQ(Clones(), 0);
  // A remote with branches, but not the one asked for.
  Open("other")->WriteFile("f", "x");
  // Unlike an empty remote, one that has only "other" must not get "main" created silently.
  EXPECT_EQ(ErrorOf([&] { Open("main"); }).rfind("git clone error: ", 0), 0u);
  EXPECT_EQ(Clones(), 0);
}

}  // namespace
}  // namespace tolvan::repository::repository
