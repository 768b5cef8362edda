/*
 * Supplies the shared table copy engine with its SQLite parts. The target is the engine's base
 * provider over a schema's present tables; the sources are base providers fed with callbacks that
 * read columns and write CREATE scripts. The script callbacks share one structure cache and rename
 * each structure for the target before turning it into SQL.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/datatransfer/datatransfer.h"

#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/structure_cache.h"

namespace tolvan::sqlite::datatransfer {

namespace dt = ::tolvan::datatransfer;

TargetPtr NewSqliteDataTransferProvider(const std::string& schemaName, const PoolPtr& pool, const Handle& db,
                                        const ConnConf& config) {
  // The table list is read once, here; tables created later are not in the provider's list.
  auto tables = schema::GetAllTable(*sqlx::NewExecutor(db), schemaName);
  // The schema also stands as the database name, so that the rows go to
  // "schema"."table": unqualified, SQLite finds main's table of that name first.
  return std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(DBType::SQLITE), config, schemaName,
                                                        schemaName, std::move(tables), pool);
}

std::vector<SourcePtr> NewSqliteDataTransferSourceProviders(const std::string& schemaName,
                                                            const std::vector<std::string>& tables, const Handle& db,
                                                            const PoolPtr& pool, DBType sourceDialect, DBType,
                                                            Version, Version, const Handle& targetDb,
                                                            const std::string& targetSchema) {
  // One cache serves the main and the extra script of all the tables in this call. The callbacks
  // hold it by shared_ptr, so it lives as long as they do.
  auto cache = std::make_shared<schema::StructureCache>();
  // The structure as the target gets it: its name and schema.
  auto targeted = [cache, targetSchema](const dt::DataTransferTarget& t, const Handle& source,
                                        const std::string& from, const std::string& table) {
    // st is a copy, so the renaming below leaves the cached structure under its source name. With
    // an empty target record and targetSchema "aux1", table "users" becomes "aux1"."users".
    auto st = cache->Get(source, from, table);
    st.Table.Name = t.Table.empty() ? table : t.Table;
    st.Table.Schema = t.Schema.empty() ? targetSchema : t.Schema;
    return st;
  };
  auto ddl = [targeted](const dt::DataTransferTarget& t, const Handle& source, const std::string& from,
                        const std::string& table) {
    return schema::GetCreateTableMainDDL(true, targeted(t, source, from, table));
  };
  auto ddlExtra = [targeted, targetDb](const dt::DataTransferTarget& t, const Handle& source, const std::string& from,
                                       const std::string& table) {
    auto st = targeted(t, source, from, table);
    // The names are checked through the target's handle, not the source's, and after the renaming,
    // since the target schema is where they could clash. It must come before the script is
    // written, which takes the names from st.
    schema::FreeExtraNames(*sqlx::NewExecutor(targetDb), st);
    return schema::GetCreateTableExtraDDL(st);
  };
  auto columns = [](const std::string& from, const std::vector<std::string>& names, const Handle& source) {
    return schema::GetColumnsByTables(*sqlx::NewExecutor(source), from, names);
  };
  return dt::NewBaseDataTransferSourceProviders(sourceDialect, true, "", schemaName, tables, db, pool, columns, ddl,
                                                ddlExtra);
}

}  // namespace tolvan::sqlite::datatransfer
