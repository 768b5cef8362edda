// Asynchronous inserts of a ClickHouse import or copy job over its native
// connection: each INSERT carries async_insert = 1 and waits for the server
// to write the rows (wait_for_async_insert = 1), so that a failed insert
// reaches the job's failure callback instead of passing for success.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::clickhouse::asyncinsert {

using Done = std::function<void()>;
using Failed = std::function<void(const std::exception& err)>;
// What runs one INSERT (with its arguments); throws its failure.
using Exec = std::function<void(const Context& ctx, const std::string& sql, const sqlx::Args& args)>;

// Server settings by name and value.
using Settings = std::vector<std::pair<std::string, std::string>>;
// The settings every asynchronous INSERT carries: async_insert = 1 and
// wait_for_async_insert = 1.
const Settings& InsertSettings();
// What sends one INSERT with its settings to the server: by default the
// statement on db with the settings on top of the connection's.
using Sender = std::function<void(sqlx::DB& db, const Context& ctx, const std::string& sql, const sqlx::Args& args,
                                  const Settings& settings)>;
// Tests against a server without asynchronous inserts put a sender of
// their own here; null brings the default back.
void SetSenderForTesting(Sender sender);

// One INSERT with InsertSettings(), through the sender.
void Insert(sqlx::DB& db, const Context& ctx, const std::string& sql, const sqlx::Args& args);
// Insert on db.
Exec On(const std::shared_ptr<sqlx::DB>& db);

// One statement with its arguments: a failure goes to failed, done runs
// afterwards in every case.
void WithArgs(const Exec& exec, const Context& ctx, const std::string& sql, const sqlx::Args& args, const Done& done,
              const Failed& failed);
// The statements one by one, in order, without arguments; each failure
// goes to failed unchanged and, unless continueOnError, ends the batch (the
// rest are not sent); done runs once at the end in every case.
void Batch(const Exec& exec, const Context& ctx, const std::vector<std::string>& statements, bool continueOnError,
           const Done& done, const Failed& failed);

}  // namespace tolvan::clickhouse::asyncinsert
