// SyncMap: a concurrent map divided into shards, each with its own lock, so
// that readers of different keys do not contend. Callbacks given to Range run
// on a snapshot, never under a lock.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvan {

template <typename K, typename V, size_t Shards = 16>
class SyncMap {
 public:
  std::optional<V> Load(const K& k) const {
    auto& s = Shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }
  bool Contains(const K& k) const {
    auto& s = Shard(k);
    std::shared_lock lock(s.mu);
    return s.m.count(k) != 0;
  }
  void Store(const K& k, V v) {
    auto& s = Shard(k);
    std::unique_lock lock(s.mu);
    s.m.insert_or_assign(k, std::move(v));
  }
  // The value already stored and true, or the given value (now stored) and false.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    auto& s = Shard(k);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }
  std::optional<V> LoadAndDelete(const K& k) {
    auto& s = Shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.m.erase(it);
    return v;
  }
  bool Delete(const K& k) {
    auto& s = Shard(k);
    std::unique_lock lock(s.mu);
    return s.m.erase(k) != 0;
  }
  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      s.m.clear();
    }
  }
  size_t Size() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.m.size();
    }
    return n;
  }
  // Calls fn(key, value) for each entry of a snapshot until fn returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    for (auto& [k, v] : Snapshot())
      if (!fn(k, v)) return;
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& kv : s.m) out.emplace_back(kv.first, kv.second);
    }
    return out;
  }

 private:
  struct ShardT {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V> m;
  };
  ShardT& Shard(const K& k) const { return shards_[std::hash<K>{}(k) % Shards]; }
  mutable std::array<ShardT, Shards> shards_;
};

template <typename K, size_t Shards = 16>
class SyncSet {
 public:
  void Add(const K& k) { m_.Store(k, true); }
  bool Contains(const K& k) const { return m_.Contains(k); }
  bool Remove(const K& k) { return m_.Delete(k); }
  void Clear() { m_.Clear(); }
  size_t Size() const { return m_.Size(); }

 private:
  SyncMap<K, bool, Shards> m_;
};

}  // namespace tolvan
