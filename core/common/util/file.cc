/*
 * Tests whether a path is a directory and creates directories through localfs.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/common/runtime/fs.h"
#include "core/common/util/util.h"

namespace tolvan::util {

bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a directory counts; a failed stat gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeDirs(const std::string& dir, mode_t mode) { localfs::MkdirAll(dir, mode); }

}  // namespace tolvan::util
