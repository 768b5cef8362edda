/*
 * Tests the installing of runtime versions on real files in a temporary folder. The fixture points
 * SharedRootDir into that folder, and the tests build small 7z packages, install them and compare
 * the resulting folders, permissions and JSON text. Further tests cover the parts below an
 * install: name cleaning, atomic JSON writes with retries, digests, and the matching of installed
 * versions. Several compare exact file text or error text, so a change of key order or wording
 * shows up here.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/master/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/common/runtime/fs_testing.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/hotupdate_testutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

using testutil::Make7z;
using testutil::RawEntry;
using testutil::ReadText;
using testutil::WriteRaw7z;

// A made-up digest for tests that need no real package; its letters give the upper-case variants
// below something to differ in.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Returns the exception's text, or "" when fn does not throw, so one comparison covers both
// expected success and expected failure.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives each test its own shared root. The versions folder is not created here, so an install has
// to make it.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testpeer::TempDir>("runtime-test");
    env_.emplace([this](plugin::Environment& e) {
      e.SharedRootDir = dir_->path() + "/shared";
      e.Env = "production";
    });
    runtime_ = plugin::Env().SharedRootDir + "/runtime";
    versions_ = runtime_ + "/versions";
  }
  // The umask belongs to the whole process, so a test that changes it would otherwise alter the
  // permissions seen by later tests.
  void TearDown() override {
    umask(022);
    env_.reset();
  }

  // Declared before dir_ and so destroyed after it; TearDown resets it explicitly while the folder
  // still exists.
  std::optional<plugin::ScopedEnvironment> env_;

  // Builds a package that installs successfully: the executable at the top level, plus files in
  // two subfolders to show that the tree is kept.
  std::string Backend(const std::string& name, const std::string& script = "#!/bin/sh\necho new\n") {
    return Make7z(dir_->path(), name,
                  {{"tolvan-backend", script, 0755}, {"bin/tool", "tool", 0644}, {"lib/readme.txt", "readme"}});
  }
  // Every directory below versions/ (what an install left behind).
  std::vector<std::string> Versions() const {
    // If versions_ cannot be opened the loop does not run and the list is empty, so "nothing
    // installed" and "no such folder" look the same to a test.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(versions_, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename());
    return out;
  }
  // The blank in the id is deliberate test material: the folder becomes "rel_506-..." while
  // entry.json keeps "rel 506".
  static clientReleaseVersionEntity Release(const std::string& env = "production") {
    return {"rel 506", 506, "5.0.6", "notes", env, true};
  }

  std::unique_ptr<testpeer::TempDir> dir_;
  std::string runtime_, versions_;
};

// Backslashes count as separators, and ".." is allowed as long as the path stays inside: "a/../b"
// is "b", but "a/../../x" climbs out and is refused. A name that cleans to nothing gives ""
// without an error.
TEST(SanitizeTest, ArchiveEntryPaths) {
  struct Case {
    std::string in, out, error;
  };
  for (auto& c : std::vector<Case>{
           {"bin/tolvan-backend", "bin/tolvan-backend", ""},
           {"a/../b", "b", ""},
           {"bin\\tool", "bin/tool", ""},
           {"./", "", ""},
           {" ", "", ""},
           {".", "", ""},
           {"./a//b/", "a/b", ""},
           {"../../x", "", "unsafe archive entry path: ../../x"},
           {"/etc/x", "", "unsafe archive entry path: /etc/x"},
           {"C:/x", "", "unsafe archive entry path: C:/x"},
           {"a/../../x", "", "unsafe archive entry path: a/../../x"},
           {"..", "", "unsafe archive entry path: .."},
           {"\\\\server\\share", "", "unsafe archive entry path: \\\\server\\share"},
           {std::string("a\0b", 3), "", "invalid archive entry: \"a\\x00b\""},
       }) {
    // Stays "" when the call throws, so the second check also holds for the refused names, whose
    // expected output is empty.
    std::string got;
    EXPECT_EQ(ErrorOf([&] { got = sanitizeArchiveEntryPath(c.in); }), c.error) << c.in;
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// Only the ends are stripped of dots and underscores: " 5.0.6/../x " loses its blanks, each "/"
// becomes "_", and the inner dots stay.
TEST(SanitizeTest, VersionDirectoryNames) {
  for (auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"...", "version"},
           {"_a.b_", "a.b"},
           {"a b", "a_b"},
           {"   ", "version"},
           {"v\xc3\xa9x", "v_x"},       // one "_" for a two-byte character
           {"v\xe4\xb8\xadx", "v_x"},   // and for a three-byte one
           {"v\xff\xfex", "v__x"},      // one per invalid byte
           {" 5.0.6/../x ", "5.0.6_.._x"},
       })
    EXPECT_EQ(sanitizeVersionDirectoryName(in), out) << in;
  clientReleaseVersionEntity r{"rel 506", 506, "5.0.6", "", "", true};
  EXPECT_EQ(hotUpdateRuntimeInstallDirName(r, kDigest), "rel_506-" + kDigest);
  // Blanks and upper case in the digest must not lead to a second folder for the same package.
  EXPECT_EQ(hotUpdateRuntimeInstallDirName(r, " 0123456789ABCDEF0123456789ABCDEF "), "rel_506-" + kDigest);
  // A blank id falls back to the version name, and an empty digest adds no "-" at the end.
  r.id = "  ";
  EXPECT_EQ(hotUpdateRuntimeInstallDirName(r, ""), "5.0.6");
}

TEST_F(RuntimeTest, InstallUnpacksMakesCurrentAndReusesAMatchingVersion) {
  std::string pkg = Backend("pkg.7z");
  std::string digest = computeFileMD5(pkg);
  // With this mask a plain creation with mode 0755 would end up as 0700, so the permission check
  // below fails unless the mode is set explicitly.
  umask(077);  // the executable keeps its bits whatever the mask
  installHotUpdateRuntime(digest, pkg, Release());
  std::string dir = "rel_506-" + digest;
  std::string vdir = versions_ + "/" + dir;
  EXPECT_EQ(fs::status(vdir + "/tolvan-backend").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadText(vdir + "/bin/tool"), "tool");
  EXPECT_EQ(ReadText(vdir + "/lib/readme.txt"), "readme");

  std::string entry = ReadText(vdir + "/entry.json");
  std::smatch m;
  // An ASSERT and not an EXPECT, because m[1] is read afterwards. The pattern fixes the order of
  // the keys and allows the fraction to be absent, as it is when the nanoseconds are 0.
  ASSERT_TRUE(std::regex_match(entry, m,
                               std::regex(R"re(\{"versionId":"rel 506","version":506,"versionName":"5.0.6","env":"production",)re"
                                          R"re("relativeExecutable":"tolvan-backend","archiveMd5":"([0-9a-f]{32})",)re"
                                          R"re("installedAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"\})re")))
      << entry;
  EXPECT_EQ(m[1], digest);

  // The entry path is relative to the runtime folder, and production gets the same text in both
  // files.
  std::string current = R"({"version":506,"versionName":"5.0.6","entryPath":"versions/)" + dir + R"(/entry.json"})";
  EXPECT_EQ(ReadText(runtime_ + "/current.production.json"), current);
  EXPECT_EQ(ReadText(runtime_ + "/current.json"), current);
  auto e = readRuntimeCurrentEntry();
  EXPECT_EQ(e.version, 506);
  EXPECT_EQ(e.entryPath, "versions/" + dir + "/entry.json");

  // The same version again: the folder is found and kept, the package is not
  // even opened, and only the current-entry files are written.
  std::ofstream(vdir + "/marker") << "kept";
  // Removed so that its return proves the current entry is written again even when the version is
  // reused.
  fs::remove(runtime_ + "/current.json");
  // This path names no file, so any attempt to unpack it would throw.
  installHotUpdateRuntime(digest, dir_->path() + "/missing.7z", Release());
  EXPECT_TRUE(fs::exists(vdir + "/marker"));
  EXPECT_EQ(ReadText(runtime_ + "/current.json"), current);
  // The same text down to installedAt, so entry.json was not rewritten.
  EXPECT_EQ(ReadText(vdir + "/entry.json"), entry);
  EXPECT_EQ(Versions(), std::vector<std::string>{dir});
}

TEST_F(RuntimeTest, BetaWritesOnlyItsOwnCurrentFile) {
  // Overrides the "production" set by the fixture. The file name must follow the normalised name,
  // so it is current.beta.json and not current.test.json.
  plugin::ScopedEnvironment beta([](plugin::Environment& e) { e.Env = "test"; });  // counts as beta
  std::string pkg = Backend("pkg.7z");
  installHotUpdateRuntime(computeFileMD5(pkg), pkg, Release("beta"));
  EXPECT_TRUE(fs::exists(runtime_ + "/current.beta.json"));
  EXPECT_FALSE(fs::exists(runtime_ + "/current.json"));
  EXPECT_FALSE(fs::exists(runtime_ + "/current.production.json"));
}

// Each package is refused with its own message, leaves no version folder behind and does not
// disturb the entry that was current before.
TEST_F(RuntimeTest, HostileOrBrokenPackagesFailAndLeaveNothing) {
  const std::string exe = "#!/bin/sh\n";
  auto raw = [&](const std::string& name, std::vector<RawEntry> extra) {
    // A proper executable goes in first, so a refusal cannot come from a missing one. It also
    // takes index 0, which is why the first extra entry is reported as "file 1".
    extra.insert(extra.begin(), RawEntry{"tolvan-backend", AE_IFREG, 0755, exe});
    return WriteRaw7z(dir_->path() + "/" + name, extra);
  };
  struct Case {
    std::string name, archive, error;
    extractLimits limits = {};
  };
  // Expected texts are fragments, since the error is wrapped on its way up; the first case spells
  // out more of that chain. In the case with too many entries the limit is 3: the executable, a
  // and b fill it, and c at index 3 is refused.
  std::vector<Case> cases = {
      {"dotdot", raw("dotdot.7z", {{"../../x", AE_IFREG, 0644, "x"}}),
       "Failed to extract update package: handling file 1: ../../x: unsafe archive entry path: ../../x"},
      {"absolute", raw("abs.7z", {{"/etc/x", AE_IFREG, 0644, "x"}}), "unsafe archive entry path: /etc/x"},
      {"drive", raw("drive.7z", {{"C:/x", AE_IFREG, 0644, "x"}}), "unsafe archive entry path: C:/x"},
      {"climb", raw("climb.7z", {{"a/../../x", AE_IFREG, 0644, "x"}}), "unsafe archive entry path: a/../../x"},
      {"symlink", Make7z(dir_->path(), "link.7z", {{"tolvan-backend", exe, 0755}, {"out", "", 0, "/etc/passwd"}}),
       "symbolic links are not supported: out"},
      {"device", raw("dev.7z", {{"dev/null", AE_IFCHR, 0666, ""}}), "unsupported archive entry type: dev/null"},
      {"fifo", raw("fifo.7z", {{"pipe", AE_IFIFO, 0644, ""}}), "unsupported archive entry type: pipe"},
      {"no executable", Make7z(dir_->path(), "noexe.7z", {{"bin/other", exe, 0755}}),
       "Update entry file not found: tolvan-backend"},
      // An executable of 10 GiB of zeros in 7.7 KB: truncate -s 10G tolvan-backend; chmod 755 tolvan-backend;
      // 7zz a -m0=BZip2 -mx9 zeros-10g.7z tolvan-backend
      {"ten gigabytes of zeros", TOLVAN_HOTUPDATE_TESTDATA "/zeros-10g.7z",
       "handling file 0: tolvan-backend: update package unpacks to more than 2147483648 bytes"},
      {"too many entries",
       raw("many.7z", {{"a", AE_IFREG, 0644, "1"}, {"b", AE_IFREG, 0644, "2"}, {"c", AE_IFREG, 0644, "3"}}),
       "handling file 3: c: update package has more than 3 entries", {1 << 20, 3}},
      {"not an archive", dir_->Write("plain.7z", "just text"), "Failed to open update package: "},
  };
  // Needed because std::ofstream does not create folders, and the earlier current entry is written
  // before the first install.
  fs::create_directories(runtime_);
  // Where a climbing entry would land. Another program may own a file there
  // (it is the shared temporary folder): the check is that none is written.
  const fs::path climbed = fs::path(dir_->path()).parent_path() / "x";
  std::error_code ec;
  const bool climbedExisted = fs::exists(climbed);
  const auto climbedTime = climbedExisted ? fs::last_write_time(climbed, ec) : fs::file_time_type{};
  // An entry for version 505 stands in as the previous install; every failed install must leave
  // its text unchanged.
  const std::string before = R"({"version":505,"versionName":"5.0.5","entryPath":"versions/old/entry.json"})";
  std::ofstream(runtime_ + "/current.production.json") << before;
  for (auto& c : cases) {
    std::string digest = computeFileMD5(c.archive);
    std::string err = ErrorOf([&] { installHotUpdateRuntime(digest, c.archive, Release(), c.limits); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    // The versions folder itself is created before unpacking starts, so the check is that it is
    // empty, not that it is absent.
    EXPECT_EQ(Versions(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(ReadText(runtime_ + "/current.production.json"), before) << c.name;
    EXPECT_FALSE(fs::exists(runtime_ + "/current.json")) << c.name;
  }
  EXPECT_EQ(fs::exists(climbed), climbedExisted);
  if (climbedExisted) EXPECT_EQ(fs::last_write_time(climbed, ec), climbedTime);
}

// Calls the unpacking directly, without an install around it, because this package has no
// executable and an install would refuse it.
TEST_F(RuntimeTest, EntryNamesAreCleanedInsideTheDestination) {
  // Each entry shows one rule: ".." resolved inside the folder, a backslash as separator with no
  // permission bits given, a name for the folder itself, a blank name, and a folder with its own
  // mode.
  std::string pkg = WriteRaw7z(dir_->path() + "/names.7z", {{"a/../b", AE_IFREG, 0600, "b"},
                                                           {"bin\\tool", AE_IFREG, 0, "tool"},
                                                           {"./", AE_IFDIR, 0755, ""},
                                                           {" ", AE_IFREG, 0644, "skipped"},
                                                           {"share", AE_IFDIR, 0750, ""}});
  std::string dest = dir_->path() + "/out";
  fs::create_directories(dest);
  extractSevenZipArchive(pkg, dest);
  EXPECT_EQ(ReadText(dest + "/b"), "b");
  EXPECT_EQ(fs::status(dest + "/b").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(ReadText(dest + "/bin/tool"), "tool");
  EXPECT_EQ(fs::status(dest + "/bin/tool").permissions() & fs::perms::all, fs::perms(0755));  // no bits: 0755
  EXPECT_EQ(fs::status(dest + "/share").permissions() & fs::perms::all, fs::perms(0750));
  size_t n = 0;
  // Two files are expected, b and bin/tool; the entry with the blank name must not have produced a
  // third.
  for (auto& e : fs::recursive_directory_iterator(dest)) n += e.is_regular_file();
  EXPECT_EQ(n, 2u);
}

TEST_F(RuntimeTest, AtomicJsonWritesAndRetriedRenames) {
  std::string path = dir_->path() + "/deep/er/info.json";
  // "b" comes before "a" to show that insertion order is kept, and the angle brackets show that
  // they are escaped in the output.
  nlohmann::ordered_json v = {{"b", 1}, {"a", "<x>"}};
  // Neither deep nor er exists yet, so the write has to create the parent folders.
  writeJSONAtomic(path, v);
  EXPECT_EQ(ReadText(path), R"({"b":1,"a":"\u003cx\u003e"})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  // A shorter value replaces the file as a whole; nothing of the longer text may remain after it.
  writeJSONAtomic(path, {{"c", nullptr}});
  EXPECT_EQ(ReadText(path), R"({"c":null})");

  // A rename that can never succeed (onto a folder that is not empty) is
  // tried six times, 100+200+400+800+1600 ms apart, and leaves no temporary file.
  std::string busy = dir_->path() + "/busy";
  // The child makes the folder non-empty, and a file cannot be renamed onto a folder, so every try
  // fails the same way.
  fs::create_directories(busy + "/child");
  auto start = Clock::now();
  std::string err = ErrorOf([&] { writeJSONAtomic(busy, v); });
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(err.rfind("rename " + busy + ".tmp-", 0), 0u) << err;
  // The pauses add up to 3.1 s. The upper bound leaves room for a slow machine but rules out a
  // seventh try, whose doubled pause of 3.2 s would bring the total to 6.3 s.
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 4.5);
  // The temporary name is the target's path with ".tmp-" added, so a leftover would lie in this
  // folder, beside busy.
  for (auto& e : fs::directory_iterator(dir_->path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Two failures and then a success: the count must stop at 3, so retrying ends with the first try
  // that does not throw.
  int tries = 0;
  retryFileOp([&] {
    if (++tries < 3) throw Error("not yet");
  });
  EXPECT_EQ(tries, 3);
}

// The new text must not show in the real file until the rename, so a process that ends before it
// leaves version 506 complete and readable.
TEST_F(RuntimeTest, CurrentEntryKilledBeforeItsRenameKeepsTheOldFile) {
  writeRuntimeCurrentEntry(runtime_, 506, "5.0.6", "versions/a/entry.json");
  std::string before = ReadText(runtime_ + "/current.production.json");
  EXPECT_TRUE(localfs::testing::KilledBeforePublish(
      [&] { writeRuntimeCurrentEntry(runtime_, 507, "5.0.7", "versions/b/entry.json"); }));
  EXPECT_EQ(ReadText(runtime_ + "/current.production.json"), before);
  EXPECT_EQ(readRuntimeCurrentEntry().version, 506);
}

TEST_F(RuntimeTest, Md5OfAFile) {
  // "abc" and the empty input are standard MD5 test values, so the expected digests do not depend
  // on this code.
  EXPECT_EQ(computeFileMD5(dir_->Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(computeFileMD5(dir_->Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
  // A missing file is an error that names the path, not a digest of nothing.
  EXPECT_EQ(ErrorOf([&] { computeFileMD5(dir_->path() + "/none"); }),
            "open " + dir_->path() + "/none: no such file or directory");
}

TEST_F(RuntimeTest, FindingAnInstalledVersion) {
  // Writes an installed version by hand, with or without its executable, so that incomplete
  // installs can be set up as well.
  auto entry = [&](const std::string& name, runtimeEntry e, bool exe) {
    fs::create_directories(versions_ + "/" + name);
    nlohmann::ordered_json j = e;
    writeJSONAtomic(versions_ + "/" + name + "/entry.json", j);
    if (exe) std::ofstream(versions_ + "/" + name + "/tolvan-backend") << "x";
  };
  runtimeEntry good{"rel 506", 506, "5.0.6", "production", "tolvan-backend", kDigest, ""};
  auto other = good;
  other.version = 507;
  // The letters fix the search order. The folders before "d-match" each fail for a different
  // reason: another version, no executable, broken JSON. The second match, "e-match-too", shows
  // that the first in name order wins.
  entry("a-other-version", other, true);
  entry("b-no-executable", good, false);
  fs::create_directories(versions_ + "/c-broken");
  std::ofstream(versions_ + "/c-broken/entry.json") << "{";
  entry("d-match", good, true);
  entry("e-match-too", good, true);
  // The digest is given padded and in upper case, while the entries store it in lower case without
  // blanks.
  EXPECT_EQ(findInstalledHotUpdateRuntimeDir(versions_, " 0123456789ABCDEF0123456789ABCDEF ", Release()), "d-match");
  EXPECT_EQ(findInstalledHotUpdateRuntimeDir(versions_, "", Release()), "");
  EXPECT_EQ(findInstalledHotUpdateRuntimeDir(dir_->path() + "/nothing", kDigest, Release()), "");

  // A case starts from a matching pair and changes one side or both, so a result of false can be
  // traced to that change.
  struct Case {
    std::string name;
    std::function<void(runtimeEntry&, clientReleaseVersionEntity&)> change;
    bool matches;
  };
  for (auto& c : std::vector<Case>{
           {"same", [](auto&, auto&) {}, true},
           {"unknown installed version", [](auto& e, auto&) { e.version = 0; }, true},
           {"other version", [](auto&, auto& r) { r.version = 507; }, false},
           {"installed env empty", [](auto& e, auto&) { e.env = " "; }, true},
           {"test is beta", [](auto& e, auto& r) { e.env = "test"; r.env = "beta"; }, true},
           {"other env", [](auto&, auto& r) { r.env = "beta"; }, false},
           {"no release id", [](auto&, auto& r) { r.id = ""; }, true},
           {"other id", [](auto&, auto& r) { r.id = "rel 507"; }, false},
           {"id case counts", [](auto&, auto& r) { r.id = "REL 506"; }, false},
       }) {
    // Fresh copies for each case, so a change made by one does not carry over to the next.
    runtimeEntry e = good;
    clientReleaseVersionEntity r = Release();
    c.change(e, r);
    EXPECT_EQ(runtimeEntryMatchesVersion(kDigest, e, r), c.matches) << c.name;
  }
  auto b = good;
  // The time of installation and the digest's case and blanks must not count as differences; a
  // different executable path, set further down, must.
  b.installedAt = "later";
  b.archiveMd5 = " 0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(sameRuntimeEntry(good, b));
  b.relativeExecutable = "bin/tolvan-backend";
  EXPECT_FALSE(sameRuntimeEntry(good, b));
}

}  // namespace
}  // namespace tolvan::master
