// The whole-file unified diff the file tools show on their cards: one hunk
// from the first line of both sides, every unchanged line kept as context,
// in the order of a longest common subsequence of lines. And the test that
// tells text from binary or oversized content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::repository::tools {

// Content above this many bytes counts as binary (exactly this many is text).
inline constexpr size_t kMaxDiffContentBytes = 512 * 1024;
// The line table is built while (n+1)(m+1) stays within this many cells;
// beyond it the diff lists every old line as removed, then every new one as
// added, in the same format.
inline constexpr uint64_t kMaxDiffTableCells = 4'000'000;

enum class diffOpKind { kept = 0, removed = 1, added = 2 };
struct diffOp {
  diffOpKind kind;
  std::string line;
};

struct UnifiedDiff {
  std::string text;
  int additions = 0;
  int deletions = 0;
};

bool isBinaryDiffContent(std::string_view content);
// Lines without their breaks; "\r\n" counts as "\n"; one final empty piece dropped.
std::vector<std::string> splitDiffLines(std::string_view text);
std::vector<diffOp> buildLineDiffOps(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Header names use the trimmed path, or "file".
UnifiedDiff buildUnifiedDiff(std::string_view path, std::string_view oldText, std::string_view newText);
// The empty diff when either side is binary or oversized.
UnifiedDiff buildUnifiedDiffFromBytes(std::string_view path, std::string_view oldBytes, std::string_view newBytes);

}  // namespace tolvan::repository::tools
