// SafeOrderedMap: a map that keeps its keys in the order they were first
// inserted, guarded by one read/write lock. ForEach and Range call their
// callback under the read lock: the callback must not call into the same map.
#pragma once

#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvan::collectionutil {

template <typename K, typename V>
class SafeOrderedMap {
 public:
  // A snapshot of one list element: its key, value and neighbours' keys.
  struct Element {
    K key;
    V value;
    std::optional<K> prev;
    std::optional<K> next;
  };

  SafeOrderedMap() = default;
  SafeOrderedMap(const SafeOrderedMap&) = delete;
  SafeOrderedMap& operator=(const SafeOrderedMap&) = delete;

  // True when the key was new (appended at the end); false when its value was
  // replaced in place.
  bool Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      return false;
    }
    list_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(list_.end()));
    return true;
  }

  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  V GetOrDefault(const K& key, V def) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    return it == index_.end() ? std::move(def) : it->second->second;
  }

  std::optional<Element> GetElement(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto li = it->second;
    Element e{li->first, li->second, std::nullopt, std::nullopt};
    if (li != list_.begin()) e.prev = std::prev(li)->first;
    if (std::next(li) != list_.end()) e.next = std::next(li)->first;
    return e;
  }

  bool Delete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    list_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The value of the oldest key.
  std::optional<V> First() const {
    std::shared_lock lock(mu_);
    if (list_.empty()) return std::nullopt;
    return list_.front().second;
  }

  std::vector<K> Keys() const {
    std::shared_lock lock(mu_);
    std::vector<K> out;
    out.reserve(list_.size());
    for (auto& kv : list_) out.push_back(kv.first);
    return out;
  }

  std::vector<V> Values() const {
    std::shared_lock lock(mu_);
    std::vector<V> out;
    out.reserve(list_.size());
    for (auto& kv : list_) out.push_back(kv.second);
    return out;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return list_.size();
  }

  // fn(key, position from 0, value), oldest first, until fn returns false.
  void ForEach(const std::function<bool(const K&, size_t, const V&)>& fn) const {
    std::shared_lock lock(mu_);
    size_t i = 0;
    for (auto& kv : list_)
      if (!fn(kv.first, i++, kv.second)) return;
  }

  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::shared_lock lock(mu_);
    for (auto& kv : list_)
      if (!fn(kv.first, kv.second)) return;
  }

  // A new map with its own lock and the same entries in the same order.
  std::unique_ptr<SafeOrderedMap> Copy() const {
    auto out = std::make_unique<SafeOrderedMap>();
    std::shared_lock lock(mu_);
    for (auto& kv : list_) {
      out->list_.emplace_back(kv.first, kv.second);
      out->index_.emplace(kv.first, std::prev(out->list_.end()));
    }
    return out;
  }

  void Clear() {
    std::unique_lock lock(mu_);
    list_.clear();
    index_.clear();
  }

 private:
  using List = std::list<std::pair<K, V>>;
  mutable std::shared_mutex mu_;
  List list_;
  std::unordered_map<K, typename List::iterator> index_;
};

}  // namespace tolvan::collectionutil
