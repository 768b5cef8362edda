// RuneSliceMap: a concurrent map keyed by sequences of Unicode code points,
// for tables that are filled once and then read by many tasks at a time.
//
// Writes change one table under a mutex. Reads use an immutable copy of it:
// each thread keeps the copy it last used and takes no lock and touches no
// shared counter while the map's version is unchanged; after a write the
// first read makes a new copy, which every thread then shares. Keys are
// hashed from their code points under a per-map random seed. Keys handed in
// or out are always copies. Callbacks of Range run outside every lock and may
// call back into the map.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>


namespace tolvan::collectionutil {

using Runes = std::u32string;

// UTF-8 text of the code points; values that are not Unicode scalar values
// (surrogates, above U+10FFFF) are written as U+FFFD.
std::string RunesToUtf8(const Runes& r);
// Code points of UTF-8 text; each byte that is not part of a valid sequence
// reads as U+FFFD.
Runes Utf8ToRunes(std::string_view s);

namespace detail {
// A non-zero random 64-bit seed.
uint64_t NewSeed();
// Seeded 64-bit hash of the code points taken as 4 bytes each.
uint64_t HashRunes(const Runes& key, uint64_t seed);
}  // namespace detail

namespace detail {
// A number no other map of this process has: it tells the maps apart in the
// threads' caches.
uint64_t NewMapId();
}  // namespace detail

template <typename V>
class RuneSliceMap {
 public:
  RuneSliceMap() : hashSeed_(detail::NewSeed()), id_(detail::NewMapId()), master_(0, Hash{hashSeed_}) {}
  RuneSliceMap(const RuneSliceMap&) = delete;
  RuneSliceMap& operator=(const RuneSliceMap&) = delete;

  void Set(const Runes& key, V value) {
    std::lock_guard lock(mu_);
    master_.insert_or_assign(key, std::move(value));
    Changed();
  }

  std::optional<V> Get(const Runes& key) const {
    const Table& t = Current();
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
  }

  void Delete(const Runes& key) {
    std::lock_guard lock(mu_);
    if (master_.erase(key)) Changed();
  }

  std::vector<Runes> Keys() const {
    auto t = Snapshot().first;
    std::vector<Runes> out;
    out.reserve(t->size());
    for (auto& [k, v] : *t) out.push_back(k);
    return out;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return master_.size();
  }

  // Calls fn(key, value) once per entry, in no fixed order, until it returns
  // false. It walks the entries as they were when it started.
  void Range(const std::function<bool(const Runes&, const V&)>& fn) const {
    auto t = Snapshot().first;
    for (auto& [k, v] : *t)
      if (!fn(k, v)) return;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    master_.clear();
    Changed();
  }

  // The key's hash under this map's seed and its UTF-8 text.
  std::pair<uint64_t, std::string> hashKey(const Runes& key) const {
    return {detail::HashRunes(key, hashSeed_), RunesToUtf8(key)};
  }

 private:
  struct Hash {
    uint64_t seed;
    size_t operator()(const Runes& k) const { return size_t(detail::HashRunes(k, seed)); }
  };
  using Table = std::unordered_map<Runes, V, Hash>;
  using TablePtr = std::shared_ptr<const Table>;

  // Under mu_: the shared copy is out of date.
  void Changed() {
    snapshot_.reset();
    version_.fetch_add(1, std::memory_order_release);
  }

  // The current copy and its version, made when a write left none.
  std::pair<TablePtr, uint64_t> Snapshot() const {
    std::lock_guard lock(mu_);
    if (!snapshot_) snapshot_ = std::make_shared<const Table>(master_);
    return {snapshot_, version_.load(std::memory_order_relaxed)};
  }

  // The calling thread's copy, renewed when the version moved on. A slot
  // may keep the copy of a map that is gone until the slot is reused or the
  // thread ends.
  const Table& Current() const {
    struct Slot {
      uint64_t id = 0, version = 0;
      TablePtr table;
    };
    static thread_local Slot slots[8];
    Slot& slot = slots[id_ % 8];
    uint64_t v = version_.load(std::memory_order_acquire);
    if (slot.id != id_ || slot.version != v || !slot.table) {
      auto [table, version] = Snapshot();
      slot.table = std::move(table);
      slot.version = version;
      slot.id = id_;
    }
    return *slot.table;
  }

  const uint64_t hashSeed_;
  const uint64_t id_;
  mutable std::mutex mu_;  // guards master_ and snapshot_
  Table master_;
  mutable TablePtr snapshot_;  // master_ as it is now; null after a write
  std::atomic<uint64_t> version_{1};
};

template <typename V>
std::shared_ptr<RuneSliceMap<V>> NewRuneSliceMap() {
  return std::make_shared<RuneSliceMap<V>>();
}

}  // namespace tolvan::collectionutil
