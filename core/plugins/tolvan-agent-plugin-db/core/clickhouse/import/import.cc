/*
 * Plugs ClickHouse into the shared import engine, which builds the providers itself. What is added
 * here is the dialect, a column reader bound to the catalogue, and functions that send inserts
 * over the native connection.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"

namespace tolvan::clickhouse::imports {

namespace im = tolvan::imports;

im::AsyncExecFn BatchFn(const std::shared_ptr<sqlx::DB>& native) {
  // An empty std::function tests false, so a missing connection stays visible to the receiver; a
  // lambda around a null handle would test true.
  if (!native) return {};
  // On() runs once, here, and the closure keeps its result for every later call.
  return [exec = asyncinsert::On(native)](const Context& ctx, const std::vector<std::string>& statements,
                                          bool continueOnError, const im::DoneFunc& done, const im::ErrorFunc& errFn) {
    asyncinsert::Batch(exec, ctx, statements, continueOnError, done, errFn);
  };
}

im::AsyncExecParamsFn WithArgsFn(const std::shared_ptr<sqlx::DB>& native) {
  if (!native) return {};
  // One statement with its bound values, so unlike BatchFn there is no continueOnError to pass on.
  return [exec = asyncinsert::On(native)](const Context& ctx, const std::string& sql,
                                          const std::vector<sqlx::Value>& args, const im::DoneFunc& done,
                                          const im::ErrorFunc& errFn) {
    asyncinsert::WithArgs(exec, ctx, sql, args, done, errFn);
  };
}

std::vector<im::ImportProviderPtr> NewClickhouseImportProviders(const std::string& schemaName,
                                                                const std::vector<std::string>& tables,
                                                                const std::shared_ptr<pool::DBPool>& pool,
                                                                const std::shared_ptr<sqlx::DB>& native,
                                                                const schema::Catalog& c) {
  return im::NewBaseImportProviders(
      common::DBType::Clickhouse, "", schemaName, tables, pool,
      [c](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        // c is the closure's own copy, so the reader does not depend on the caller's catalogue
        // staying alive.
        return schema::GetColumnsByTables(db, c, s, names);
      },
      BatchFn(native), WithArgsFn(native), {});
}

im::ImportProviderPtr NewClickhouseImportSqlProvider(const std::string& schemaName,
                                                     const std::shared_ptr<pool::DBPool>& pool,
                                                     const std::shared_ptr<sqlx::DB>& native) {
  // A script brings its own statements: no column reader or WithArgsFn is handed over, only the
  // batch function.
  return im::NewBaseImportSqlProvider(common::DBType::Clickhouse, "", schemaName, pool, BatchFn(native));
}

}  // namespace tolvan::clickhouse::imports
