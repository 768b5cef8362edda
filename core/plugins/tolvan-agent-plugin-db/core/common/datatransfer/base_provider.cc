#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::datatransfer {

namespace {

// What one table's INSERTs look like on the target.
struct InsertShape {
  std::vector<size_t> written;  // indexes of the source columns that are written
  int64_t rowsPerInsert = 1;
  std::string head;   // "INSERT INTO t (a,b) VALUES"
  std::string tuple;  // "(?, ?)"

  // The statement for n rows, with the dialect's native markers.
  std::string Statement(const sqlutil::Util& util, int64_t n) const {
    std::string sql;
    sql.reserve(head.size() + size_t(n) * (tuple.size() + 1));
    sql += head;
    for (int64_t i = 0; i < n; i++) {
      if (i) sql += ',';
      sql += tuple;
    }
    return util.ReplaceToNativeParams(sql);
  }
};

// The row's arguments; a failing cell takes the row's cells out again, so
// that it never leaves half a row in the batch.
void AppendRow(const sqlutil::Util& util, const sqlutil::Columns& fields, const InsertShape& shape,
               const CellTexts& texts, InsertBatch& batch) {
  if (texts.size() < fields.size())
    throw Error(fmt::format("{} values read for {} columns", texts.size(), fields.size()));
  const size_t before = batch.Params.size();
  try {
    for (size_t k : shape.written) batch.Params.push_back(util.Dialect().DecodeValue(texts[k], *fields[k]));
  } catch (...) {
    batch.Params.resize(before);
    throw;
  }
  batch.PreInsertRows++;
}

// The batches of one table, written on a task of their own while the
// reading goes on: the source's next rows are read and decoded while the
// target inserts the last ones. One batch waits at most, so a copy holds
// three batches (filling, waiting, being written) whatever the table's size.
// Failures stay on the writer's side until the reading task takes them, so
// every report goes out from that task, in order.
class BatchWriter {
 public:
  // write throws the batch's failure.
  using WriteFunc = std::function<void(InsertBatch& batch, int64_t firstRow)>;

