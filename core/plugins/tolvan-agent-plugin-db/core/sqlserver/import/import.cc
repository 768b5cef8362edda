/*
 * Sets up the import of SQL Server tables on top of the engine's base providers. It supplies two
 * callbacks: one reads the columns of the tables, the other passes an insert text through the
 * identity wrapping, using the name of the table's identity column.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::imports {

std::vector<tolvan::imports::ImportProviderPtr> NewSqlServerImportProviders(const std::string& dbName,
                                                                            const std::string& schemaName,
                                                                            const std::vector<std::string>& tables,
                                                                            const std::shared_ptr<pool::DBPool>& pool,
                                                                            DBType dialect, const Version& v) {
  // Shared by the providers of this call and kept alive by the callback that captures it.
  auto identity = std::make_shared<schema::IdentityCache>();
  return tolvan::imports::NewBaseImportProviders(
      dialect, dbName, schemaName, tables, pool,
      [dialect, v](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        return schema::GetColumnsByTables(db, s, names, dialect, v);
      },
      {}, {},
      [schemaName, identity](const tolvan::imports::Handle& db, const std::string& sql, const std::string& s,
                             const std::string& table) {
        // The lookup function is handed over with the key, for example "dbo.t", and makes an
        // executor only if the cache calls it.
        const std::string column = identity->Column(s + "." + table, [&] {
          auto exec = sqlx::NewExecutor(db);
          return schema::IdentityColumnOf(*exec, s, table);
        });
        return schema::WrapIdentityInsert(schema::Quoted(schemaName) + "." + schema::Quoted(table), column, sql);
      });
}

}  // namespace tolvan::sqlserver::imports
