// RuneSliceMap: a concurrent map keyed by sequences of Unicode code points.
//
// Keys hash straight from their code points under a per-map random seed into
// buckets; each bucket has its own read/write lock, so lookups from many tasks
// take no global lock. Keys handed in or out are always copies. Callbacks of
// Range run outside every lock and may call back into the map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/runtime/syncmap.h"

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

template <typename V>
class RuneSliceMap {
 public:
  RuneSliceMap() : hashSeed_(detail::NewSeed()) {}
  RuneSliceMap(const RuneSliceMap&) = delete;
  RuneSliceMap& operator=(const RuneSliceMap&) = delete;

  void Set(const Runes& key, V value) {
    auto [hash, text] = hashKey(key);
    for (;;) {
      auto [bucket, loaded] = data_.LoadOrStore(hash, std::make_shared<EntryMap>());
      (void)loaded;
      std::unique_lock lock(bucket->mutex);
      // A Delete may have emptied and dropped this bucket after we loaded
      // it; storing into it would lose the entry, so take a fresh one.
      if (bucket->dropped) continue;
      bucket->entries.insert_or_assign(std::move(text), entry{key, std::move(value)});
      return;
    }
  }

  std::optional<V> Get(const Runes& key) const {
    auto [hash, text] = hashKey(key);
    auto bucket = data_.Load(hash);
    if (!bucket) return std::nullopt;
    std::shared_lock lock((*bucket)->mutex);
    auto it = (*bucket)->entries.find(text);
    if (it == (*bucket)->entries.end() || it->second.key != key) return std::nullopt;
    return it->second.value;
  }

  void Delete(const Runes& key) {
    auto [hash, text] = hashKey(key);
    auto bucket = data_.Load(hash);
    if (!bucket) return;
    std::unique_lock lock((*bucket)->mutex);
    (*bucket)->entries.erase(text);
    if ((*bucket)->entries.empty() && !(*bucket)->dropped) {
      (*bucket)->dropped = true;
      data_.LoadAndDelete(hash);
    }
  }

  std::vector<Runes> Keys() const {
    std::vector<Runes> out;
    Range([&out](const Runes& k, const V&) {
      out.push_back(k);
      return true;
    });
    return out;
  }

  size_t Size() const {
    size_t n = 0;
    data_.Range([&n](const uint64_t&, const std::shared_ptr<EntryMap>& b) {
      std::shared_lock lock(b->mutex);
      n += b->entries.size();
      return true;
    });
    return n;
  }

  // Calls fn(key, value) once per entry, in no fixed order, until it returns
  // false. Entries added or removed meanwhile may or may not be seen.
  void Range(const std::function<bool(const Runes&, const V&)>& fn) const {
    bool goOn = true;
    data_.Range([&](const uint64_t&, const std::shared_ptr<EntryMap>& b) {
      std::vector<std::pair<Runes, V>> snapshot;
      {
        std::shared_lock lock(b->mutex);
        snapshot.reserve(b->entries.size());
        for (auto& [text, e] : b->entries) snapshot.emplace_back(e.key, e.value);
      }
      for (auto& [k, v] : snapshot) {
        if (!fn(k, v)) {
          goOn = false;
          break;
        }
      }
      return goOn;
    });
  }

  void Clear() { data_.Clear(); }

  // The bucket hash and the UTF-8 text under which the key is stored.
  std::pair<uint64_t, std::string> hashKey(const Runes& key) const {
    return {detail::HashRunes(key, hashSeed_), RunesToUtf8(key)};
  }

 private:
  struct entry {
    Runes key;
    V value;
  };
  struct EntryMap {
    std::shared_mutex mutex;
    std::unordered_map<std::string, entry> entries;
    bool dropped = false;  // removed from data_; a Set must not use it any more
  };

  SyncMap<uint64_t, std::shared_ptr<EntryMap>> data_;
  uint64_t hashSeed_;
};

template <typename V>
std::shared_ptr<RuneSliceMap<V>> NewRuneSliceMap() {
  return std::make_shared<RuneSliceMap<V>>();
}

}  // namespace tolvan::collectionutil
