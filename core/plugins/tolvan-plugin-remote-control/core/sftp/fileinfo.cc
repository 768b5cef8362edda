/*
 * Translates file modes between the POSIX permission word and the FileMode flags, and cuts the
 * last element out of a path. The two mode functions are not full inverses, since toChmodPerm
 * drops the file type.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/fileinfo.h"

namespace tolvan::remotecontrol::sftp {

FileMode toFileMode(uint32_t mode) {
  FileMode m = mode & ModePerm;
  switch (mode & 0xF000) {
    case 0x1000: m |= ModeNamedPipe; break;
    case 0x2000: m |= ModeDevice | ModeCharDevice; break;
    case 0x4000: m |= ModeDir; break;
    case 0x6000: m |= ModeDevice; break;
    case 0xA000: m |= ModeSymlink; break;
    case 0xC000: m |= ModeSocket; break;
    default: break;  // 0x8000 and anything unknown: a regular file
  }
  if (mode & 04000) m |= ModeSetuid;
  if (mode & 02000) m |= ModeSetgid;
  if (mode & 01000) m |= ModeSticky;
  return m;
}

uint32_t toChmodPerm(FileMode mode) {
  // The special bits may come raw or as flags: 04755 and ModeSetuid | 0755 both give 04755.
  uint32_t perm = mode & 07777;
  if (mode & ModeSetuid) perm |= 04000;
  if (mode & ModeSetgid) perm |= 02000;
  if (mode & ModeSticky) perm |= 01000;
  return perm;
}

std::string pathBase(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "///" was cut down to "/" above, while "/a/b/" goes on as "/a/b" and gives "b".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tolvan::remotecontrol::sftp
