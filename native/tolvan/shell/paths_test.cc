/*
 * Tests the path helpers, the JSON reader and the runtime entry search against real files in a
 * temporary home. RuntimeHome points HOME at that folder, and its helpers write the chain the
 * resolver follows, from a current file to an entry file to an executable. HOME belongs to the
 * whole process, so tests using it must not run side by side in one process. The expectations rest
 * on a built-in version of 505: 506 counts as newer and 504 does not.
 */
#include "native/tolvan/shell/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "native/tolvan/shell/json_file.h"

namespace tolvan::shell {
namespace {

namespace fs = std::filesystem;

// The last cases pin down that doubled slashes and dot segments stay as they are, and that an
// empty side adds no slash.
TEST(JoinPathTest, AddsOneSlashAndNormalisesNothing) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{"x", "/y", "x/y"}, {"x/", "y", "x/y"}, {"", "y", "y"},   {"x", "", "x"},
               {"x/", "/y", "x//y"}, {"a/..", "./b", "a/.././b"}, {"/", "y", "/y"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// A temporary HOME with a runtime folder the resolver reads.
class RuntimeHome {
 public:
  RuntimeHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
    fs::create_directories(runtime());
  }
  // If HOME was unset before, it comes back as an empty string, which ShellHomeDir treats the same
  // as unset.
  ~RuntimeHome() { ::setenv("HOME", old_.c_str(), 1); }
  std::string home() const { return dir_.path() + "/.tolvan"; }
  std::string runtime() const { return home() + "/.tolvan-cn/runtime"; }
  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) const {
    // New folders take their mode from the umask; one that leaves group write on would make the
    // resolver refuse everything below them.
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is set. Opening follows links, so writing to a path that is a link changes the
    // link's target.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // versions/<v>/entry.json naming an executable "tolvan-backend" there.
  std::string Version(const std::string& v, const std::string& rel = "tolvan-backend") const {
    // Calling this again for the same version rewrites both files and sets their modes anew, which
    // the refusal test uses to undo its changes.
    std::string d = runtime() + "/versions/" + v;
    Write(d + "/entry.json", nlohmann::json{{"relativeExecutable", rel}}.dump());
    Write(d + "/tolvan-backend", "#!/bin/sh\n", 0755);
    return d + "/tolvan-backend";
  }
  void Current(const std::string& name, const std::string& json) const { Write(runtime() + "/" + name, json); }

 private:
  testpeer::TempDir dir_{"shell-home"};
  std::string old_;
};

TEST(RuntimeEntryTest, ReadsTheCurrentEntryOfTheEnvironment) {
  RuntimeHome h;
  h.Write(h.home() + "/.env", "  beta\r\n");
  EXPECT_EQ(ReleaseEnv(), "beta");
  std::string exe = h.Version("506");
  // With the environment "beta" this file is second in line, so it is reached only because
  // current.beta.json does not exist yet.
  h.Current("current.production.json", R"({"entryPath":"versions/506/entry.json","version":506})");
  ResolvedRuntimeEntry e = ResolveRuntimeEntry();
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.version, 506);
  EXPECT_EQ(e.executablePath, exe);
  EXPECT_EQ(ExpectedBackendVersion(), 506);
  EXPECT_EQ(ChooseBackendExecutable(), exe);

