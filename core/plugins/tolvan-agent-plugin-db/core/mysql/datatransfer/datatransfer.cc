/*
 * Builds the two ends of a table copy. The target lists its schema's tables up front and hands
 * them to the shared base provider. The sources get callbacks for columns, main DDL and extra DDL,
 * and both DDL callbacks go through one structure cache, so a table's structure is read with the
 * source's dialect and written for the target's.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/datatransfer/datatransfer.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/structure_cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::datatransfer {

namespace dt = tolvan::datatransfer;

dt::TargetPtr NewMysqlDataTransferProvider(const schema::CacheScope& scope, const std::string& schemaName,
                                           const PoolPtr& pool, const Handle& db) {
  auto ex = sqlx::NewExecutor(db, scope.ctx);
  // Listed here and not in a callback, so a listing error reaches the caller before a provider
  // exists.
  auto tables = schema::GetAllTable(scope, *ex, schemaName, true);
  // scope.conf is dereferenced without a check, so the caller must pass a scope whose conf is set.
  return std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(DBType::MySQL), *scope.conf,
                                                        schemaName, "", std::move(tables), pool);
}

std::vector<dt::SourcePtr> NewMysqlDataTransferSourceProviders(const std::string& schemaName,
                                                               const std::vector<std::string>& tables,
                                                               const Handle& db, const PoolPtr& pool,
                                                               DBType sourceDialect, DBType targetDialect,
                                                               const Version& sourceVersion,
                                                               const Version& targetVersion) {
  // Shared ownership keeps the cache alive for as long as either DDL callback exists, after this
  // function has returned.
  auto cache = std::make_shared<schema::StructureCache>(sourceDialect, sourceVersion);
  // The source table's structure under the name it gets on the target.
  auto structure = [cache](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                           const std::string& table) {
    auto ex = sqlx::NewExecutor(h);
    // st is a copy, so the rename below leaves the cached structure under its source name. If
    // orders is copied as orders_new, the cache still holds orders.
    auto st = cache->Get(*ex, s, table);
    if (!target.Table.empty()) st.Table.Name = target.Table;
    return st;
  };
  return dt::NewBaseDataTransferSourceProviders(
      sourceDialect, true, "", schemaName, tables, db, pool,
      [sourceDialect, sourceVersion](const std::string& s, const std::vector<std::string>& names, const Handle& h) {
        // Takes a list of names, so the columns of several tables can be read in one call.
        auto ex = sqlx::NewExecutor(h);
        return schema::GetColumnsByTables(*ex, s, names, sourceDialect, sourceVersion);
      },
      [structure, targetDialect, targetVersion](const dt::DataTransferTarget& target, const Handle& h,
                                                const std::string& s, const std::string& table) {
        // The structure was read with the source's dialect and version; only the text is produced
        // with the target's.
        return schema::GetCreateTableMainDDL(false, targetDialect, targetVersion, structure(target, h, s, table));
      },
      [structure](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                  const std::string& table) {
        // Asks for the structure again under the same schema and table, so the cache can answer
        // without a second read.
        return schema::GetCreateTableExtraDDL(false, structure(target, h, s, table));
      });
}

}  // namespace tolvan::mysql::datatransfer
