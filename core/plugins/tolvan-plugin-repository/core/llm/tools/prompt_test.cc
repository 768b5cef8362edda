/*
 * Checks the target phrases one by one and then the assembled prompt: its filled placeholders, its
 * markers, its line layout and the tool names it mentions. Most checks look for fragments, so
 * rules can be reworded freely as long as those fragments and the layout stay.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/prompt.h"

#include <gtest/gtest.h>

namespace tolvan::repository::tools {
namespace {

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

TEST(PromptTest, TargetDescriptions) {
  EXPECT_EQ(currentRuntimeTargetDescription("", "", ""), "local runtime on the current machine");
  EXPECT_EQ(currentRuntimeTargetDescription("A", " ssh ", ""), "SSH runtime on a remote host");
  EXPECT_EQ(currentRuntimeTargetDescription("B", "container", "web\"1"), "Docker runtime for container \"web\\\"1\"");
  EXPECT_EQ(currentRuntimeTargetDescription("B", "container", " "), "Docker runtime on a remote or local container host");
  // The type is case-sensitive, so upper-case "SSH" falls through to the local phrase.
  EXPECT_EQ(currentRuntimeTargetDescription("A", "SSH", ""), "local runtime on the current machine");
}

TEST(PromptTest, FilledText) {
  std::string p = BuildCoreToolPrompt("A", "ssh", "");
  // Both product placeholders and nothing else: the search is case-sensitive, so
  // [TOLVAN_REFERENCES] does not add a third.
  EXPECT_EQ(Count(p, "Tolvan"), 2u);
  EXPECT_EQ(Count(p, "Linux (linux/amd64)"), 1u);
  for (const char* marker : {"[TOLVAN_REFERENCES]", "[USER_MESSAGE]", "[asset A]", "[file F1]"})
    EXPECT_EQ(Count(p, marker), 1u) << marker;
  EXPECT_NE(p.find("SSH runtime on a remote host"), std::string::npos);
  EXPECT_TRUE(p.starts_with("You are operating inside Tolvan.\n- Tolvan is"));
  EXPECT_NE(BuildCoreToolPrompt("", "", "").find("local runtime on the current machine"), std::string::npos);
  EXPECT_NE(BuildCoreToolPrompt("B", "container", "web").find("Docker runtime for container \"web\""), std::string::npos);
  // Every rule is one line beginning with a hyphen.
  size_t lines = 0;
  for (size_t at = p.find('\n'); at != std::string::npos; at = p.find('\n', at + 1)) {
    // A trailing newline would fail here as well, because the rest after it is empty.
    EXPECT_EQ(p.substr(at + 1, 2), "- ");
    lines++;
  }
  EXPECT_GE(lines, 11u);
  for (const char* tool : {"ls", "glob", "grep", "read", "edit", "append", "write", "delete", "shell", "bashOutput",
                           "killShell", "websearch", "webfetch", "web_fetch", "list_assets", "list_docker_containers"})
    EXPECT_NE(p.find(tool), std::string::npos) << tool;
}

}  // namespace
}  // namespace tolvan::repository::tools
