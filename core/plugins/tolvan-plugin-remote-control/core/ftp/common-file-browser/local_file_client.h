// The file client of the local disk, and the local command runner behind
// its ExecuteCommand.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::remotecontrol::common_file_browser {

// A local folder's entries in byte order of their names, each status read
// without following links; the first entry that cannot be read fails it.
struct LocalEntry {
  std::string name;
  struct stat st;
};
std::vector<LocalEntry> ListLocalDir(const std::string& dir);

// Runs a command with the local "sh -c"; not a CommandExecutor (it has
// CombinedOutput only).
class LocalCommandExecutor {
 public:
  std::string CombinedOutput(const std::string& command);
};

// Stateless: any number may exist. Errors read "<op> <path>: <errno text>".
class LocalFileClient : public FileClient {
 public:
  bool CanExecuteCommand() override { return true; }
  void Chmod(const std::string& path, uint32_t mode) override;
  void Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) override;
  void Close() override {}
  // Read-write, created with 0666 under the umask, truncated.
  std::unique_ptr<File> Create(const std::string& path) override;
  std::string ExecuteCommand(const std::string& command) override;
  // The backend process's own working directory.
  std::string Getwd() override;
  std::string Join(const std::vector<std::string>& elems) override { return JoinPath(elems); }
  using FileClient::Join;
  void Mkdir(const std::string& path) override;
  void MkdirAll(const std::string& path) override;
  // A created file gets 0666 under the umask: files written through the
  // file manager are not made executable.
  std::unique_ptr<File> OpenFile(const std::string& path, int flags) override;
  bool PathExists(const std::string& path) override;
  // Entries in byte order of their names, each read without following
  // links; the first entry that cannot be read fails the listing.
  std::vector<FileInfo> ReadDir(const std::string& path) override;
  void Remove(const std::string& path) override;
  void RemoveDir(const std::string& path) override { Remove(path); }
  void Rename(const std::string& oldPath, const std::string& newPath) override;
  FileInfo Stat(const std::string& path) override;
  FileInfo Lstat(const std::string& path) override;
  std::string RealPath(const std::string& path) override;

  // A status as the file manager shows it; dir is the folder the entry lies
  // in ("" when unknown: a link's IsDir then stays false).
  static FileInfo convertFileInfo(const std::string& name, const struct stat& st, const std::string& dir);
};

}  // namespace tolvan::remotecontrol::common_file_browser
