// What the PostgreSQL tab lends the shared editor, grid and explain: the
// column reader, the schema statement of a pinned session, the editable
// result's key test and the grid's row-id check.
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"

namespace tolvan::postgresql {

sqlutil::Columns readTableColumns(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const handfunc::TableReq& req) {
  auto s = Versioned(conn);
  return schema::GetColumns(db, req.schema, req.table, s.dialect, s.version);
}

// Both the editor's pinned session and the explained run take their schema statement from here, so
// unqualified names resolve the same way in either. The result can be empty, and each caller tests
// for that before running it.
std::string SessionSchemaSql(const rpc::ConnPtr& conn, const std::string& schema) {
  return handfunc::GetDBUtil(conn)->Dialect().GetInitSchemaSql(schema);
}

void prepareSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec) {
  std::string sql = SessionSchemaSql(conn, schema);
  // With no statement to run, the session keeps the search path it already has.
  if (sql.empty()) return;
  exec.ExecContext(conn->Ctx(), sql, {});
}

bool EditorKeyCheck(const rpc::ConnPtr& conn, sqlx::SqlxExecutor* handle, const std::string& schemaName,
                    const std::string& table, const std::vector<std::string>& columns) {
  // Without an executor the catalogue cannot be asked about keys, so the result counts as not
  // editable.
  if (!handle) return false;
  auto s = Versioned(conn);
  std::optional<std::vector<std::string>> cols;
  // An empty column list is passed on as no list at all, not as a list with nothing in it, so
  // HasFullKey can tell the two apart.
  if (!columns.empty()) cols = columns;
  return schema::HasFullKey(*handle, schemaName, table, cols, s.dialect, s.version);
}

// Only relkind 'r' with no row in pg_inherits naming it as parent passes. A leaf partition is
// itself 'r' and has no children, so it passes, while its partitioned parent is 'p' and fails, as
// does a view.
bool HasUsableRowIds(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table) {
  try {
    // Schema and table are bound as values, so they are compared as plain names and need no
    // quoting. A blank schema turns to NULL in NULLIF and falls through to current_schema().
    auto rows = db.Query(
        "SELECT c.relkind = 'r' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhparent = c.oid) "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
        "COALESCE(NULLIF($1, ''), current_schema()) AND c.relname = $2",
        {schema, table});
    // A name the catalogue does not hold gives no row, and the short circuit then answers false
    // without reading a cell.
    bool usable = rows->Next() && (*rows)[0].AsBool();
    rows->Close();
    return usable;
  } catch (const std::exception&) {
    // A table the catalogue cannot say about goes without row ids.
    return false;
  }
}

void registerEditorHandles(const rpc::ConnPtr& conn) {
  handfunc::RegisterCrudHandles(
      conn, readTableColumns,
      [](sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table) {
        return HasUsableRowIds(db, schema, table);
      });
}

void registerTxHandles(const rpc::ConnPtr& conn) { handfunc::RegisterTxHandles(conn); }

void closeExecuteSessionHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::CloseExecuteSessionHandle(conn, p);
}

void channelSqlExecute(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
  // Both callbacks hold their own copy of conn, so they do not depend on the caller's reference.
  // The key check passes a possibly null handle straight on, since EditorKeyCheck answers for that
  // case.
  handfunc::ChannelSqlExecuteHandle(
      conn, ch, request,
      [conn](const std::string&, const std::string& schema, const std::string&, const std::string&, bool,
             sqlx::SqlExecutor& exec) { prepareSchema(conn, schema, exec); },
      [conn](sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
             const std::vector<std::string>& columns) { return EditorKeyCheck(conn, handle, schema, table, columns); });
}

void channelSqlExplain(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request) {
  // Every statement the rollback undoes runs; destructive ones are planned.
  // The schema statement runs in the run's transaction, whose rollback
  // takes it back.
  handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, "EXPLAIN ANALYZE", {},
                                           [conn](sqlx::Tx& tx, const Context& ctx, const std::string& schema) {
                                             std::string sql = SessionSchemaSql(conn, schema);
                                             // It goes through tx and the callback's own ctx, not
                                             // through prepareSchema, which would run it under the
                                             // tab's context.
                                             if (!sql.empty()) tx.Exec(ctx, sql);
                                           });
}

}  // namespace tolvan::postgresql
