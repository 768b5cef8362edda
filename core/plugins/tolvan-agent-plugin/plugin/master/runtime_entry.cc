#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {

RuntimeCurrentEntry readRuntimeCurrentEntry() {
  std::string path = plugin::GetRuntimeCurrentPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw RuntimeEntryNotFound("open " + path + ": no such file or directory");
    throw Error("open " + path + ": " + std::strerror(errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str());
  RuntimeCurrentEntry e;
  if (j.contains("version") && j["version"].is_number_integer()) e.version = j["version"].get<int>();
  if (j.contains("versionName") && j["versionName"].is_string()) e.versionName = j["versionName"].get<std::string>();
  if (j.contains("entryPath") && j["entryPath"].is_string()) e.entryPath = j["entryPath"].get<std::string>();
  return e;
}

}  // namespace tolvan::master