  BatchWriter(const Context& ctx, bool continueOnError, WriteFunc write)
      : ctx_(ctx), continueOnError_(continueOnError), write_(std::move(write)) {
    task_ = std::thread([this] { Work(); });
  }
  ~BatchWriter() { Finish(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Hands a batch over (waits while one is waiting), then throws the oldest
  // failure the reading task has not had yet. After a failure without
  // continueOnError nothing more is written.
  void Put(InsertBatch batch, int64_t firstRow) {
    if (batch.PreInsertRows > 0 && !queue_.Send(Job{std::move(batch), firstRow}, ctx_))
      throw exports::CanceledExport();
    ThrowIfFailed();
  }

  // Throws the oldest failure not taken yet.
  void ThrowIfFailed() {
    if (!failedFlag_.load(std::memory_order_acquire)) return;
    std::exception_ptr e;
    {
      std::lock_guard l(mu_);
      if (failures_.empty()) return;
      e = failures_.front();
      failures_.erase(failures_.begin());
    }
    std::rethrow_exception(e);
  }

  // Waits until every batch handed over is written or dropped; the failures
  // not taken yet, in order.
  std::vector<std::exception_ptr> Finish() {
    queue_.Close();
    if (task_.joinable()) task_.join();
    std::lock_guard l(mu_);
    return std::exchange(failures_, {});
  }

 private:
  struct Job {
    InsertBatch batch;
    int64_t firstRow = 0;
  };

  void Work() {
    while (auto job = queue_.Recv()) {
      // A closed channel or a failure that ends the copy drops what waits.
      if (stopped_ || ctx_.Done()) continue;
      try {
        write_(job->batch, job->firstRow);
      } catch (...) {
        std::lock_guard l(mu_);
        failures_.push_back(std::current_exception());
        failedFlag_.store(true, std::memory_order_release);
        if (!continueOnError_) stopped_ = true;
      }
    }
  }

  const Context& ctx_;
  const bool continueOnError_;
  WriteFunc write_;
  Chan<Job> queue_{1};
  std::mutex mu_;
  std::vector<std::exception_ptr> failures_;
  std::atomic<bool> failedFlag_{false};
  bool stopped_ = false;  // the writer's own
  std::thread task_;
};

}  // namespace

BaseDataTransferProvider::BaseDataTransferProvider(Handle db, std::shared_ptr<const sqlutil::Util> dbUtil,
                                                   ConnConf config, std::string schemaName, std::string dbName,
                                                   std::vector<std::string> tables, PoolPtr dbPool,
                                                   AsyncExecParamsFn asyncExecParamsFn)
    : db_(std::move(db)),
      dbUtil_(std::move(dbUtil)),
      config_(std::move(config)),
      schemaName_(std::move(schemaName)),
      dbName_(std::move(dbName)),
      tables_(std::move(tables)),
      dbPool_(std::move(dbPool)),
      asyncExecParamsFn_(std::move(asyncExecParamsFn)) {}

BaseDataTransferProvider::~BaseDataTransferProvider() { release(); }

bool BaseDataTransferProvider::ExistTable(const std::string& table) {
  return std::find(tables_.begin(), tables_.end(), table) != tables_.end();
}

DBType BaseDataTransferProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

sqlx::Conn& BaseDataTransferProvider::conn(const Context& ctx) {
  if (!conn_) conn_ = std::make_unique<sqlx::Conn>(db_->Connection(ctx));
  return *conn_;
}

void BaseDataTransferProvider::release() {
  if (!conn_) return;
  try {
    if (discard_)
      conn_->Discard();
    else
      conn_->Close();
  } catch (const std::exception& e) {
    log::Warn("copy: release connection: {}", e.what());
  }
  conn_.reset();
}

void BaseDataTransferProvider::initSchema(const Context& ctx) {
  const std::string init = dbUtil_->Dialect().GetInitSchemaSql(schemaName_);
  if (init.empty()) return;
  auto& c = conn(ctx);
  // The connection no longer works in the handle's own schema: it is closed
  // rather than given back.
  discard_ = true;
  c.Exec(ctx, init);
}

void BaseDataTransferProvider::runScript(const Context& ctx, const std::string& script) {
  auto& c = conn(ctx);
  for (const auto& statement : dbUtil_->Split(script)) c.Exec(ctx, statement);
}

void BaseDataTransferProvider::TransferMainStruct(const Context& ctx, DataTransferSourceProvider& source) {
  initSchema(ctx);
  runScript(ctx, source.GetDDLSql());
}

void BaseDataTransferProvider::TransferExtraStruct(const Context& ctx, DataTransferSourceProvider& source) {
  initSchema(ctx);
  std::string script = source.GetDDLExtraSql();
  if (strutil::TrimBlanks(script).empty()) return;
  runScript(ctx, script);
}

// The INSERTs of one table: its columns, the target table, the statement
// shape and the full batch's text, built once.
struct BaseDataTransferProvider::InsertPlan {
  sqlutil::Columns fields;
  std::string table;
  InsertShape shape;
  std::string full;
};

namespace {

InsertShape ShapeOf(const sqlutil::Util& util, const sqlutil::Columns& fields, bool batch, bool qualified,
                    const std::string& schema, const std::string& table) {
  InsertShape s;
  std::string columns, markers;
  for (size_t k = 0; k < fields.size(); k++) {
    if (fields[k]->IsImmutable()) continue;
    s.written.push_back(k);
    if (!columns.empty()) {
      columns += ",";
      markers += ", ";
    }
    columns += util.Dialect().EscapeFieldName(fields[k]->GetName());
    markers += util.Dialect().GetSetVar(*fields[k], true);
  }
  if (batch && util.Dialect().SupportBatchInsert())
    s.rowsPerInsert =
        RowsPerInsert(fields.size(), s.written.size(), util.Dialect().MaxBindValues(), util.Dialect().MaxValuesRows());
  s.tuple = "(" + markers + ")";
  s.head = qualified ? fmt::format("INSERT INTO {}.{} ({}) VALUES", util.Dialect().EscapeFieldName(schema),
                                   util.Dialect().EscapeFieldName(table), columns)
                     : fmt::format("INSERT INTO {} ({}) VALUES", util.Dialect().EscapeFieldName(table), columns);
  return s;
}

}  // namespace

BaseDataTransferProvider::InsertPlan BaseDataTransferProvider::planInserts(DataTransferSourceProvider& source,
                                                                         bool batch) const {
  InsertPlan plan;
  plan.fields = source.GetColumns();
  plan.table = source.GetTargetTable();
  // Unqualified where the schema statement picks the schema or the dialect
  // has one level of names.
  const bool qualified = dbUtil_->Dialect().GetInitSchemaSql(schemaName_).empty() && !dbName_.empty();
  plan.shape = ShapeOf(*dbUtil_, plan.fields, batch, qualified, schemaName_, plan.table);
  if (!plan.shape.written.empty()) plan.full = statement(plan, plan.shape.rowsPerInsert);
  return plan;
}

std::string BaseDataTransferProvider::statement(const InsertPlan& plan, int64_t rows) const {
  std::string sql = plan.shape.Statement(*dbUtil_, rows);
  return hookInsertFn_ ? hookInsertFn_(sql, schemaName_, plan.table) : sql;
}

void BaseDataTransferProvider::TransferData(const Context& ctx, bool continueOnError, bool batch, bool asyncInsert,
                                            DataTransferSourceProvider& source, const RowProgressFunc& progress,
                                            const ErrorFunc& errFn) {
  if (asyncExecParamsFn_ && asyncInsert) return transferAsync(ctx, continueOnError, batch, source, progress, errFn);
  sqlx::Conn* c = nullptr;
  try {
    c = &conn(ctx);
  } catch (const std::exception& e) {
    return errFn(e);
  }
  try {
    initSchema(ctx);
  } catch (const std::exception& e) {
    errFn(e);
    if (!continueOnError) return;
  }
  // Rows arrive as a script of the dialect would write them: row 0 keeps its
  // id, TIMESTAMPs travel in UTC (read so by a source of the same dialect).
  if (const std::string session = dbUtil_->Dialect().GetScriptSessionSql(); !session.empty()) {
    try {
      if (!scriptSession_) {
        discard_ = true;
        c->Exec(ctx, session);
        scriptSession_ = true;
      }
      if (source.GetDBType() == dbUtil_->GetCurrentDbType()) source.UseScriptSession();
    } catch (const std::exception& e) {
      return errFn(e);
    }
  }
  // The switch and its undo run on the connection that writes the batches;
  // a connection whose checks could not be switched back on is closed.
  const std::string fkOff = dbUtil_->Dialect().GetDisableForeignKey(true, schemaName_);
  struct ForeignKeys {
    BaseDataTransferProvider& self;
    sqlx::Conn& c;
    std::string on;
    ~ForeignKeys() {
      if (on.empty()) return;
      try {
        c.Exec(Context::Background(), on);
      } catch (const std::exception& e) {
        log::Warn("copy: foreign key checks back on: {}", e.what());
        self.discard_ = true;
      }
    }
  } keys{*this, *c, ""};
  if (!fkOff.empty()) {
    keys.on = dbUtil_->Dialect().GetDisableForeignKey(false, schemaName_);
    try {
      c->Exec(ctx, fkOff);
    } catch (const std::exception& e) {
      log::Warn("copy: foreign key checks off: {}", e.what());
    }
  }

  const InsertPlan plan = planInserts(source, batch);
  if (plan.shape.written.empty()) return;
  const auto& [fields, table, shape, full] = plan;
  const sqlx::TxOptions txOptions{dbUtil_->GetDefaultIsolation(), false};

  // One transaction per batch: a failure loses that batch, no more.
  auto write = [&, c](InsertBatch& b, int64_t first) {
    auto failed = [&](const std::string& what) {
      return Error(fmt::format("{} of {}: {}", exports::RowsText(first, first + b.PreInsertRows - 1), table, what));
    };
    const std::string sql = b.PreInsertRows == shape.rowsPerInsert ? full : statement(plan, b.PreInsertRows);
    // A server without transactions takes each INSERT as it comes.
    if (!dbUtil_->Dialect().SupportTransactions()) {
      try {
        c->Exec(ctx, sql, b.Params);
      } catch (const std::exception& e) {
        throw failed(e.what());
      }
      return;
    }
    sqlx::Tx tx;
    try {
      tx = c->Begin(ctx, txOptions);
      tx.Exec(ctx, sql, b.Params);
    } catch (const std::exception& e) {
      try {
        tx.Rollback();
      } catch (const std::exception& re) {
        log::Warn("copy: rollback: {}", re.what());
      }
      throw failed(e.what());
    }
    try {
      tx.Commit();
    } catch (const std::exception& e) {
      throw failed(std::string("commit: ") + e.what());
    }
  };
  BatchWriter writer(ctx, continueOnError, write);

  InsertBatch pending;
  int64_t firstRow = 0;  // source row index of the pending batch's first row
  auto flush = [&] {
    if (ctx.Done()) throw exports::CanceledExport();
    InsertBatch b;
    std::swap(b, pending);
    writer.Put(std::move(b), firstRow);
  };

  source.ForEachData(
      ctx, continueOnError, asyncInsert,
      [&](int64_t index, const std::vector<std::any>&, const CellTexts& texts) {
        // A failed batch ends the reading at once, not at the next hand-over.
        if (!continueOnError) writer.ThrowIfFailed();
        if (pending.PreInsertRows == 0) {
          firstRow = index;
          pending.Params.reserve(size_t(shape.rowsPerInsert) * shape.written.size());
        }
        AppendRow(*dbUtil_, fields, shape, texts, pending);
        if (pending.PreInsertRows >= shape.rowsPerInsert) flush();
      },
      progress, errFn);
  try {
    flush();
  } catch (const std::exception& e) {
    errFn(e);
  }
  // The table is done once every batch handed over is.
  for (const auto& e : writer.Finish()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      errFn(err);
    }
  }
}

void BaseDataTransferProvider::transferAsync(const Context& ctx, bool continueOnError, bool batch,
                                             DataTransferSourceProvider& source, const RowProgressFunc& progress,
                                             const ErrorFunc& errFn) {
  const InsertPlan plan = planInserts(source, batch);
  if (plan.shape.written.empty()) return;
  const auto& [fields, table, shape, full] = plan;

  // Every statement handed out, until its done; each failure, in order.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t outstanding = 0;
    std::vector<std::string> errors;
  };
  auto state = std::make_shared<State>();
  size_t reported = 0;
  auto reportNew = [&] {
    std::vector<std::string> fresh;
    {
      std::lock_guard l(state->mu);
      fresh.assign(state->errors.begin() + reported, state->errors.end());
      reported = state->errors.size();
    }
    for (const auto& e : fresh) errFn(Error(e));
    return !fresh.empty();
  };

