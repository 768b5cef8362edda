/*
 * Connects the shared import engine to the PostgreSQL catalogue: database, schema, tables and pool
 * are passed on unchanged, together with a callback that reads the columns of the named tables for
 * one server kind and version.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::imports {

std::vector<tolvan::imports::ImportProviderPtr> NewPostgresqlImportProviders(const std::string& dbName,
                                                                             const std::string& schemaName,
                                                                             const std::vector<std::string>& tables,
                                                                             const std::shared_ptr<pool::DBPool>& pool,
                                                                             DBType kind, const Version& v) {
  // The callback holds its own copies of kind and v, so it doesn't depend on the caller's Version
  // outliving this call.
  return tolvan::imports::NewBaseImportProviders(
      kind, dbName, schemaName, tables, pool,
      [kind, v](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        return schema::GetColumnsByTables(db, s, names, kind, v);
      },
      {}, {}, {});
}

}  // namespace tolvan::postgresql::imports
