/*
 * Reads the file that names the version to launch, and turns its absence into RuntimeEntryNotFound
 * so that callers can tell "no entry yet" from a broken file.
 */
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/runtime.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {

RuntimeCurrentEntry readRuntimeCurrentEntry() {
  std::string path = plugin::GetRuntimeCurrentPath();
  struct stat st {};
  // Any other stat failure falls through to readJsonFile, which meets the file itself and reports
  // its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    throw RuntimeEntryNotFound("open " + path + ": no such file or directory");
  auto j = readJsonFile(path);
  jsonrecord::BasicObject<nlohmann::json> o(j, "runtimeCurrentEntry");
  RuntimeCurrentEntry e;
  o.Read("version", e.version);
  o.Read("versionName", e.versionName);
  o.Read("entryPath", e.entryPath);
  return e;
}

}  // namespace tolvan::master
