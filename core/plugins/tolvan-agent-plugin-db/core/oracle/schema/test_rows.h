// What the schema tests script the stand-in server with.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvan::oracle::schema::testing {

// A result's columns by name: [{"name": ...}, ...].
inline nlohmann::json Names(std::initializer_list<const char*> names) {
  nlohmann::json c = nlohmann::json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}

// A rule answering the statement with the columns and rows, for the
// arguments when given (else any).
inline nlohmann::json Rule(const std::string& sql, const nlohmann::json& columns, const nlohmann::json& rows,
                           nlohmann::json args = nullptr) {
  nlohmann::json r = {{"sql", sql}, {"columns", columns}, {"rows", rows}};
  if (!args.is_null()) r["args"] = args;
  return r;
}

}  // namespace tolvan::oracle::schema::testing