  InsertBatch pending;
  auto flush = [&] {
    if (ctx.Done()) throw exports::CanceledExport();
    InsertBatch b;
    std::swap(b, pending);
    if (b.PreInsertRows == 0) return;
    const std::string sql = b.PreInsertRows == shape.rowsPerInsert ? full : statement(plan, b.PreInsertRows);
    {
      std::lock_guard l(state->mu);
      state->outstanding++;
    }
    auto finished = std::make_shared<std::once_flag>();
    auto done = [state, finished] {
      std::call_once(*finished, [&] {
        std::lock_guard l(state->mu);
        state->outstanding--;
        state->cv.notify_all();
      });
    };
    try {
      asyncExecParamsFn_(ctx, sql, b.Params, done, [state, table](const std::exception& e) {
        std::lock_guard l(state->mu);
        state->errors.push_back(fmt::format("{}: {}", table, e.what()));
      });
    } catch (...) {
      done();
      throw;
    }
    // Failures recorded so far go out now; without continueOnError the
    // reading stops at the first.
    if (reportNew() && !continueOnError) throw exports::CanceledExport();
  };

  bool stopped = false;
  source.ForEachData(
      ctx, continueOnError, true,
      [&](int64_t, const std::vector<std::any>&, const CellTexts& texts) {
        if (stopped) return;
        AppendRow(*dbUtil_, fields, shape, texts, pending);
        if (pending.PreInsertRows < shape.rowsPerInsert) return;
        try {
          flush();
        } catch (const exports::CanceledExport&) {
          if (ctx.Done()) throw;
          stopped = true;  // reported already
        }
      },
      progress, errFn);
  if (!stopped) {
    try {
      flush();
    } catch (const exports::CanceledExport& e) {
      if (ctx.Done()) errFn(e);
    } catch (const std::exception& e) {
      errFn(e);
    }
  }
  // The table is done when every statement is.
  {
    std::unique_lock l(state->mu);
    state->cv.wait(l, [&] { return state->outstanding == 0; });
  }
  reportNew();
}

