// History lines as both stores keep them, and the shell word of copyId.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {
namespace {

TEST(HistoryTest, ParsesLinesAndSkipsWhatIsNotOne) {
  // "bHMKcHM=" is "ls\nps"; "ZWNobyBoaQ==" is "echo hi".
  std::string text =
      "1700000000001 bHMKcHM=\n"
      "  1700000000002 ZWNobyBoaQ==  \r\n"
      "\n"
      "nodigits ZWNobyBoaQ==\n"
      "1700000000003\n"
      "17x0 ZWNobyBoaQ==\n"
      "1700000000004 ZWNo*damaged\n"
      "1700000000005 ZWNo byBoaQ==";  // parts after the first blank are joined again with one blank
  auto items = parseHistory(text);
  std::vector<std::pair<int64_t, std::string>> want = {
      {1700000000001, "ls\nps"}, {1700000000002, "echo hi"}, {1700000000004, "ech"}, {1700000000005, "ech"}};
  EXPECT_EQ(items, want);
  EXPECT_TRUE(parseHistory("").empty());
}

TEST(HistoryTest, ShellWordKeepsEveryQuote) {
  EXPECT_EQ(shellQuote("ssh-ed25519 AAAA it's mine"), "'ssh-ed25519 AAAA it'\\''s mine'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("$(rm -rf ~) `x` \"y\""), "'$(rm -rf ~) `x` \"y\"'");
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
