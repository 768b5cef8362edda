// The file client of an SFTP session. It owns the SFTP client: Close ends
// the session. One client serves many tasks at once (the SFTP client
// multiplexes requests); an open file serves one task at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"

namespace tolvan::remotecontrol::common_file_browser {

inline constexpr const char* kSftpNoCommands = "SFTP protocol does not support command execution";

class SftpFileClient : public FileClient {
 public:
  explicit SftpFileClient(std::unique_ptr<sftp::Client> client) : client(std::move(client)) {}

  bool CanExecuteCommand() override { return false; }
  void Chmod(const std::string& path, uint32_t mode) override;
  void Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
               std::chrono::system_clock::time_point mtime) override;
  void Close() override;
  std::unique_ptr<File> Create(const std::string& path) override;
  // Always fails: the protocol runs no commands.
  std::string ExecuteCommand(const std::string& command) override;
  // The server's start folder.
  std::string Getwd() override;
  std::string Join(const std::vector<std::string>& elems) override { return JoinPath(elems); }
  using FileClient::Join;
  void Mkdir(const std::string& path) override;
  void MkdirAll(const std::string& path) override;
  std::unique_ptr<File> OpenFile(const std::string& path, int flags) override;
  bool PathExists(const std::string& path) override;
  // The server's order; mode text, owner and group as the server's long
  // listing gives them; one status request per link, for IsDir.
  std::vector<FileInfo> ReadDir(const std::string& path) override;
  std::vector<FileInfo> ReadDirWithRefused(const std::string& path, std::vector<std::string>& refused) override;
  void Remove(const std::string& path) override;
  void RemoveDir(const std::string& path) override { Remove(path); }
  void Rename(const std::string& oldPath, const std::string& newPath) override;
  FileInfo Stat(const std::string& path) override;
  FileInfo Lstat(const std::string& path) override;
  std::string RealPath(const std::string& path) override;

  // dir: the folder the entry lies in; "" skips the link step.
  FileInfo convertFileInfo(const sftp::fileInfo& st, const std::string& dir);

  sftp::Client& Raw() { return *client; }

 private:
  std::unique_ptr<sftp::Client> client;
};

}  // namespace tolvan::remotecontrol::common_file_browser
