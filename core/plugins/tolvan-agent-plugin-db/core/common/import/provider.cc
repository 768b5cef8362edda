#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <tuple>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/runtime/worker_pool.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::imports {

namespace {

Error Reason(const std::string& sql, const std::exception& e) { return Error(sql + ",reason:" + e.what()); }

bool IsWholeBase64(const std::string& text) {
  try {
    util::Base64StdDecode(text);
    return true;
  } catch (const std::exception&) {
    return false;  // the answer itself: not the export's form
  }
}

// A workbook cell of a binary column is Base64 (the export's own form) only
// when the whole cell is; other text stands for its own bytes, carried on as
// their Base64. nullopt: the rows as they are.
std::optional<std::vector<TextRow>> BinaryCellsAsBase64(const sqlutil::Columns& columns,
                                                        const std::vector<TextRow>& rows) {
  std::optional<std::vector<TextRow>> out;
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t k = 0; k < rows[r].size() && k < columns.size(); k++) {
      const std::string& cell = rows[r][k];
      if (cell.empty() || columns[k]->GetFormatType() != mapper::FieldFormatType::Binary || IsWholeBase64(cell))
        continue;
      if (!out) out = rows;
      (*out)[r][k] = util::Base64StdEncode(cell);
    }
  }
  return out;
}

}  // namespace

// A group's connection: one of its own handle, so that what a bulk load sets
// on the session (autocommit, foreign key checks, the replication role)
// leaves with it when Close closes it.
struct BaseImportProvider::GroupConn {
  Handle db;
  sqlx::Conn conn;
  bool fresh = true;
  size_t applied = 0;  // the session statements run on it
  ~GroupConn() {
    try {
      conn.Discard();
    } catch (const std::exception& e) {
      log::Warn("import: close a group connection: {}", e.what());
    }
    db->Close();
  }
};

// The background batches of a sheet: built in turn by a builder of their
// own, then run in the order they were handed over by one runner thread,
// which takes the next batch as soon as the last one ends. (Workers taking
// turns at the connection would each have to be woken first, and the server
// would wait for that between statements.) A built batch waits for room
// while the runner is more than kWindow batches behind, so the builder, and
// through the submit rule the reading, slow down with the server.
struct BaseImportProvider::InsertQueue {
  static constexpr uint64_t kWindow = 4;
  struct Item {
    Context ctx;
    PreparedInsert insert;
    std::exception_ptr failure;
    ErrorFunc errFn;
    DoneFunc done;  // none: a batch that was never submitted
  };
  std::mutex mu;
  // The runner waits on its own for the next batch, and a batch's builder
  // for its ticket's room: the ticket that fits next is known, and a wake-up
  // shared by all would have them queue for the lock with the runner while
  // the server waits.
  std::condition_variable readyCv;
  std::map<uint64_t, std::condition_variable*> roomWaiters;
  uint64_t handed = 0;  // tickets given out
  uint64_t next = 0;    // the ticket that runs next
  std::map<uint64_t, Item> ready;
  // Batches that ran, freed by the builder (TakeSpent): freeing a batch's
  // values on the runner would keep the server waiting for the next one.
  std::vector<Item> spent;
  bool closing = false;
  // One worker each. A batch is built in a fraction of the time the server
  // takes to insert it, so one builder keeps ahead; more would only wake
  // more threads beside the runner and the server at every batch.
  std::unique_ptr<WorkerPool> builder;
  std::unique_ptr<WorkerPool> runner;  // Run

