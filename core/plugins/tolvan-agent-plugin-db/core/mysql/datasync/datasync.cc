/*
 * Builds the provider for one MySQL-family side of a data sync by giving the shared base two
 * callbacks, one that lists a schema's tables and one that reads a table's columns.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/datasync/datasync.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::datasync {

std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewMysqlDataSyncProvider(const schema::CacheScope& scope,
                                                                                const std::string& schemaName,
                                                                                const Handle& db, DBType dialect,
                                                                                const Version& version) {
  return tolvan::datasync::NewBaseDataSyncProvider(
      DBType::MySQL, schemaName,
      [scope](const std::string& s, const Handle& h) {
        auto ex = sqlx::NewExecutor(h, scope.ctx);
        std::vector<std::string> names;
        // The true asks for a fresh listing from the server instead of the cached one, so a table
        // created since then is included.
        for (auto& t : schema::GetTableSummaryList(scope, true, *ex, s)) names.push_back(t.Name);
        return names;
      },
      [dialect, version](const std::string& s, const std::string& table, const Handle& h) {
        // The callbacks can outlive this call, so dialect and version are captured by value and
        // not through the reference parameters.
        auto ex = sqlx::NewExecutor(h);
        return schema::GetColumns(*ex, s, table, dialect, version);
      },
      db);
}

}  // namespace tolvan::mysql::datasync