  // current.beta.json comes first even when it names an older version.
  h.Version("504");
  // The leading slash in entryPath is deliberate: JoinPath keeps the path below the runtime
  // folder.
  h.Current("current.beta.json", R"({"entryPath":"/versions/504/entry.json","version":504})");
  e = ResolveRuntimeEntry();
  EXPECT_EQ(e.version, 504);
  // Entry 504 is found but is not above 505, so the built-in version is expected and the launch
  // choice passes over the entry's executable.
  EXPECT_EQ(ExpectedBackendVersion(), 505);
  EXPECT_NE(ChooseBackendExecutable(), e.executablePath);
}

// Each case writes a single current file and asks whether the given environment looks there.
// "test" shares the beta file, "staging" does not fall back to production, and a blank .env means
// production.
TEST(RuntimeEntryTest, EnvironmentNamesAndTheirFiles) {
  RuntimeHome h;
  std::string exe = h.Version("510");
  struct Case {
    const char* env;
    const char* file;  // relative to the home
    bool found;
  } cases[] = {
      {"test", ".tolvan-cn/runtime/current.beta.json", true},
      {"test", "test/.tolvan-cn/runtime/current.json", false},  // the entry path is relative to that folder
      {"staging", ".tolvan-cn/runtime/current.staging.json", true},
      {"staging", ".tolvan-cn/runtime/current.production.json", false},
      {"", ".tolvan-cn/runtime/current.json", true},
      {" \n", ".tolvan-cn/runtime/current.production.json", true},
      {"", ".tolvan-cn/runtime/current.beta.json", false},
  };
  for (const auto& c : cases) {
    // Files left from the previous case must go first, or the resolver could find one of them
    // instead of the file under test.
    fs::remove_all(h.home() + "/test");
    for (const char* n : {"current.json", "current.beta.json", "current.production.json", "current.staging.json"}) {
      fs::remove(h.runtime() + "/" + n);
    }
    h.Write(h.home() + "/.env", c.env);
    h.Write(h.home() + "/" + c.file, R"({"entryPath":"versions/510/entry.json","version":510})");
    ResolvedRuntimeEntry e = ResolveRuntimeEntry();
    EXPECT_EQ(e.found, c.found) << c.env << " " << c.file;
    if (c.found) {
      EXPECT_EQ(e.executablePath, exe);
    }
  }
}

// The entry itself stays usable in each case; only its version falls back to 505. The inputs are a
// float, no version at all, a string, and 2^32 + 506, which would become 506 if it were cut down
// to 32 bits.
TEST(RuntimeEntryTest, VersionsThatAreNotPlainIntegersCountAsBuiltIn) {
  RuntimeHome h;
  h.Version("506");
  for (const char* v : {R"("version":506.0,)", "", R"("version":"506",)", R"("version":4294967802,)"}) {
    // Each non-empty fragment ends in a comma, so it fits in front of entryPath and the whole
    // stays valid JSON.
    h.Current("current.production.json", std::string("{") + v + R"("entryPath":"versions/506/entry.json"})");
    ResolvedRuntimeEntry e = ResolveRuntimeEntry();
    EXPECT_TRUE(e.found) << v;
    EXPECT_EQ(e.version, 505) << v;
    EXPECT_EQ(ExpectedBackendVersion(), 505) << v;
  }
}

TEST(RuntimeEntryTest, SkipsBrokenFilesAndUsesALaterOne) {
  RuntimeHome h;
  std::string exe = h.Version("506");
  // This entry file is well formed but names an executable that does not exist, so the search
  // moves on from 507 to current.json and its 506.
  h.Write(h.runtime() + "/versions/507/entry.json", R"({"relativeExecutable":"missing"})");
  h.Current("current.production.json", R"({"entryPath":"versions/507/entry.json","version":507})");
  h.Current("current.json", R"({"entryPath":"versions/506/entry.json","version":506})");
  EXPECT_EQ(ResolveRuntimeEntry().executablePath, exe);

  // In order: an empty file, an array, a number as path, an empty path that joins to the runtime
  // folder itself, text after the object, and a comment, which strict JSON does not allow.
  for (const char* bad : {"", "[1]", R"({"entryPath":5})", R"({"entryPath":""})", "{\"entryPath\":\"x\"} x",
                          "{/*c*/\"entryPath\":\"versions/506/entry.json\"}"}) {
    h.Current("current.production.json", bad);
    // Without this the search would fall through to the good current.json and hide the result for
    // the bad file.
    fs::remove(h.runtime() + "/current.json");
    EXPECT_FALSE(ResolveRuntimeEntry().found) << bad;
  }
  fs::remove_all(h.runtime());
  ResolvedRuntimeEntry e = ResolveRuntimeEntry();
  EXPECT_FALSE(e.found);
  EXPECT_EQ(e.version, 505);
  EXPECT_EQ(e.executablePath, "");
}

TEST(RuntimeEntryTest, RefusesExecutablesOthersCouldHaveWritten) {
  RuntimeHome h;
  h.Current("current.production.json", R"({"entryPath":"versions/506/entry.json","version":506})");
  std::string exe = h.Version("506");
  // Shows that the untouched setup is accepted, so a refusal below comes from the case's own
  // change.
  ASSERT_TRUE(ResolveRuntimeEntry().found);

  // Each spoil makes one change that must lead to a refusal, and its mend has to undo it
  // completely because all cases share one home.
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"outside the versions folder", [&] { h.Version("506", "../../../../bin/sh"); }, [&] { h.Version("506"); }},
      {"a link out of the versions folder",
       [&] {
         fs::remove(exe);
         // The link's target exists and can be executed, so the entry gets past the existence test
         // and is refused for where the resolved path lies.
         fs::create_symlink("/bin/sh", exe);
       },
       [&] {
         // The link has to be removed before Version writes, because the write would otherwise go
         // through it to /bin/sh.
         fs::remove(exe);
         h.Version("506");
       }},
      {"group-writable file", [&] { ::chmod(exe.c_str(), 0775); }, [&] { ::chmod(exe.c_str(), 0755); }},
      {"world-writable folder", [&] { ::chmod(fs::path(exe).parent_path().c_str(), 0777); },
       [&] { ::chmod(fs::path(exe).parent_path().c_str(), 0755); }},
      {"writable versions folder", [&] { ::chmod((h.runtime() + "/versions").c_str(), 0775); },
       [&] { ::chmod((h.runtime() + "/versions").c_str(), 0755); }},
      {"not executable", [&] { ::chmod(exe.c_str(), 0644); }, [&] { ::chmod(exe.c_str(), 0755); }},
      {"a folder", [&] { h.Version("506", "."); }, [&] { h.Version("506"); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(ResolveRuntimeEntry().found) << c.name;
    EXPECT_EQ(ExpectedBackendVersion(), 505) << c.name;
    c.mend();
    // Being accepted again proves that the mend worked and that the next case starts from a good
    // state.
    EXPECT_TRUE(ResolveRuntimeEntry().found) << c.name;
  }
}

TEST(RuntimeEntryTest, FallsBackBesideTheProgram) {
  RuntimeHome h;
  // An installed backend takes priority over the one beside the program, so the last fallback can
  // only be seen where none is present.
  if (fs::exists("/opt/tolvan/tolvan-backend")) GTEST_SKIP() << "an installed backend is present";
  std::string self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(ChooseBackendExecutable(), fs::path(self).parent_path().string() + "/tolvan-backend");
}

TEST(ShellHomeTest, HomeVariableThenUserDatabase) {
  RuntimeHome h;
  EXPECT_EQ(ShellHomeDir(), h.home());
  EXPECT_EQ(RuntimeDir(), h.home() + "/.tolvan-cn/runtime");
  ::setenv("HOME", "", 1);
  // An empty HOME taken at face value would give exactly "/.tolvan". The test needs the current
  // user to have an entry in the user database, since ShellHomeDir is empty otherwise.
  EXPECT_NE(ShellHomeDir(), "/.tolvan");
  EXPECT_TRUE(ShellHomeDir().ends_with("/.tolvan"));
}

TEST(ReadJsonObjectTest, OnlyStrictObjects) {
  testpeer::TempDir d("shell-json");
  nlohmann::json v;
  EXPECT_TRUE(ReadJsonObject(d.Write("a", R"({"a":[1,{"b":null}]})"), v));
  EXPECT_EQ(v["a"][0], 1);
  // In order: empty text, a bare number, an array, a trailing comma, single quotes, a byte that is
  // not valid UTF-8, and two objects in a row.
  for (const char* bad : {"", "1", "[]", "{\"a\":1,}", "{'a':1}", "{\"a\":\"\xff\"}", "{}{}"}) {
    EXPECT_FALSE(ReadJsonObject(d.Write("b", bad), v)) << bad;
  }
  EXPECT_FALSE(ReadJsonObject(d.path() + "/missing", v));
  EXPECT_EQ(ReadTextFile(d.path() + "/missing"), "");
}

}  // namespace
}  // namespace tolvan::shell
