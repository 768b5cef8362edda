// What the catalogue readers and request handlers run SQL on: SqlExecutor is
// one pinned connection, SqlxExecutor what a pooled handle and an open
// transaction both offer (executor.h builds both). Failures are thrown as
// tolvan::Error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {

class Rows;  // a result set read row by row
class StatementWriter;
class Row;   // the first row of a result, scanned once
class Dest;  // where Get and Select scan named columns into

class SqlExecutor {
 public:
  virtual ~SqlExecutor() = default;
  // Gives the connection back and closes its handle.
  virtual void Close() = 0;
  virtual std::unique_ptr<Result> ExecContext(const Context& ctx, const std::string& sql, const Args& args) = 0;
  virtual void PingContext(const Context& ctx) = 0;
  virtual std::unique_ptr<Rows> QueryContext(const Context& ctx, const std::string& sql, const Args& args) = 0;
  // A query without arguments whose rows are read in order (Conn::QueryStream).
  virtual std::unique_ptr<Rows> QueryStreamContext(const Context& ctx, const std::string& sql) = 0;
  // True while a transaction is open on the connection; false where the
  // driver cannot tell.
  virtual bool InTransaction(const Context& ctx) {
    (void)ctx;
    return false;
  }
  // Conn::Writer and Conn::ExecWritten of the connection; without them, no
  // writer and the statement written as ExecContext writes it.
  virtual std::shared_ptr<const StatementWriter> Writer(const Context& ctx) {
    (void)ctx;
    return nullptr;
  }
  virtual std::unique_ptr<Result> ExecWritten(const Context& ctx, const std::string& text,
                                              const StatementWriter* writer, const std::string& sql, const Args& args,
                                              std::shared_ptr<const StatementWriter>* after = nullptr) {
    (void)text;
    (void)writer;
    if (after) after->reset();
    return ExecContext(ctx, sql, args);
  }
};

class SqlxExecutor {
 public:
  virtual ~SqlxExecutor() = default;
  // Replaces :name parameters by the driver's placeholders, with their values.
  virtual std::pair<std::string, Args> BindNamed(const std::string& sql, const std::map<std::string, Value>& arg) = 0;
  virtual std::string DriverName() const = 0;
  virtual std::unique_ptr<Result> Exec(const std::string& sql, const Args& args) = 0;
  virtual void Get(Dest& dest, const std::string& sql, const Args& args) = 0;
  virtual std::unique_ptr<Rows> Query(const std::string& sql, const Args& args) = 0;
  virtual std::unique_ptr<Row> QueryRowx(const std::string& sql, const Args& args) = 0;
  virtual std::unique_ptr<Rows> Queryx(const std::string& sql, const Args& args) = 0;
  // "?" placeholders rewritten into the driver's own.
  virtual std::string Rebind(const std::string& sql) const = 0;
  virtual void Select(Dest& dest, const std::string& sql, const Args& args) = 0;
};

}  // namespace tolvan::sqlx