  uint64_t Ticket() {
    std::lock_guard l(mu);
    return handed++;
  }
  std::vector<Item> TakeSpent() {
    std::lock_guard l(mu);
    return std::exchange(spent, {});
  }
  void Put(uint64_t ticket, Item item) {
    std::unique_lock l(mu);
    if (ticket >= next + kWindow) {
      std::condition_variable room;
      roomWaiters.emplace(ticket, &room);
      room.wait(l, [&] { return ticket < next + kWindow; });
      roomWaiters.erase(ticket);
    }
    ready.emplace(ticket, std::move(item));
    if (ticket == next) readyCv.notify_one();
  }
  // Runs what was handed over, then ends.
  void Finish() {
    // Every batch handed over is built and queued once the builder stops.
    if (builder) builder->StopWait();
    {
      std::lock_guard l(mu);
      closing = true;
      readyCv.notify_one();
    }
    if (runner) runner->StopWait();
  }
  void Run(BaseImportProvider& p) {
    for (;;) {
      Item item;
      {
        std::unique_lock l(mu);
        readyCv.wait(l, [&] { return ready.count(next) || (closing && next == handed); });
        auto it = ready.find(next);
        if (it == ready.end()) return;
        item = std::move(it->second);
        ready.erase(it);
      }
      if (item.done) {
        try {
          if (item.failure) std::rethrow_exception(item.failure);
          p.RunInsert(item.ctx, item.insert, false);
        } catch (const std::exception& e) {
          item.errFn(e);
        }
      }
      DoneFunc done = std::move(item.done);
      {
        std::lock_guard l(mu);
        next++;
        spent.push_back(std::move(item));
        // The one ticket that fits now.
        if (auto w = roomWaiters.find(next + kWindow - 1); w != roomWaiters.end()) w->second->notify_one();
      }
      if (done) done();
    }
  }
};

BaseImportProvider::BaseImportProvider(DBType dbType, std::string dbName, std::string schemaName,
                                       std::string tableName, std::shared_ptr<pool::DBPool> dbPool,
                                       AsyncExecFn asyncExecFn, sqlutil::Columns columns,
                                       AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn)
    : columns_(std::move(columns)),
      dbUtil_(sqlutil::GetInstance(dbType)),
      dbName_(std::move(dbName)),
      schemaName_(std::move(schemaName)),
      tableName_(std::move(tableName)),
      dbPool_(std::move(dbPool)),
      hookInsertFn_(std::move(hookInsertFn)),
      asyncExecFn_(std::move(asyncExecFn)),
      asyncExecParamsFn_(std::move(asyncExecParamsFn)) {
  for (const auto& c : columns_)
    if (!c->IsImmutable()) useful_ = true;
}

BaseImportProvider::~BaseImportProvider() { Close(); }

DBType BaseImportProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

void BaseImportProvider::Init() {
  auto conn = dbPool_->TempRawConn(Context::Background(), target());
  try {
    db_ = dbPool_->Get(target());
    const std::string init = dbUtil_->Dialect().GetInitSchemaSql(schemaName_);
    if (!init.empty()) conn->ExecContext(Context::Background(), init, {});
  } catch (...) {
    conn->Close();
    throw;
  }
  dbConn_ = std::move(conn);
  const std::string fk = dbUtil_->Dialect().GetDisableForeignKey(true, schemaName_);
  if (!fk.empty()) {
    try {
      dbConn_->ExecContext(Context::Background(), fk, {});
    } catch (const std::exception& e) {
      log::Info("import: {}: {}", fk, e.what());
    }
  }
  try {
    setWriter(dbConn_->Writer(Context::Background()));
  } catch (const std::exception& e) {
    // The statements are then written as they run.
    log::Info("import: statement writer: {}", e.what());
  }
}

void BaseImportProvider::setWriter(std::shared_ptr<const sqlx::StatementWriter> w) {
  std::lock_guard l(writerMu_);
  writer_ = std::move(w);
}

void BaseImportProvider::Close() {
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<InsertQueue> inserts;
  {
    std::lock_guard l(poolMu_);
    pool = std::move(pool_);
    inserts = std::move(inserts_);
  }
  // Every batch is built and queued once the workers have stopped.
  if (pool) pool->StopWait();
  if (inserts) inserts->Finish();
  {
    std::lock_guard l(groupMu_);
    idleGroupConns_.clear();
  }
  std::lock_guard l(connMu_);
  if (dbConn_) {
    try {
      dbConn_->Close();
    } catch (const std::exception& e) {
      log::Warn("import: close the connection: {}", e.what());
    }
    dbConn_.reset();
  }
}

