#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin/plugin/master/jsonfield.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {

RuntimeCurrentEntry readRuntimeCurrentEntry() {
  std::string path = plugin::GetRuntimeCurrentPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    throw RuntimeEntryNotFound("open " + path + ": no such file or directory");
  auto j = jsonfield::ParseFile(path);
  jsonfield::RequireObject(j, "runtimeCurrentEntry");
  RuntimeCurrentEntry e;
  e.version = int(jsonfield::Int(j, "version"));
  e.versionName = jsonfield::Text(j, "versionName");
  e.entryPath = jsonfield::Text(j, "entryPath");
  return e;
}

}  // namespace tolvan::master
