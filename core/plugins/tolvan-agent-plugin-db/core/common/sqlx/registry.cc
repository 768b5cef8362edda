#include <algorithm>
#include <mutex>

#include "core/common/runtime/syncmap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"

namespace tolvan::sqlx {

namespace detail {
// Drivers of the client libraries linked into this layer; each file
// registers its own (static registration would be dropped by the linker
// from a static library).
void RegisterBuiltinDrivers();
void StoreDriver(const std::string& name, std::shared_ptr<Driver> driver);
}  // namespace detail

namespace {
SyncMap<std::string, std::shared_ptr<Driver>>& Registry() {
  static SyncMap<std::string, std::shared_ptr<Driver>> m;
  return m;
}
void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, detail::RegisterBuiltinDrivers);
}
}  // namespace

void detail::StoreDriver(const std::string& name, std::shared_ptr<Driver> driver) {
  Registry().Store(name, std::move(driver));
}

void RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver) {
  EnsureBuiltins();
  Registry().Store(name, std::move(driver));
}

std::shared_ptr<Driver> GetDriver(const std::string& name) {
  EnsureBuiltins();
  if (auto d = Registry().Load(name)) return *d;
  throw Error("sql: unknown driver \"" + name + "\" (forgotten import?)");
}

std::vector<std::string> Drivers() {
  EnsureBuiltins();
  std::vector<std::string> out;
  for (auto& [k, v] : Registry().Snapshot()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvan::sqlx
