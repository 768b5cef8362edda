// The MySQL family's parts of the SQL editor's runs: the prepare step that
// selects the request's schema on the pinned connection, and the check that
// a query's columns identify its table's rows.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlx {
class SqlExecutor;
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::mysql {

// "USE `schema`" (inner backticks doubled) on the executor under the tab's
// context; nothing for an empty schema. Throws the server's error.
void useSchema(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema, const std::string& sql,
               const std::string& sessionId, bool stopOnError, sqlx::SqlExecutor& exec);

// HasFullKey as the editable-table check: no columns means the table as a whole.
bool EditorKeyCheck(sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
                    const std::vector<std::string>& columns);

// The editor's and the assistant's request methods ("closeExecuteSession",
// "executeSql").
void registerEditorHandles(const rpc::ConnPtr& conn);

}  // namespace tolvan::mysql
