/*
 * Keeps table structures in memory by schema and table name, so that repeated requests do not
 * query the server again. Get loads one table on demand and Preload fills many at once; both
 * remove a row format that the table does not set explicitly. The public calls take the mutex and
 * the two lookup helpers rely on it being held.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/structure_cache.h"

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/status.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::schema {

// Queried once per schema; an empty set is cached too.
const std::set<std::string>& StructureCache::explicitRowFormat(Executor& db, const std::string& schemaName) {
  auto it = explicitRowFormat_.find(schemaName);
  if (it == explicitRowFormat_.end())
    it = explicitRowFormat_.emplace(schemaName, GetExplicitRowFormatTables(db, schemaName)).first;
  return it->second;
}

const std::vector<Charset>& StructureCache::charsets(Executor& db) {
  if (!charsets_) charsets_ = GetCharsets(db);
  return *charsets_;
}

TableStructure StructureCache::Get(Executor& db, const std::string& schemaName, const std::string& table) {
  // Held during the queries as well, so two callers cannot load the same table twice, but they do
  // wait for each other.
  std::lock_guard l(mu_);
  auto key = std::make_pair(schemaName, table);
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  const auto& sets = charsets(db);
  const auto& explicitFormat = explicitRowFormat(db, schemaName);
  auto s = GetTableStructure(db, schemaName, table, dialect_, version_, sets);
  if (!explicitFormat.count(table)) s.Table.RowFormat.reset();
  // Reached only after a successful load, so a failure is not cached and the next call tries
  // again.
  tables_.emplace(key, s);
  return s;
}

void StructureCache::Preload(Executor& db, const std::string& schemaName, const std::vector<std::string>& tables) {
  std::lock_guard l(mu_);
  const auto& explicitFormat = explicitRowFormat(db, schemaName);
  // Without the character sets: a copy in each of thousands of structures
  // would cost far more than any use a whole-database job has for them.
  for (auto& [name, s] : GetTableStructures(db, schemaName, tables, dialect_, version_, {})) {
    if (!explicitFormat.count(name)) s.Table.RowFormat.reset();
    // Replaces an entry that Get stored earlier, including its character sets.
    tables_.insert_or_assign({schemaName, name}, std::move(s));
  }
}

}  // namespace tolvan::mysql::schema
