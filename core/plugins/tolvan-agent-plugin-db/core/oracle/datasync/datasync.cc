/*
 * Builds a data synchronisation provider for Oracle and DM by handing the shared engine two
 * callbacks: one lists a schema's tables, the other reads one table's columns. Both open an
 * executor on the handle they are given, so they work on whichever handle is passed at call time.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datasync/datasync.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"

namespace tolvan::oracle::datasync {

std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewOracleDataSyncProvider(const schema::CacheScope& session,
                                                                                 const std::string& schemaName,
                                                                                 const Handle& db, DBType dialect,
                                                                                 const Version& v) {
  return tolvan::datasync::NewBaseDataSyncProvider(
      dialect, schemaName,
      [session](const std::string& s, const Handle& h) {
        auto exec = sqlx::NewExecutor(h, session.ctx);
        std::vector<std::string> names;
        // The call may come back without a list; names then stays empty and the schema offers no
        // tables.
        if (auto list = schema::GetTablesOfCache(session, true, *exec, s))
          for (const auto& t : *list) names.push_back(t.Name);
        return names;
      },
      [dialect, v](const std::string& s, const std::string& table, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetColumns(*exec, s, table, dialect, v);
      },
      db);
}

}  // namespace tolvan::oracle::datasync
