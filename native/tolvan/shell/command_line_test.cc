/*
 * Checks how a command line is parsed, edited and joined again, and which process role its type
 * switch gives. Both tests build their input through Parse, and the joined string shows order and
 * separators in one comparison.
 */
#include "native/tolvan/shell/command_line.h"

#include <gtest/gtest.h>

namespace tolvan::shell {
namespace {

CommandLine Parse(std::vector<const char*> argv) { return CommandLine(int(argv.size()), argv.data()); }

TEST(CommandLineTest, SwitchesThenArguments) {
  // Covers a lone name, a value with a second '=', an empty value, a single dash, which makes an
  // argument, and a switch look-alike after "--".
  CommandLine cl = Parse({"/usr/bin/tolvan", "--a", "x", "--b=1=2", "--c=", "-d", "--", "--e", "y"});
  EXPECT_EQ(cl.GetProgram(), "/usr/bin/tolvan");
  EXPECT_TRUE(cl.HasSwitch("a"));
  EXPECT_EQ(cl.GetSwitchValue("b"), "1=2");
  EXPECT_TRUE(cl.HasSwitch("c"));
  EXPECT_EQ(cl.GetSwitchValue("c"), "");
  EXPECT_FALSE(cl.HasSwitch("d"));
  EXPECT_FALSE(cl.HasSwitch("e"));
  EXPECT_EQ(cl.GetArguments(), (std::vector<std::string>{"x", "-d", "--e", "y"}));
  EXPECT_EQ(cl.GetCommandLineString(), "/usr/bin/tolvan --a --b=1=2 --c -- x -d --e y");

  // The present "a" takes its value in place, while the new "z" goes behind "b" but still ahead of
  // "--".
  cl.AppendSwitchWithValue("a", "v");
  cl.AppendSwitch("z");
  cl.RemoveSwitch("c");
  EXPECT_EQ(cl.GetCommandLineString(), "/usr/bin/tolvan --a=v --b=1=2 --z -- x -d --e y");
  EXPECT_EQ(Parse({"p", "--k=v"}).GetCommandLineString(), "p --k=v");
}

TEST(ProcessRoleTest, TypeSwitchDecides) {
  struct Case {
    std::vector<const char*> argv;
    ProcessRole want;
  } cases[] = {
      {{"tolvan"}, ProcessRole::Browser},
      {{"tolvan", "--", "--type=renderer"}, ProcessRole::Browser},
      {{"tolvan", "--type=renderer"}, ProcessRole::Renderer},
      {{"tolvan", "--type=zygote"}, ProcessRole::Renderer},
      {{"tolvan", "--type=Renderer"}, ProcessRole::Other},
      {{"tolvan", "--type=gpu-process"}, ProcessRole::Other},
      {{"tolvan", "--type=utility"}, ProcessRole::Other},
      {{"tolvan", "--type"}, ProcessRole::Other},
      {{"tolvan", "--type="}, ProcessRole::Other},
  };
  // The joined command line is printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(DetectProcessRole(Parse(c.argv)), c.want) << Parse(c.argv).GetCommandLineString();
}

}  // namespace
}  // namespace tolvan::shell
