// The PostgreSQL tab's table actions from the tree: rename, empty, truncate
// and drop. Each runs on one connection of the database's handle (or one
// transaction) and leaves that connection as the pool's other users expect
// it: a session setting an action made is reset before the connection goes
// back, and a connection whose reset failed is closed instead.
#pragma once

#include <functional>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"

namespace tolvan::postgresql {

// Told each statement (and the table it is about) before it runs.
using ShowSql = std::function<void(const std::string& table, const std::string& sql)>;

// ALTER TABLE "old" RENAME TO "new"; (the search path names the schema).
std::string RenameTableSql(const std::string& oldTable, const std::string& newTable);
// The schema statement (none when empty), then the rename, on one
// connection; the search path is reset after.
void RenameTable(const Context& ctx, sqlx::DB& handle, const std::string& schemaSql, const std::string& sql);
// verb "DELETE FROM" or "TRUNCATE TABLE" for each table in order, without a
// transaction; with the checks off, under session_replication_role
// 'replica', set back to 'origin' before this returns.
void EmptyTables(const Context& ctx, sqlx::DB& handle, const std::string& verb, const handfunc::DelTablesReq& req,
                 const ShowSql& show);
// DROP TABLE of each table in one transaction; with the checks off, the
// foreign keys of other tables that reference a dropped one go first.
void DropTables(const Context& ctx, sqlx::DB& handle, const common::Version& version, const handfunc::DelTablesReq& req,
                const ShowSql& show);

// "renameTable", "deleteTable", "truncateTable", "dropTable", "optimizeTable"
// and the dialect's own "insertTableData" (RETURNING the stored row).
void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
void insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p);

}  // namespace tolvan::postgresql
