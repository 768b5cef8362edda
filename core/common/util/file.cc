#include <sys/stat.h>

#include "core/common/util/util.h"

namespace tolvan::util {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tolvan::util
