#include "core/common/util/handover/handover.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/runtime/timer.h"
#include "core/common/util/util.h"

namespace tolvan::handover {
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
    stored_.notify_all();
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

  std::optional<std::any> LoadWait(const std::string& key, const Context& ctx, TimePoint until) {
    CancelScope wake(ctx, [this] {
      std::lock_guard l(mu_);
      stored_.notify_all();
    });
    std::unique_lock l(mu_);
    for (;;) {
      auto it = m_.find(key);
      if (it != m_.end()) return it->second.value;
      if (ctx.Done() || Clock::now() >= until) return std::nullopt;
      stored_.wait_until(l, until);
    }
  }

  size_t Size() {
    std::lock_guard l(mu_);
    return m_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable stored_;  // a value was stored
  std::unordered_map<std::string, Entry> m_;
  uint64_t generations_ = 0;
};

using WatchFn = std::function<void(const std::string& why)>;

// The keys given up (for a while) and the watchers of keys not given up yet.
class GivenUp {
 public:
  void GiveUp(const std::string& key, const std::string& why, Duration keep) {
    std::map<uint64_t, WatchFn> watchers;
    {
      std::lock_guard l(mu_);
      Mark& m = marks_[key];
      if (m.given) return;
      m.given = true;
      m.why = why;
      m.generation = ++generations_;
      watchers.swap(m.watchers);
      // The mark is forgotten after keep; a later mark under the key (its
      // own generation) stays.
      timer::AfterFunc(keep, [this, key, gen = m.generation] {
        std::lock_guard l2(mu_);
        auto it = marks_.find(key);
        if (it != marks_.end() && it->second.given && it->second.generation == gen) marks_.erase(it);
      });
    }
    for (auto& [id, fn] : watchers) Call(fn, why);
  }

  // 0 when fn ran at once.
  uint64_t Watch(const std::string& key, WatchFn fn) {
    std::string why;
    {
      std::lock_guard l(mu_);
      Mark& m = marks_[key];
      if (!m.given) {
        uint64_t id = ++watchIds_;
        m.watchers.emplace(id, std::move(fn));
        return id;
      }
      why = m.why;
    }
    Call(fn, why);
    return 0;
  }

  void Unwatch(const std::string& key, uint64_t id) {
    std::lock_guard l(mu_);
    auto it = marks_.find(key);
    if (it == marks_.end()) return;
    it->second.watchers.erase(id);
    if (!it->second.given && it->second.watchers.empty()) marks_.erase(it);
  }

 private:
  struct Mark {
    bool given = false;
    std::string why;
    uint64_t generation = 0;
    std::map<uint64_t, WatchFn> watchers;
  };

  static void Call(const WatchFn& fn, const std::string& why) {
    try {
      fn(why);
    } catch (...) {
      log::Warn("hand-over watcher failed: {}", CurrentExceptionMessage());
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, Mark> marks_;
  uint64_t generations_ = 0;
  uint64_t watchIds_ = 0;
};

GivenUp& givenUp() {
  static auto* g = new GivenUp();  // never destroyed, as the map below
  return *g;
}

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

std::optional<std::any> LoadWait(const std::string& key, const Context& ctx, TimePoint until) {
  return globalData().LoadWait(key, ctx, until);
}

size_t Size() { return globalData().Size(); }

void GiveUp(const std::string& key, const std::string& why, Duration keep) { givenUp().GiveUp(key, why, keep); }

GiveUpWatch::GiveUpWatch(std::string key, std::function<void(const std::string& why)> fn)
    : key_(std::move(key)), id_(givenUp().Watch(key_, std::move(fn))) {}

GiveUpWatch::~GiveUpWatch() {
  if (id_ != 0) givenUp().Unwatch(key_, id_);
}

}  // namespace tolvan::handover
