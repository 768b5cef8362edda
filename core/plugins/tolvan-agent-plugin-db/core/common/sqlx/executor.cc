/*
 * Runs SQL for callers that want results as heap objects behind an interface. One template adapts
 * a handle, a transaction or a pinned connection: it forwards each call with a stored context,
 * while the shared DB supplies the driver name and placeholder style. The NewExecutor overloads
 * choose the target. SqlExecutorImpl instead takes a context per call and sends every statement
 * through its one connection, so session state carries over between calls.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx {

namespace {

// The same adapter over anything with Exec, Query and QueryRow taking a
// context: a handle, a transaction, a pinned connection. The interface has
// no context of its own, so the calls run unbounded.
template <typename Target>
class Executor : public SqlxExecutor {
 public:
  // Without a context argument a default one is stored; a given one applies to every later call,
  // so once it is cancelled it affects them all.
  Executor(Target* t, std::shared_ptr<DB> db, Context ctx = {}) : t_(t), db_(std::move(db)), ctx_(std::move(ctx)) {}

  std::pair<std::string, Args> BindNamed(const std::string& sql, const std::map<std::string, Value>& arg) override {
    // The sqlx:: prefix is needed, as the plain name would find this member function instead of
    // the free one. Rebind below does the same.
    return sqlx::BindNamed(db_->Bind(), sql, arg);
  }
  std::string DriverName() const override { return db_->DriverName(); }
  std::unique_ptr<Result> Exec(const std::string& sql, const Args& args) override {
    return std::make_unique<Result>(t_->Exec(ctx_, sql, args));
  }
  void Get(Dest& dest, const std::string& sql, const Args& args) override {
    Row r = t_->QueryRow(ctx_, sql, args);
    dest.ScanRow(r.ColumnTypes(), r.Values());
  }
  std::unique_ptr<Rows> Query(const std::string& sql, const Args& args) override {
    return std::make_unique<Rows>(t_->Query(ctx_, sql, args));
  }
  std::unique_ptr<Row> QueryRowx(const std::string& sql, const Args& args) override {
    return std::make_unique<Row>(t_->QueryRow(ctx_, sql, args));
  }
  std::unique_ptr<Rows> Queryx(const std::string& sql, const Args& args) override { return Query(sql, args); }
  std::string Rebind(const std::string& sql) const override { return sqlx::Rebind(db_->Bind(), sql); }
  // Hands rows to dest one at a time. An empty result makes no call to it, and an error midway
  // leaves it with the rows scanned so far.
  void Select(Dest& dest, const std::string& sql, const Args& args) override {
    Rows rows = t_->Query(ctx_, sql, args);
    while (rows.Next()) dest.ScanRow(rows.ColumnTypes(), rows.Values());
  }

 private:
  // Not owned. For a DB target db_ keeps it alive; a Tx or Conn must outlive the executor and stay
  // at the same address.
  Target* t_;
  std::shared_ptr<DB> db_;
  Context ctx_;
};

}  // namespace

std::unique_ptr<SqlxExecutor> NewExecutor(std::shared_ptr<DB> db) {
  // The pointer is read while db still holds it; db then moves into the executor, which keeps the
  // target alive.
  DB* raw = db.get();
  return std::make_unique<Executor<DB>>(raw, std::move(db));
}
std::unique_ptr<SqlxExecutor> NewExecutor(std::shared_ptr<DB> db, Context ctx) {
  DB* raw = db.get();
  return std::make_unique<Executor<DB>>(raw, std::move(db), std::move(ctx));
}
std::unique_ptr<SqlxExecutor> NewExecutor(Tx& tx) { return std::make_unique<Executor<Tx>>(&tx, tx.Handle()); }
std::unique_ptr<SqlxExecutor> NewExecutor(Tx& tx, Context ctx) {
  return std::make_unique<Executor<Tx>>(&tx, tx.Handle(), std::move(ctx));
}
std::unique_ptr<SqlxExecutor> NewExecutor(Conn& conn) { return std::make_unique<Executor<Conn>>(&conn, conn.Handle()); }

// Failures are swallowed here, so a caller who needs to see them must call Close first.
SqlExecutorImpl::~SqlExecutorImpl() {
  try {
    Close();
  } catch (const std::exception&) {
    // A destructor must not throw.
  }
}

// The connection closes before the handle it came from. The destructor calls this again after an
// explicit Close, and DB_ may be null.
void SqlExecutorImpl::Close() {
  Conn_.Close();
  if (DB_) DB_->Close();
}

std::unique_ptr<Result> SqlExecutorImpl::ExecContext(const Context& ctx, const std::string& sql, const Args& args) {
  return std::make_unique<Result>(Conn_.Exec(ctx, sql, args));
}

void SqlExecutorImpl::PingContext(const Context& ctx) { Conn_.Ping(ctx); }

bool SqlExecutorImpl::InTransaction(const Context& ctx) { return Conn_.InTransaction(ctx); }

std::shared_ptr<const StatementWriter> SqlExecutorImpl::Writer(const Context& ctx) { return Conn_.Writer(ctx); }

std::unique_ptr<Result> SqlExecutorImpl::ExecWritten(const Context& ctx, const std::string& text,
                                                     const StatementWriter* writer, const std::string& sql,
                                                     const Args& args,
                                                     std::shared_ptr<const StatementWriter>* after) {
  return std::make_unique<Result>(Conn_.ExecWritten(ctx, text, writer, sql, args, after));
}

std::unique_ptr<Rows> SqlExecutorImpl::QueryContext(const Context& ctx, const std::string& sql, const Args& args) {
  return std::make_unique<Rows>(Conn_.Query(ctx, sql, args));
}

std::unique_ptr<Rows> SqlExecutorImpl::QueryStreamContext(const Context& ctx, const std::string& sql) {
  return std::make_unique<Rows>(Conn_.QueryStream(ctx, sql));
}

}  // namespace tolvan::sqlx
