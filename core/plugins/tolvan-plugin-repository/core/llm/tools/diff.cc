/*
 * Turns two versions of a text into a unified diff with a single hunk. Bytes first pass a text
 * test, then both sides are cut into lines, matched through a table of common subsequence lengths,
 * and printed with a prefix per line while additions and deletions are counted. No state is kept
 * between calls. Line breaks are dropped before matching, so a change of line ends alone yields
 * only kept lines.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/diff.h"

#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::repository::tools {

bool isBinaryDiffContent(std::string_view content) {
  if (content.empty()) return false;
  // The size test comes before the two scans, so oversized content is refused without being read
  // through.
  if (content.size() > kMaxDiffContentBytes) return true;
  if (content.find('\0') != std::string_view::npos) return true;
  return !strutil::IsValidUtf8(content);
}

std::vector<std::string> splitDiffLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A '\r' not directly before '\n' stays in the line: "a\rb" is one line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the "\n" ends the line
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The piece after the last break; empty when the text ended with one.
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::vector<diffOp> buildLineDiffOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<diffOp> ops;
  const size_t n = a.size(), m = b.size();
  if (n == 0 && m == 0) return ops;
  ops.reserve(n + m);
  // Widened to 64 bits before multiplying. 20000 lines a side would need 20001 x 20001, about 400
  // million cells, so that pair takes the listing path.
  if (uint64_t(n + 1) * uint64_t(m + 1) > kMaxDiffTableCells) {
    for (auto& l : a) ops.push_back({diffOpKind::removed, l});
    for (auto& l : b) ops.push_back({diffOpKind::added, l});
    return ops;
  }
  const size_t w = m + 1;
  std::vector<uint32_t> L((n + 1) * w, 0);
  // Filled from the end: each cell holds the common subsequence length of a from i and b from j.
  // The extra zero row and column stand for an exhausted side.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1 : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({diffOpKind::kept, a[i]});
      i++;
      j++;
    } else if (L[i * w + j + 1] > L[(i + 1) * w + j]) {
      ops.push_back({diffOpKind::added, b[j++]});
    } else {
      ops.push_back({diffOpKind::removed, a[i++]});
    }
  }
  for (; i < n; i++) ops.push_back({diffOpKind::removed, a[i]});
  for (; j < m; j++) ops.push_back({diffOpKind::added, b[j]});
  return ops;
}

UnifiedDiff buildUnifiedDiff(std::string_view path, std::string_view oldText, std::string_view newText) {
  std::vector<std::string> a = splitDiffLines(oldText), b = splitDiffLines(newText);
  std::vector<diffOp> ops = buildLineDiffOps(a, b);
  std::string name(strutil::TrimSpace(path));
  if (name.empty()) name = "file";
  UnifiedDiff d;
  d.text = "--- a/" + name + "\n+++ b/" + name + "\n@@ -1," + std::to_string(a.size()) + " +1," +
           std::to_string(b.size()) + " @@\n";
  for (auto& op : ops) {
    switch (op.kind) {
      case diffOpKind::kept: d.text += ' '; break;
      case diffOpKind::removed: d.text += '-'; d.deletions++; break;
      case diffOpKind::added: d.text += '+'; d.additions++; break;
    }
    d.text += op.line;
    d.text += '\n';
  }
  return d;
}

UnifiedDiff buildUnifiedDiffFromBytes(std::string_view path, std::string_view oldBytes, std::string_view newBytes) {
  if (isBinaryDiffContent(oldBytes) || isBinaryDiffContent(newBytes)) return {};
  return buildUnifiedDiff(path, oldBytes, newBytes);
}

}  // namespace tolvan::repository::tools
