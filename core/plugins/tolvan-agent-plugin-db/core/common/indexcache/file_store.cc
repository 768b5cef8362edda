/*
 * Turns an identity text into one path by its MD5, so reading, writing and removing the same text
 * meet at the same file. An ErrnoError from a read or write ends here as a warning and an empty or
 * false result.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"

#include <unistd.h>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/digest.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::indexcache {

std::string Dir() { return plugin::GetPersistentDir("database") + "/indexes"; }

// The digest gives a fixed-length name without slashes, whatever characters the settings hold.
std::string PathOf(std::string_view identity) { return Dir() + "/" + util::HexEncode(util::Md5Sum(identity)); }

std::optional<std::string> Read(std::string_view identity) {
  try {
    return localfs::ReadFileIfExists(PathOf(identity));
  } catch (const ErrnoError& e) {
    log::Warn("index cache file: {}", e.what());
    return std::nullopt;
  }
}

bool Write(std::string_view identity, std::string_view content) {
  try {
    // Must come first: the temporary file is created in this folder too.
    localfs::MkdirAll(Dir(), 0700);
    localfs::WriteFileAtomic(PathOf(identity), content, 0600);
    return true;
  } catch (const ErrnoError& e) {
    log::Warn("index cache file: {}", e.what());
    return false;
  }
}

void Remove(std::string_view identity) { ::unlink(PathOf(identity).c_str()); }

}  // namespace tolvan::indexcache
