#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/common/runtime/log.h"
#include "core/common/util/util.h"

namespace tolvan::globaldata {
namespace {

struct Entry {
  std::any value;
  // Tells this store apart from a later one under the same key.
  uint64_t generation = 0;
  Context ctx;
  // The removal callback on ctx; 0 until it is registered.
  uint64_t callback = 0;
};

class Map {
 public:
  uint64_t Put(const std::string& key, std::any value, const Context& ctx, Entry* replaced) {
    std::lock_guard l(mu_);
    uint64_t gen = ++generations_;
    auto it = m_.find(key);
    if (it != m_.end()) {
      *replaced = std::move(it->second);
      it->second = Entry{std::move(value), gen, ctx, 0};
    } else {
      m_.emplace(key, Entry{std::move(value), gen, ctx, 0});
    }
    return gen;
  }

  // Records the removal callback, unless the entry has gone or changed
  // meanwhile; false then.
  bool SetCallback(const std::string& key, uint64_t gen, uint64_t callback) {
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || it->second.generation != gen) return false;
    it->second.callback = callback;
    return true;
  }

  void RemoveIf(const std::string& key, uint64_t gen) {
    std::any dropped;  // released outside the lock: a value may close things
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || it->second.generation != gen) return;
    dropped = std::move(it->second.value);
    m_.erase(it);
  }

  std::optional<std::any> Load(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second.value;
  }

  size_t Size() {
    std::lock_guard l(mu_);
    return m_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
  uint64_t generations_ = 0;
};

Map& globalData() {
  // Never destroyed: detached tasks may still look entries up while the process exits.
  static auto* map = new Map();
  return *map;
}

}  // namespace

std::string Store(std::any value, const Context& ctx) {
  std::string key = util::NewUUID();
  StoreByKey(key, std::move(value), ctx);
  return key;
}

void StoreByKey(const std::string& key, std::any value, const Context& ctx) {
  Entry replaced;
  uint64_t gen = globalData().Put(key, std::move(value), ctx, &replaced);
  // The replaced value's owner no longer needs its callback; outside the map's
  // lock, as removing a callback may wait for one that is running.
  if (replaced.callback != 0) replaced.ctx.RemoveOnCancel(replaced.callback);
  // Runs at once when ctx has already ended; never for the background context.
  uint64_t id = ctx.OnCancel([key, gen] {
    try {
      globalData().RemoveIf(key, gen);
    } catch (...) {
      log::Warn("hand-over map removal failed: {}", CurrentExceptionMessage());
    }
  });
  if (id != 0 && !globalData().SetCallback(key, gen, id)) ctx.RemoveOnCancel(id);
}

std::optional<std::any> Load(const std::string& key) { return globalData().Load(key); }

size_t Size() { return globalData().Size(); }

}  // namespace tolvan::globaldata
