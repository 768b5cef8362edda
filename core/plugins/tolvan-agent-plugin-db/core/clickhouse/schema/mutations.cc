/*
 * Runs one ClickHouse mutation and waits until the server is done with it, in one of two ways.
 * Where system.settings lists mutations_sync, the statement itself blocks. Otherwise the ids
 * already in system.mutations are noted first, the statement is sent, and a loop polls until no id
 * outside that set is still open. A reported reason, the time limit or an ended context leaves the
 * loop as an Error.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/mutations.h"

#include <algorithm>
#include <set>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::clickhouse::schema {

namespace {

// A bare count() yields one row even when nothing matches, so the number in the first cell
// decides: a count of 0 gives false.
bool HasRow(sqlx::SqlxExecutor& db, const std::string& sql, const sqlx::Args& args) {
  auto rows = db.Query(sql, args);
  bool found = rows->Next() && rows->Values()[0].AsInt() > 0;
  rows->Close();
  return found;
}

// The mutation ids of the table the server lists.
std::set<std::string> MutationIds(sqlx::SqlxExecutor& db, const std::string& schemaName, const std::string& table) {
  std::set<std::string> ids;
  auto rows = db.Query("SELECT mutation_id FROM system.mutations WHERE database = ? AND table = ?", {schemaName, table});
  while (rows->Next()) ids.insert(rows->Values()[0].ToString());
  rows->Close();
  return ids;
}

}  // namespace

int64_t RunMutation(sqlx::SqlxExecutor& db, const Context& ctx, std::chrono::milliseconds limit,
                    const std::string& schemaName, const std::string& table, const std::string& sql,
                    const sqlx::Args& args, int64_t counted) {
  if (HasRow(db, "SELECT count() FROM system.settings WHERE name = 'mutations_sync'", {})) {
    // The server waits itself and fails the statement with the mutation's reason.
    sqlx::clickhouse::StatementSettings wait(sqlx::clickhouse::Settings{{"mutations_sync", "2"}});
    db.Exec(sql, args);
    return counted;
  }
  // Older servers: the mutation is the new entry of system.mutations.
  const auto before = MutationIds(db, schemaName, table);
  // The ids must be read before this call, or the new entry would count as an old one and be
  // skipped.
  db.Exec(sql, args);
  // Naming latest_fail_reason on a server without that column would fail the poll itself, so it is
  // looked up first.
  const bool reasons = HasRow(db,
                              "SELECT count() FROM system.columns WHERE database = 'system' AND table = 'mutations' "
                              "AND name = 'latest_fail_reason'",
                              {});
  const std::string poll = std::string("SELECT mutation_id, is_done") + (reasons ? ", latest_fail_reason" : "") +
                           " FROM system.mutations WHERE database = ? AND table = ?";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  // The pauses run 10, 20, 40, 80, 160 and then stay at 200 ms.
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    pending.clear();
    auto rows = db.Query(poll, {schemaName, table});
    while (rows->Next()) {
      const auto& v = rows->Values();
      std::string id = v[0].ToString();
      if (before.count(id) || v[1].AsInt() != 0) continue;
      if (reasons && !v[2].IsNull() && !v[2].ToString().empty()) {
        rows->Close();
        throw Error("clickhouse: mutation " + id + ": " + v[2].ToString());
      }
      pending = id;
    }
    rows->Close();
    if (pending.empty()) return counted;
    // Gives up when the next pause would overrun: with a limit of 100 ms, the pauses of 10, 20 and
    // 40 ms are taken, and the 80 ms one throws at about 70 ms.
    if (ctx.Done() || std::chrono::steady_clock::now() + pause > deadline)
      throw Error("clickhouse: mutation " + pending + " did not finish");
    ctx.WaitFor(pause);
  }
}

}  // namespace tolvan::clickhouse::schema
