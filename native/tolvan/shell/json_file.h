#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tolvan::shell {

// True, with the value, when the file holds one strict JSON object (UTF-8,
// no comments, nothing after it).
bool ReadJsonObject(const std::string& path, nlohmann::json& out);

}  // namespace tolvan::shell
