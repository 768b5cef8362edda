#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"

#include <atomic>
#include <memory>

#include "core/common/runtime/syncmap.h"
#include "core/common/util/util.h"

namespace tolvan::docker::globaldata {
namespace {

struct Entry {
  std::shared_ptr<std::any> value;  // identity tells this store from a later one
};

SyncMap<std::string, Entry>& Map() {
  static auto* m = new SyncMap<std::string, Entry>();
  return *m;
}

// Removes key only while it still holds this very value.
void RemoveIf(const std::string& key, const std::shared_ptr<std::any>& value) {
  auto& m = Map();
  auto cur = m.Load(key);
  if (!cur || cur->value != value) return;
  // A store that raced in between keeps its entry: put it back.
  if (auto taken = m.LoadAndDelete(key); taken && taken->value != value) m.LoadOrStore(key, *taken);
}

}  // namespace

void StoreByKey(const std::string& key, std::any value, const Context& ctx) {
  auto v = std::make_shared<std::any>(std::move(value));
  Map().Store(key, Entry{v});
  if (ctx == Context::Background()) return;
  std::weak_ptr<std::any> weak = v;
  ctx.OnCancel([key, weak] {
    if (auto s = weak.lock()) RemoveIf(key, s);
  });
}

std::string Store(std::any value, const Context& ctx) {
  std::string key = util::NewUUID();
  StoreByKey(key, std::move(value), ctx);
  return key;
}

std::optional<std::any> Load(const std::string& key) {
  auto e = Map().Load(key);
  if (!e) return std::nullopt;
  return *e->value;
}

size_t Size() { return Map().Size(); }

}  // namespace tolvan::docker::globaldata
