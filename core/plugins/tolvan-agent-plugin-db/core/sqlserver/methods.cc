// The SQL Server tab's request methods, registered in the order of the
// dialect's method table; methods of later work join it in their places.
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/method_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

namespace {

// The shared grid with this dialect's columns; three of its methods are
// replaced by the rows after it.
void registerCrudHandles(const rpc::ConnPtr& conn) {
  // The shared grid knows no dialect, so it is given this callback to read a table's columns. The
  // callback uses the connection it is handed and captures nothing, so it can be kept after this
  // function has returned.
  handfunc::RegisterCrudHandles(conn, [](const rpc::ConnPtr& c, sqlx::SqlxExecutor& ex, const handfunc::TableReq& req) {
    // Dialect and version are worked out at each call and passed on, so the column query can suit
    // the server of that connection.
    auto s = Versioned(c);
    return schema::GetColumns(ex, req.schema, req.table, s.dialect, s.version);
  });
}

// A row either names a handler or, with nullptr in its place, a function that registers a whole
// group. Order is part of the meaning: getTableData stands twice, first to bring in the shared
// grid and then to put this dialect's handler over it. getTableBlobData and insertTableData follow
// for the same reason. Moved above the group row, these three would be overwritten by the shared
// versions.
const std::vector<handfunc::MethodRow>& Rows() {
  static const std::vector<handfunc::MethodRow> rows = {
      {"existTable", existHandle},
      {"getAllTable", getAllTableHandle},
      {"getSchemaShort", getShortInfoHandle},
      {"getSchemaDetail", getSchemaDetailHandle},
      {"getSchema", getSchemaHandle},
      {"getSchemaSummary", getSchemaSummaryHandle},
      {"getSchemaSummaryList", getSchemaSummaryListHandle},
      {"getTableSummaryList", getTableSummaryListHandle},
      {"getTableFields", getTableFieldsHandle},
      {"getNormalIdField", getNormalIdFieldHandle},
      {"realtimeInfo", realtimeInfoHandle},
      {"getDbList", getDbListHandle},
      {"createDb", createDbHandle},
      {"updateDb", updateDbHandle},
      {"getDb", getDbHandle},
      {"getCreateDbSql", getCreateDbSqlHandle},
      {"getUpdateDbSql", getUpdateDbSqlHandle},
      {"deleteDb", deleteDbHandle},
      {"createSchema", createSchemaHandle},
      {"updateSchema", updateSchemaHandle},
      {"getCreateSchemaSql", getCreateSchemaSqlHandle},
      {"getUpdateSchemaSql", getUpdateSchemaSqlHandle},
      {"deleteSchema", deleteSchemaHandle},
      {"getViewSql", getViewSqlHandle},
      {"saveView", saveViewHandle},
      {"getView", getViewHandle},
      {"getViewList", getViewListHandle},
      {"deleteView", deleteViewHandle},
      {"getRoutineList", getRoutineListHandle},
      {"getCallRoutineSql", getCallRoutineSqlHandle},
      {"getRoutineExampleSql", getRoutineExampleSqlHandle},
      {"createRoutine", createRoutineHandle},
      {"getRoutineSql", getRoutineSqlHandle},
      {"getRoutine", getRoutineHandle},
      {"deleteRoutine", deleteRoutineHandle},
      // "getTableData" .. "genSql": the shared grid.
      {"getTableData", nullptr, registerCrudHandles},
      {"getTableData", getTableDataHandle},
      {"getTableBlobData", getTableBlobDataHandle},
      {"insertTableData", insertTableDataHandle},
      {"optimizeTable", optimizeTableHandle},
      {"getTableDDL", getTableDDLHandle},
      {"getCreateTableDDL", getCreateTableDDLHandle},
      {"saveTableStruct", saveTableStructHandle},
      {"getTableStruct", getTableStructHandle},
      {"renameTable", renameTableHandle},
      {"deleteTable", deleteTableHandle},
      {"dropTable", dropTableHandle},
      {"truncateTable", truncateTableHandle},
      // "getTxStatus" .. "rollbackTx".
      {"getTxStatus", nullptr, handfunc::RegisterTxHandles},
      // "copyTable", "structSyncSource", "dataSyncSource": the hand-over
      // records the two-tab jobs of another tab read.
      {"copyTable", nullptr, handfunc::RegisterSourceHandles},
      {"closeExecuteSession", handfunc::CloseExecuteSessionHandle},
      {"executeSql", executeSqlHandle},
  };
  // The list is built once and shared by all connections. That works because its rows hold only
  // names and functions; the connection comes in at registration.
  return rows;
}

}  // namespace

// Sets up one connection: first the named methods, then the task that accepts its channels. In
// this order the methods are in place before the task starts.
void registerHandle(const rpc::ConnPtr& conn) {
  handfunc::RegisterMethodRows(conn, Rows());
  // Accepting runs in a task of its own, so registration returns without waiting for it. The
  // lambda copies conn because the task can outlive this call, and a captured reference would then
  // dangle.
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::sqlserver
