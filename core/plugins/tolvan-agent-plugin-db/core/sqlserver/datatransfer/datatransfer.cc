/*
 * Builds both ends of a table copy as the common engine's own provider types, with SQL Server
 * behaviour supplied through callbacks. On the target side a hook rewrites each INSERT, and it
 * shares one identity cache across calls. On the source side one callback reads columns and two
 * write DDL, both of these starting from one structure cache. The callbacks outlive the functions
 * that build them, so they hold the caches by shared pointer and open an executor on a handle when
 * they run.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/datatransfer/datatransfer.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/structure_cache.h"

namespace tolvan::sqlserver::datatransfer {

namespace dt = tolvan::datatransfer;

dt::TargetPtr NewSqlServerDataTransferProvider(const common::ConnConf& config, const std::string& dbName,
                                               const std::string& schemaName, const PoolPtr& pool, const Handle& db,
                                               DBType dialect, const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  // An absent list becomes an empty one, so the target starts with no known tables; an exception
  // still passes to the caller.
  auto tables = schema::GetAllTable(*exec, schemaName, dialect, v).value_or(std::vector<std::string>{});
  auto target = std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(dialect), config, schemaName,
                                                               dbName, std::move(tables), pool);
  // The hook keeps this cache alive. Its key is the table name without the schema, so one provider
  // must stay with one schema.
  auto identity = std::make_shared<schema::IdentityCache>();
  target->SetHookInsertFn([db, identity](const std::string& sql, const std::string& s, const std::string& table) {
    const std::string column = identity->Column(table, [&] {
      auto exec = sqlx::NewExecutor(db);
      return schema::IdentityColumnOf(*exec, s, table);
    });
    // The name is quoted part by part, so schema dbo and table t give [dbo].[t].
    return schema::WrapIdentityInsert(schema::Quoted(s) + "." + schema::Quoted(table), column, sql);
  });
  return target;
}

std::vector<dt::SourcePtr> NewSqlServerDataTransferSourceProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, const PoolPtr& pool, DBType sourceDialect, DBType targetDialect, const Version& sourceVersion,
    const Version& targetVersion) {
  // The source's constraint names are taken in the source schema (and may
  // be in the target's): the copy's are built from the target table's name.
  auto cache =
      std::make_shared<schema::StructureCache>(dbName, sourceDialect, sourceVersion, schema::ClearCopiedNames);
  auto structure = [cache](const dt::DataTransferTarget& target, sqlx::SqlxExecutor& exec, const std::string& s,
                           const std::string& table) {
    // The lookup uses the source's schema and table. The result is held as a copy, so the renaming
    // below leaves the cached structure under its source name for later calls.
    auto st = cache->Get(exec, s, table);
    st.Table.Name = target.Table;
    st.Table.Schema = target.Schema;
    return st;
  };
  return dt::NewBaseDataTransferSourceProviders(
      sourceDialect, true, dbName, schemaName, tables, db, pool,
      [sourceDialect, sourceVersion](const std::string& s, const std::vector<std::string>& names, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetColumnsByTables(*exec, s, names, sourceDialect, sourceVersion);
      },
      [structure, targetDialect, targetVersion](const dt::DataTransferTarget& target, const Handle& h,
                                                const std::string& s, const std::string& table) {
        auto exec = sqlx::NewExecutor(h);
        auto st = structure(target, *exec, s, table);
        // The structure was read with the source's dialect and version; the target's decide only
        // how the CREATE TABLE is written.
        return schema::GetCreateTableMainDDL(*exec, true, targetDialect, targetVersion, st);
      },
      [structure](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                  const std::string& table) {
        auto exec = sqlx::NewExecutor(h);
        auto st = structure(target, *exec, s, table);
        return schema::GetCreateTableExtraDDL(*exec, true, st);
      });
}

}  // namespace tolvan::sqlserver::datatransfer
