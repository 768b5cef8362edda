/*
 * Serves structures from a map keyed by schema and table, with the mutex guarding only the map;
 * ClearCopiedNames can serve as the adjust step.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/structure_cache.h"

namespace tolvan::sqlserver::schema {

TableStructure StructureCache::Get(Executor& ex, const std::string& schema, const std::string& table) {
  const auto key = std::make_pair(schema, table);
  {
    std::lock_guard l(mu_);
    if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  }
  // Read outside the lock, so lookups go on meanwhile; if two callers miss together, the first
  // stored structure serves both.
  TableStructure s = GetTableStructure(ex, dbName_, schema, table, dialect_, v_);
  if (adjust_) adjust_(s);
  std::lock_guard l(mu_);
  return tables_.emplace(key, std::move(s)).first->second;
}

void ClearCopiedNames(TableStructure& s) {
  s.PriKeyName.clear();
  for (auto& i : s.Indexes)
    if (!i.IsUnique && !i.IsPrimary) i.Name.clear();
  for (auto& k : s.ForeignKeys) k.Name.clear();
  for (auto& c : s.Constraints) c.Name.clear();
  for (auto& t : s.Triggers) t.Name.clear();
}

}  // namespace tolvan::sqlserver::schema
