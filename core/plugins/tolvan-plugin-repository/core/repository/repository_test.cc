/*
 * Checks the choice of a backend by type, the decoding and encoding of a source, and the local
 * backend against real files. Each local test works in its own TmpDir and reads results back
 * through the repository or straight from the file system. Errors are compared by their text or
 * its beginning, so the step prefixes count as part of the behaviour. One test stops a write just
 * before the file is published, to show that the old content survives.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/runtime/fs_testing.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/test_support.h"

#include <nlohmann/json.hpp>

namespace tolvan::repository::repository {
namespace {

using test_support::ErrorOf;
using test_support::Slurp;

namespace fs = std::filesystem;

// A fresh folder for one test. The destructor removes the whole tree, also when a failed ASSERT
// leaves the test early.
struct TmpDir {
  std::string path;
  TmpDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/repo-test-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TmpDir() { fs::remove_all(path); }
};

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions: 0100600 becomes 0600.
  return st.st_mode & 0777;
}


TEST(NewRepositoryTest, TypesAreExactAndNamed) {
  struct Case {
    std::string type, path, err;
  } cases[] = {
      {"Local", "/tmp", "unsupported repository type: Local"},
      {"", "/tmp", "unsupported repository type: "},
      {"disabled", "/tmp", "repository is disabled"},
      {"local", "", "local path is required"},
      {"local", "/tmp", ""},
  };
  for (const auto& c : cases) {
    RepositorySource s;
    s.type = c.type;
    s.local.path = c.path;
    // An empty expected text stands for success, as in the last case. "Local" fails because the
    // type is compared with its letter case.
    EXPECT_EQ(ErrorOf([&] { NewRepository(s)->Close(); }), c.err) << c.type;
  }
}

TEST(RepositorySourceTest, DecodesKeysRegardlessOfCaseAndRejectsWrongTypes) {
  auto j = nlohmann::ordered_json::parse(
      R"({"TYPE":"local","Local":{"Path":"/x"},"webdav":{"tlsVerify":false},"extra":1})");
  auto s = DecodeRepositorySource(j);
  EXPECT_EQ(s.type, "local");
  EXPECT_EQ(s.local.path, "/x");
  EXPECT_FALSE(s.webdav.tlsVerify);
  EXPECT_TRUE(s.s3.tlsVerify) << "absent means verify";
  EXPECT_NE(ErrorOf([] { DecodeRepositorySource(nlohmann::ordered_json::parse(R"({"type":1})")); }), "");
  // The identity text lists every key in field order.
  auto enc = EncodeRepositorySource(s).dump();
  // Position 0 is the opening brace, so position 1 means that "type" is the first key.
  EXPECT_EQ(enc.find("\"type\""), 1u);
  EXPECT_LT(enc.find("\"local\""), enc.find("\"git\""));
}

TEST(LocalRepositoryTest, AbsentIsNotEmptyAndWritesArePrivate) {
  TmpDir d;
  // Neither a nor b exists yet, so the first write has to create both levels.
  std::string base = d.path + "/a/b";
  LocalRepository r(base);
  // The folder itself is still missing here, and that too counts as an absent file and not as an
  // error.
  EXPECT_FALSE(r.ReadFile("f.json").has_value());
  r.WriteFile("f.json", "");
  ASSERT_TRUE(r.ReadFile("f.json").has_value());
  EXPECT_EQ(*r.ReadFile("f.json"), "");
  // The length is given because the text holds a zero byte: built from the literal alone the
  // string would end after "[1]", 3 bytes instead of 5.
  r.WriteFile("f.json", std::string("[1]\0x", 5));
  EXPECT_EQ(*r.ReadFile("f.json"), std::string("[1]\0x", 5));
  EXPECT_EQ(ModeOf(base + "/f.json"), 0600u);
  EXPECT_EQ(ModeOf(d.path + "/a"), 0700u);
  EXPECT_EQ(ModeOf(base), 0700u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);
  r.DeleteFile("f.json");
  EXPECT_FALSE(r.ReadFile("f.json").has_value());
  // The file was deleted two lines earlier, so this covers deleting a missing file.
  EXPECT_NO_THROW(r.DeleteFile("f.json"));
}

TEST(LocalRepositoryTest, WriteKilledBeforeItsRenameKeepsTheOldFile) {
  TmpDir d;
  LocalRepository r(d.path);
  r.WriteFile("tolvan-repository-v2.json", "old");
  EXPECT_TRUE(localfs::testing::KilledBeforePublish([&] { r.WriteFile("tolvan-repository-v2.json", "new"); }));
  // The reader must see the complete old content, neither a mixture nor an absent file.
  EXPECT_EQ(r.ReadFile("tolvan-repository-v2.json"), "old");
  // A file made once (the backup key) is not there at all.
  EXPECT_TRUE(localfs::testing::KilledBeforePublish([&] { createFileOnce(d.path + "/backup.key", "k", 0600); }));
  EXPECT_FALSE(fs::exists(d.path + "/backup.key"));
}

TEST(LocalRepositoryTest, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  TmpDir d;
  std::ofstream(d.path + "/plain") << "x";
  // The base is a plain file, so the folder for f.json cannot be made and the failure comes before
  // any write.
  LocalRepository underFile(d.path + "/plain");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(ErrorOf([&] { underFile.WriteFile("f.json", "x"); }).rfind("write file error: create directory error: ", 0),
            0u);
  // The target is a folder: the rename fails and the temporary file goes.
  fs::create_directory(d.path + "/f.json");
  fs::create_directory(d.path + "/f.json/inner");
  LocalRepository r(d.path);
  EXPECT_EQ(ErrorOf([&] { r.WriteFile("f.json", "x"); }).rfind("write file error: rename ", 0), 0u);
  for (const auto& e : fs::directory_iterator(d.path))
    EXPECT_EQ(e.path().filename().string().find(".tolvan-repository-"), std::string::npos) << e.path();
  // A folder in the file's place must not pass for an absent file: both reading and deleting it
  // report an error.
  EXPECT_EQ(ErrorOf([&] { r.ReadFile("f.json"); }).rfind("read file error: ", 0), 0u);
  EXPECT_EQ(ErrorOf([&] { r.DeleteFile("f.json"); }).rfind("delete local file error: ", 0), 0u);
}

}  // namespace
}  // namespace tolvan::repository::repository
