// The PostgreSQL tab's part in the shared grid, editor and explain.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::postgresql {

// The grid's column reader: GetColumns with the session's kind and version.
sqlutil::Columns readTableColumns(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const handfunc::TableReq& req);
// The session kind's schema statement for schema ("" for a blank one).
std::string SessionSchemaSql(const rpc::ConnPtr& conn, const std::string& schema);
// Runs the schema statement on a pinned session under the tab's context.
void prepareSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec);
// Whether the editor's single-table result can be edited: HasFullKey.
bool EditorKeyCheck(const rpc::ConnPtr& conn, sqlx::SqlxExecutor* handle, const std::string& schema,
                    const std::string& table, const std::vector<std::string>& columns);
// ctid names one row only in an ordinary table without children: a
// partition's or a child's repeats across its siblings, and a view has none.
bool HasUsableRowIds(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table);

// The shared grid methods with this dialect's column reader and row-id check.
void registerEditorHandles(const rpc::ConnPtr& conn);
void registerTxHandles(const rpc::ConnPtr& conn);
void closeExecuteSessionHandle(const rpc::ConnPtr& conn, const packet::Packet& p);
// "sqlExecute" and "sqlExplainExecute".
void channelSqlExecute(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request);
void channelSqlExplain(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request);

}  // namespace tolvan::postgresql
