#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_policy.h"

#include <gtest/gtest.h>

namespace tolvan::repository::tools {
namespace {

TEST(ShellPolicyTest, ReadOnlyCommandsRunUnasked) {
  for (const char* cmd : {"ls -la /tmp", "LS -R /", "cat /etc/hostname", "git status", "git LOG --oneline",
                          "sleep 1000", "'ls'", "rg -n foo src", "uniq in.txt", "git diff HEAD~1",
                          "  pwd  "})
    EXPECT_FALSE(shouldRequireShellApproval(cmd, "")) << cmd;
}

TEST(ShellPolicyTest, EverythingElseAsks) {
  for (const char* cmd : {"git", "git push", "/bin/ls", "FOO=1 ls", "ls | head", "echo 'a;b'", "echo $(whoami)",
                          "ls\nls", "cat 'x", "rm -rf /tmp/x", "", "   ", "ls &", "ls > /tmp/x", "echo `id`",
                          "ls && pwd", "ls\rpwd", "printenv", "printenv TOKEN"})
    EXPECT_TRUE(shouldRequireShellApproval(cmd, "")) << cmd;
}

TEST(ShellPolicyTest, WordsThatRunOrWriteAsk) {
  SetShellProtectedDirs({"/home/u/.tolvan/data"}, "/home/u");
  for (const char* cmd : {"rg --pre ./x foo", "rg --pre=./x foo", "rg --pre-glob '*.gz' foo", "rg --search-zip foo",
                          "rg -iz foo", "git -c core.pager=x log", "git log --output=/tmp/x", "git diff --ext-diff",
                          "git show --textconv HEAD", "git log --config-env=a=b", "git diff -o/tmp/x", "uniq a b",
                          "uniq -f 1 a b", "top", "top -b -n 1", "cat /home/u/.tolvan/data/repository/backup.key",
                          "cat .tolvan/data/x", "ls ~/.tolvan/data", "grep -r --file=/home/u/.tolvan/data/k x /"})
    EXPECT_TRUE(shouldRequireShellApproval(cmd, "bash")) << cmd;
  // Words bash expands before the command runs can name the folder unseen.
  for (const char* cmd : {"cat $HOME/.tolvan/data/x", "cat ${HOME}/.tolvan/data/x", "cat \"$HOME\"/.tolvan/data/x",
                          "ls ~/.tolvan/dat?/*", "grep -r pass ~/.tolvan*/", "cat ~/.tolvan/dat[a]/x",
                          "cat ~/.tolvan/{data,x}/k", "cat ~u/.tolvan/data/x", "cat ~+/x", "cat $'\\x7e'/x",
                          "grep --file=~u/k x ."})
    EXPECT_TRUE(shouldRequireShellApproval(cmd, "bash")) << cmd;
  for (const char* cmd : {"uniq -f 1 a", "cat /home/u/.tolvan/database.txt", "ls ~/.tolvan", "rg --pretty foo",
                          "ls ~", "ls -la /tmp"})
    EXPECT_FALSE(shouldRequireShellApproval(cmd, "bash")) << cmd;
  SetShellProtectedDirs({}, "");
}

TEST(ShellPolicyTest, OtherShells) {
  EXPECT_TRUE(isReadonlySegment({"Get-ChildItem", "-Recurse"}, "powershell"));
  EXPECT_FALSE(isReadonlySegment({"ls"}, "fish"));
  EXPECT_FALSE(shouldRequireShellApproval("Get-ChildItem", "powershell"));
  EXPECT_TRUE(shouldRequireShellApproval("get-childitem | select-string x", "powershell"));
  EXPECT_FALSE(shouldRequireShellApproval("dir", "cmd"));
  EXPECT_TRUE(shouldRequireShellApproval("dir & echo x", "cmd"));
  EXPECT_TRUE(shouldRequireShellApproval("ls", "zsh"));
  EXPECT_EQ(normalizeShellName(" Auto ", "linux"), "bash");
  EXPECT_EQ(normalizeShellName("", "windows"), "powershell");
  EXPECT_EQ(normalizeShellName(" ZSH", "linux"), "zsh");
}

TEST(ShellPolicyTest, ScannersKeepQuotesAndSeparators) {
  bool complete = false;
  auto segs = splitCommandSegments("a 'x;y' ; b && c || d | e & f", "bash", &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(segs, (std::vector<std::string>{"a 'x;y'", "b", "c", "d", "e & f"}));
  EXPECT_TRUE(splitCommandSegments("a 'b", "bash", &complete).empty());
  EXPECT_FALSE(complete);
  auto words = tokenizeShellSegment("ls  \"a b\" c\\ d '' 'e'", "bash", &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(words, (std::vector<std::string>{"ls", "a b", "c d", "e"}));
  tokenizeShellSegment("ls \\", "bash", &complete);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(hasUnsupportedShellMeta("sleep 1 &", "bash"));
  EXPECT_FALSE(hasUnsupportedShellMeta("a && b", "bash"));
  EXPECT_FALSE(hasUnsupportedShellMeta("echo '$(x)'", "bash"));
  EXPECT_TRUE(hasUnsupportedShellMeta("echo $(x)", "powershell"));
  EXPECT_FALSE(hasUnsupportedShellMeta("echo $(x)", "cmd"));
}

}  // namespace
}  // namespace tolvan::repository::tools
