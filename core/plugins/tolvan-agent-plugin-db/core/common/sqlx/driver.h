// The driver seam of the SQL access layer. Each database client library sits
// behind these interfaces and registers itself by name; code above the seam
// never includes a client library's headers.
//
// A driver connection is used by one task at a time (the handle guarantees
// it). Every blocking call takes the caller's Context and, when it ends,
// stops the statement on the server and returns with the context's error.
//
// Oracle and DM drivers ("oracle" thin, "oci", "dm"; BindType::Oracle) also
// keep this contract, which the Oracle dialect relies on:
// - Markers (FindOracleBinds): ":n" is argument n wherever it stands (a
//   statement may repeat ":1"); ":name" binds by name, the arguments
//   following each distinct name's first appearance; "?" in order. Nothing
//   inside '...', "...", q'[...]', comments or ":=" is a marker. A statement
//   without arguments goes to the server exactly as written (trigger bodies
//   hold :NEW and :OLD).
// - An argument Out(n) is an out parameter: Exec returns what the server put
//   there, as Text of at most n bytes, in Result::out.
// - Outside a transaction each statement commits when it succeeds (the
//   server has no autocommit of its own). InTransaction says whether one is
//   open; TransactionFailed stays false: after an error the transaction is
//   still usable.
// - Cells: NUMBER as its exact decimal text; CHAR, VARCHAR2, NCHAR,
//   NVARCHAR2, CLOB, NCLOB and LONG whole as Text; RAW, LONG RAW and BLOB as
//   Bytes; DATE and TIMESTAMP as RFC 3339 wall clock text with "+00:00",
//   the zoned kinds with their own offset; NULL apart from ''. Column types
//   carry the server's type names ("VARCHAR2", "NUMBER", "TIMESTAMP WITH
//   TIME ZONE").
// - Server errors keep the server's text ("ORA-00942: table or view does not
//   exist"), as DbError with the number as code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/isolation.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {

// Placeholder style a driver reads natively.
enum class BindType { Question, Dollar, Named, At, Oracle };

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool readOnly = false;
};

class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Columns of the current result set (empty for a statement without rows).
  virtual const std::vector<ColumnType>& Columns() const = 0;
  // Fills row (resized to the column count) with the next row; false at the
  // end of the current result set.
  virtual bool Next(const Context& ctx, std::vector<Value>& row) = 0;
  // Moves to the next result set that has columns; false when none is left.
  virtual bool NextResultSet(const Context& ctx) = 0;
  // From the next row on, binary cells longer than n bytes come as their
  // first n bytes (Value::WholeSize says how long they are), so that a
  // large value is not copied where only its head is wanted. Drivers that
  // cannot leave a cell in place deliver it whole.
  virtual void KeepBinaryHeads(size_t) {}
  // The whole bytes of a binary cell of the current row as the driver holds
  // them, valid until the next row; nullopt where the driver keeps none.
  virtual std::optional<std::string_view> WholeBytes(size_t) { return std::nullopt; }
  // The rows changed by the last statement without result columns that ran
  // before the current result set (an INSERT ahead of a SELECT in one
  // batch); nullopt where the driver cannot tell or none reported a count.
  virtual std::optional<int64_t> RowsAffected() const { return std::nullopt; }
  // Drops whatever the server still sends, so that the connection is ready
  // for the next statement. Never throws; a failure leaves the connection
  // unhealthy.
  virtual void Close() = 0;
};

// Writes a statement and its arguments into the text a connection sends, as
// its session escapes literals at the time the writer was taken (character
// set, sql_mode), so that a long statement can be written by another thread
// while the connection runs the one before. Immutable: usable from any
// thread, after the connection too.
class StatementWriter {
 public:
  virtual ~StatementWriter() = default;
  // Throws what Exec would throw for the same statement before sending it.
  virtual std::string Write(const std::string& sql, const Args& args) const = 0;
};

class DriverConn {
 public:
  // Closes the connection.
  virtual ~DriverConn() = default;
  virtual Result Exec(const Context& ctx, const std::string& sql, const Args& args) = 0;
  virtual std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) = 0;
  // Query of one statement without arguments whose rows are read in order
  // (a table's export, the SQL editor's queries): the driver may read them
  // by a faster way of its own, in as many round trips as Query; the
  // columns, cells and errors are those Query gives.
  virtual std::unique_ptr<DriverRows> QueryStream(const Context& ctx, const std::string& sql) {
    return Query(ctx, sql, {});
  }
  virtual void Ping(const Context& ctx) = 0;
  virtual void Begin(const Context& ctx, const TxOptions& opts) = 0;
  virtual void Commit(const Context& ctx) = 0;
  virtual void Rollback(const Context& ctx) = 0;
  // False once the connection cannot be trusted (broken, or left in the
  // middle of the protocol); the handle then closes it instead of reusing it.
  virtual bool Healthy() const = 0;
  // Cheap check before an idle connection is reused: false when the server
  // has closed it meanwhile.
  virtual bool Alive() { return Healthy(); }
  // The connection goes back to its handle's idle ones: what it kept for
  // the user it served (a prepared statement) can go. Never throws.
  virtual void Idle() {}
  // True while a transaction is open on the connection (begun by Begin or by
  // the caller's own SQL); drivers that cannot tell say false.
  virtual bool InTransaction() const { return false; }
  // True while the open transaction has failed: the server runs nothing in
  // it but its end, and a COMMIT rolls it back. Drivers whose servers keep a
  // transaction usable after an error say false.
  virtual bool TransactionFailed() const { return false; }
  // The writer of this session's statements as it escapes now; null where the
  // driver writes none ahead.
  virtual std::shared_ptr<const StatementWriter> Writer() { return nullptr; }
  // Runs text, which writer wrote from sql and args. When the session has
  // changed how it escapes since the writer was taken (SET NAMES, sql_mode),
  // or the writer is not this driver's, sql and args are written anew, as
  // Exec writes them.
  virtual Result ExecWritten(const Context& ctx, const std::string& text, const StatementWriter* writer,
                             const std::string& sql, const Args& args) {
    (void)text;
    (void)writer;
    return Exec(ctx, sql, args);
  }
};

// A parsed connection string that opens connections.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<DriverConn> Connect(const Context& ctx) = 0;
  // Texts that must never appear in an error or log line (the password).
  virtual std::vector<std::string> Secrets() const { return {}; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Parses the connection string without connecting; throws on bad syntax
  // or a refused parameter.
  virtual std::unique_ptr<Connector> OpenConnector(const std::string& dsn) = 0;
  virtual BindType Bind() const { return BindType::Question; }
};

// Registers a driver under its name; a later registration replaces it.
void RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver);
// The driver of that name; throws "sql: unknown driver \"x\" (forgotten import?)" when none.
std::shared_ptr<Driver> GetDriver(const std::string& name);
std::vector<std::string> Drivers();

}  // namespace tolvan::sqlx
