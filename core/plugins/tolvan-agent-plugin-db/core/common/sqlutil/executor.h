// What the catalogue readers and request handlers run SQL on. The SQL access
// layer implements both: SqlExecutor is one pinned connection, SqlxExecutor
// what a pooled handle and an open transaction both offer. Failures are
// thrown as tolvan::Error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlx {
class Result;  // rows affected and last insert id
class Rows;    // a result set read row by row
class Row;     // the first row of a result, scanned once
class Dest;    // where Get and Select scan named columns into
}  // namespace tolvan::sqlx

namespace tolvan::sqlutil {

class SqlExecutor {
 public:
  virtual ~SqlExecutor() = default;
  // Gives the connection back and closes its handle.
  virtual void Close() = 0;
  virtual std::unique_ptr<sqlx::Result> ExecContext(const Context& ctx, const std::string& sql,
                                                    const std::vector<Arg>& args) = 0;
  virtual void PingContext(const Context& ctx) = 0;
  virtual std::unique_ptr<sqlx::Rows> QueryContext(const Context& ctx, const std::string& sql,
                                                   const std::vector<Arg>& args) = 0;
  // True while a transaction is open on the connection; false where the
  // driver cannot tell.
  virtual bool InTransaction(const Context& ctx) {
    (void)ctx;
    return false;
  }
};

class SqlxExecutor {
 public:
  virtual ~SqlxExecutor() = default;
  // Replaces :name parameters by the driver's placeholders, with their values.
  virtual std::pair<std::string, std::vector<Arg>> BindNamed(const std::string& sql,
                                                             const std::map<std::string, Arg>& arg) = 0;
  virtual std::string DriverName() const = 0;
  virtual std::unique_ptr<sqlx::Result> Exec(const std::string& sql, const std::vector<Arg>& args) = 0;
  virtual void Get(sqlx::Dest& dest, const std::string& sql, const std::vector<Arg>& args) = 0;
  virtual std::unique_ptr<sqlx::Rows> Query(const std::string& sql, const std::vector<Arg>& args) = 0;
  virtual std::unique_ptr<sqlx::Row> QueryRowx(const std::string& sql, const std::vector<Arg>& args) = 0;
  virtual std::unique_ptr<sqlx::Rows> Queryx(const std::string& sql, const std::vector<Arg>& args) = 0;
  // "?" placeholders rewritten into the driver's own.
  virtual std::string Rebind(const std::string& sql) const = 0;
  virtual void Select(sqlx::Dest& dest, const std::string& sql, const std::vector<Arg>& args) = 0;
};

}  // namespace tolvan::sqlutil
