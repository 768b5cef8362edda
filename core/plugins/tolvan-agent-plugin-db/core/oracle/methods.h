// The Oracle tab's catalogue and DDL request handlers, for the registration
// list of methods.cc (each in the frame of handler_util.h).
#pragma once

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::oracle {

// catalogue_methods.cc: tables, the index, users, tablespaces, counters.
void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCharsetsHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void updateSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void getUpdateSchemaSql(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteSchemaHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTablespacesHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTablespaceUsageHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// table_methods.cc: a table's DDL and structure, the designer's save, and
// rename, empty, drop and truncate.
void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// object_methods.cc: views, materialized views and routines.
void getViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getMatViewSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteMatViewHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getCallRoutineSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getRoutineExampleSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void createRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteRoutineHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

}  // namespace tolvan::oracle
