// The shell's home, the release environment, and the search for a newer
// backend that the hot update installed into the runtime folder.
//
// Every call reads the files again; nothing is cached. A missing or
// malformed file counts as absent.
#pragma once

#include <string>

namespace tolvan::shell {

// HOME (or, when unset, the user database's home) followed by "/.tolvan";
// the backend uses the same rule, so both meet in one runtime folder. Empty
// when neither is known.
std::string ShellHomeDir();
// <home>/.tolvan-cn/runtime.
std::string RuntimeDir();
// The trimmed content of <home>/.env, or "production".
std::string ReleaseEnv();
// Joins with one "/" between; nothing is normalised ("x" + "/y" is "x/y").
std::string JoinPath(const std::string& a, const std::string& b);
// The whole file, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

struct ResolvedRuntimeEntry {
  bool found = false;
  int version = 0;
  std::string executablePath;
};

// The first current-entry file whose executable exists and passes the
// ownership checks (inside <runtime>/versions, a regular executable owned by
// the user, neither it nor a folder above it up to the runtime folder
// writable by group or others). An entry that fails the checks is skipped
// with one warning on stderr.
ResolvedRuntimeEntry ResolveRuntimeEntry();
// The found entry's version when it is above the built-in one, else the built-in one.
int ExpectedBackendVersion();

// The backend to launch: a newer runtime entry, else the installed backend
// (when it passes the same checks, owned by root or the user), else
// "tolvan-backend" beside this program.
std::string ChooseBackendExecutable();

}  // namespace tolvan::shell
