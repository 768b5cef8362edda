// File information as the path operations return it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/plugins/tolvan-plugin-remote-control/core/sftp/packet.h"

namespace tolvan::remotecontrol::sftp {

// A file mode: the type flags and the setuid, setgid and sticky flags above
// the nine permission bits, as the file manager reads them.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeType = ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice;
inline constexpr FileMode ModePerm = 0777;

// The mode of a POSIX permission word (type bits 0170000, 07000 flags, 0777).
FileMode toFileMode(uint32_t mode);
// The permission word SETSTAT sends for a mode: its low twelve bits plus the
// setuid, setgid and sticky flags as 04000, 02000, 01000.
uint32_t toChmodPerm(FileMode mode);

// The last element of a path: "." for an empty one, "/" for one of slashes only.
std::string pathBase(std::string path);

class fileInfo {
 public:
  fileInfo() = default;
  fileInfo(std::string name, FileStat stat) : name(std::move(name)), stat(std::move(stat)) {}
  const std::string& Name() const { return name; }
  int64_t Size() const { return int64_t(stat.Size); }
  FileMode Mode() const { return toFileMode(stat.Mode); }
  std::chrono::system_clock::time_point ModTime() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(int64_t(stat.Mtime)));
  }
  bool IsDir() const { return (stat.Mode & 0xF000) == 0x4000; }
  const FileStat& Sys() const { return stat; }

 private:
  std::string name;
  FileStat stat;
};

}  // namespace tolvan::remotecontrol::sftp
