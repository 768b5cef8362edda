#include "core/plugins/tolvan-plugin-remote-control/core/sftp/glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/errors.h"

namespace tolvan::remotecontrol::sftp {
namespace {

TEST(GlobTest, MatchPattern) {
  struct Case {
    const char *pattern, *name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true},      {"*.go", ".hidden.go", true}, {"*.go", "main.go.txt", false},
      {"a?c", "abc", true},           {"a?c", "a/c", false},        {"a?c", "aéc", true},
      {"[a-c]x", "bx", true},         {"[^a-c]x", "bx", false},     {"[^a-c]x", "dx", true},
      {"\\*", "*", true},             {"\\*", "a", false},          {"*", "", true},
      {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},   {"[\\]]", "]", true},
      {"**", "anything", true},       {"x", "x", true},             {"*x", "a/x", false},
  };
  for (auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  for (const char* bad : {"[", "[a", "a\\", "[]", "[z-a]", "x[", "[a-]"})
    EXPECT_THROW(MatchPattern(bad, "zzz"), BadPatternError) << bad;
  EXPECT_TRUE(HasGlobMeta("a[b"));
  EXPECT_FALSE(HasGlobMeta("/plain/path"));
}

// Many stars against a long name that almost matches must not try every
// split of the name between them.
TEST(GlobTest, ManyStarsStayFast) {
  std::string name(200, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchPattern("*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(MatchPattern("*a*a*a*a*a*a*a*a*b", name + "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A class can match '/' where a star cannot: an earlier star must still be
  // able to take more once a later one has been reached.
  EXPECT_TRUE(MatchPattern("*a[a/]*x", "aa/x"));
}

}  // namespace
}  // namespace tolvan::remotecontrol::sftp
