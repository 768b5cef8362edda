// The Oracle session's request methods, registered in the order of the
// dialect's method table: a later registration of a name replaces the
// earlier one.
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/method_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::oracle {

namespace {

// The shared grid with this dialect's columns; three of its methods are
// replaced by the rows after it.
void registerCrudHandles(const rpc::ConnPtr& conn) {
  // The column reader takes the connection as its argument and captures nothing. Dialect and
  // version are looked up through that argument when the grid asks for columns, not when the
  // handlers are registered.
  handfunc::RegisterCrudHandles(conn, [](const rpc::ConnPtr& c, sqlx::SqlxExecutor& ex, const handfunc::TableReq& req) {
    return schema::GetColumns(ex, req.schema, req.table, handfunc::GetDialect(c), SessionVersion(c));
  });
}

// The assistant's statements run in the request's schema, switched on its
// own pinned connection under the session's context (none for a blank one).
void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // The callback receives the executor that the shared handler is about to use and switches the
  // schema on that same one. Switching on another connection would leave the assistant's statement
  // in the wrong schema. The other callback arguments are left unnamed because this dialect does
  // not need them; conn is captured by value so that the callback holds its own pointer.
  handfunc::ExecuteSqlHandle(conn, p,
                             [conn](const std::string&, const std::string& schema, const std::string&,
                                    const std::string&, bool, sqlx::SqlExecutor& exec) {
                               switchSchema(conn, schema, exec);
                             });
}

}  // namespace

// The table is built once and handed out by reference, so callers share one list and must not
// expect a private copy. A row holds either a handler for its name, or a null handler and a
// function that registers a whole group. Order carries meaning: the first "getTableData" row
// brings in the shared grid, and the rows right after it put this dialect's getTableData,
// getTableBlobData and insertTableData in place of the shared ones. Moving the group row below
// them would bring the shared versions back.
const std::vector<handfunc::MethodRow>& MethodRows() {
  static const std::vector<handfunc::MethodRow> rows = {
      {"existTable", existHandle},
      {"getAllTable", getAllTableHandle},
      {"getSchemaShort", getShortInfoHandle},
      {"getSchemaDetail", getSchemaDetailHandle},
      {"getSchemaSummary", getSchemaSummaryHandle},
      {"getSchemaSummaryList", getSchemaSummaryListHandle},
      {"getTableSummaryList", getTableSummaryListHandle},
      {"getTableFields", getTableFieldsHandle},
      {"getNormalIdField", getNormalIdFieldHandle},
      {"realtimeInfo", realtimeInfoHandle},
      {"getCharset", getCharsetsHandle},
      {"createDb", createSchemaHandle},
      {"updateDb", updateSchemaHandle},
      {"getCreateDbSql", getCreateSchemaSql},
      {"getUpdateDbSql", getUpdateSchemaSql},
      {"deleteDb", deleteSchemaHandle},
      {"getTablespaces", getTablespacesHandle},
      {"getTablespaceUsage", getTablespaceUsageHandle},
      // "getTableData" .. "genSql": the shared grid.
      {"getTableData", nullptr, registerCrudHandles},
      {"getTableData", getTableData},
      {"getTableBlobData", getTableBlobData},
      {"insertTableData", insertTableData},
      {"optimizeTable", optimizeTableHandle},
      {"getTableDDL", getTableDDLHandle},
      {"getCreateTableDDL", getCreateTableDDLHandle},
      {"saveTableStruct", saveTableStructHandle},
      {"getTableStruct", getTableStructHandle},
      {"renameTable", renameTableHandle},
      {"deleteTable", deleteTableHandle},
      {"dropTable", dropTableHandle},
      {"truncateTable", truncateTableHandle},
      {"getViewList", getViewListHandle},
      {"getView", getViewHandle},
      {"getViewSql", getViewSqlHandle},
      {"saveView", createViewHandle},
      {"deleteView", deleteViewHandle},
      {"getMatViewList", getMatViewListHandle},
      {"getMatView", getMatViewHandle},
      {"getMatViewSql", getMatViewSqlHandle},
      {"saveMatView", createMatViewHandle},
      {"deleteMatView", deleteMatViewHandle},
      {"getRoutineList", getRoutineListHandle},
      {"getRoutine", getRoutineHandle},
      {"getRoutineSql", getRoutineSqlHandle},
      {"getCallRoutineSql", getCallRoutineSqlHandle},
      {"getRoutineExampleSql", getRoutineExampleSqlHandle},
      {"createRoutine", createRoutineHandle},
      {"deleteRoutine", deleteRoutineHandle},
      // "getTxStatus" .. "rollbackTx".
      {"getTxStatus", nullptr, handfunc::RegisterTxHandles},
      // "copyTable", "structSyncSource", "dataSyncSource": the source side of
      // pastes and syncs into another tab.
      {"copyTable", nullptr, handfunc::RegisterSourceHandles},
      {"closeExecuteSession", handfunc::CloseExecuteSessionHandle},
      {"executeSql", executeSqlHandle},
  };
  // Returning a reference is sound because rows is static and lives until the program ends;
  // callers may keep it.
  return rows;
}

// The method rows are registered before the task that accepts channels is started, so a channel
// taken by that task finds the handlers in place. The lambda copies conn, which gives the task its
// own pointer after this function has returned.
void registerHandle(const rpc::ConnPtr& conn) {
  handfunc::RegisterMethodRows(conn, MethodRows());
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::oracle
