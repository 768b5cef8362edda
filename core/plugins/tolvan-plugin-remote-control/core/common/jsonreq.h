// Reading request records the way the page writes them: a missing or null
// member is its zero value, unknown members are ignored, a member of another
// type is a decode error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"

namespace tolvan::remotecontrol::common {

// Decodes a JSON payload; throws the decoder's error. A payload that is not an
// object (or null) is an error too.
nlohmann::json DecodeObject(std::string_view text);

template <typename T>
T Field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return T{};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return T{};
  return it->template get<T>();
}

}  // namespace tolvan::remotecontrol::common
