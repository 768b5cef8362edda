// The remote-control plugin's session registry: one process-wide map from a
// text key to any value. Through it an HTTP route or another page's
// connection finds what a WebSocket connection published (its session map,
// its SSH client, a pending upload, a page's data). Every entry is bound to a
// context and leaves the map when that context ends. The map holds
// references only: removing an entry closes nothing.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/runtime/syncmap.h"

namespace tolvan::remotecontrol::globaldata {

using Registry = SyncMap<std::string, std::any, 32>;

// The registry. Callers look entries up with Load and check the value's type
// themselves (std::any_cast of a pointer).
Registry& globalData();

// Stores the value under a new random version-4 UUID (36 characters) bound
// to ctx and returns the key.
std::string Store(std::any value, const Context& ctx);
// Stores the value under key (replacing what was there); when ctx ends the
// key is removed, whatever it holds then. The background context never ends,
// so such an entry stays until the process exits.
void StoreByKey(const std::string& key, std::any value, const Context& ctx);

// The value under key when it is present and of type T.
template <typename T>
std::optional<T> LoadAs(const std::string& key) {
  auto v = globalData().Load(key);
  if (!v) return std::nullopt;
  if (auto* p = std::any_cast<T>(&*v)) return *p;
  return std::nullopt;
}

}  // namespace tolvan::remotecontrol::globaldata
