/*
 * Prepares both ends of a table copy for the shared copy engine. On the source side, columns come
 * straight from the catalogue, while the two DDL callbacks draw on one StructureCache, rename
 * their copy of the structure and render it. The target side lists its tables at once and adds an
 * asynchronous insert path only when a native connection is given.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/datatransfer/datatransfer.h"

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::clickhouse::datatransfer {

namespace dt = tolvan::datatransfer;

schema::TableStructure StructureCache::Get(const Handle& db, const std::string& schemaName, const std::string& table) {
  {
    // The lock covers the lookup only. The catalogue read below runs without it, so a slow read of
    // one table does not hold up callers asking for another.
    std::lock_guard l(mu_);
    if (auto it = byTable_.find(table); it != byTable_.end()) return it->second;
  }
  auto ex = sqlx::NewExecutor(db);
  auto s = schema::GetTableStructure(*ex, c_, schemaName, table);
  std::lock_guard l(mu_);
  // Two callers that miss at the same moment both read the server; emplace keeps the first result
  // and both return that one. A read that throws never gets here, so the next call tries again.
  // The result is a copy, which callers may change freely.
  return byTable_.emplace(table, std::move(s)).first->second;
}

dt::TargetPtr NewClickhouseDataTransferProvider(const std::string& schemaName, const PoolPtr& pool, const Handle& db,
                                                const std::shared_ptr<sqlx::DB>& native,
                                                const common::ConnConf& conf) {
  auto ex = sqlx::NewExecutor(db);
  auto tables = schema::GetAllTable(*ex, schemaName);
  dt::AsyncExecParamsFn async;
  // Without a native connection async stays an empty function, which is how the provider is told
  // that there is no asynchronous path. On(native) is evaluated once, here, and its result serves
  // every insert of the job.
  if (native)
    async = [exec = asyncinsert::On(native)](const Context& ctx, const std::string& sql, const sqlx::Args& args,
                                             std::function<void()> done,
                                             std::function<void(const std::exception&)> failed) {
      asyncinsert::WithArgs(exec, ctx, sql, args, done, failed);
    };
  return std::make_shared<dt::BaseDataTransferProvider>(db, sqlutil::GetInstance(common::DBType::Clickhouse), conf,
                                                        schemaName, "", std::move(tables), pool, std::move(async));
}

std::vector<dt::SourcePtr> NewClickhouseDataTransferSourceProviders(const std::string& schemaName,
                                                                    const std::vector<std::string>& tables,
                                                                    const PoolPtr& pool, const Handle& db,
                                                                    const schema::Catalog& source,
                                                                    const common::Version& targetVersion) {
  // Owned jointly by the callbacks below, so the cache lives as long as any source provider that
  // holds them.
  auto cache = std::make_shared<StructureCache>(source);
  // The source table's structure under the name it gets on the target.
  auto structure = [cache](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                           const std::string& table) {
    auto st = cache->Get(h, s, table);
    // Only the copy is renamed, so the cached entry keeps the source name. With source table
    // orders and target orders_copy the DDL is written for orders_copy; an empty target name
    // leaves orders.
    if (!target.Table.empty()) st.Table.Name = target.Table;
    return st;
  };
  return dt::NewBaseDataTransferSourceProviders(
      common::DBType::Clickhouse, false, "", schemaName, tables, db, pool,
      [source](const std::string& s, const std::vector<std::string>& names, const Handle& h) {
        auto ex = sqlx::NewExecutor(h);
        return schema::GetColumnsByTables(*ex, source, s, names);
      },
      [structure, targetVersion](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                                 const std::string& table) {
        // Two versions are in play: the catalogue was read with the source's settings, but the
        // statement has to run on the target, so its version decides the syntax.
        return schema::GetCreateTableMainDDL(false, targetVersion, structure(target, h, s, table));
      },
      [structure, targetVersion](const dt::DataTransferTarget& target, const Handle& h, const std::string& s,
                                 const std::string& table) {
        return schema::GetCreateTableExtraDDL(false, targetVersion, structure(target, h, s, table));
      });
}

}  // namespace tolvan::clickhouse::datatransfer