BaseDataTransferSourceProvider::BaseDataTransferSourceProvider(sqlutil::Columns fields, Handle db, DBType dbType,
                                                               PoolPtr dbPool, std::string dbName,
                                                               std::string schemaName, std::string tableName,
                                                               bool transaction, DDLFunc getDDLSql,
                                                               DDLFunc getDDLExtraSql, exports::RowSourceHook rowSource)
    : fields_(std::move(fields)),
      db_(std::move(db)),
      dbUtil_(sqlutil::GetInstance(dbType)),
      dbPool_(std::move(dbPool)),
      dbName_(std::move(dbName)),
      schemaName_(std::move(schemaName)),
      tableName_(std::move(tableName)),
      transaction_(transaction),
      getDDLSql_(std::move(getDDLSql)),
      getDDLExtraSql_(std::move(getDDLExtraSql)),
      rowSource_(std::move(rowSource)) {
  escapeSchemaName_ = dbUtil_->Dialect().EscapeFieldName(schemaName_);
  escapeTableName_ = dbUtil_->Dialect().EscapeFieldName(tableName_);
}

DBType BaseDataTransferSourceProvider::GetDBType() { return dbUtil_->GetCurrentDbType(); }

std::string BaseDataTransferSourceProvider::GetDDLSql() {
  if (!getDDLSql_) return "";
  return getDDLSql_(GetTarget(), db_, schemaName_, tableName_);
}

