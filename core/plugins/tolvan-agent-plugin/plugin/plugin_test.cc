// The plugin environment's start-up on a layout left by an earlier version,
// where each environment kept its own plugins and runtime folders.
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvan::plugin {
namespace {

namespace fs = std::filesystem;

// Fixture giving a test its own home directory, with helpers that plant files before Init and read
// them back afterwards.
class LegacyLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs, and the tests of one binary, out of
    // each other's folders.
    home_ = fs::temp_directory_path() / ("tolvan-plugin-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Makes the parent folders first, so a test names just the file. The temporary stream closes at
  // the end of the statement, so the text is written out before Init looks at it.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Starts up as environment beta, whose own root is beta/.tolvan-cn under the home, while the
  // shared root is .tolvan-cn directly under it.
  void InitBeta() { Init("beta", "master", "tolvan-cn", "", 35580, false, "token-1", home_.string()); }

  fs::path home_;
};

// With no shared folders yet, plugins and runtime move over whole, and current.json becomes
// current.beta.json, because the shared runtime folder has to tell the environments' entry files
// apart.
TEST_F(LegacyLayoutTest, EnvironmentFoldersMoveToTheSharedRoot) {
  fs::path old = home_ / "beta/.tolvan-cn";
  Write(old / "plugins/docker/plugin.json", "docker");
  Write(old / "runtime/versions/v-1/entry.json", "v1");
  Write(old / "runtime/current.json", R"({"version":506})");
  InitBeta();
  fs::path shared = home_ / ".tolvan-cn";
  EXPECT_EQ(Env().PluginsDir, (shared / "plugins").string());
  EXPECT_EQ(Read(shared / "plugins/docker/plugin.json"), "docker");
  EXPECT_EQ(Read(shared / "runtime/versions/v-1/entry.json"), "v1");
  EXPECT_EQ(GetRuntimeCurrentPath(), (shared / "runtime/current.beta.json").string());
  EXPECT_EQ(Read(shared / "runtime/current.beta.json"), R"({"version":506})");
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(fs::status(shared / "runtime/current.beta.json").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(shared / "runtime/current.json")) << "the moved entry file is this environment's now";
  EXPECT_FALSE(fs::exists(old / "plugins"));
  EXPECT_FALSE(fs::exists(old / "runtime"));
  EXPECT_TRUE(fs::is_directory(old)) << "the environment's own root stays";
}

// Where both sides exist, the shared copy wins. Plugins are left alone as a whole, while runtime
// versions merge by name: v-1 is on both sides and stays put, v-2 is missing from the shared side
// and moves.
TEST_F(LegacyLayoutTest, ExistingSharedFoldersAreMergedNotReplaced) {
  fs::path old = home_ / "beta/.tolvan-cn", shared = home_ / ".tolvan-cn";
  Write(old / "plugins/docker/plugin.json", "old docker");
  Write(shared / "plugins/docker/plugin.json", "shared docker");
  Write(old / "runtime/versions/v-1/entry.json", "old v1");
  Write(old / "runtime/versions/v-2/entry.json", "old v2");
  Write(old / "runtime/current.json", "old current");
  Write(shared / "runtime/versions/v-1/entry.json", "shared v1");
  InitBeta();
  EXPECT_EQ(Read(shared / "plugins/docker/plugin.json"), "shared docker");
  EXPECT_EQ(Read(old / "plugins/docker/plugin.json"), "old docker") << "a present plugins folder is kept";
  EXPECT_EQ(Read(shared / "runtime/versions/v-1/entry.json"), "shared v1");
  EXPECT_EQ(Read(shared / "runtime/versions/v-2/entry.json"), "old v2");
  EXPECT_EQ(Read(old / "runtime/versions/v-1/entry.json"), "old v1") << "a version of the same name stays behind";
  EXPECT_FALSE(fs::exists(old / "runtime/versions/v-2"));
  EXPECT_EQ(Read(shared / "runtime/current.beta.json"), "old current");
  EXPECT_EQ(Read(old / "runtime/current.json"), "old current") << "the old runtime folder stays";

  // A second start finds the entry file in place and leaves it alone.
  Write(old / "runtime/current.json", "newer old current");
  InitBeta();
  EXPECT_EQ(Read(shared / "runtime/current.beta.json"), "old current");
}

// An empty override yields production, whose root is the shared root itself. So nothing moves, and
// current.json keeps its plain name instead of becoming current.production.json.
TEST_F(LegacyLayoutTest, ProductionHasNothingToMove) {
  Write(home_ / ".tolvan-cn/runtime/current.json", "production current");
  Init("", "master", "tolvan-cn", "", 35580, false, "token-1", home_.string());
  EXPECT_EQ(Env().Env, "production");
  EXPECT_EQ(Env().RootDir, Env().SharedRootDir);
  EXPECT_EQ(Read(home_ / ".tolvan-cn/runtime/current.json"), "production current");
  EXPECT_FALSE(fs::exists(home_ / ".tolvan-cn/runtime/current.production.json"));
  EXPECT_TRUE(fs::is_directory(home_ / ".tolvan-cn/plugins"));
}

}  // namespace
}  // namespace tolvan::plugin
