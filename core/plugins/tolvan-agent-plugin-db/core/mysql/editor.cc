/*
 * Supplies the SQL editor's MySQL parts: selecting the schema before a run, and checking whether a
 * result's columns identify its rows. registerEditorHandles ties the schema step to executeSql.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor.h"

#include <optional>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

namespace tolvan::mysql {

void useSchema(const rpc::ConnPtr& conn, const std::string&, const std::string& schema, const std::string&,
               const std::string&, bool, sqlx::SqlExecutor& exec) {
  if (schema.empty()) return;
  // Quoting doubles inner backticks, so a schema named a`b is sent as USE `a``b`.
  exec.ExecContext(conn->Ctx(), "USE " + sqlutil::QuoteWith(schema, '`'), {});
}

bool EditorKeyCheck(sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
                    const std::vector<std::string>& columns) {
  // Without an executor the key cannot be looked up, so the answer is no.
  if (!handle) return false;
  std::optional<std::vector<std::string>> cols;
  // An empty list must become an unset optional, which means the whole table; passing it on as a
  // list would mean no columns at all.
  if (!columns.empty()) cols = columns;
  return schema::HasFullKey(*handle, schema, table, cols);
}

void registerEditorHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("closeExecuteSession", handfunc::CloseExecuteSessionHandle);
  conn->HandleFuncAsync("executeSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    // conn here is the inner lambda's own parameter, captured by reference, so the callback is
    // valid only while this request is being handled.
    handfunc::ExecuteSqlHandle(conn, p,
                               [&conn](const std::string& db, const std::string& schema, const std::string& sql,
                                       const std::string& sessionId, bool stopOnError, sqlx::SqlExecutor& exec) {
                                 useSchema(conn, db, schema, sql, sessionId, stopOnError, exec);
                               });
  });
}

}  // namespace tolvan::mysql
