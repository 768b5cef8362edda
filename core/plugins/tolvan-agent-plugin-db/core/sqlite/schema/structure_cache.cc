/*
 * Serves table structures from a map keyed by schema and table name, reading the catalogue on a
 * miss.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/structure_cache.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::schema {

TableStructure StructureCache::Get(const std::shared_ptr<sqlx::DB>& db, const std::string& schemaName,
                                   const std::string& table) {
  // Held through the read, so threads asking for one table share one read. A read that throws
  // stores nothing, and the next call tries again.
  std::lock_guard l(mu_);
  auto key = std::make_pair(schemaName, table);
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, GetTableStructure(*sqlx::NewExecutor(db), schemaName, table)).first;
  return it->second;
}

}  // namespace tolvan::sqlite::schema
