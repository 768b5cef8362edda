/*
 * Checks the clipboard service mostly against shell scripts that take the place of the real
 * programs: the service finds them on a private PATH, runs them, and the test reads back what they
 * recorded. The last test instead passes file lists through the real xclip and xsel on an Xvfb
 * display, and the URL test calls the encoding functions with no process at all. Every service
 * here gets an explicit environment, so a test steers detection through the variables and programs
 * it supplies.
 */
#include "core/common/util/clipboardutil/clipboardutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"

namespace tolvan::clipboardutil {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A folder of stand-in clipboard programs: each records its arguments and
// standard input in the folder, prints the file named by FAKE_OUT and exits
// with FAKE_EXIT.
class FakeTools {
 public:
  // The script calls /bin/cat by its full path because Env leaves only this folder on PATH.
  // Without FAKE_OUT nothing is printed, and without FAKE_EXIT the status is 0.
  explicit FakeTools(std::initializer_list<const char*> names) : dir_("clipboard-tools") {
    for (const char* name : names) {
      dir_.Write(name,
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > \"$LOG/args\"\n"
                 "/bin/cat > \"$LOG/stdin\"\n"
                 "[ -n \"$FAKE_OUT\" ] && /bin/cat \"$FAKE_OUT\"\n"
                 "exit ${FAKE_EXIT:-0}\n",
                 0755);
    }
  }
  const std::string& dir() const { return dir_.path(); }
  // PATH and LOG go last, and Getenv lets the last entry win, so detection sees this folder even
  // if the caller passed a PATH too.
  std::vector<std::string> Env(std::vector<std::string> more) const {
    more.push_back("PATH=" + dir());
    more.push_back("LOG=" + dir());
    return more;
  }
  // The file name is the same for each call, so a service has to do its reading before the next
  // text is written.
  std::string Output(const std::string& text) const { return dir_.Write("out.txt", text); }
  std::string Args() const { return Slurp(dir() + "/args"); }
  std::string Stdin() const { return Slurp(dir() + "/stdin"); }

