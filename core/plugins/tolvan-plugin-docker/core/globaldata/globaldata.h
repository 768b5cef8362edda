// The Docker plugin's own session registry: a process-wide map from a text
// key to any value, apart from the map other plugins share, so a Docker
// session's key is found only here and a terminal's key never is. It holds
// the session maps of the Docker tabs and the values their channels hand to
// the plugin's HTTP routes. Every entry lives as long as the context it was
// stored with.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "core/common/runtime/context.h"

namespace tolvan::docker::globaldata {

// Stores the value under a new random version-4 UUID (36 characters) bound
// to ctx and returns the key.
std::string Store(std::any value, const Context& ctx);
// Stores the value under key. When ctx ends the key is removed, but only
// while it still holds this value; an ended context removes it at once, the
// background context never.
void StoreByKey(const std::string& key, std::any value, const Context& ctx);
std::optional<std::any> Load(const std::string& key);
template <typename T>
std::optional<T> LoadAs(const std::string& key) {
  auto v = Load(key);
  if (!v) return std::nullopt;
  if (auto* p = std::any_cast<T>(&*v)) return *p;
  return std::nullopt;
}
size_t Size();

}  // namespace tolvan::docker::globaldata
