// The SQL Server tab's request handlers, for the registration list of
// methods.cc (each in the frame of handler_util.h).
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlserver {

// catalogue_methods.cc
void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// A declaration here does not make a handler reachable: it also needs its row in Rows(), which
// ties it to the name a request carries. The handlers share one signature so that they fit that
// list.
void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// Not to be confused with getSchemaSummaryListHandle below: the two answer separate methods, one
// for tables and one for schemas, and swapping them in the list would still compile because the
// signatures are the same.
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// The counterpart of saveTableStructHandle, which is kept with the DDL handlers; a change to how a
// table's structure is requested may concern both places.
void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// object_methods.cc
void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getDbListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getUpdateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateSchemaSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getUpdateSchemaSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void saveViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// table_ddl_methods.cc
void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// Bound to "deleteTable", while dropTableHandle is bound to "dropTable". They are two functions
// under two request names and not one function registered twice, so a change meant for both has to
// be checked in each.
void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// table_data.cc
void getTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// Replaces the shared grid's handler of the same method, as do its two neighbours here. Without
// its row after the grid's, requests would go to the shared version and no compile error would
// tell.
void getTableBlobDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// Inserting has a handler of its own in this dialect, while the grid's other methods that are not
// replaced keep the shared code. A change to the shared insert therefore does not by itself reach
// the SQL Server tab.
void insertTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// explain.cc: "sqlExplainExecute": each statement planned under
// SHOWPLAN_TEXT on one connection, none run; closes the channel.
void channelSqlExplain(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request);

// channels.cc: the assistant's one statement, prepared as the editor's
// scripts are (nothing runs before it).
void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// The rebuild of the database's object index in a task under the tab's
// context (a table list read without the page's cache starts one).
void RefreshSchemaShortLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db);

}  // namespace tolvan::sqlserver
