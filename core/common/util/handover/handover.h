// The hand-over map every plugin shares: one process-wide map from a text key
// to any value. A session, a job channel or a plain HTTP request publishes a
// value under a key, and another one picks it up by that key (an export
// waiting for its download, an upload waiting for its import, the source of a
// two-tab job, a terminal's session found by an HTTP route). Every entry lives
// as long as the context of whoever stored it. The map holds references only:
// removing an entry closes nothing.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/runtime/context.h"

namespace tolvan::handover {

// Stores the value under a new key, a random version-4 UUID (36 characters,
// from the system's secure random source: keys are capabilities), bound to
// ctx, and returns the key.
std::string Store(std::any value, const Context& ctx);
// Stores the value under key, replacing what was there. When ctx ends the
// key is removed, but only while it still holds this value: a later value
// under the same key stays until its own context ends. A context that has
// already ended removes the entry at once; the background context never does.
void StoreByKey(const std::string& key, std::any value, const Context& ctx);

// The value under key, if present.
std::optional<std::any> Load(const std::string& key);
// The value under key as soon as it is stored; nullopt when ctx ends or
// until passes first.
std::optional<std::any> LoadWait(const std::string& key, const Context& ctx, TimePoint until);
// The value under key when it is present and of type T.
template <typename T>
std::optional<T> LoadAs(const std::string& key) {
  auto v = Load(key);
  if (!v) return std::nullopt;
  if (auto* p = std::any_cast<T>(&*v)) return *p;
  return std::nullopt;
}
// The number of entries (for diagnostics and tests).
size_t Size();

// The taker's side of a key it handed out (a job waiting for an upload under
// it). When the taker stops waiting it gives the key up, so that whoever
// publishes under the key, now or later, learns at once that nobody will
// take it instead of waiting out its own limit.
//
// Gives key up with why; the key's watchers are called now, and watchers
// added within `keep` (how long a late publisher may still come) are called
// as they are added. Giving up a key again does nothing.
void GiveUp(const std::string& key, const std::string& why, Duration keep);

// Calls fn(why) once, when key is given up: before the constructor returns
// when it already is. fn runs on the thread that gives up, outside the map's
// lock; it may outlive the scope, so it holds what it needs.
class GiveUpWatch {
 public:
  GiveUpWatch(std::string key, std::function<void(const std::string& why)> fn);
  ~GiveUpWatch();
  GiveUpWatch(const GiveUpWatch&) = delete;
  GiveUpWatch& operator=(const GiveUpWatch&) = delete;

 private:
  std::string key_;
  uint64_t id_ = 0;  // 0: fn has run
};

}  // namespace tolvan::handover
