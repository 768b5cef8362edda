// The shell's session log on its own: what is written when, and escape
// sequences cut between chunks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/terminal.h"

namespace tolvan::remotecontrol::ssh {
namespace {

std::string Body(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.substr(s.find('\n') + 1);  // after the start line
}

TEST(ShellLogTest, WritesOnlyAfterTheStartWithoutEscapes) {
  testpeer::TempDir dir("shell-log-");
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"a\x1b[3", "1mred\x1b[0m\n"}, "ared\n"},          // a colour cut in the middle
      {{"\x1b]0;title", "\x07x"}, "x"},                   // a window title cut before its end
      {{"\x1b", "[K中文"}, "中文"},                          // ESC alone at the end
      {{"\xc2\x9b", "2Jz"}, "z"},                          // the 8-bit CSI
      {{"plain ", "text"}, "plain text"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ShellLog log(dir.path() + "/l" + std::to_string(n++) + ".log");
    log.Write("before the start");
    log.Start();
    log.Start();  // once
    for (const auto& chunk : c.chunks) log.Write(chunk);
    log.Close();
    log.Write("after the close");
    EXPECT_EQ(Body(log.Path()), c.want) << c.want;
  }
}

TEST(ShellLogTest, AnUnfinishedSequenceLongerThanTheCarryIsWritten) {
  testpeer::TempDir dir("shell-log-");
  ShellLog log(dir.path() + "/x.log");
  log.Start();
  std::string title = "\x1b]0;" + std::string(100, 't');
  log.Write(title);
  log.Write("\x07" "end");
  log.Close();
  // Not held back for ever: the text reaches the file.
  std::string body = Body(log.Path());
  EXPECT_NE(body.find(std::string(90, 't')), std::string::npos) << body;
  EXPECT_EQ(body.substr(body.size() - 4), "\x07" "end");
}

TEST(ShellLogTest, AFolderThatCannotBeMadeFailsTheOpen) {
  testpeer::TempDir dir("shell-log-");
  std::ofstream(dir.path() + "/file") << "x";
  EXPECT_ANY_THROW(ShellLog(dir.path() + "/file/sub/a.log"));
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
