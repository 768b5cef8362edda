#include <tuple>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/runtime/worker_pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::imports {

namespace {

Error Reason(const std::string& sql, const std::exception& e) { return Error(sql + ",reason:" + e.what()); }

}  // namespace

// A group's connection: one of its own handle, so that what a bulk load sets
// on the session (autocommit, foreign key checks, the replication role)
// leaves with it when Close closes it.
struct BaseImportProvider::GroupConn {
  Handle db;
  sqlx::Conn conn;
  ~GroupConn() {
    try {
      conn.Discard();
    } catch (const std::exception& e) {
      log::Warn("import: close a group connection: {}", e.what());
    }
    db->Close();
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
    const std::string init = dbUtil_->GetInitSchemaSql(schemaName_);
    if (!init.empty()) conn->ExecContext(Context::Background(), init, {});
  } catch (...) {
    conn->Close();
    throw;
  }
  dbConn_ = std::move(conn);
  const std::string fk = dbUtil_->GetDisableForeignKey(true, schemaName_);
  if (!fk.empty()) {
    try {
      dbConn_->ExecContext(Context::Background(), fk, {});
    } catch (const std::exception& e) {
      log::Info("import: {}: {}", fk, e.what());
    }
  }
}

void BaseImportProvider::Close() {
  std::unique_ptr<WorkerPool> pool;
  {
    std::lock_guard l(poolMu_);
    pool = std::move(pool_);
  }
  if (pool) pool->StopWait();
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

std::pair<std::string, std::vector<sqlutil::Arg>> BaseImportProvider::build(const std::vector<TextRow>& rows,
                                                                             bool insertOrUpdate) {
  if (!useful_) throw Error("illegal input");
  auto out = dbUtil_->GetInsertSQLWithDefaults(schemaName_, tableName_, insertOrUpdate, columns_, rows);
  if (hookInsertFn_) out.first = hookInsertFn_(db_, out.first, schemaName_, tableName_);
  return out;
}

PreparedInsert BaseImportProvider::PrepareInsert(std::vector<TextRow> rows, bool insertOrUpdate) {
  PreparedInsert p;
  std::tie(p.sql, p.args) = build(rows, insertOrUpdate);
  return p;
}

void BaseImportProvider::RunInsert(const Context& ctx, const PreparedInsert& insert, bool) {
  if (insert.sql.empty()) return;
  std::lock_guard l(connMu_);
  if (!dbConn_) throw Error("import: not initialised");
  try {
    dbConn_->ExecContext(ctx, insert.sql, insert.args);
  } catch (const std::exception& e) {
    throw Reason(insert.sql, e);
  }
}

void BaseImportProvider::submit(std::function<void()> task) {
  WorkerPool* pool;
  {
    std::lock_guard l(poolMu_);
    if (!pool_) pool_ = std::make_unique<WorkerPool>(size_t(std::max(1, pool::PoolMax.load())));
    pool = pool_.get();
  }
  // The only back-pressure on the reading: beyond twice the workers' number
  // of waiting tasks, the reader waits for its own.
  if (pool->WaitingQueueSize() > 2 * size_t(std::max(1, pool::PoolMax.load()))) {
    pool->SubmitWait(std::move(task));
  } else {
    pool->Submit(std::move(task));
  }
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
  submit([this, ctx, rows = std::move(rows), insertOrUpdate, errFn, done] {
    try {
      Insert(ctx, rows, insertOrUpdate);
    } catch (const std::exception& e) {
      errFn(e);
    }
    done();
  });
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

void BaseImportProvider::runGroup(const Context& ctx, const std::vector<std::string>& statements,
                                  bool continueOnError, const ErrorFunc& errFn) {
  auto gc = takeGroupConn();
  auto& conn = gc->conn;
  // Session statements run before the transaction: one that fails (a role
  // without the right to change the replication role) would otherwise abort
  // every statement of the group on servers that abort a failed transaction.
  for (const std::string& s : {dbUtil_->GetInitSchemaSql(schemaName_), dbUtil_->GetOptimalExecBegin(schemaName_)}) {
    if (s.empty()) continue;
    try {
      conn.Exec(Context::Background(), s);
    } catch (const std::exception& e) {
      log::Info("import: {}: {}", s, e.what());
    }
  }
  sqlx::TxOptions o;
  o.isolation = sqlx::IsolationLevel(dbUtil_->GetDefaultIsolation());
  sqlx::Tx tx = conn.Begin(ctx, o);
  const auto packed = dbUtil_->MergeSQL(statements, kPackedTextLimit);
  bool failed = false;
  for (size_t i = 0; i < packed.size(); i++) {
    const auto& text = packed[i];
    try {
      // With continueOnError a failed text is undone alone, so that the
      // group's other texts still commit.
      if (continueOnError) tx.Exec(ctx, "SAVEPOINT tolvan_import");
      tx.Exec(ctx, text);
      if (continueOnError) tx.Exec(ctx, "RELEASE SAVEPOINT tolvan_import");
    } catch (const std::exception& e) {
      if (continueOnError) {
        errFn(Reason(text, e));
        try {
          tx.Exec(ctx, "ROLLBACK TO SAVEPOINT tolvan_import");
        } catch (const std::exception& again) {
          errFn(Error(std::string("rollback to savepoint: ") + again.what()));
          failed = true;
          break;
        }
        continue;
      }
      // Without continueOnError the whole group is undone (the caller names
      // its lines).
      errFn(Reason(text, e));
      failed = true;
      break;
    }
  }
  if (failed && !continueOnError) {
    try {
      tx.Rollback();
    } catch (const std::exception& e) {
      log::Warn("import: rollback: {}", e.what());
    }
  } else {
    try {
      tx.Commit();
    } catch (const std::exception& e) {
      errFn(Error(std::string("commit: ") + e.what()));
    }
  }
  giveGroupConn(std::move(gc));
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
  const std::string init = util->GetInitSchemaSql(schemaName);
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
