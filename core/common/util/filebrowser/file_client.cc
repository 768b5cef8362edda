/*
 * Builds two texts for display and commands: a cleaned path from its elements, and a mode's type
 * letters followed by its rwx bits.
 */
#include "core/common/util/filebrowser/file_client.h"

#include <sys/stat.h>

#include "core/common/util/fileutil/pathname.h"

namespace tolvan::filebrowser {

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Elements "a", "" and "../b" are joined as "a/../b", which cleans to "b".
  return joined.empty() ? "" : fileutil::internal::Clean(joined);
}

std::string ModeText(uint32_t m) {
  const auto type = m & S_IFMT;
  std::string out;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK)
    out += '?';
  // The dash stands in only when no letter was added: 0100644 gives "-rw-r--r--", but a regular
  // file with 04755 gives "urwxr-xr-x".
  if (out.empty()) out.push_back('-');
  static const char kRwx[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; bit++) out += (m & (0400u >> bit)) ? kRwx[bit] : '-';
  return out;
}

}  // namespace tolvan::filebrowser
