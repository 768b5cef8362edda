// ClickHouse mutations (ALTER TABLE ... DELETE / UPDATE): the server queues
// them, applies them in the background and reports no row count. These run
// one and wait until the server has applied it, so a read after it sees the
// change.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}

namespace tolvan::clickhouse::schema {

// Runs the mutation sql on db and waits for it: with mutations_sync = 2
// where the server has that setting (the server then fails the statement
// with the mutation's reason), else by polling system.mutations for the
// table's new entry until it is done, its latest_fail_reason (where the
// server has one) as the failure, "clickhouse: mutation <id> did not
// finish" once limit has passed or ctx has ended. Returns counted.
int64_t RunMutation(sqlx::SqlxExecutor& db, const Context& ctx, std::chrono::milliseconds limit,
                    const std::string& schemaName, const std::string& table, const std::string& sql,
                    const sqlx::Args& args, int64_t counted);

}  // namespace tolvan::clickhouse::schema
