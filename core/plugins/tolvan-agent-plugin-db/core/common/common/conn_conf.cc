#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"

#include <nlohmann/json.hpp>

namespace tolvan::common {

namespace {
template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

void from_json(const nlohmann::json& j, ConnConf& c) {
  int32_t type = static_cast<int32_t>(c.dbType);
  Read(j, "dbType", type);
  c.dbType = static_cast<DBType>(type);
  Read(j, "user", c.user);
  Read(j, "password", c.password);
  Read(j, "host", c.host);
  Read(j, "port", c.port);
  Read(j, "timeout", c.timeout);
  Read(j, "params", c.params);
  Read(j, "defaultDb", c.defaultDb);
  Read(j, "defaultSchema", c.defaultSchema);
}

}  // namespace tolvan::common