void BaseImportProvider::ExecSql(const Context& ctx, const std::string& statement) {
  std::lock_guard l(connMu_);
  if (!dbConn_) throw Error("import: not initialised");
  try {
    dbConn_->ExecContext(ctx, statement, {});
  } catch (const std::exception& e) {
    throw Reason(statement, e);
  }
}

void BaseImportProvider::Insert(const Context& ctx, const std::vector<TextRow>& rows, bool insertOrUpdate) {
  PreparedInsert p;
  std::tie(p.sql, p.args) = build(rows, insertOrUpdate);
  RunInsert(ctx, p, insertOrUpdate);
}

std::pair<std::string, std::vector<sqlx::Value>> BaseImportProvider::build(const std::vector<TextRow>& rows,
                                                                           bool insertOrUpdate) {
  if (!useful_) throw Error("illegal input");
  auto binary = BinaryCellsAsBase64(columns_, rows);
  auto out = dbUtil_->GetInsertSQLWithDefaults(schemaName_, tableName_, insertOrUpdate, columns_, binary ? *binary : rows);
  if (hookInsertFn_) out.first = hookInsertFn_(db_, out.first, schemaName_, tableName_);
  return out;
}

PreparedInsert BaseImportProvider::PrepareInsert(std::vector<TextRow> rows, bool insertOrUpdate) {
  PreparedInsert p;
  std::tie(p.sql, p.args) = build(rows, insertOrUpdate);
  if (p.sql.empty() || hookInsertFn_) return p;
  {
    std::lock_guard l(writerMu_);
    p.writer = writer_;
  }
  if (!p.writer) return p;
  try {
    p.text = p.writer->Write(p.sql, p.args);
  } catch (const std::exception&) {
    // Written again when it runs, which reports the failure in its turn.
    p.text.clear();
    p.writer.reset();
  }
  return p;
}

void BaseImportProvider::RunInsert(const Context& ctx, const PreparedInsert& insert, bool) {
  if (insert.sql.empty()) return;
  std::lock_guard l(connMu_);
  if (!dbConn_) throw Error("import: not initialised");
  try {
    if (insert.writer) {
      std::shared_ptr<const sqlx::StatementWriter> after;
      dbConn_->ExecWritten(ctx, insert.text, insert.writer.get(), insert.sql, insert.args, &after);
      if (after != insert.writer) setWriter(std::move(after));
    } else {
      dbConn_->ExecContext(ctx, insert.sql, insert.args);
    }
  } catch (const std::exception& e) {
    throw Reason(insert.sql, e);
  }
}

namespace {

// The only back-pressure on the reading: beyond twice the pool's number of
// workers of waiting tasks, the reader waits for its own.
void SubmitTo(WorkerPool& pool, std::function<void()> task) {
  if (pool.WaitingQueueSize() > 2 * size_t(std::max(1, pool::PoolMax()))) {
    pool.SubmitWait(std::move(task));
  } else {
    pool.Submit(std::move(task));
  }
}

}  // namespace

void BaseImportProvider::submit(std::function<void()> task) {
  WorkerPool* pool;
  {
    std::lock_guard l(poolMu_);
    if (!pool_) pool_ = std::make_unique<WorkerPool>(size_t(std::max(1, pool::PoolMax())));
    pool = pool_.get();
  }
  SubmitTo(*pool, std::move(task));
}

void BaseImportProvider::InsertAsync(const Context& ctx, std::vector<TextRow> rows, bool insertOrUpdate,
                                     const ErrorFunc& errFn, const DoneFunc& done) {
  if (asyncExecParamsFn_) {
    if (!useful_) {
      errFn(Error("illegal input"));
      return done();
    }
    auto [sql, args] = build(rows, insertOrUpdate);
    if (sql.empty()) return done();
    return asyncExecParamsFn_(ctx, sql, args, done, errFn);
  }
  InsertQueue& q = insertQueue();
  const uint64_t ticket = q.Ticket();
  try {
    SubmitTo(*q.builder, [this, &q, ticket, ctx, rows = std::move(rows), insertOrUpdate, errFn, done]() mutable {
      q.TakeSpent().clear();
      InsertQueue::Item item{ctx, {}, nullptr, errFn, done};
      try {
        item.insert = PrepareInsert(std::move(rows), insertOrUpdate);
      } catch (...) {
        // Reported in its turn, after the batches before it.
        item.failure = std::current_exception();
      }
      q.Put(ticket, std::move(item));
    });
  } catch (...) {
    // The batches after it must not wait for its turn.
    q.Put(ticket, InsertQueue::Item{});
    throw;
  }
}