 private:
  testpeer::TempDir dir_;
};

// The cases pin the order of choice: Wayland wins when both displays are set, xclip wins over xsel
// however they are listed, and an unknown session tries the X11 tools first. The session type must
// match in lower case. A known session that has only the other family's tools ends with none.
TEST(ClipboardDetectTest, EnvironmentAndToolChoice) {
  struct Case {
    std::vector<std::string> env;
    std::initializer_list<const char*> tools;
    const char* environment;
    // One name is enough for both textTool and fileTool, since detection sets them together.
    const char* tool;
  } cases[] = {
      {{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"}, {"xclip", "wl-copy", "wl-paste"}, "wayland", "wl-clipboard"},
      {{}, {"xsel", "wl-copy", "wl-paste"}, "unknown", "xsel"},
      {{}, {"wl-copy", "wl-paste"}, "unknown", "wl-clipboard"},
      {{"DISPLAY=:0"}, {"xsel", "xclip"}, "x11", "xclip"},
      {{"DISPLAY=:0"}, {"wl-copy", "wl-paste"}, "x11", ""},
      {{"XDG_SESSION_TYPE=wayland"}, {"wl-copy", "wl-paste"}, "wayland", "wl-clipboard"},
      {{"XDG_SESSION_TYPE=x11"}, {"xsel"}, "x11", "xsel"},
      {{"XDG_SESSION_TYPE=X11"}, {}, "unknown", ""},
      {{"WAYLAND_DISPLAY=wayland-0"}, {"wl-copy", "xclip"}, "wayland", ""},
  };
  for (auto& c : cases) {
    FakeTools tools(c.tools);
    // Detection runs once per object, so each case needs a fresh service.
    ClipboardService s(tools.Env(c.env));
    EXPECT_EQ(s.environment(), c.environment);
    EXPECT_EQ(s.textTool(), c.tool);
    EXPECT_EQ(s.fileTool(), c.tool);
  }
}

TEST(ClipboardDetectTest, WithoutAToolBothOperationsFail) {
  // SetFiles would run only wl-copy, yet it must refuse as well, because the pair counts as a tool
  // only when complete.
  FakeTools tools({"wl-copy"});
  ClipboardService s(tools.Env({"WAYLAND_DISPLAY=wayland-0"}));
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the list's type could not be deduced.
  for (auto op : {+[](ClipboardService& c) { c.Files(); }, +[](ClipboardService& c) { c.SetFiles({"/a"}); }}) {
    try {
      op(s);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "no clipboard tool available");
    }
  }
}

std::string FilesError(ClipboardService& s) {
  try {
    s.Files();
  } catch (const Error& e) {
    return e.what();
  }
  // Returned instead of failing here, so an unexpected success shows up as a mismatch in the
  // caller's comparison.
  return "no error";
}

TEST(ClipboardFilesTest, ReadsOnlyFileLines) {
  FakeTools tools({"xclip"});
  // Mixes a comment, a blank line, a web address, CRLF ends and padding spaces. Three file lines
  // remain, and their encoded "?" and "#" must come back as part of the name.
  std::string out = tools.Output(
      "# copied by a file manager\n\nhttps://example.org/x\r\nfile:///tmp/a%20b.txt\r\n"
      "  file:///tmp/%E4%B8%AD  \nfile:///q%3Fx%23y\n");
  ClipboardService s(tools.Env({"DISPLAY=:0", "FAKE_OUT=" + out}));
  EXPECT_EQ(s.Files(), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/中", "/q?x#y"}));
  EXPECT_EQ(tools.Args(), "-selection\nclipboard\n-o\n-t\ntext/uri-list\n");
}

TEST(ClipboardFilesTest, FailuresSayWhatWasWrong) {
  FakeTools tools({"xclip"});
  std::string longLine(70000, 'x');
  struct Case {
    // The status 2 case prints a valid path as well, which shows that the output of a failing tool
    // is not used. In the last case the long line comes first, so "/after" is never reached.
    std::string output, exitCode, want;
  } cases[] = {
      {" \n\t\n", "0", "no files in clipboard"},
      {"https://example.org/\n# only a comment\n", "0", "no valid file paths found"},
      {"file:///ok\n", "2", "failed to get clipboard files: exit status 2"},
      // Status 1: nothing of that type on the clipboard.
      {"", "1", "no files in clipboard"},
      {"file:///" + longLine + "\nfile:///after\n", "0", "no valid file paths found"},
  };
  for (auto& c : cases) {
    ClipboardService s(tools.Env({"DISPLAY=:0", "FAKE_OUT=" + tools.Output(c.output), "FAKE_EXIT=" + c.exitCode}));
    EXPECT_EQ(FilesError(s), c.want);
  }
  // A line over 64 KiB ends the reading; the paths before it are kept.
  ClipboardService s(tools.Env({"DISPLAY=:0", "FAKE_OUT=" + tools.Output("file:///first\n" + longLine + "\nfile:///x\n")}));
  EXPECT_EQ(s.Files(), std::vector<std::string>{"/first"});

  // This PATH names a folder without tools, so detection finds none although DISPLAY is set.
  ClipboardService gone({"DISPLAY=:0", "PATH=" + tools.dir() + "/nothing"});
  EXPECT_EQ(FilesError(gone), "no clipboard tool available");
}

TEST(ClipboardSetFilesTest, FeedsTheUriListToTheTool) {
  FakeTools tools({"xsel"});
  testpeer::TempDir work("clipboard-cwd");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  ClipboardService s(tools.Env({"DISPLAY=:0"}));
  // The working directory belongs to the whole process. An exception is caught here so that the
  // chdir back to the old one still runs.
  EXPECT_NO_THROW(s.SetFiles({"docs/x y#1.txt", "/abs/what?.txt"}));
  ASSERT_EQ(::chdir(old), 0);
  // getcwd reports a path with symbolic links resolved, so the expected prefix has to be resolved
  // too.
  std::string cwd = fs::canonical(work.path()).string();
  EXPECT_EQ(tools.Stdin(), "file://" + cwd + "/docs/x%20y%231.txt\nfile:///abs/what%3F.txt\n");
  EXPECT_EQ(tools.Args(), "--clipboard\n--input\n");

  // With the first call's record gone, the file's absence later proves that the script did not run
  // again.
  fs::remove(tools.dir() + "/args");
  try {
    s.SetFiles({});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "empty file list");
  }
  EXPECT_FALSE(fs::exists(tools.dir() + "/args"));  // no tool was started

  // A bad exit status must surface when writing too, not just when reading.
  ClipboardService failing(tools.Env({"DISPLAY=:0", "FAKE_EXIT=2"}));
  EXPECT_THROW(failing.SetFiles({"/a"}), Error);
}

TEST(ClipboardUrlTest, AllButUnreservedAndSlashAreEscaped) {
  struct Case {
    // The "%" of a literal "%20" is itself escaped, giving "%2520"; otherwise decoding would turn
    // that part of the name into a space.
    std::string path, uri;
  } cases[] = {
      {"/a b/#1?x%20.txt", "/a%20b/%231%3Fx%2520.txt"},
      {"/d/中\nx\r", "/d/%E4%B8%AD%0Ax%0D"},
      {"/keep/A-z_0.9~", "/keep/A-z_0.9~"},
      {"/q/'\"&;$()+,=@:", "/q/%27%22%26%3B%24%28%29%2B%2C%3D%40%3A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlEncode(c.path), c.uri);
    EXPECT_EQ(urlDecode(c.uri), c.path);
  }
  // Written by another program: lower-case hex, and stray "%" kept.
  EXPECT_EQ(urlDecode("/x%e4%b8%ad%0a"), "/x中\n");
  EXPECT_EQ(urlDecode("%2"), "%2");
  // The first "%" has no hex digits after it and stays, "%25" becomes "%", and "%zz" stays.
  EXPECT_EQ(urlDecode("/100%%25%zz"), "/100%%%zz");
}

TEST(ClipboardPeerTest, FileListRoundTripsThroughXclipAndXsel) {
  testpeer::Xvfb x;
  // The names hold what could upset the list: a space, "#", "?", non-ASCII text, a literal "%25"
  // and a newline.
  std::vector<std::string> files = {"/tmp/report 2025.pdf", "/home/u/#notes?.md", "/srv/中文.txt", "/d/100%25",
                                    "/d/nl\nx"};
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  testpeer::TempDir home("clipboard-home");  // xsel wants a home

  ClipboardService viaXclip({"DISPLAY=" + x.display(), "PATH=" + path, "HOME=" + home.path()});
  ASSERT_EQ(viaXclip.fileTool(), "xclip");
  viaXclip.SetFiles(files);
  EXPECT_EQ(viaXclip.Files(), files);
  // What other programs read: one encoded line per path.
  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}, {"HOME", home.path()}};
  // Reads the selection without the service, so a mistake shared by encoding and decoding would
  // still show.
  EXPECT_EQ(testpeer::Run({testpeer::FindProgram({"xclip"}), "-selection", "clipboard", "-o", "-t", "text/uri-list"}, opt),
            "file:///tmp/report%202025.pdf\nfile:///home/u/%23notes%3F.md\nfile:///srv/%E4%B8%AD%E6%96%87.txt\n"
            "file:///d/100%2525\nfile:///d/nl%0Ax\n");

  // Only xsel on the search path.
  testpeer::TempDir bin("clipboard-bin");
  // xclip would be preferred if it could be found, so the folder holds just this link.
  fs::create_symlink(testpeer::FindProgram({"xsel"}), bin.path() + "/xsel");
  ClipboardService viaXsel({"DISPLAY=" + x.display(), "PATH=" + bin.path(), "HOME=" + home.path()});
  ASSERT_EQ(viaXsel.fileTool(), "xsel");
  // Differs from the first list, so the selection left by xclip cannot pass for the new one.
  std::vector<std::string> other = {"/var/tmp/a b.bin"};
  viaXsel.SetFiles(other);
  // xsel hands the selection to a child of its own, which takes it a moment
  // after the command returns; a loaded machine shows the gap.
  std::vector<std::string> got;
  // Up to 100 tries with 20 ms between them, about two seconds plus the time of the reads.
  for (int i = 0; i < 100; i++) {
    try {
      got = viaXsel.Files();
    } catch (const std::exception&) {
      // A failed read counts as "not yet", and clearing keeps an earlier result from being
      // compared.
      got.clear();
    }
    if (got == other) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, other);
}

}  // namespace
}  // namespace tolvan::clipboardutil
