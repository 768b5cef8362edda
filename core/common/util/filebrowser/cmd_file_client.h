// The file client of hosts without SFTP and of containers: plain POSIX
// shell commands (ls, cat, mv, rm, mkdir, rmdir, chmod, touch, test, pwd)
// sent through a command runner; an open file is a stream into or out of a
// running cat.
//
// Every path goes into a command as one single-quoted word, after "--" where
// the program takes options, so no name is ever read as an option or as
// shell syntax. Names come back as the host stores them: the rest of the
// listing line after the time field, byte for byte.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/util/myioutil/io.h"
#include "core/common/util/filebrowser/file_client.h"

namespace tolvan::filebrowser {

// What the marked-output commands print before the command's own output.
inline constexpr const char* kOutputMarker = "-======-";

class CmdFileClient : public FileClient {
 public:
  // charset: the host's file-name charset; paths go out in it and names
  // come back from it (a name that does not decode keeps its bytes).
  explicit CmdFileClient(std::shared_ptr<CommandExecutor> executor, std::string charset = "UTF-8");

  bool CanExecuteCommand() override { return true; }
  void Chmod(const std::string& path, uint32_t mode) override;
  void Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) override;
  // Owns nothing.
  void Close() override {}
  // Fails when the path exists (the shell's noclobber refuses it).
  std::unique_ptr<File> Create(const std::string& path) override;
  std::string ExecuteCommand(const std::string& command) override { return executor->CombinedOutput(command); }
  std::string Getwd() override;
  std::string Join(const std::vector<std::string>& elems) override { return JoinPath(elems); }
  using FileClient::Join;
  void Mkdir(const std::string& path) override;
  void MkdirAll(const std::string& path) override;
  // Never fails: the first Read or Write starts the stream.
  std::unique_ptr<File> OpenFile(const std::string& path, int flags) override;
  bool PathExists(const std::string& path) override;
  std::vector<FileInfo> ReadDir(const std::string& path) override;
  void Remove(const std::string& path) override;
  void RemoveDir(const std::string& path) override;
  void Rename(const std::string& oldPath, const std::string& newPath) override;
  // The link itself (ls -ld), as Lstat.
  FileInfo Stat(const std::string& path) override;
  FileInfo Lstat(const std::string& path) override { return Stat(path); }
  std::string RealPath(const std::string& path) override;

  // The path in the host's charset: element by element, exactly; an element
  // that is no UTF-8 text goes as its bytes, a character the charset lacks
  // throws "cannot convert ...".
  std::string toHost(const std::string& path) const;
  // The path as one shell word, in the host's charset.
  std::string escapePath(const std::string& path) const;
  // The operand form of a path: a relative one beginning with "-" gets "./"
  // for the programs that take no "--" (test).
  std::string operand(const std::string& path) const;
  // The command's output after the marker line (start-up texts dropped).
  std::string safeOutput(const std::string& command);
  // A name or path from the host in UTF-8, or its bytes when they do not decode.
  std::string fromHost(const std::string& text) const;

  CommandExecutor& Executor() { return *executor; }

 private:
  std::shared_ptr<CommandExecutor> executor;
  std::string charset;
  bool utf8;
};

// One line of `ls -l`; throws "invalid ls output: <line>".
FileInfo parseLsLine(const std::string& line);
// The nine permission bits of a mode text (0 when shorter than ten).
uint32_t parsePerm(const std::string& mode);
// 1 to 12 for Jan .. Dec (exact case), 1 for anything else.
int parseMonth(const std::string& name);

// Reads past the first occurrence of a marker, then passes the rest on. If
// the stream ends or fails before the marker, or the first MiB holds none,
// what was read is delivered (the error is not).
class markerSkipReader : public myioutil::Reader {
 public:
  markerSkipReader(std::shared_ptr<myioutil::Reader> reader, std::string marker)
      : reader(std::move(reader)), marker(std::move(marker)) {}
  size_t Read(void* p, size_t n) override;

 private:
  std::shared_ptr<myioutil::Reader> reader;
  std::string marker;
  bool skipped = false;
  std::string buf;
  size_t bufOff = 0;
};

}  // namespace tolvan::filebrowser
