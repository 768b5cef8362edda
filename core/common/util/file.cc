#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/util/util.h"

namespace tolvan::util {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeDirs(const std::string& dir, mode_t mode) {
  std::string cur;
  for (auto& part : std::filesystem::path(dir)) {
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw Error("mkdir " + cur + ": " + net::ErrnoText(ENOTDIR));
    }
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) throw Error("mkdir " + cur + ": " + net::ErrnoText(errno));
  }
}

}  // namespace tolvan::util