BaseImportProvider::InsertQueue& BaseImportProvider::insertQueue() {
  std::lock_guard l(poolMu_);
  if (!inserts_) {
    inserts_ = std::make_unique<InsertQueue>();
    inserts_->builder = std::make_unique<WorkerPool>(1);
    inserts_->runner = std::make_unique<WorkerPool>(1);
    inserts_->runner->Submit([this, q = inserts_.get()] { q->Run(*this); });
  }
  return *inserts_;
}

void BaseImportProvider::BatchExecSqlAsync(const Context& ctx, std::vector<std::string> statements,
                                           bool continueOnError, const ErrorFunc& errFn, const DoneFunc& done) {
  if (asyncExecFn_) return asyncExecFn_(ctx, statements, continueOnError, done, errFn);
  submit([this, ctx, statements = std::move(statements), continueOnError, errFn, done] {
    try {
      runGroup(ctx, statements, continueOnError, errFn);
    } catch (const std::exception& e) {
      errFn(e);
    }
    done();
  });
}

std::unique_ptr<BaseImportProvider::GroupConn> BaseImportProvider::takeGroupConn() {
  {
    std::lock_guard l(groupMu_);
    if (!idleGroupConns_.empty()) {
      auto c = std::move(idleGroupConns_.back());
      idleGroupConns_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<GroupConn>();
  c->db = dbPool_->TempConn(target());
  try {
    c->conn = c->db->Connection(Context::Background());
  } catch (...) {
    c->db->Close();
    throw;
  }
  return c;
}

void BaseImportProvider::giveGroupConn(std::unique_ptr<GroupConn> c) {
  std::lock_guard l(groupMu_);
  idleGroupConns_.push_back(std::move(c));
}

bool BaseImportProvider::UndoesFailedGroup() const {
  return !asyncExecFn_ && dbUtil_->Dialect().SupportTransactions();
}

bool BaseImportProvider::KeepSessionStatement(const std::string& statement) {
  if (asyncExecFn_) return false;
  std::lock_guard l(groupMu_);
  if (session_.size() >= kSessionStatements || sessionBytes_ + statement.size() > kSessionBytes) return false;
  session_.push_back(statement);
  sessionBytes_ += statement.size();
  return true;
}

void BaseImportProvider::runGroup(const Context& ctx, const std::vector<std::string>& statements,
                                  bool continueOnError, const ErrorFunc& errFn) {
  auto gc = takeGroupConn();
  auto& conn = gc->conn;
  // Session statements run before the transaction: one that fails (a role
  // without the right to change the replication role) would otherwise abort
  // every statement of the group on servers that abort a failed transaction.
  if (gc->fresh) {
    for (const std::string& s :
         {dbUtil_->Dialect().GetInitSchemaSql(schemaName_), dbUtil_->Dialect().GetOptimalExecBegin(schemaName_)}) {
      if (s.empty()) continue;
      try {
        conn.Exec(Context::Background(), s);
      } catch (const std::exception& e) {
        log::Info("import: {}: {}", s, e.what());
      }
    }
    gc->fresh = false;
  }
  // The script's own settings come after ours and win over them. A group
  // that cannot see them runs nothing.
  std::vector<std::string> todo;
  {
    std::lock_guard l(groupMu_);
    todo.assign(session_.begin() + long(gc->applied), session_.end());
  }
  for (const auto& s : todo) {
    conn.Exec(ctx, s);
    gc->applied++;
  }
  // A server without transactions: each statement stands alone, the first
  // failure ends the group unless the import goes on after errors.
  if (!dbUtil_->Dialect().SupportTransactions()) {
    for (const auto& one : statements) {
      try {
        conn.Exec(ctx, one);
      } catch (const std::exception& e) {
        errFn(Reason(one, e));
        if (!continueOnError) break;
      }
    }
    giveGroupConn(std::move(gc));
    return;
  }
  // A group that the server chose as a deadlock's victim was rolled back
  // whole, and the server asks for it to be run again: it runs again from
  // its start, a few times, before its failure is reported. Its failures are
  // held until it ends so that an undone attempt reports none.
  for (int attempt = 1;; attempt++) {
    std::vector<Error> errors;
    const bool victim = runGroupTx(ctx, conn, statements, continueOnError, errors);
    if (!victim || attempt == kDeadlockAttempts || ctx.Done()) {
      for (const auto& e : errors) errFn(e);
      break;
    }
    log::Info("import: group of {} statements was a deadlock's victim, run again ({} of {})", statements.size(),
              attempt + 1, kDeadlockAttempts);
    ctx.WaitFor(std::chrono::milliseconds(20 * attempt));
  }
  giveGroupConn(std::move(gc));
}

namespace {

// The server rolled the whole transaction back to break a deadlock (SQLSTATE
// 40001 for MySQL's and SQL Server's deadlocks, 40P01 for PostgreSQL's).
bool DeadlockVictim(const std::exception& e) {
  const auto* db = FindError<sqlx::DbError>(e);
  return db && (db->sqlState() == "40001" || db->sqlState() == "40P01");
}

// MySQL's deadlock (1213) undoes only what its transactional engines did: a
// change to a MyISAM, Aria or MEMORY table stays, which the rollback says
// with its warning 1196 ("Some non-transactional changed tables couldn't be
// rolled back") among the failed statement's. Such a group cannot run again.
bool UndoneWhole(const std::exception& e, sqlx::Tx& tx, const Context& ctx) {
  const auto* db = FindError<sqlx::DbError>(e);
  if (!db || db->code() != 1213) return true;
  try {
    sqlx::Rows warnings = tx.Query(ctx, "SHOW WARNINGS");
    bool kept = false;
    while (warnings.Next()) {
      const auto& row = warnings.Values();
      kept = kept || (row.size() > 1 && row[1].ToString() == "1196");
    }
    return !kept;
  } catch (const std::exception& again) {
    log::Info("import: warnings of a deadlock: {}", again.what());
    return false;
  }
}

}  // namespace

bool BaseImportProvider::runGroupTx(const Context& ctx, sqlx::Conn& conn, const std::vector<std::string>& statements,
                                    bool continueOnError, std::vector<Error>& errors) {
  bool victim = false;
  // Reads inside the INSERTs see committed rows only: the server's own level.
  sqlx::Tx tx = conn.Begin(ctx, sqlx::TxOptions{});
  // Called at once after the failure, before any other statement: the
  // failed statement's warnings are the server's last.
  bool failed = false;
  auto report = [&](Error e, const std::exception& cause) {
    // A deadlock ends the transaction either way: nothing after it would be
    // part of the group's.
    if (DeadlockVictim(cause)) (UndoneWhole(cause, tx, ctx) ? victim : failed) = true;
    errors.push_back(std::move(e));
  };
  const auto packed = dbUtil_->MergeSQL(statements, kPackedTextLimit);
  struct SavepointFailure : Error {
    using Error::Error;
  };
  auto savepoint = [&](const char* sql) {
    try {
      tx.Exec(ctx, sql);
    } catch (const std::exception& e) {
      throw SavepointFailure(std::string(sql) + ": " + e.what());
    }
  };
  // One text under a savepoint: a failure undoes it alone and is rethrown.
  auto runUndoable = [&](const std::string& text) {
    savepoint("SAVEPOINT tolvan_import");
    try {
      tx.Exec(ctx, text);
    } catch (const std::exception& e) {
      // A deadlock took the whole transaction, savepoint and all.
      if (DeadlockVictim(e)) throw;
      savepoint("ROLLBACK TO SAVEPOINT tolvan_import");
      throw;
    }
    savepoint("RELEASE SAVEPOINT tolvan_import");
  };
  for (size_t i = 0; i < packed.size() && !failed && !victim; i++) {
    const auto& text = packed[i];
    if (!continueOnError) {
      try {
        tx.Exec(ctx, text);
      } catch (const std::exception& e) {
        // The whole group is undone (the caller names its lines).
        report(Reason(text, e), e);
        failed = true;
      }
      continue;
    }
    // With continueOnError only a failing statement is skipped: a packed
    // text that fails is undone and its statements run one by one, each
    // failure named by its own statement.
    try {
      try {
        runUndoable(text);
        continue;
      } catch (const SavepointFailure&) {
        throw;
      } catch (const std::exception& e) {
        auto each = dbUtil_->Split(text);
        if (each.size() <= 1 || DeadlockVictim(e)) {
          report(Reason(text, e), e);
          continue;
        }
        for (const auto& one : each) {
          try {
            runUndoable(one);
          } catch (const SavepointFailure&) {
            throw;
          } catch (const std::exception& again) {
            report(Reason(one, again), again);
            if (victim || failed) break;
          }
        }
      }
    } catch (const SavepointFailure& e) {
      errors.push_back(e);
      failed = true;
    }
  }
  if (victim || (failed && !continueOnError)) {
    try {
      tx.Rollback();
    } catch (const std::exception& e) {
      log::Warn("import: rollback: {}", e.what());
    }
  } else {
    try {
      tx.Commit();
    } catch (const std::exception& e) {
      report(Error(std::string("commit: ") + e.what()), e);
    }
  }
  return victim;
}

ImportProviderPtr NewBaseImportProvider(DBType dbType, const std::string& dbName, const std::string& schemaName,
                                        const std::string& tableName, const std::shared_ptr<pool::DBPool>& dbPool,
                                        AsyncExecFn asyncExecFn, sqlutil::Columns columns,
                                        AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn) {
  return std::make_shared<BaseImportProvider>(dbType, dbName, schemaName, tableName, dbPool, std::move(asyncExecFn),
                                              std::move(columns), std::move(asyncExecParamsFn),
                                              std::move(hookInsertFn));
}

ImportProviderPtr NewBaseImportSqlProvider(DBType dbType, const std::string& dbName, const std::string& schemaName,
                                           const std::shared_ptr<pool::DBPool>& dbPool, AsyncExecFn asyncExecFn) {
  return std::make_shared<BaseImportProvider>(dbType, dbName, schemaName, "", dbPool, std::move(asyncExecFn),
                                              sqlutil::Columns{}, AsyncExecParamsFn{}, HookInsertFn{});
}

std::vector<ImportProviderPtr> NewBaseImportProviders(DBType dbType, const std::string& dbName,
                                                      const std::string& schemaName,
                                                      const std::vector<std::string>& tables,
                                                      const std::shared_ptr<pool::DBPool>& dbPool,
                                                      const ImportColumnReader& columnReader, AsyncExecFn asyncExecFn,
                                                      AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn) {
  const std::string target = dbName.empty() ? schemaName : dbName;
  auto util = sqlutil::GetInstance(dbType);
  // The schema statement and the reading on one connection: on a handle of
  // several connections the reading could run on another one.
  Handle db = dbPool->Get(target);
  sqlx::Conn conn = db->Connection(Context::Background());
  const std::string init = util->Dialect().GetInitSchemaSql(schemaName);
  std::map<std::string, sqlutil::Columns> columns;
  try {
    if (!init.empty()) conn.Exec(Context::Background(), init);
    auto exec = sqlx::NewExecutor(conn);
    if (columnReader) columns = columnReader(*exec, schemaName, tables);
  } catch (...) {
    conn.Discard();
    throw;
  }
  // The search path it set must not reach the handle's other users.
  if (init.empty()) {
    conn.Close();
  } else {
    conn.Discard();
  }
  std::vector<ImportProviderPtr> out;
  for (const auto& t : tables) {
    auto it = columns.find(t);
    out.push_back(NewBaseImportProvider(dbType, dbName, schemaName, t, dbPool, asyncExecFn,
                                        it == columns.end() ? sqlutil::Columns{} : it->second, asyncExecParamsFn,
                                        hookInsertFn));
  }
  return out;
}

}  // namespace tolvan::imports
