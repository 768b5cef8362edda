/*
 * Connects the MySQL family to the shared import engine: it hands over the target tables and the
 * pool together with a callback that reads the tables' columns under the given dialect and
 * version.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

namespace tolvan::mysql::imports {

std::vector<tolvan::imports::ImportProviderPtr> NewMysqlImportProviders(const std::string& schemaName,
                                                                        const std::vector<std::string>& tables,
                                                                        const std::shared_ptr<pool::DBPool>& pool,
                                                                        DBType dialect, const Version& version) {
  // The callback holds its own copies of dialect and version, so it stays valid after this call's
  // reference arguments are gone.
  return tolvan::imports::NewBaseImportProviders(
      dialect, "", schemaName, tables, pool,
      [dialect, version](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        return schema::GetColumnsByTables(db, s, names, dialect, version);
      },
      {}, {}, {});
}

}  // namespace tolvan::mysql::imports
