// The Oracle tab's catalogue and DDL request handlers, for the registration
// list of methods.cc (each in the frame of handler_util.h).
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/method_rows.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::handfunc {
struct RenameTableReq;
}

namespace tolvan::oracle {

// The session's method table in its order (methods.cc). A DM session files
// the same rows with its own handler in some of them.
const std::vector<handfunc::MethodRow>& MethodRows();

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
// The designer's key column "ID", not nullable, of the dialect's type; every
// other field empty.
void normalIdFieldOf(const rpc::ConnPtr& conn, const packet::Packet& p, const char* fieldType);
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
// Rename with the dialect's statement: shown, run on the schema's handle,
// then the schema's table list read again.
void renameTableWith(const rpc::ConnPtr& conn, const packet::Packet& p,
                     std::string (*statement)(const handfunc::RenameTableReq& req));
// Drop each table in order; cascade ends each statement when the request
// turns the foreign key checks off.
void dropTablesWith(const rpc::ConnPtr& conn, const packet::Packet& p, const char* cascade);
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
