#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/structure_cache.h"

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/status.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::schema {

TableStructure StructureCache::Get(Executor& db, const std::string& schemaName, const std::string& table) {
  std::lock_guard l(mu_);
  auto key = std::make_pair(schemaName, table);
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  if (!charsets_) charsets_ = GetCharsets(db);
  auto explicitRowFormat = explicitRowFormat_.find(schemaName);
  if (explicitRowFormat == explicitRowFormat_.end())
    explicitRowFormat = explicitRowFormat_.emplace(schemaName, GetExplicitRowFormatTables(db, schemaName)).first;
  auto s = GetTableStructure(db, schemaName, table, dialect_, version_, *charsets_);
  if (!explicitRowFormat->second.count(table)) s.Table.RowFormat.reset();
  tables_.emplace(key, s);
  return s;
}

}  // namespace tolvan::mysql::schema
