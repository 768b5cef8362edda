#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_cache.h"

namespace tolvan::oracle::schema {

TableStructure StructureCache::Get(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  {
    std::lock_guard l(mu_);
    if (auto it = tables_.find(table); it != tables_.end()) return it->second;
  }
  // Read outside the lock: the server's silence holds no other caller.
  TableStructure s = GetTableStructure(ex, schema, table, dialect_, version_);
  std::lock_guard l(mu_);
  return tables_.try_emplace(table, std::move(s)).first->second;
}

}  // namespace tolvan::oracle::schema
