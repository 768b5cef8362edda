// The grid's row edits on a ClickHouse table: DELETE and UPDATE are
// mutations, each waited for (schema/mutations.h) and answered with the
// rows the grid counted before the change.
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/mutations.h"

namespace tolvan::clickhouse {

void registerGrid(const rpc::ConnPtr& conn) {
  handfunc::RegisterExtCrudHandles(
      conn,
      [](const rpc::ConnPtr& c, sqlx::SqlxExecutor& db, const handfunc::TableReq& req) {
        return schema::GetColumns(db, CatalogOf(c), req.schema, req.table);
      },
      "ALTER TABLE %s DELETE", "ALTER TABLE %s UPDATE",
      [ctx = conn->Ctx(), conf = handfunc::GetConfig(conn)](sqlx::SqlxExecutor& db, const std::string& schemaName,
                                                           const std::string& table, const std::string& sql,
                                                           const sqlx::Args& args, int64_t counted) {
        return schema::RunMutation(db, ctx, MutationWaitLimit(*conf), schemaName, table, sql, args, counted);
      });
}

std::chrono::milliseconds MutationWaitLimit(const common::ConnConf& conf) {
  // The request's time is the statements' own: max_execution_time, 60 s
  // unless the record sets it.
  if (auto it = conf.params.find("max_execution_time"); it != conf.params.end()) {
    try {
      long long s = std::stoll(it->second);
      if (s > 0) return std::chrono::seconds(s);
    } catch (const std::exception&) {
      // not a number of seconds: the default below
    }
  }
  return std::chrono::seconds(60);
}

}  // namespace tolvan::clickhouse
