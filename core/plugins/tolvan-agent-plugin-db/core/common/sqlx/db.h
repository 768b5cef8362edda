// Database handles of the SQL access layer.
//
// A DB is a handle opened from a driver name and a connection string. It owns
// a set of connections that it opens lazily and keeps within the limits of
// open and idle connections and idle time, and it hands each connection to
// one task at a time. Conn pins one connection (session state survives
// between statements); Tx runs on one connection until Commit or Rollback.
//
// Every call takes a Context: when it ends, the running statement is stopped
// on the server and the call throws the context's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx {

namespace detail {
class Lease;
class PoolLease;
class PinnedLease;
struct PinnedState;
}  // namespace detail

class DB;

// A streamed result: rows are read from the server as Next asks for them.
// Holds its connection until Close (or destruction).
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<ColumnType>& ColumnTypes() const;
  std::vector<std::string> Columns() const;
  // Advances to the next row; false at the end of the result set.
  bool Next();
  // The current row.
  const std::vector<Value>& Values() const { return row_; }
  const Value& operator[](size_t i) const { return row_.at(i); }
  // The cell of the first column of that name; throws when there is none.
  const Value& Get(std::string_view column) const;
  // Index of the first column of that name, or -1.
  int ColumnIndex(std::string_view column) const;
  // Moves to the next result set that has columns.
  bool NextResultSet();
  // DriverRows::KeepBinaryHeads and WholeBytes of the current row.
  void KeepBinaryHeads(size_t n);
  std::optional<std::string_view> WholeBytes(size_t i);
  // DriverRows::RowsAffected: what a statement ahead of this result changed.
  std::optional<int64_t> RowsAffected() const;
  void Close();

 private:
  friend class DB;
  friend class Conn;
  friend class Tx;
  Rows(std::unique_ptr<DriverRows> rows, std::unique_ptr<detail::Lease> lease, Context ctx);
  void Fail();

  std::unique_ptr<DriverRows> rows_;
  std::unique_ptr<detail::Lease> lease_;
  Context ctx_;
  std::vector<Value> row_;
};

// The first row of a query (the rest is dropped), or NoRowsError when asked
// for a value of a query that returned none.
class Row {
 public:
  bool Empty() const { return empty_; }
  const std::vector<ColumnType>& ColumnTypes() const { return columns_; }
  const std::vector<Value>& Values() const;
  const Value& operator[](size_t i) const { return Values().at(i); }
  const Value& Get(std::string_view column) const;

 private:
  friend Row FirstRow(Rows&& rows);
  bool empty_ = true;
  std::vector<ColumnType> columns_;
  std::vector<Value> values_;
};
Row FirstRow(Rows&& rows);

class Tx;

// One connection pinned for the caller. Two tasks that use it at once are
// served one after the other; while a result set is open on it, the same
// task gets ConnBusyError.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  Result Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Rows Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // DriverConn::QueryStream.
  Rows QueryStream(const Context& ctx, std::string_view sql);
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  void Ping(const Context& ctx);
  Tx Begin(const Context& ctx, const TxOptions& opts = {});
  // The driver's writer of this session's statements (DriverConn::Writer).
  std::shared_ptr<const StatementWriter> Writer(const Context& ctx);
  // DriverConn::ExecWritten; after, when given, receives the writer of the
  // session as the statement left it.
  Result ExecWritten(const Context& ctx, const std::string& text, const StatementWriter* writer,
                     const std::string& sql, const Args& args,
                     std::shared_ptr<const StatementWriter>* after = nullptr);
  // True while a transaction is open on the connection (begun by the
  // caller's own SQL too); false where the driver cannot tell.
  bool InTransaction(const Context& ctx);
  // Gives the connection back to its handle; later calls fail with ConnDoneError.
  void Close();
  // Closes the connection instead of giving it back: its session state is
  // not what the handle's other users expect.
  void Discard();
  const std::shared_ptr<DB>& Handle() const;

 private:
  friend class DB;
  explicit Conn(std::shared_ptr<detail::PinnedState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::PinnedState> st_;
};

class Tx {
 public:
  Tx() = default;
  // Rolls back when neither Commit nor Rollback ran.
  ~Tx();
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;

