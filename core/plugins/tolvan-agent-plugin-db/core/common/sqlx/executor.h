// The executors over the access layer: a handle, a transaction or a pinned
// connection as an SqlxExecutor, and one pinned connection of its own handle
// as an SqlExecutor.
#pragma once

#include <memory>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::sqlx {

// The handle, transaction or connection must outlive the executor.
std::unique_ptr<SqlxExecutor> NewExecutor(std::shared_ptr<DB> db);
// The same, with every call under ctx (a task that must end with its tab).
std::unique_ptr<SqlxExecutor> NewExecutor(std::shared_ptr<DB> db, Context ctx);
std::unique_ptr<SqlxExecutor> NewExecutor(Tx& tx);
// The same, with every call under ctx (stopped when the session closes).
std::unique_ptr<SqlxExecutor> NewExecutor(Tx& tx, Context ctx);
std::unique_ptr<SqlxExecutor> NewExecutor(Conn& conn);

// One connection pinned from a handle made for it alone: Close gives the
// connection back, then closes the handle.
class SqlExecutorImpl : public SqlExecutor {
 public:
  SqlExecutorImpl(Conn conn, std::shared_ptr<DB> db) : Conn_(std::move(conn)), DB_(std::move(db)) {}
  ~SqlExecutorImpl() override;
  void Close() override;
  std::unique_ptr<Result> ExecContext(const Context& ctx, const std::string& sql, const Args& args) override;
  void PingContext(const Context& ctx) override;
  std::unique_ptr<Rows> QueryContext(const Context& ctx, const std::string& sql, const Args& args) override;
  std::unique_ptr<Rows> QueryStreamContext(const Context& ctx, const std::string& sql) override;
  bool InTransaction(const Context& ctx) override;
  std::shared_ptr<const StatementWriter> Writer(const Context& ctx) override;
  std::unique_ptr<Result> ExecWritten(const Context& ctx, const std::string& text, const StatementWriter* writer,
                                      const std::string& sql, const Args& args,
                                      std::shared_ptr<const StatementWriter>* after = nullptr) override;

 private:
  Conn Conn_;
  std::shared_ptr<DB> DB_;
};

}  // namespace tolvan::sqlx
