// A catalogue index kept at two levels, as the dialects' completion indexes
// are: in the tab's session map under a key, and in a file of the index
// cache named by an identity text, which later tabs of the same connection
// settings read. A read takes the session's list, else the file's, else a
// build; a refresh builds, replaces both and drops the entry and file of
// the whole-server name (the empty database). The file is the shared
// schema_index.h layout; another writer's JSON of the same records is read
// too. Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/schema_index.h"

namespace tolvan::indexcache {

template <class S>
using IndexList = std::shared_ptr<const std::vector<S>>;

// Where one index lives: its session key and file identity, and those of
// the whole-server name that a refresh drops.
struct IndexPlace {
  std::string key, identity;
  std::string wholeKey, wholeIdentity;
};

// The list a file holds; nullptr for a damaged file or an empty list.
// Records other than the fast layout are read with from_json(ordered_json, S&).
template <class S>
IndexList<S> DecodeIndex(const std::string& text) {
  auto list = ReadSchemaIndex<S>(text);
  if (!list) {
    try {
      auto j = nlohmann::ordered_json::parse(text);
      if (!j.is_array()) return nullptr;
      list.emplace();
      for (auto& e : j) {
        if (!e.is_object()) return nullptr;
        S s;
        from_json(e, s);
        list->push_back(std::move(s));
      }
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (list->empty()) return nullptr;
  return std::make_shared<const std::vector<S>>(std::move(*list));
}

// The index: build() gives a fresh std::vector<S>. A list read from the
// file is kept only when no other task stored one meanwhile; a file that
// cannot be read or written costs a later build, never the request.
template <class S, class Build>
IndexList<S> CachedIndex(SyncMap<std::string, std::any>& session, bool refresh, const IndexPlace& at, Build&& build) {
  auto fromSession = [&]() -> IndexList<S> {
    auto v = session.Load(at.key);
    if (!v) return nullptr;
    if (auto p = std::any_cast<IndexList<S>>(&*v)) return *p;
    return nullptr;
  };
  // Stores the list unless another task stored one first; answers the stored one.
  auto keep = [&](IndexList<S> list) {
    auto [v, loaded] = session.LoadOrStore(at.key, std::any(list));
    if (loaded)
      if (auto p = std::any_cast<IndexList<S>>(&v); p && *p) return *p;
    return list;
  };
  if (!refresh)
    if (auto list = fromSession()) return list;
  if (refresh) {
    session.Delete(at.key);
    session.Delete(at.wholeKey);
    Remove(at.wholeIdentity);
  } else if (auto text = Read(at.identity)) {
    if (auto list = DecodeIndex<S>(*text)) return keep(std::move(list));
  }
  auto list = std::make_shared<const std::vector<S>>(build());
  if (refresh)
    session.Store(at.key, std::any(list));
  else
    list = keep(list);
  Write(at.identity, EncodeSchemaIndex(*list));
  return list;
}

}  // namespace tolvan::indexcache
