/*
 * Lends driver connections from a limited pool and takes them back. A one-off call goes through
 * TakeLease: Acquire finds or opens a connection, the lease hook prepares it, and a PoolLease
 * carries it until the call, or the Rows made from it, ends. Conn and Tx instead share a
 * PinnedState that keeps one connection out of the idle set, and each of their statements locks it
 * through a PinnedLease. Both ways end in DB::Release, which keeps or closes the connection. The
 * pool's counters, limits and idle list change only under mu_, while hooks and connecting run
 * outside it.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"

namespace tolvan::sqlx {

namespace detail {

// The right to use one driver connection for one call or one result set.
class Lease {
 public:
  virtual ~Lease() = default;
  DriverConn* conn() const { return conn_; }
  const std::shared_ptr<DB>& db() const { return db_; }

 protected:
  DriverConn* conn_ = nullptr;
  std::shared_ptr<DB> db_;
};

// A connection taken from the handle's idle set for one call.
class PoolLease : public Lease {
 public:
  // conn_ points at the connection that t_ owns, so it is valid exactly as long as this lease
  // holds t_.
  PoolLease(std::shared_ptr<DB> db, DB::Taken t) : t_(std::move(t)) {
    db_ = std::move(db);
    conn_ = t_.conn.get();
  }
  ~PoolLease() override { db_->Release(std::move(t_)); }

 private:
  DB::Taken t_;
};

// One connection kept out of the idle set, shared by a Conn, the Tx objects begun on it and the
// leases of running statements. busy and owner say which thread uses it now. Once closed is set no
// new lease can start, and taken moves out once, either at once or, with releasePending, when the
// current lease ends.
struct PinnedState {
  std::shared_ptr<DB> db;
  DB::Taken taken;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::thread::id owner;
  bool closed = false;
  bool releasePending = false;
  // Set when the connection's state is unknown (a transaction that could
  // not be ended): it is closed instead of reused.
  bool discard = false;
  // False for the connection the connect hook works on: the lease hook
  // starts once the connection is set up.
  bool leaseHook = true;

  // Waits until no other task uses the connection, then marks it used.
  void Lock(const Context& ctx) {
    // Wakes the wait below when ctx ends. The callback takes mu, so its notification cannot fall
    // between the ThrowIfDone check and the wait and get lost.
    CancelScope wake(ctx, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    for (;;) {
      if (closed) throw ConnDoneError();
      if (!busy) break;
      // Waiting here would never end, because this very thread has to finish its call or close its
      // Rows before busy clears.
      if (owner == std::this_thread::get_id()) throw ConnBusyError();
      ctx.ThrowIfDone();
      cv.wait(l);
    }
    busy = true;
    owner = std::this_thread::get_id();
  }
  void Unlock() {
    DB::Taken t;
    {
      std::lock_guard l(mu);
      busy = false;
      owner = {};
      cv.notify_all();
      // Without a pending release the connection stays pinned for the next statement. Otherwise it
      // is moved out under mu and handed over after the lock is dropped, so mu is never held while
      // DB::Release takes the handle's own mutex.
      if (!releasePending) return;
      releasePending = false;
      t = std::move(taken);
    }
    db->Release(std::move(t), discard);
  }
  // Takes the connection out again without giving it back to the handle.
  DB::Taken Detach() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
    return std::move(taken);
  }
  // Gives the connection back to the handle; when a call or a result set
  // still uses it, that happens as soon as it ends.
  void Release() {
    DB::Taken t;
    {
      std::lock_guard l(mu);
      // Makes a second call, or one after Detach, do nothing; taken must not be moved out twice.
      if (closed) return;
      closed = true;
      cv.notify_all();
      if (busy) {
        releasePending = true;
        return;
      }
      t = std::move(taken);
    }
    db->Release(std::move(t), discard);
  }
};

class PinnedLease : public Lease {
 public:
  PinnedLease(std::shared_ptr<PinnedState> st, const Context& ctx) : st_(std::move(st)) {
    st_->Lock(ctx);
    db_ = st_->db;
    // Read only after Lock has succeeded, since taken is empty once the state has been released or
    // detached.
    conn_ = st_->taken.conn.get();
    if (!st_->leaseHook) return;
    try {
      db_->RunLeaseHook(ctx, st_->taken);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the lock has to be undone here or
      // the connection would stay busy for good.
      st_->Unlock();
      throw;
    }
  }
  ~PinnedLease() override { st_->Unlock(); }

 private:
  std::shared_ptr<PinnedState> st_;
};

}  // namespace detail

using detail::Lease;
using detail::PinnedLease;
using detail::PinnedState;
using detail::PoolLease;

namespace {

// Rethrows the current failure with the handle's secrets masked, keeping
// the error kinds callers test for.
[[noreturn]] void RethrowRedacted(const DB& db) {
  // Must run inside a catch handler, as the bare throw has nothing to rethrow otherwise. The kinds
  // listed first pass through unchanged and have to stay ahead of std::exception, whose handler
  // would turn them into a plain Error. A DbError is rebuilt with its code and SQL state, so only
  // its text changes.
  try {
    throw;
  } catch (const CanceledError&) {
    throw;
  } catch (const DeadlineExceededError&) {
    throw;
  } catch (const NoRowsError&) {
    throw;
  } catch (const TxDoneError&) {
    throw;
  } catch (const ConnDoneError&) {
    throw;
  } catch (const DbClosedError&) {
    throw;
  } catch (const ConnBusyError&) {
    throw;
  } catch (const DbError& e) {
    throw DbError(db.Redact(e.what()), e.code(), e.sqlState());
  } catch (const std::exception& e) {
    throw Error(db.Redact(e.what()));
  }
}

// Runs fn and returns its result, void included; a failure leaves through RethrowRedacted.
template <typename F>
auto Redacted(const DB& db, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    RethrowRedacted(db);
  }
}

const Value& CellByName(const std::vector<ColumnType>& cols, const std::vector<Value>& row, std::string_view name) {
  // Checking row.size() too covers a row that is not filled yet: before the first Next even an
  // existing column ends in the error below. With columns id, name, id, the name id gives cell 0.
  for (size_t i = 0; i < cols.size() && i < row.size(); i++)
    if (cols[i].name == name) return row[i];
  throw Error("sql: no column named \"" + std::string(name) + "\" in the result");
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::unique_ptr<DriverRows> rows, std::unique_ptr<Lease> lease, Context ctx)
    : rows_(std::move(rows)), lease_(std::move(lease)), ctx_(std::move(ctx)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old result and its connection are given up before the new ones move in.
    Close();
    rows_ = std::move(o.rows_);
    lease_ = std::move(o.lease_);
    ctx_ = std::move(o.ctx_);
    row_ = std::move(o.row_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

const std::vector<ColumnType>& Rows::ColumnTypes() const {
  // Gives a closed or default-made Rows something that outlives the call to return a reference to.
  static const std::vector<ColumnType> none;
  return rows_ ? rows_->Columns() : none;
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> out;
  for (auto& c : ColumnTypes()) out.push_back(c.name);
  return out;
}

int Rows::ColumnIndex(std::string_view column) const {
  auto& cols = ColumnTypes();
  for (size_t i = 0; i < cols.size(); i++)
    if (cols[i].name == column) return static_cast<int>(i);
  return -1;
}

const Value& Rows::Get(std::string_view column) const { return CellByName(ColumnTypes(), row_, column); }

void Rows::Fail() {
  std::exception_ptr e = std::current_exception();
  // Copied before Close, which drops the lease and with it possibly the last reference to the
  // handle that Redact still needs.
  std::shared_ptr<DB> db = lease_ ? lease_->db() : nullptr;
  Close();
  if (!db) std::rethrow_exception(e);
  try {
    // Makes the saved exception the current one again, which RethrowRedacted relies on.
    std::rethrow_exception(e);
  } catch (...) {
    RethrowRedacted(*db);
  }
}

bool Rows::Next() {
  // False also after Close. Reaching the end of a result set does not close anything: the
  // connection stays lent, so that NextResultSet can go on, until Close or destruction.
  if (!rows_) return false;
  try {
    return rows_->Next(ctx_, row_);
  } catch (...) {
    Fail();
  }
  return false;
}

void Rows::KeepBinaryHeads(size_t n) {
  if (rows_) rows_->KeepBinaryHeads(n);
}

std::optional<std::string_view> Rows::WholeBytes(size_t i) {
  if (!rows_) return std::nullopt;
  return rows_->WholeBytes(i);
}

std::optional<int64_t> Rows::RowsAffected() const {
  if (!rows_) return std::nullopt;
  return rows_->RowsAffected();
}

bool Rows::NextResultSet() {
  if (!rows_) return false;
  try {
    // Cells of the previous result set must not be read against the columns of the next one.
    row_.clear();
    return rows_->NextResultSet(ctx_);
  } catch (...) {
    Fail();
  }
  return false;
}

void Rows::Close() {
  if (rows_) {
    // The driver's result goes first because it still works on the connection; resetting the lease
    // may hand that connection to another task at once. Calling Close again finds both pointers
    // empty.
    rows_->Close();
    rows_.reset();
  }
  lease_.reset();
}

// ---- Row ----

Row FirstRow(Rows&& rows) {
  Row r;
  // Copied before Next, so the names and types outlive the Rows, and a query without rows still
  // reports its columns.
  r.columns_ = rows.ColumnTypes();
  if (rows.Next()) {
    r.empty_ = false;
    r.values_ = rows.Values();
  }
  // Frees the connection before the caller looks at the row.
  rows.Close();
  return r;
}

const std::vector<Value>& Row::Values() const {
  if (empty_) throw NoRowsError();
  return values_;
}

const Value& Row::Get(std::string_view column) const { return CellByName(columns_, Values(), column); }

// ---- DB ----

std::shared_ptr<DB> DB::Open(const std::string& driverName, const std::string& dsn) {
  auto driver = GetDriver(driverName);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DB> db(new DB());
  db->driverName_ = driverName;
  db->bind_ = driver->Bind();
  try {
    db->connector_ = driver->OpenConnector(dsn);
  } catch (const std::exception& e) {
    // The connection string itself may hold the password: mask what the
    // driver quoted of it.
    throw Error(RedactDsn(e.what(), dsn));
  }
  // Set before the handle is shared and not changed afterwards, which lets Redact read it without
  // mu_.
  db->secrets_ = db->connector_->Secrets();
  return db;
}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) {
  std::lock_guard l(mu_);
  maxOpen_ = n > 0 ? n : 0;
  // The idle limit is pulled down with the open limit and does not rise again by itself: with 2
  // idle allowed, a limit of 1 open makes it 1, and a later limit of 10 leaves it at 1.
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  // Tasks waiting in Acquire check again, as a raised limit may now let them open a connection.
  cv_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  // Declared outside the locked block so that the connections close after mu_ is released.
  std::vector<Idle> drop;
  {
    std::lock_guard l(mu_);
    maxIdle_ = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    while (static_cast<int>(idle_.size()) > maxIdle_) {
      // The front is the connection returned longest ago, since Release appends. With 4 idle and a
      // new limit of 2, the two oldest go and numOpen_ falls by 2.
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      numOpen_--;
    }
    cv_.notify_all();
  }
}

void DB::SetConnWaitLimit(Duration d) {
  std::lock_guard l(mu_);
  waitLimit_ = d;
}

void DB::SetConnMaxIdleTime(Duration d) {
  {
    std::lock_guard l(mu_);
    maxIdleTime_ = d;
  }
  // Applies the new limit at once to connections that are already idle.
  Sweep();
}

void DB::SetConnMaxLifetime(Duration d) {
  std::lock_guard l(mu_);
  maxLifetime_ = d;
}

bool DB::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

DBStats DB::Stats() const {
  std::lock_guard l(mu_);
  DBStats s;
  s.maxOpenConnections = maxOpen_;
  s.openConnections = numOpen_;
  s.idle = static_cast<int>(idle_.size());
  // Counts lent connections and also those still being opened or checked in Acquire: 5 open and 2
  // idle give 3.
  s.inUse = numOpen_ - s.idle;
  return s;
}

std::string DB::Redact(std::string_view text) const { return RedactSecrets(text, secrets_); }

// Returns an idle connection, else opens one, else waits and starts over. numOpen_ counts every
// connection that is idle, lent or being opened, so each path that drops one must lower it and
// notify.
DB::Taken DB::Acquire(const Context& ctx) {
  CancelScope wake(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::optional<TimePoint> waitUntil;  // set by the first wait for a free connection
  for (;;) {
    std::unique_lock l(mu_);
    if (closed_) throw DbClosedError();
    ctx.ThrowIfDone();
    auto now = Clock::now();
    // Newest idle connection first: the older ones are the first to expire.
    while (!idle_.empty()) {
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      bool expired = (maxIdleTime_.count() > 0 && now - it.returned >= maxIdleTime_) ||
                     (maxLifetime_.count() > 0 && now - it.created >= maxLifetime_);
      // The liveness check and the closing of a dead connection run without mu_. The connection
      // still counts in numOpen_ meanwhile, so the limit holds.
      l.unlock();
      if (!expired && it.conn->Alive()) return Taken{std::move(it.conn), it.created, it.tag};
      it.conn.reset();
      l.lock();
      numOpen_--;
      cv_.notify_all();
      // The lock was dropped above, so the handle may have been closed in between.
      if (closed_) throw DbClosedError();
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      // Reserves the place before unlocking. With a limit of 5 and 4 open, two tasks arriving
      // together cannot both connect: the first makes it 5 and the second waits.
      numOpen_++;
      l.unlock();
      try {
        auto c = connector_->Connect(ctx);
        return RunConnectHook(Taken{std::move(c), Clock::now()});
      } catch (...) {
        // Gives the reserved place back, whether connecting or the connect hook failed, and wakes
        // a waiter that can now try.
        std::lock_guard l2(mu_);
        numOpen_--;
        cv_.notify_all();
        throw;
      }
    }
    if (waitLimit_.count() <= 0) {
      // Raised under mu_, which the wait releases, so Release sees the waiter and keeps a
      // connection for it even when no idle ones are allowed.
      waiters_++;
      cv_.wait(l);
      waiters_--;
      continue;
    }
    // Fixed at the first wait, so being woken and losing the connection to another task does not
    // extend the limit: with 500 ms, a wake-up at 300 ms leaves 200.
    if (!waitUntil) waitUntil = Clock::now() + waitLimit_;
    waiters_++;
    const bool free = cv_.wait_until(l, *waitUntil) == std::cv_status::no_timeout;
    waiters_--;
    if (!free && Clock::now() >= *waitUntil) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit_).count();
      throw Error("no free database connection within " + std::to_string(ms) + " ms: all " +
                  std::to_string(maxOpen_) + " connections of the handle are in use");
    }
  }
}

void DB::SetConnectHook(std::function<void(Conn&)> hook) {
  std::lock_guard l(mu_);
  connectHook_ = std::move(hook);
}

DB::Taken DB::RunConnectHook(Taken t) {
  std::function<void(Conn&)> hook;
  {
    std::lock_guard l(mu_);
    // Copied so the hook runs without mu_; a hook that used the handle would otherwise block on
    // it.
    hook = connectHook_;
  }
  if (!hook) return t;
  // The hook gets an ordinary Conn over a temporary pinned state. Detach then takes the connection
  // back without passing through Release, so it goes to the task that asked for it and not to the
  // idle set.
  auto st = std::make_shared<PinnedState>();
  st->db = shared_from_this();
  st->taken = std::move(t);
  st->leaseHook = false;
  Conn conn(st);
  try {
    hook(conn);
  } catch (...) {
    // The connection dies with the failure: the caller sees the hook's error.
    Taken dead = st->Detach();
    dead.conn.reset();
    conn.st_.reset();
    throw;
  }
  Taken back = st->Detach();
  conn.st_.reset();
  return back;
}

void DB::SetLeaseHook(LeaseHook hook) {
  std::lock_guard l(mu_);
  leaseHook_ = std::move(hook);
}

void DB::RunLeaseHook(const Context& ctx, Taken& t) {
  LeaseHook hook;
  {
    std::lock_guard l(mu_);
    hook = leaseHook_;
  }
  if (hook) Redacted(*this, [&] { hook(ctx, *t.conn, t.tag); });
}

void DB::Release(Taken t, bool discard) {
  if (!t.conn) return;
  // Runs before mu_ is taken and before another task can pick the connection up.
  if (!discard) t.conn->Idle();
  std::unique_ptr<DriverConn> drop;
  {
    std::lock_guard l(mu_);
    auto now = Clock::now();
    bool expired = maxLifetime_.count() > 0 && now - t.created >= maxLifetime_;
    // After the limit went from 3 to 2 with 3 open, the first connection to come back is closed
    // and the count reaches 2.
    bool overLimit = maxOpen_ > 0 && numOpen_ > maxOpen_;
    bool keep = !discard && !closed_ && !expired && !overLimit && t.conn->Healthy() &&
                (waiters_ > 0 || static_cast<int>(idle_.size()) < maxIdle_);
    if (keep) {
      idle_.push_back(Idle{std::move(t.conn), t.created, now, t.tag});
    } else {
      drop = std::move(t.conn);
      numOpen_--;
    }
    cv_.notify_all();
  }
  // Closes the connection outside mu_.
  drop.reset();
  ScheduleSweep();
}

void DB::ScheduleSweep() {
  Duration after;
  {
    std::lock_guard l(mu_);
    // One pending sweep serves all idle connections, and none is planned when there is nothing to
    // expire.
    if (sweepScheduled_ || idle_.empty() || maxIdleTime_.count() <= 0 || closed_) return;
    sweepScheduled_ = true;
    after = maxIdleTime_;
  }
  // A weak reference, so a planned sweep does not keep an abandoned handle and its connections
  // alive.
  std::weak_ptr<DB> weak = weak_from_this();
  // The extra 50 ms puts the sweep past the limit. With a limit of 1000 ms, a connection returned
  // at 0 is closed at about 1050; one returned at 500 is then only 550 old, stays, and is covered
  // by the sweep planned next.
  timer::AfterFunc(after + std::chrono::milliseconds(50), [weak] {
    Go("sqlx-idle-sweep", [weak] {
      if (auto db = weak.lock()) db->Sweep();
    });
  });
}

void DB::Sweep() {
  std::vector<Idle> drop;
  {
    std::lock_guard l(mu_);
    sweepScheduled_ = false;
    auto now = Clock::now();
    if (maxIdleTime_.count() > 0) {
      // Keeps the order of the remaining connections, on which Acquire and SetMaxIdleConns depend:
      // oldest return in front.
      auto keep = std::stable_partition(idle_.begin(), idle_.end(),
                                        [&](const Idle& i) { return now - i.returned < maxIdleTime_; });
      for (auto it = keep; it != idle_.end(); ++it) drop.push_back(std::move(*it));
      idle_.erase(keep, idle_.end());
      numOpen_ -= static_cast<int>(drop.size());
      cv_.notify_all();
    }
  }
  drop.clear();
  ScheduleSweep();
}

void DB::Close() {
  std::vector<Idle> drop;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    drop = std::move(idle_);
    idle_.clear();
    numOpen_ -= static_cast<int>(drop.size());
    // Wakes waiting tasks, which then fail with DbClosedError. The idle connections in drop close
    // after the lock is gone.
    cv_.notify_all();
  }
}

std::unique_ptr<Lease> DB::TakeLease(const Context& ctx) {
  auto t = Redacted(*this, [&] { return Acquire(ctx); });
  try {
    RunLeaseHook(ctx, t);
  } catch (...) {
    // No lease owns the connection yet, so it has to be returned by hand or its place in numOpen_
    // would be lost.
    Release(std::move(t));
    throw;
  }
  return std::make_unique<PoolLease>(shared_from_this(), std::move(t));
}

Result DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = TakeLease(ctx);
  return Redacted(*this, [&] { return lease->conn()->Exec(ctx, std::string(sql), args); });
}

Rows DB::Query(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = TakeLease(ctx);
  auto rows = Redacted(*this, [&] { return lease->conn()->Query(ctx, std::string(sql), args); });
  // The lease moves into the Rows, so the connection stays lent until they are closed. Had the
  // driver thrown, the local lease would have returned it.
  return Rows(std::move(rows), std::move(lease), ctx);
}

Rows DB::QueryStream(const Context& ctx, std::string_view sql) {
  auto lease = TakeLease(ctx);
  auto rows = Redacted(*this, [&] { return lease->conn()->QueryStream(ctx, std::string(sql)); });
  return Rows(std::move(rows), std::move(lease), ctx);
}

Row DB::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  return FirstRow(Query(ctx, sql, args));
}

void DB::Ping(const Context& ctx) {
  auto lease = TakeLease(ctx);
  Redacted(*this, [&] { lease->conn()->Ping(ctx); });
}

// Does not run the lease hook itself; each statement on the Conn does so through its PinnedLease.
Conn DB::Connection(const Context& ctx) {
  auto st = std::make_shared<PinnedState>();
  st->taken = Redacted(*this, [&] { return Acquire(ctx); });
  st->db = shared_from_this();
  return Conn(std::move(st));
}

Tx DB::Begin(const Context& ctx, const TxOptions& opts) {
  auto st = std::make_shared<PinnedState>();
  st->taken = Redacted(*this, [&] { return Acquire(ctx); });
  st->db = shared_from_this();
  try {
    RunLeaseHook(ctx, st->taken);
    Redacted(*this, [&] { st->taken.conn->Begin(ctx, opts); });
  } catch (...) {
    // Nothing has locked the state yet, so this returns the connection immediately.
    st->Release();
    throw;
  }
  return Tx(std::move(st), ctx, true);
}

// ---- Conn ----

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (st_) {
    // Rows still open on the connection hold the state through their lease, so they can be read to
    // the end and the connection goes back after that.
    st_->Release();
    st_.reset();
  }
}

void Conn::Discard() {
  if (st_) {
    {
      std::lock_guard l(st_->mu);
      // Set before Release, which may hand the connection over at once or leave that to a later
      // Unlock; both read the flag.
      st_->discard = true;
    }
    st_->Release();
    st_.reset();
  }
}

const std::shared_ptr<DB>& Conn::Handle() const {
  if (!st_) throw ConnDoneError();
  return st_->db;
}

namespace {
// Blocks while another thread uses the connection and throws ConnBusyError when this thread does.
std::unique_ptr<PinnedLease> Pin(const std::shared_ptr<PinnedState>& st, const Context& ctx) {
  if (!st) throw ConnDoneError();
  return std::make_unique<PinnedLease>(st, ctx);
}
}  // namespace

Result Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = Pin(st_, ctx);
  return Redacted(*lease->db(), [&] { return lease->conn()->Exec(ctx, std::string(sql), args); });
}

Rows Conn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  auto lease = Pin(st_, ctx);
  auto rows = Redacted(*lease->db(), [&] { return lease->conn()->Query(ctx, std::string(sql), args); });
  return Rows(std::move(rows), std::move(lease), ctx);
}

Rows Conn::QueryStream(const Context& ctx, std::string_view sql) {
  auto lease = Pin(st_, ctx);
  auto rows = Redacted(*lease->db(), [&] { return lease->conn()->QueryStream(ctx, std::string(sql)); });
  return Rows(std::move(rows), std::move(lease), ctx);
}

Row Conn::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  return FirstRow(Query(ctx, sql, args));
}

void Conn::Ping(const Context& ctx) {
  auto lease = Pin(st_, ctx);
  Redacted(*lease->db(), [&] { lease->conn()->Ping(ctx); });
}

std::shared_ptr<const StatementWriter> Conn::Writer(const Context& ctx) {
  auto lease = Pin(st_, ctx);
  return lease->conn()->Writer();
}

Result Conn::ExecWritten(const Context& ctx, const std::string& text, const StatementWriter* writer,
                         const std::string& sql, const Args& args, std::shared_ptr<const StatementWriter>* after) {
  auto lease = Pin(st_, ctx);
  Result r = Redacted(*lease->db(), [&] { return lease->conn()->ExecWritten(ctx, text, writer, sql, args); });
  // Read under the same lease as the statement, so no other task can change the session in
  // between.
  if (after) *after = lease->conn()->Writer();
  return r;
}

bool Conn::InTransaction(const Context& ctx) {
  auto lease = Pin(st_, ctx);
  return lease->conn()->InTransaction();
}

Tx Conn::Begin(const Context& ctx, const TxOptions& opts) {
  auto lease = Pin(st_, ctx);
  Redacted(*lease->db(), [&] { lease->conn()->Begin(ctx, opts); });
  // The lease ends on return while the Tx shares the pinned state. Passing false leaves the
  // connection with this Conn after the transaction ends.
  return Tx(st_, ctx, false);
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<PinnedState> st, Context ctx, bool releaseOnEnd)
    : st_(std::move(st)), ctx_(std::move(ctx)), releaseOnEnd_(releaseOnEnd) {}

Tx::~Tx() {
  if (st_) {
    try {
      End(false);
    } catch (const std::exception&) {
      // A destructor must not throw; the rollback ends with the connection.
    }
  }
}

const std::shared_ptr<DB>& Tx::Handle() const {
  if (!st_) throw TxDoneError();
  return st_->db;
}

Result Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  // Checked before Pin, which would report the missing state as ConnDoneError.
  if (!st_) throw TxDoneError();
  auto lease = Pin(st_, ctx);
  return Redacted(*lease->db(), [&] { return lease->conn()->Exec(ctx, std::string(sql), args); });
}

Rows Tx::Query(const Context& ctx, std::string_view sql, const Args& args) {
  if (!st_) throw TxDoneError();
  auto lease = Pin(st_, ctx);
  auto rows = Redacted(*lease->db(), [&] { return lease->conn()->Query(ctx, std::string(sql), args); });
  return Rows(std::move(rows), std::move(lease), ctx);
}

Row Tx::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  return FirstRow(Query(ctx, sql, args));
}

bool Tx::Active(const Context& ctx) {
  if (!st_) return false;
  auto lease = Pin(st_, ctx);
  return lease->conn()->InTransaction();
}

bool Tx::Aborted(const Context& ctx) {
  if (!st_) return false;
  auto lease = Pin(st_, ctx);
  return lease->conn()->TransactionFailed();
}

void Tx::Commit() { End(true); }
void Tx::Rollback() { End(false); }

// Ends the transaction at most once and then returns the connection if this Tx owns it. A failure
// is kept until that is done and thrown last.
void Tx::End(bool commit) {
  if (!st_) throw TxDoneError();
  // Taken out first, so a second Commit or Rollback throws TxDoneError and the destructor has
  // nothing left to do, even if this attempt fails.
  auto st = std::move(st_);
  st_.reset();
  // The transaction's own context may have ended (that is what rolls it
  // back); the closing statement still has to reach the server.
  Context bg;
  std::exception_ptr err;
  bool ended = false;
  try {
    PinnedLease lease(st, bg);
    // A commit after the context has ended becomes a rollback, and the caller gets the context's
    // error. ended is set before that throw because the connection is in a known state and can be
    // reused.
    if (commit && ctx_.Done()) {
      lease.conn()->Rollback(bg);
      ended = true;
      ctx_.ThrowIfDone();
    }
    Redacted(*st->db, [&] {
      if (commit)
        lease.conn()->Commit(bg);
      else
        lease.conn()->Rollback(bg);
    });
    ended = true;
  } catch (...) {
    err = std::current_exception();
  }
  // Also reached when the lease could not be had. If this thread still has Rows open, PinnedLease
  // throws ConnBusyError, the Release below only marks the connection, and closing the Rows then
  // closes it.
  if (!ended) st->discard = true;
  if (releaseOnEnd_) st->Release();
  if (err) std::rethrow_exception(err);
}

}  // namespace tolvan::sqlx
