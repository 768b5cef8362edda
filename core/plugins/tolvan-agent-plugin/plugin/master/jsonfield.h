// Reading the members of a decoded JSON record the way the page and the
// update service expect: a missing or null member is its zero value, a
// member of another type is a decode error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace tolvan::master::jsonfield {

// Reads and decodes a whole file; throws the read or decode error.
nlohmann::json ParseFile(const std::string& path);

std::string Text(const nlohmann::json& obj, const char* key);
int64_t Int(const nlohmann::json& obj, const char* key);
bool Bool(const nlohmann::json& obj, const char* key);
// Throws unless the value is an object or null.
void RequireObject(const nlohmann::json& v, const char* what);

}  // namespace tolvan::master::jsonfield
