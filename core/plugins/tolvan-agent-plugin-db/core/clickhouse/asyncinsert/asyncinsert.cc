/*
 * Sends INSERT statements to ClickHouse with the asynchronous-insert settings and reports their
 * outcome through callbacks. On binds a database handle into an Exec, which WithArgs and Batch
 * call; each call reaches Insert, which picks the test sender if one is set and otherwise Send.
 * Failures travel as exceptions up to WithArgs or Batch, which turn them into failed calls. The
 * replaceable sender is the only mutable shared state, guarded by senderMu.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"

#include <mutex>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::clickhouse::asyncinsert {

namespace {

std::mutex senderMu;
Sender& TestSender() {
  static Sender s;
  return s;
}

void Send(sqlx::DB& db, const Context& ctx, const std::string& sql, const sqlx::Args& args, const Settings& settings) {
  // s is not handed to Exec; it has to stay alive until Exec returns for the settings to cover
  // this statement.
  sqlx::clickhouse::StatementSettings s(settings);
  db.Exec(ctx, sql, args);
}

}  // namespace

const Settings& InsertSettings() {
  static const Settings s{{"async_insert", "1"}, {"wait_for_async_insert", "1"}};
  return s;
}

void SetSenderForTesting(Sender sender) {
  std::lock_guard l(senderMu);
  TestSender() = std::move(sender);
}

void Insert(sqlx::DB& db, const Context& ctx, const std::string& sql, const sqlx::Args& args) {
  Sender sender;
  {
    // Copying under the lock and calling after it keeps a slow insert from blocking other threads.
    std::lock_guard l(senderMu);
    sender = TestSender();
  }
  if (sender) return sender(db, ctx, sql, args, InsertSettings());
  Send(db, ctx, sql, args, InsertSettings());
}

Exec On(const std::shared_ptr<sqlx::DB>& db) {
  return [db](const Context& ctx, const std::string& sql, const sqlx::Args& args) { Insert(*db, ctx, sql, args); };
}

void WithArgs(const Exec& exec, const Context& ctx, const std::string& sql, const sqlx::Args& args, const Done& done,
              const Failed& failed) {
  try {
    exec(ctx, sql, args);
  } catch (const std::exception& e) {
    if (failed) failed(e);
  }
  if (done) done();
}

void Batch(const Exec& exec, const Context& ctx, const std::vector<std::string>& statements, bool continueOnError,
           const Done& done, const Failed& failed) {
  for (const auto& sql : statements) {
    try {
      exec(ctx, sql, {});
    } catch (const std::exception& e) {
      if (failed) failed(e);
      if (!continueOnError) break;
    }
  }
  if (done) done();
}

}  // namespace tolvan::clickhouse::asyncinsert
