/*
 * Supplies the shared sync provider with what is particular to ClickHouse: two catalogue readers
 * and a runner for changes. The readers use whichever handle the provider passes in, whereas the
 * runner keeps the handle given here. Each change goes through schema::RunMutation under the
 * caller's time limit.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/datasync/datasync.h"

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/mutations.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::clickhouse::datasync {

std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewClickhouseDataSyncProvider(const std::string& schemaName,
                                                                                     const Handle& db,
                                                                                     const schema::Catalog& c,
                                                                                     std::chrono::milliseconds limit) {
  auto p = tolvan::datasync::NewBaseDataSyncProvider(
      common::DBType::Clickhouse, schemaName,
      [c](const std::string& s, const Handle& h) {
        auto ex = sqlx::NewExecutor(h);
        std::vector<std::string> names;
        for (auto& t : schema::GetTableSummaryList(*ex, c, s)) names.push_back(t.Name);
        return names;
      },
      [c](const std::string& s, const std::string& table, const Handle& h) {
        auto ex = sqlx::NewExecutor(h);
        return schema::GetColumns(*ex, c, s, table);
      },
      db);
  // Deletes and updates are mutations: each is waited for, so that the rows
  // the sync compares and inserts next are those it left.
  tolvan::datasync::ChangeForms forms;
  // The order of the placeholders is table then condition for a delete, and table, assignments,
  // condition for an update. With `t` and id = 5 the first form reads ALTER TABLE `t` DELETE WHERE
  // id = 5.
  forms.deleteForm = "ALTER TABLE {} DELETE WHERE {}";
  forms.updateForm = "ALTER TABLE {} UPDATE {} WHERE {}";
  // Everything is captured by value because the provider keeps this function after the call has
  // returned, when the reference parameters may be gone.
  forms.run = [db, schemaName, limit](const Context& ctx, const std::string& table, const std::string& sql,
                                      const std::vector<sqlx::Value>& args) {
    auto ex = sqlx::NewExecutor(db, ctx);
    schema::RunMutation(*ex, ctx, limit, schemaName, table, sql, args, 0);
  };
  p->SetChangeForms(std::move(forms));
  return p;
}

}  // namespace tolvan::clickhouse::datasync
