#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::clickhouse::asyncinsert {

void Insert(sqlx::DB& db, const Context& ctx, const std::string& sql, const sqlx::Args& args) {
  sqlx::clickhouse::StatementSettings s(sqlx::clickhouse::Settings{{"async_insert", "1"}, {"wait_for_async_insert", "1"}});
  db.Exec(ctx, sql, args);
}

Exec On(const std::shared_ptr<sqlx::DB>& db) {
  return [db](const Context& ctx, const std::string& sql, const sqlx::Args& args) { Insert(*db, ctx, sql, args); };
}

void WithArgs(const Exec& exec, const Context& ctx, const std::string& sql, const sqlx::Args& args, const Done& done,
              const Failed& failed) {
  try {
    exec(ctx, sql, args);
  } catch (const std::exception& e) {
    if (failed) failed(e);
  }
  if (done) done();
}

void Batch(const Exec& exec, const Context& ctx, const std::vector<std::string>& statements, bool continueOnError,
           const Done& done, const Failed& failed) {
  for (const auto& sql : statements) {
    try {
      exec(ctx, sql, {});
    } catch (const std::exception& e) {
      if (failed) failed(e);
      if (!continueOnError) break;
    }
  }
  if (done) done();
}

}  // namespace tolvan::clickhouse::asyncinsert
