// The SQL Server tab's request handlers, for the registration list of
// methods.cc (each in the frame of handler_util.h).
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlserver {

// catalogue_methods.cc
void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// table_data.cc
void getTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void getTableBlobDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void insertTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p);

// The rebuild of the database's object index in a task under the tab's
// context (a table list read without the page's cache starts one).
void RefreshSchemaShortLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& db);

}  // namespace tolvan::sqlserver
