// Approvals handed out for one run of a text the user confirmed: a random id
// names the text's digest, what it was approved for (a database, a session)
// and when the approval ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"

namespace tolvan::util {

template <typename Key>
class ConfirmationTable {
 public:
  // At most maxEntries approvals wait at once (the oldest goes first); each
  // lasts for life.
  ConfirmationTable(size_t maxEntries, Duration life) : max_(maxEntries), life_(life) {}

  std::string Issue(const Key& key, const std::string& text) {
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    Prune(now);
    while (!pending_.empty() && pending_.size() >= max_) {
      auto oldest = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.issued < oldest->second.issued) oldest = it;
      pending_.erase(oldest);
    }
    std::string id = HexEncode(RandKey(16));
    pending_[id] = {key, Sha256Sum(text), now + life_, ++issued_};
    return id;
  }

  // True when id was handed out for this key and this very text and has not
  // expired; the id is used up either way.
  bool Take(const std::string& id, const Key& key, const std::string& text) {
    if (id.empty()) return false;
    std::lock_guard l(mu_);
    Prune(Clock::now());
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    Entry e = std::move(it->second);
    pending_.erase(it);
    return e.key == key && e.digest == Sha256Sum(text);
  }

 private:
  struct Entry {
    Key key;
    std::string digest;
    TimePoint expires;
    uint64_t issued;  // the order of issue: equal times still tell the oldest
  };
  void Prune(TimePoint now) {
    for (auto it = pending_.begin(); it != pending_.end();)
      it = it->second.expires <= now ? pending_.erase(it) : std::next(it);
  }

  std::mutex mu_;
  size_t max_;
  Duration life_;
  uint64_t issued_ = 0;
  std::map<std::string, Entry> pending_;
};

}  // namespace tolvan::util
