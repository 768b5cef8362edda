// The Oracle session's request methods.
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::oracle {

void registerHandle(const rpc::ConnPtr& conn) {
  // The shared grid with this dialect's columns, then the three Oracle
  // handlers in place of the shared ones of their names.
  handfunc::RegisterCrudHandles(conn, [](const rpc::ConnPtr& c, sqlx::SqlxExecutor& ex, const handfunc::TableReq& req) {
    return schema::GetColumns(ex, req.schema, req.table, handfunc::GetDialect(c), SessionVersion(c));
  });
  conn->HandleFuncAsync("getTableData", getTableData);
  conn->HandleFuncAsync("getTableBlobData", getTableBlobData);
  conn->HandleFuncAsync("insertTableData", insertTableData);
  handfunc::RegisterTxHandles(conn);
  // The source side of pastes and syncs into another tab.
  handfunc::RegisterSourceHandles(conn);
  conn->HandleFuncAsync("closeExecuteSession", handfunc::CloseExecuteSessionHandle);
  // The assistant's statements run in the request's schema, switched on its
  // own pinned connection under the session's context (none for a blank one).
  conn->HandleFuncAsync("executeSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    handfunc::ExecuteSqlHandle(conn, p,
                               [conn](const std::string&, const std::string& schema, const std::string&,
                                      const std::string&, bool, sqlx::SqlExecutor& exec) {
                                 switchSchema(conn, schema, exec);
                               });
  });
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::oracle
