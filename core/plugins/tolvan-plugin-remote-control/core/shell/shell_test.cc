/*
 * Checks the shell's request handling, command building and history files, and also the arguments
 * built for the file dialog. The resize test talks to a fake connection that records replies, so
 * no shell is started. The history and dialog tests work in temporary directories, and the history
 * test's steps build on each other: later reads count the lines that earlier steps wrote to the
 * same file.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/testdata/fake_conn.h"

namespace tolvan::remotecontrol::shell {
namespace {

// A resize that fails (here: no terminal in the session) answers once, with
// "error", and still keeps the new size.
TEST(ChangeSizeTest, AFailedResizeAnswersOnce) {
  // The session starts empty, so the handler finds neither settings nor a terminal.
  auto conn = std::make_shared<common::testdata::FakeConn>();
  // Two big-endian 32-bit numbers, width 120 and then height 40.
  const char size[8] = {0, 0, 0, 120, 0, 0, 0, 40};
  changeSizeHandle(conn, packet::CreatePacket("changeSize", 7, std::string_view(size, 8)));
  using Reply = std::pair<std::string, std::string>;
  // Comparing the whole list catches a second reply as well as a wrong one.
  EXPECT_EQ(conn->Replies(), (std::vector<Reply>{{"error", ""}}));
  auto conf = common::SessionGet<ShellConfig>(conn, "shellConfKey");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->width, 120);
  EXPECT_EQ(conf->height, 40);
}

TEST(BuildExecCommandTest, ShellKinds) {
  struct Case {
    std::string cmd;
    std::string program;
    std::vector<std::string> args;
  };
  // Each row gives the configured shell line, then the expected program and arguments. The pwsh
  // and powershell7 rows differ in whether "-x" survives.
  const std::vector<Case> cases = {
      {"cmd", "cmd", {"/C", "ls -l"}},
      {"Bash", "Bash", {"-lc", "ls -l"}},
      {"/usr/bin/fish", "/usr/bin/fish", {"-lc", "ls -l"}},
      {"zsh -f", "zsh", {"-f", "-lc", "ls -l"}},
      {"sh", "sh", {"-c", "ls -l"}},
      {"pwsh -x", "pwsh", {"-x", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "ls -l"}},
      {"powershell7 -x", "pwsh", {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "ls -l"}},
      {"'/opt/my shell/bash'", "/opt/my shell/bash", {"-lc", "ls -l"}},
      {"bash 'unclosed", "bash 'unclosed", {"-c", "ls -l"}},  // a line that does not split is the program
  };
  for (auto& c : cases) {
    ShellConfig conf;
    conf.cmd = c.cmd;
    auto e = buildExecCommand(conf, "ls -l");
    EXPECT_EQ(e.program, c.program) << c.cmd;
    EXPECT_EQ(e.args, c.args) << c.cmd;
    EXPECT_EQ(e.dir, "");
    ASSERT_GE(e.env.size(), 4u);
    // TERM is expected last, so a variable added behind it in the environment breaks this check.
    EXPECT_EQ(e.env.back(), "TERM=xterm-256color");
  }
}

TEST(HistoryTest, DailyFilesAndDamagedLines) {
  testpeer::TempDir dir("history");
  auto now = std::chrono::system_clock::now();
  std::string path = HistoryPath(dir.path(), "a1", now);
  EXPECT_EQ(path, fileutil::AppendDateSuffix(dir.path() + "/history/shell/a1", now));
  // An id that is not a plain file name never leaves the folder.
  for (std::string id : std::vector<std::string>{"../../etc/x", "..", "a/b", std::string(129, 'a')}) {
    std::string p = HistoryPath(dir.path(), id, now);
    EXPECT_EQ(p.find(dir.path() + "/history/shell/"), 0u) << id;
    // "/history/shell/" has 15 characters, so the search starts at the file name, which must hold
    // no further slash.
    EXPECT_EQ(p.find('/', dir.path().size() + 15), std::string::npos) << p;
  }

  // Nothing has been written yet: a missing file reads as an empty history and does not throw.
  EXPECT_TRUE(ReadHistory(path, 0).empty());
  AppendHistory(path, {1, "ls -l"});
  // Quotes, a pipe and a non-ASCII letter must come back unchanged from the encoded form.
  AppendHistory(path, {2, "echo 'ü' | wc"});
  AppendHistory(path, {3, "third"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/history/shell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    std::ofstream out(path, std::ios::app);
    // In order: a time that is no number, text that is not base64, a line without a blank, an
    // empty line, and a good entry with blanks around it. Just the last may be read.
    out << "x bm90IGEgbnVtYmVy\n4 *not base64*\n5\n\n  6 c3BhY2Vk  \n";
  }
  auto all = ReadHistory(path, 0);
  std::vector<std::string> cmds;
  for (auto& h : all) cmds.push_back(std::to_string(h.time) + ":" + h.cmd);
  EXPECT_EQ(cmds, (std::vector<std::string>{"1:ls -l", "2:echo 'ü' | wc", "3:third", "6:spaced"}));
  auto last2 = ReadHistory(path, 2);
  ASSERT_EQ(last2.size(), 2u);
  // The limit keeps file order, so the older of the two newest entries comes first.
  EXPECT_EQ(last2[0].cmd, "third");
  // A limit above the number of entries returns all four.
  EXPECT_EQ(ReadHistory(path, 5).size(), 4u);
}

TEST(FileDialogArgsTest, TypesFiltersAndOptions) {
  common::OpenFileDialogReq req;
  req.type = "folder";
  // "folder" is no known type; the directory type is spelled "dir".
  EXPECT_THROW(common::FileDialogArgs(req), Error);
  testpeer::TempDir dir("dialog");
  req.type = "multiple";
  // An existing directory is expected back with a slash at its end, while the "new.txt" path
  // further down, which does not exist, stays as it is.
  req.defaultPath = dir.path();
  req.title = "Pick \"files\"";
  // Each letter of a pattern is expected as a pair of both cases, so "*.png" also matches "A.PNG".
  req.filter = {{"Images", {"*.png", "*.JPG"}, true}};
  req.confirmOverwrite = true;
  // Set on purpose although the expected list has no argument for it.
  req.showHidden = true;
  auto args = common::FileDialogArgs(req);
  EXPECT_EQ(args, (std::vector<std::string>{"--file-selection", "--modal", "--multiple", "--separator=\n",
                                           "--filename=" + dir.path() + "/", "--title=Pick \"files\"",
                                           "--file-filter=Images | *.[pP][nN][gG] *.[jJ][pP][gG]",
                                           "--confirm-overwrite"}));
  // Clears the title, filter and flags, so the file name becomes the last argument.
  req = {};
  req.defaultPath = dir.path() + "/new.txt";
  for (auto [type, flag] : std::vector<std::pair<std::string, std::string>>{
           {"dir", "--directory"}, {"save-dir", "--directory"}, {"save-file", "--save"}}) {
    req.type = type;
    args = common::FileDialogArgs(req);
    // The first two arguments are the fixed "--file-selection" and "--modal", so the type's flag
    // is at index 2.
    EXPECT_EQ(args[2], flag) << type;
    EXPECT_EQ(args.back(), "--filename=" + dir.path() + "/new.txt") << type;
  }
  req.type = "multiple-dir";
  args = common::FileDialogArgs(req);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 5),
            (std::vector<std::string>{"--directory", "--multiple", "--separator=\n"}));
}

}  // namespace
}  // namespace tolvan::remotecontrol::shell
