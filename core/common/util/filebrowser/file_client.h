// One interface for every file operation of the file manager, its transfers
// and the assistant's runtime, whatever lies behind it: the local disk, an
// SFTP session or a shell reached through a command runner.
//
// Failures are exceptions. The back-ends throw the errors of the disk or of
// the SFTP client as they come, without added context; callers add it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::filebrowser {

// A directory entry or a path's status, for display.
struct FileInfo {
  std::string Name;  // base name, never a path
  // A directory; for the local and SFTP clients also a link whose target is one.
  bool IsDir = false;
  bool IsLink = false;
  int64_t UpdatedTime = 0;  // modification time, milliseconds since the epoch
  int64_t Size = 0;
  std::string Mode;  // type and permission text; its form depends on the client
  uint32_t Perm = 0;  // the nine permission bits only
  std::string User;
  std::string Group;
  std::string Target;  // a link's text where the client knows it
};

// The open flags are Linux's open(2) values.
inline constexpr int kOpenRead = 0;
inline constexpr int kOpenWriteOnly = 1;
inline constexpr int kOpenReadWrite = 2;
inline constexpr int kOpenCreate = 0x40;
inline constexpr int kOpenTruncate = 0x200;
inline constexpr int kOpenAppend = 0x400;
inline constexpr int kOpenWriteNew = kOpenWriteOnly | kOpenCreate | kOpenTruncate;  // 577

// An open file, used by one task at a time. As a Reader, Read returns 0 at
// the end of the file; as a Writer, Write writes every byte or throws.
class File : public myioutil::Reader, public myioutil::Writer {
 public:
  using myioutil::Writer::Write;
  virtual void Close() = 0;
  // whence 0 from the start, 1 from the current offset, 2 from the end.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual FileInfo Stat() = 0;
};

// A command that failed, with what it printed before it did.
class CommandError : public Error {
 public:
  CommandError(const std::string& message, std::string output) : Error(message), output_(std::move(output)) {}
  const std::string& Output() const { return output_; }

 private:
  std::string output_;
};

class FileClient {
 public:
  virtual ~FileClient() = default;

  virtual bool CanExecuteCommand() = 0;
  // mode: permission bits (callers pass 0 to 0777).
  virtual void Chmod(const std::string& path, uint32_t mode) = 0;
  virtual void Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
                       std::chrono::system_clock::time_point mtime) = 0;
  virtual void Close() = 0;
  virtual std::unique_ptr<File> Create(const std::string& path) = 0;
  // Standard output and error together; a failure throws CommandError with
  // the output read until then.
  virtual std::string ExecuteCommand(const std::string& command) = 0;
  virtual std::string Getwd() = 0;
  virtual std::string Join(const std::vector<std::string>& elems) = 0;
  std::string Join(std::initializer_list<std::string> elems) { return Join(std::vector<std::string>(elems)); }
  virtual void Mkdir(const std::string& path) = 0;
  virtual void MkdirAll(const std::string& path) = 0;
  virtual std::unique_ptr<File> OpenFile(const std::string& path, int flags) = 0;
  virtual bool PathExists(const std::string& path) = 0;
  virtual std::vector<FileInfo> ReadDir(const std::string& path) = 0;
  // ReadDir, with the names of the listing that name no child of the folder
  // ("../x", "a/b", "/etc/x": a server may send anything) added to refused.
  // Only a back-end whose listings can hold such names has any to add.
  virtual std::vector<FileInfo> ReadDirWithRefused(const std::string& path, std::vector<std::string>& refused) {
    (void)refused;
    return ReadDir(path);
  }
  virtual void Remove(const std::string& path) = 0;
  virtual void RemoveDir(const std::string& path) = 0;
  virtual void Rename(const std::string& oldPath, const std::string& newPath) = 0;
  // Links followed.
  virtual FileInfo Stat(const std::string& path) = 0;
  // The link itself.
  virtual FileInfo Lstat(const std::string& path) = 0;
  // The canonical absolute path, links resolved.
  virtual std::string RealPath(const std::string& path) = 0;
};

// A command runner on a host or in a container (the shell-command client's
// transport).
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Runs the command to its end: standard output and error together; a
  // failure throws CommandError with the output.
  virtual std::string CombinedOutput(const std::string& command) = 0;
  // Runs the command to its end, output discarded.
  virtual void Run(const std::string& command) = 0;
  // Called once, from another task, with the command's result (null: success).
  using ExitCallback = std::function<void(std::exception_ptr)>;
  // Starts the command and returns at once; the returned closer ends the
  // command's channel. A start failure throws, and onExit is not called then.
  virtual std::function<void()> RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                          std::shared_ptr<myioutil::Writer> output,
                                          std::shared_ptr<myioutil::Writer> errOutput, ExitCallback onExit) = 0;
};

// Joins with "/" and cleans lexically: empty elements are skipped, "." and
// ".." resolved, repeated and trailing slashes dropped; all empty gives "".
std::string JoinPath(const std::vector<std::string>& elems);

// The display text of a mode in the form the file manager shows: the
// letters of the type and special bits present, in the order d a l T L D p
// S u g c t ? (or one "-"), then nine rwx characters.
std::string ModeText(uint32_t posixMode);

}  // namespace tolvan::filebrowser
