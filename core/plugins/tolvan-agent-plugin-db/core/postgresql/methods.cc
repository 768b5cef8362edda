// The PostgreSQL tab's request methods, registered in one ordered list: the
// order matters once, where the dialect's "insertTableData" replaces the
// shared one registered just before it.
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/method_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/table_actions.h"

namespace tolvan::postgresql {

namespace {

// The list is built on the first call and then shared by the tabs' registrations; initialisation
// of a local static is thread-safe. A row has either a handler or, after a nullptr, a registrar
// that adds a group of methods, in which case the row's name is the first one of the group.
const std::vector<handfunc::MethodRow>& Rows() {
  // The quoted name is the request's method name and need not match the handler's: "saveView" runs
  // createViewHandle and "getSchemaShort" runs getShortInfoHandle. A further override of a shared
  // grid method has to stand below the "getTableData" row, since the later registration replaces
  // the earlier one.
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
      {"getCreateDbSql", getCreateDbSql},
      {"getUpdateDbSql", getUpdateDbSql},
      {"deleteDb", deleteDbHandle},
      {"createSchema", createSchemaHandle},
      {"updateSchema", updateSchemaHandle},
      {"getCreateSchemaSql", getCreateSchemaSql},
      {"getUpdateSchemaSql", getUpdateSchemaSql},
      {"deleteSchema", deleteSchemaHandle},
      {"getViewSql", getViewSqlHandle},
      {"saveView", createViewHandle},
      {"getView", getViewHandle},
      {"getViewList", getViewListHandle},
      {"deleteView", deleteViewHandle},
      {"getMatViewSql", getMatViewSqlHandle},
      {"saveMatView", createMatViewHandle},
      {"getMatView", getMatViewHandle},
      {"getMatViewList", getMatViewListHandle},
      {"deleteMatView", deleteMatViewHandle},
      {"getRoutineList", getRoutineListHandle},
      {"getCallRoutineSql", getCallRoutineSqlHandle},
      {"getRoutineExampleSql", getRoutineExampleSqlHandle},
      {"createRoutine", createRoutineHandle},
      {"getRoutineSql", getRoutineSqlHandle},
      {"getRoutine", getRoutineHandle},
      {"deleteRoutine", deleteRoutineHandle},
      // "getTableData" .. "genSql": the shared grid.
      {"getTableData", nullptr, registerEditorHandles},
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
      // "getTxStatus" .. "rollbackTx".
      {"getTxStatus", nullptr, registerTxHandles},
      // "copyTable", "structSyncSource", "dataSyncSource": the hand-over
      // records the two-tab jobs of another tab read.
      {"copyTable", nullptr, handfunc::RegisterSourceHandles},
      {"closeExecuteSession", closeExecuteSessionHandle},
      {"executeSql", executeSqlHandle},
  };
  return rows;
}

}  // namespace

// Called at the end of the connect callback, once "version" and "dialect" are stored: handlers
// read the session's version, and a channel's session captures both values when the channel is
// accepted.
void registerHandle(const rpc::ConnPtr& conn) {
  handfunc::RegisterMethodRows(conn, Rows());
  // The dispatcher runs as its own task, so the session start does not wait for channels. The
  // lambda copies the connection pointer because the reference parameter may be gone by the time
  // the task runs; the copy also keeps the connection object alive for the task.
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::postgresql
