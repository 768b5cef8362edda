// What the schema tests script the stand-in server with.
#pragma once

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace tolvan::oracle::schema::testing {

// A result's columns by name: [{"name": ...}, ...].
inline nlohmann::json Names(std::initializer_list<const char*> names) {
  nlohmann::json c = nlohmann::json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}

}  // namespace tolvan::oracle::schema::testing
