// The local machine's FileManager: this process's file system with its
// rights, relative paths against its working directory, shell-style globs
// with a recursive "**", and content search through ripgrep.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

// A glob stops after this many matches.
inline constexpr size_t kMaxGlobMatches = 100000;
// Ripgrep's output is read up to this many bytes, then ripgrep is stopped.
inline constexpr size_t kMaxGrepOutputBytes = 8 << 20;
// The longest line "read" takes, with its line end.
inline constexpr size_t kMaxReadLineBytes = 2 << 20;

class localFileManager : public FileManager {
 public:
  std::string AbsPath(const Context& ctx, const std::string& path) override;
  std::vector<std::string> Glob(const Context& ctx, const std::string& baseDir, const std::string& pattern) override;
  std::string Grep(const Context& ctx, const GrepQuery& q) override;
  void MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) override;
  std::vector<FileEntry> ReadDir(const Context& ctx, const std::string& path) override;
  std::string ReadFile(const Context& ctx, const std::string& path) override;
  void RemoveFile(const Context& ctx, const std::string& path) override;
  FileInfo Stat(const Context& ctx, const std::string& path) override;
  std::string WorkingDir(const Context& ctx) override;
  void WriteFile(const Context& ctx, const std::string& path, const std::string& data, uint32_t mode) override;
};
FileManagerPtr NewLocalFileManager();

// Shell-style match of one path element: "*", "?", "[...]" with ranges and
// "^", "\" escaping. Throws "syntax error in pattern" for a malformed one.
bool matchPattern(std::string_view pattern, std::string_view name);

// The lines [offset, offset+limit) of a local file, read as a stream (CR
// before LF dropped), and whether another line follows.
struct LineRange {
  std::vector<std::string> lines;
  bool more = false;
};
LineRange readLocalLines(const std::string& path, int offset, int limit);

// The ripgrep program a search runs: linux_amd64/rg beside this program or in
// one of its parents (a regular file of root or this user, not writable by
// others), else rg on the search path.
std::string findRipgrep();
// Ripgrep's arguments for the query and the absolute search path.
std::vector<std::string> ripgrepArgs(const GrepQuery& q, const std::string& path);

// A mode word from a stat mode, and the permission and special bits of a
// mode word as a stat mode.
uint32_t modeWord(unsigned int statMode);
unsigned int statPermissions(uint32_t mode);

}  // namespace tolvan::repository::tools