  Result Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Rows Query(const Context& ctx, std::string_view sql, const Args& args = {});
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  void Commit();
  void Rollback();
  // False once the server no longer holds the transaction open (it rolled
  // it back, or aborted it), as its connection last reported; waits for a
  // statement running on it.
  bool Active(const Context& ctx);
  // True when an error has aborted the transaction: it is still open, but
  // only its end runs, and a commit would roll it back.
  bool Aborted(const Context& ctx);
  const std::shared_ptr<DB>& Handle() const;

 private:
  friend class DB;
  friend class Conn;
  Tx(std::shared_ptr<detail::PinnedState> st, Context ctx, bool releaseOnEnd);
  void End(bool commit);
  std::shared_ptr<detail::PinnedState> st_;
  Context ctx_;
  bool releaseOnEnd_ = false;
};

struct DBStats {
  int maxOpenConnections = 0;
  int openConnections = 0;
  int inUse = 0;
  int idle = 0;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Parses the connection string; connects only when a connection is needed.
  static std::shared_ptr<DB> Open(const std::string& driverName, const std::string& dsn);
  ~DB();

  // 0 or less: no limit. Closes connections beyond a lowered limit as they come back.
  void SetMaxOpenConns(int n);
  // 0 or less: no idle connection is kept. Default 2.
  void SetMaxIdleConns(int n);
  // Runs on every connection the handle opens, before anyone else uses it
  // (session settings, the current database or schema, attached files). A
  // hook that throws closes that connection and fails the call that needed it.
  void SetConnectHook(std::function<void(Conn& conn)> hook);
  // Runs each time a connection is handed to a call, a result set, a pinned
  // connection's statement or a transaction's start, except inside the
  // connect hook. tag is the connection's own word, 0 when it was opened,
  // kept by the handle for the hook (a version of session state the
  // connection has caught up with). A hook that throws fails the call; the
  // connection goes back to the handle.
  using LeaseHook = std::function<void(const Context& ctx, DriverConn& conn, uint64_t& tag)>;
  void SetLeaseHook(LeaseHook hook);
  // Idle connections older than d are closed; 0: no limit.
  void SetConnMaxIdleTime(Duration d);
  // Connections older than d are closed when they come back; 0: no limit.
  void SetConnMaxLifetime(Duration d);
  // How long a call waits for a connection while all the handle may open are
  // in use; then it fails with an error that names both limits. 0: no limit.
  void SetConnWaitLimit(Duration d);

  Result Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  Rows Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // DriverConn::QueryStream.
  Rows QueryStream(const Context& ctx, std::string_view sql);
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  void Ping(const Context& ctx);
  // A dedicated connection: an idle one or a new one.
  Conn Connection(const Context& ctx);
  Tx Begin(const Context& ctx, const TxOptions& opts = {});
  // Closes the idle connections and refuses new work; connections in use
  // close when they come back.
  void Close();
  bool Closed() const;

  const std::string& DriverName() const { return driverName_; }
  BindType Bind() const { return bind_; }
  DBStats Stats() const;
  // The text with every secret of the connection string masked.
  std::string Redact(std::string_view text) const;

 private:
  friend class detail::Lease;
  friend class detail::PoolLease;
  friend class detail::PinnedLease;
  friend struct detail::PinnedState;
  friend class Conn;
  friend class Tx;
  struct Idle {
    std::unique_ptr<DriverConn> conn;
    TimePoint created;
    TimePoint returned;
    uint64_t tag = 0;
  };
  struct Taken {
    std::unique_ptr<DriverConn> conn;
    TimePoint created;
    uint64_t tag = 0;
  };

  DB() = default;
  Taken Acquire(const Context& ctx);
  // Keeps the connection for reuse unless discard is set or it is unhealthy.
  void Release(Taken t, bool discard = false);
  void ScheduleSweep();
  void Sweep();
  std::unique_ptr<detail::Lease> TakeLease(const Context& ctx);
  Taken RunConnectHook(Taken t);
  void RunLeaseHook(const Context& ctx, Taken& t);

  std::string driverName_;
  BindType bind_ = BindType::Question;
  std::unique_ptr<Connector> connector_;
  std::vector<std::string> secrets_;
  std::function<void(Conn&)> connectHook_;
  LeaseHook leaseHook_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int numOpen_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  Duration maxIdleTime_{0};
  Duration maxLifetime_{0};
  Duration waitLimit_{0};
  bool closed_ = false;
  bool sweepScheduled_ = false;
  int waiters_ = 0;
};

}  // namespace tolvan::sqlx
