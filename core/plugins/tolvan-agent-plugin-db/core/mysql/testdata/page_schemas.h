// Serves the page's protobuf schema files (web/dist/proto) where the test
// backend serves its page, so the page client reads them as the page does.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/common/http/static.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"

namespace tolvan::mysql::testing {

inline void ServePageSchemas() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TOLVAN_WEB_DIST) + "/proto")) {
    std::ifstream in(e.path(), std::ios::binary);
    files["proto/" + e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  master::SetPublicStaticFS(http::FileTree::FromMap(std::move(files)));
}

}  // namespace tolvan::mysql::testing
