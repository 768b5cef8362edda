// Server-level reads of the MySQL family: the counters of the live server
// panel, the character sets with their collations, and table optimisation.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::mysql::schema {

// The server's running totals now (connections and buffer pages: current
// figures); the memory sum is best effort (0 without the sys view).
RealtimeInfo GetRealtimeInfo(sqlx::SqlxExecutor& db);
// Each character set with its collations; the "" entry holds the
// collations that belong to no character set.
std::vector<Charset> GetCharsets(sqlx::SqlxExecutor& db);
// OPTIMIZE TABLE; a row of type "error" fails with its text (the server
// reports a missing table that way, without an SQL error).
void OptimizeTable(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table);

}  // namespace tolvan::mysql::schema
