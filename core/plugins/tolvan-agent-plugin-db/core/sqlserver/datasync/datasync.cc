/*
 * Builds the provider through which a data sync lists tables, reads columns and writes rows on SQL
 * Server. The generic provider does the work and calls back for whatever depends on the catalogue.
 * The column callback also notes each table's identity column in a cache shared with the insert
 * hook, which wraps the statement accordingly. A table's columns must therefore be read before its
 * inserts are built.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/datasync/datasync.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::datasync {

std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewSqlServerDataSyncProvider(const std::string& dbName,
                                                                                    const std::string& schemaName,
                                                                                    const Handle& db, DBType dialect,
                                                                                    const Version& v) {
  // Both lambdas co-own this cache, so it lives as long as either; each provider has its own.
  auto identity = std::make_shared<schema::IdentityCache>();
  auto provider = tolvan::datasync::NewBaseDataSyncProvider(
      dialect, schemaName,
      [dbName, dialect, v](const std::string& s, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        std::vector<std::string> names;
        for (auto& t : schema::GetTableSummaryList(*exec, dbName, s, dialect, v)) names.push_back(std::move(t.Name));
        return names;
      },
      // The identity column is taken from the columns the engine reads for
      // each table: asking the server apart would need a connection beside
      // the ones the sync keeps open, which the handle's limit may not give.
      [dialect, v, identity](const std::string& s, const std::string& table, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        auto columns = schema::GetColumns(*exec, s, table, dialect, v);
        identity->Column(table, [&] {
          // The first identity field wins: for id (identity) and name the result is "id". Without
          // one it is empty.
          for (const auto& c : columns)
            if (const auto* f = dynamic_cast<const schema::TableField*>(c.get()); f && f->IsIdentity) return f->Name;
          return std::string();
        });
        return columns;
      },
      db);
  provider->SetHookInsertFn([identity](const std::string& sql, const std::string& s, const std::string& table) {
    // The fallback returns an empty name and sends no query, so the hook needs no connection.
    const std::string column = identity->Column(table, [] { return std::string(); });
    return schema::WrapIdentityInsert(schema::Quoted(s) + "." + schema::Quoted(table), column, sql);
  });
  return provider;
}

}  // namespace tolvan::sqlserver::datasync
