#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/datatransfer/datatransfer.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure_cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

namespace tolvan::postgresql::datatransfer {

namespace dt = tolvan::datatransfer;

dt::TargetPtr NewPostgresqlDataTransferProvider(const common::ConnConf& config, const std::string& dbName,
                                                const std::string& schemaName, const PoolPtr& pool,
                                                const Handle& db, DBType kind, const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  auto tables = schema::GetAllTable(*exec, schemaName, kind, v).value_or(std::vector<std::string>{});
  return std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(kind), config, schemaName, dbName,
                                                        std::move(tables), pool);
}

std::vector<dt::SourcePtr> NewPostgresqlDataTransferSourceProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, const PoolPtr& pool, DBType sourceKind, DBType targetKind, const Version& sourceVersion,
    const Version& targetVersion) {
  // A copy writes an unnamed primary key and default index names: the
  // source's names are taken in the source schema, and may be in the target's.
  auto cache = std::make_shared<schema::StructureCache>(dbName, sourceKind, sourceVersion, [](schema::TableStructure& s) {
    s.PriKeyName.clear();
    for (auto& i : s.Indexes) i.Name.clear();
  });
  // The source table's structure under the name it gets on the target, in
  // the target's schema: a foreign key into the source table's own schema
  // then references the target schema's table, as the copied rows' keys do.
  auto structure = [cache](const dt::DataTransferTarget& target, sqlx::SqlxExecutor& exec, const std::string& s,
                           const std::string& table) {
    auto st = cache->Get(exec, s, table);
    if (!target.Table.empty()) st.Table.Name = target.Table;
    if (!target.Schema.empty()) {
      st.Table.OldSchema = st.Table.Schema;
      st.Table.Schema = target.Schema;
    }
    return st;
  };
  // Rows read on a connection of their own come from the pool's handle of
  // the source's database, which an empty name would not name.
  std::string database = dbName;
  if (database.empty()) database = db->QueryRow(Context::Background(), "SELECT current_database()")[0].ToString();
  return dt::NewBaseDataTransferSourceProviders(
      sourceKind, true, database, schemaName, tables, db, pool,
      [sourceKind, sourceVersion](const std::string& s, const std::vector<std::string>& names, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetColumnsByTables(*exec, s, names, sourceKind, sourceVersion);
      },
      [structure, targetKind, targetVersion](const dt::DataTransferTarget& target, const Handle& h,
                                             const std::string& s, const std::string& table) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetCreateTableMainDDL(*exec, false, targetKind, targetVersion,
                                             structure(target, *exec, s, table));
      },
      [structure](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                  const std::string& table) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetCreateTableExtraDDL(*exec, false, structure(target, *exec, s, table));
      },
      [](const Handle& h, const std::string& s, const std::string& table) {
        auto exec = sqlx::NewExecutor(h);
        return schema::OwnRowsSource(*exec, s, table);
      });
}

}  // namespace tolvan::postgresql::datatransfer
