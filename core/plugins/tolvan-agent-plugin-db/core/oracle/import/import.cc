/*
 * Hands the common import engine a column reader bound to one dialect and version, so the engine
 * can ask for the columns of its tables by schema and names alone.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"

namespace tolvan::oracle::imports {

std::vector<tolvan::imports::ImportProviderPtr> NewOracleImportProviders(const std::string& schemaName,
                                                                         const std::vector<std::string>& tables,
                                                                         const std::shared_ptr<pool::DBPool>& pool,
                                                                         DBType dialect, const Version& v) {
  // No database name: the engine takes the schema's handle.
  return tolvan::imports::NewBaseImportProviders(
      dialect, "", schemaName, tables, pool,
      [dialect, v](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        // The dialect and version are captured by value, so the reader does not depend on the
        // caller's references staying valid.
        return schema::GetColumnsByTables(db, s, names, dialect, v);
      },
      {}, {}, {});
}

}  // namespace tolvan::oracle::imports
