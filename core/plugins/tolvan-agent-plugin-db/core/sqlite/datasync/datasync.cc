/*
 * Plugs two catalogue readers, one for table names and one for a table's columns, into the shared
 * data sync provider, which does the rest.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/datasync/datasync.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::datasync {

namespace ds = ::tolvan::datasync;

ds::ProviderPtr NewSqliteDataSyncProvider(const std::string& schemaName, const ds::Handle& db, common::DBType dialect,
                                          const common::Version&) {
  // Both callbacks open an executor on the handle they are given and capture nothing, so they do
  // not depend on this call's arguments. The version is not used.
  auto lister = [](const std::string& s, const ds::Handle& h) {
    std::vector<std::string> names;
    for (auto& t : schema::GetTableSummaryList(*sqlx::NewExecutor(h), s)) names.push_back(t.Name);
    return names;
  };
  auto columns = [](const std::string& s, const std::string& table, const ds::Handle& h) {
    return schema::GetColumns(*sqlx::NewExecutor(h), s, table);
  };
  return ds::NewBaseDataSyncProvider(dialect, schemaName, lister, columns, db);
}

}  // namespace tolvan::sqlite::datasync
