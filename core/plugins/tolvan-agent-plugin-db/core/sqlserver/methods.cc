// The SQL Server tab's request methods, registered in the order of the
// dialect's method table; methods of later work join it in their places.
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

namespace {

using Method = void (*)(const rpc::ConnPtr& conn, const packet::Packet& p);

struct Row {
  const char* name;
  Method fn;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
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
      {"optimizeTable", optimizeTableHandle},
      {"getTableDDL", getTableDDLHandle},
      {"getCreateTableDDL", getCreateTableDDLHandle},
      {"saveTableStruct", saveTableStructHandle},
      {"getTableStruct", getTableStructHandle},
      {"renameTable", renameTableHandle},
      {"deleteTable", deleteTableHandle},
      {"dropTable", dropTableHandle},
      {"truncateTable", truncateTableHandle},
  };
  return rows;
}

}  // namespace

void registerHandle(const rpc::ConnPtr& conn) {
  for (const Row& r : Rows()) conn->HandleFuncAsync(r.name, r.fn);
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::sqlserver
