// The PostgreSQL tab's request handlers, for the registration list of
// methods.cc (each in the frame of handler_util.h).
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::postgresql {

// catalogue_methods.cc
void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// The table list of (db, schema) read again and cached, in a task under the
// tab's context.
void RefreshTableListLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db,
                           const std::string& schema);

// table_methods.cc
void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// The save's run: the script's statements (split as the tab's dialect
// splits them) in one transaction, the search path set to the schema for
// that transaction only; the first failure rolls everything back and is
// thrown. An empty script runs nothing.
void RunTableScript(const Context& ctx, sqlx::DB& handle, const sqlutil::Util& util, const std::string& schemaName,
                    const std::string& script);

// view_methods.cc
void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// "executeSql": the shared handler with the tab's schema statement.
void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// routine_methods.cc
void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// db_methods.cc
void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getDbListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void getUpdateDbSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void getUpdateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// completion_methods.cc: "getSchemaShort", and the rebuild of the
// database's completion index in a task under the tab's context (a table
// list read without the page's cache starts one).
void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void RefreshSchemaShortLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db);

}  // namespace tolvan::postgresql
