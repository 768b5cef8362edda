// Which shell commands run without the user's approval: a command runs
// unasked only when every simple command in it is read-only by a fixed table
// (its first word, and git's subcommand) and none of its words can run
// another program or write a file. Everything compound (pipes, separators,
// redirections, substitutions, second lines) always asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvan::repository::tools {

bool shouldRequireShellApproval(std::string_view command, std::string_view shell);
// Lower-cased and trimmed; "" and "auto" are "powershell" on windows, else "bash".
std::string normalizeShellName(std::string_view shell, std::string_view goos);
bool hasApprovalRequiredShellSyntax(std::string_view command, std::string_view shell);
bool hasUnsupportedShellMeta(std::string_view command, std::string_view shell);
// The simple commands between separators, and whether the quoting was complete.
std::vector<std::string> splitCommandSegments(std::string_view command, std::string_view shell, bool* complete);
// The words with quotes and escapes removed, and whether the quoting was complete.
std::vector<std::string> tokenizeShellSegment(std::string_view segment, std::string_view shell, bool* complete);
bool isReadonlySegment(const std::vector<std::string>& words, std::string_view shell);

// Folders no command runs unasked on (a word naming a path inside one asks):
// the backend's own data folder. Relative words resolve against home.
void SetShellProtectedDirs(std::vector<std::string> dirs, std::string home);

}  // namespace tolvan::repository::tools