std::string BaseDataTransferSourceProvider::GetDDLExtraSql() {
  if (!getDDLExtraSql_) return "";
  return getDDLExtraSql_(GetTarget(), db_, schemaName_, tableName_);
}

DataTransferTarget BaseDataTransferSourceProvider::GetTarget() {
  std::lock_guard l(mu_);
  return target_;
}

std::string BaseDataTransferSourceProvider::GetTargetTable() {
  std::lock_guard l(mu_);
  return target_.Table.empty() ? tableName_ : target_.Table;
}

void BaseDataTransferSourceProvider::SetTarget(const DataTransferTarget& target) {
  std::lock_guard l(mu_);
  target_ = target;
}

std::string BaseDataTransferSourceProvider::from() const {
  return rowSource_ ? rowSource_(db_, schemaName_, tableName_) : escapeSchemaName_ + "." + escapeTableName_;
}

std::string BaseDataTransferSourceProvider::CountSql() const { return "select count(*) from " + from(); }

std::string BaseDataTransferSourceProvider::SelectSql() const { return "select * from " + from(); }

void BaseDataTransferSourceProvider::ForEachData(const Context& ctx, bool continueOnError, bool asyncInsert,
                                                 const RowFunc& fn, const RowProgressFunc& progress,
                                                 const ErrorFunc& errFn) {
  int64_t total = 0;
  Handle reading = db_;
  // A connection of its own for the script session, closed afterwards.
  std::optional<exports::ScriptSession> script;
  sqlx::Conn* session = nullptr;
  std::optional<sqlx::Tx> tx;
  std::optional<sqlx::Rows> rows;
  try {
    if (asyncInsert) reading = dbPool_->Get(dbName_.empty() ? schemaName_ : dbName_);
    if (scriptSession_) session = script.emplace(*dbUtil_, reading, ctx).Conn();
    // The count and the rows from one snapshot of committed rows: a copy
    // never holds what another session has not committed (or rolls back).
    const sqlx::TxOptions snapshot{dbUtil_->GetSnapshotIsolation(), dbUtil_->Dialect().SupportReadOnlyTransactions()};
    if (transaction_) tx.emplace(session ? session->Begin(ctx, snapshot) : reading->Begin(ctx, snapshot));
    auto queryRow = [&](const std::string& sql) {
      return tx ? tx->QueryRow(ctx, sql) : session ? session->QueryRow(ctx, sql) : reading->QueryRow(ctx, sql);
    };
    const std::string source = from();
    total = queryRow("select count(*) from " + source)[0].AsInt();
    const std::string select = "select * from " + source;
    rows.emplace(tx ? tx->Query(ctx, select) : session ? session->Query(ctx, select) : reading->Query(ctx, select));
    if (rows->ColumnTypes().size() != fields_.size())
      throw Error(fmt::format("table {}: {} columns read, {} known", tableName_, rows->ColumnTypes().size(),
                              fields_.size()));
  } catch (const std::exception& e) {
    return errFn(e);
  }
  bool failed = false;
  auto report = [&](const std::exception& e) {
    failed = true;
    errFn(e);
  };
  exports::ResultReading how{*dbUtil_->GetMapper(),
                             [this](size_t j) -> const mapper::FieldTypeInfo& { return *fields_[j]; },
                             [total](int64_t) { return total; }};
  exports::ReadResultRows(
      ctx, continueOnError, *rows, how, progress,
      [&](int64_t i, const std::vector<std::any>& values, CellTexts& texts) {
        // A failed write is reported as it stands, without a row number of
        // the reading: it names its own rows.
        try {
          fn(i, values, texts);
        } catch (const std::exception& e) {
          report(e);
          return continueOnError;
        }
        return true;
      },
      report);
  rows->Close();
  if (tx) {
    try {
      tx->Commit();
    } catch (const std::exception& e) {
      report(e);
    }
  }
  if (!failed && progress) progress(total, total);
}

std::vector<SourcePtr> NewBaseDataTransferSourceProviders(DBType dbType, bool transaction, const std::string& dbName,
                                                          const std::string& schemaName,
                                                          const std::vector<std::string>& tables, const Handle& db,
                                                          const PoolPtr& dbPool, const ColumnReader& columns,
                                                          const DDLFunc& ddl, const DDLFunc& ddlExtra,
                                                          const exports::RowSourceHook& rowSource) {
  auto byTable = columns(schemaName, tables, db);
  std::vector<SourcePtr> out;
  out.reserve(tables.size());
  for (const auto& table : tables) {
    auto it = byTable.find(table);
    out.push_back(std::make_shared<BaseDataTransferSourceProvider>(
        it == byTable.end() ? sqlutil::Columns() : it->second, db, dbType, dbPool, dbName, schemaName, table,
        transaction, ddl, ddlExtra, rowSource));
  }
  return out;
}

}  // namespace tolvan::datatransfer
