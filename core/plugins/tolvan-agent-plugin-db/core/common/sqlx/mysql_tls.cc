#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"

#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::sqlx {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const MysqlTlsConfig>> byName;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // used by sessions until the process ends
  return *r;
}

}  // namespace

void RegisterMysqlTlsConfig(const std::string& name, MysqlTlsConfig config) {
  std::string l = strutil::AsciiLower(name);
  if (name.empty() || l == "true" || l == "false" || l == "skip-verify" || l == "preferred" || l == "1" || l == "0")
    throw Error("tls config name is reserved: \"" + name + "\"");
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.byName[name] = std::make_shared<const MysqlTlsConfig>(std::move(config));
}

void RemoveMysqlTlsConfig(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.byName.erase(name);
}

std::shared_ptr<const MysqlTlsConfig> FindMysqlTlsConfig(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

std::vector<std::string> MysqlTlsConfigNames() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, config] : r.byName) out.push_back(name);
  return out;
}

}  // namespace tolvan::sqlx
