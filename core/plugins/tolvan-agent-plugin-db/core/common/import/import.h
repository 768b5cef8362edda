// The import engine: uploaded SQL scripts run statement by statement, and
// XLSX workbooks inserted sheet by sheet into the tables named like the
// sheets. The engine works only through ImportProvider: one target, a table
// (one per sheet) or the database or schema a script runs in. It returns
// nothing: failures go to the error function, steps to the progress
// function, and the caller decides from them how the job ended.
//
// The C++ namespace is `imports`, as the export engine's is `exports`.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlx {
class DB;
}
namespace tolvan::sqlutil {
class Util;
}  // namespace tolvan::sqlutil
namespace tolvan::sqlx {
class Conn;
class SqlExecutor;
class SqlxExecutor;
class StatementWriter;
}  // namespace tolvan::sqlx
namespace tolvan::pool {
class DBPool;
}
namespace tolvan {
class WorkerPool;
}

namespace tolvan::imports {

using common::DBType;
using Handle = std::shared_ptr<sqlx::DB>;
using ErrorFunc = std::function<void(const std::exception& err)>;
using DoneFunc = std::function<void()>;
// (count, index, name, total, current): files or sheets, the current one
// from 0, its name, its size in bytes and the bytes consumed.
using ProgressFunc = exports::ProgressFunc;
// One row of cell texts; the dialect decides what an empty or missing cell
// becomes.
using TextRow = std::vector<std::string>;

// A workbook INSERT built ahead of its run: the statement and its values, or,
// from a provider that builds only when it runs, the rows themselves. text:
// the statement as the connection sends it, written by writer ahead of the
// run (empty: written when it runs).
struct PreparedInsert {
  std::vector<TextRow> rows;
  std::string sql;  // empty: nothing to run (or not built, when rows are kept)
  std::vector<sqlx::Value> args;
  std::string text;
  std::shared_ptr<const sqlx::StatementWriter> writer;
};

// One import target.
class ImportProvider {
 public:
  virtual ~ImportProvider() = default;
  // Runs a group of whole statements in the background; may wait when the
  // background queue is full. errFn once per failure, then done exactly once.
  virtual void BatchExecSqlAsync(const Context& ctx, std::vector<std::string> statements, bool continueOnError,
                                 const ErrorFunc& errFn, const DoneFunc& done) = 0;
  // Whether a group that fails without continueOnError is undone whole
  // (it runs in a transaction); otherwise the statements before the failing
  // one stay in and the rest are not run.
  virtual bool UndoesFailedGroup() const { return true; }
  // Releases what Init took, after the queued background work has run.
  virtual void Close() = 0;
  // One statement at once on the dedicated connection; throws
  // "<statement>,reason:<error>".
  virtual void ExecSql(const Context& ctx, const std::string& statement) = 0;
  virtual DBType GetDBType() = 0;
  // The target table (for a workbook also the sheet it reads).
  virtual std::string GetName() = 0;
  virtual void Init() = 0;
  // Inserts the rows at once; throws "<insert>,reason:<error>".
  virtual void Insert(const Context& ctx, const std::vector<TextRow>& rows, bool insertOrUpdate) = 0;
  // Insert in the background, with BatchExecSqlAsync's callbacks.
  virtual void InsertAsync(const Context& ctx, std::vector<TextRow> rows, bool insertOrUpdate, const ErrorFunc& errFn,
                           const DoneFunc& done) = 0;
  // Insert in two steps, so that the next INSERT can be built (without the
  // connection, on another thread) while the current one runs. Prepare
  // throws what Insert would before running anything.
  virtual PreparedInsert PrepareInsert(std::vector<TextRow> rows, bool) {
    PreparedInsert p;
    p.rows = std::move(rows);
    return p;
  }
  virtual void RunInsert(const Context& ctx, const PreparedInsert& insert, bool insertOrUpdate) {
    Insert(ctx, insert.rows, insertOrUpdate);
  }
  // A statement that set the script's session (SET, USE) and ran on the
  // dedicated connection: the background groups given after it run it
  // first, so they see the session the script set. False when the provider
  // cannot repeat it; the import then runs the rest at once.
  virtual bool KeepSessionStatement(const std::string& statement) {
    (void)statement;
    return false;
  }
};
using ImportProviderPtr = std::shared_ptr<ImportProvider>;

// The scripts' file provider is the export engine's.
using BaseExportSqlFileProvider = exports::BaseExportSqlFileProvider;

// (handle, INSERT text, schema, table) -> the INSERT to run.
using HookInsertFn =
    std::function<std::string(const Handle& db, const std::string& sql, const std::string& schema, const std::string& table)>;
// Background executors of a driver that has its own (done first, then errors).
using AsyncExecFn = std::function<void(const Context& ctx, const std::vector<std::string>& statements,
                                       bool continueOnError, const DoneFunc& done, const ErrorFunc& errFn)>;
using AsyncExecParamsFn =
    std::function<void(const Context& ctx, const std::string& sql, const std::vector<sqlx::Value>& args,
                       const DoneFunc& done, const ErrorFunc& errFn)>;
// (executor, schema, tables) -> each table's columns.
using ImportColumnReader = std::function<std::map<std::string, sqlutil::Columns>(
    sqlx::SqlxExecutor& db, const std::string& schema, const std::vector<std::string>& tables)>;

// Statements per background group of a script, and the size of one packed
// text of a group.
inline constexpr size_t kGroupStatements = 101;
inline constexpr size_t kPackedTextLimit = 131072;
// A group also goes out once its statements hold this many bytes, and the
// reading waits while the groups out hold more than kGroupBytesOut.
inline constexpr size_t kGroupBytes = 2 << 20;
inline constexpr size_t kGroupBytesOut = 8 << 20;
// The session statements a provider repeats on its group connections, at most.
inline constexpr size_t kSessionStatements = 10000;
inline constexpr size_t kSessionBytes = 4 << 20;
// Rows per workbook INSERT when batching.
inline constexpr size_t kSheetBatchRows = 500;

class BaseImportProvider : public ImportProvider {
 public:
  BaseImportProvider(DBType dbType, std::string dbName, std::string schemaName, std::string tableName,
                     std::shared_ptr<pool::DBPool> dbPool, AsyncExecFn asyncExecFn, sqlutil::Columns columns,
                     AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn);
  ~BaseImportProvider() override;

  void BatchExecSqlAsync(const Context& ctx, std::vector<std::string> statements, bool continueOnError,
                         const ErrorFunc& errFn, const DoneFunc& done) override;
  // Not with a driver's own background executor, nor on a server without
  // transactions.
  bool UndoesFailedGroup() const override;
  void Close() override;
  void ExecSql(const Context& ctx, const std::string& statement) override;
  DBType GetDBType() override;
  std::string GetName() override { return tableName_; }
  void Init() override;
  void Insert(const Context& ctx, const std::vector<TextRow>& rows, bool insertOrUpdate) override;
  void InsertAsync(const Context& ctx, std::vector<TextRow> rows, bool insertOrUpdate, const ErrorFunc& errFn,
                   const DoneFunc& done) override;
  PreparedInsert PrepareInsert(std::vector<TextRow> rows, bool insertOrUpdate) override;
  void RunInsert(const Context& ctx, const PreparedInsert& insert, bool insertOrUpdate) override;
  // Up to kSessionStatements and kSessionBytes; none with a driver's own
  // background executor.
  bool KeepSessionStatement(const std::string& statement) override;

 private:
  struct GroupConn;
  struct InsertQueue;
  // The INSERT of the rows and its values; throws "illegal input" when no
  // column takes values.
  std::pair<std::string, std::vector<sqlx::Value>> build(const std::vector<TextRow>& rows, bool insertOrUpdate);
  std::string target() const { return dbName_.empty() ? schemaName_ : dbName_; }
  void submit(std::function<void()> task);
  InsertQueue& insertQueue();
  void runGroup(const Context& ctx, const std::vector<std::string>& statements, bool continueOnError,
                const ErrorFunc& errFn);
  // One attempt of a group in a transaction of its own; its failures go to
  // errors. True when the server undid it to break a deadlock.
  bool runGroupTx(const Context& ctx, sqlx::Conn& conn, const std::vector<std::string>& statements,
                  bool continueOnError, std::vector<Error>& errors);
  // Runs of a group that deadlocks before its failure is reported.
  static constexpr int kDeadlockAttempts = 4;
  std::unique_ptr<GroupConn> takeGroupConn();
  void giveGroupConn(std::unique_ptr<GroupConn> c);

  sqlutil::Columns columns_;
  bool useful_ = false;  // some column takes values
  std::unique_ptr<sqlx::SqlExecutor> dbConn_;
  std::mutex connMu_;  // one statement at a time on dbConn_
  // dbConn_'s writer as its last statement left the session: the INSERTs
  // are written with it as they are built.
  std::mutex writerMu_;
  std::shared_ptr<const sqlx::StatementWriter> writer_;
  void setWriter(std::shared_ptr<const sqlx::StatementWriter> w);
  Handle db_;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  std::string dbName_, schemaName_, tableName_;
  std::shared_ptr<pool::DBPool> dbPool_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<InsertQueue> inserts_;  // made with pool_, under poolMu_
  std::mutex poolMu_;
  HookInsertFn hookInsertFn_;
  AsyncExecFn asyncExecFn_;
  AsyncExecParamsFn asyncExecParamsFn_;
  // The groups' own connections: each used by one group at a time and closed
  // by Close, so the session settings of a bulk load never reach the pool.
  std::mutex groupMu_;
  std::vector<std::unique_ptr<GroupConn>> idleGroupConns_;
  // The script's session statements in order; a group connection runs those
  // it has not run yet before each group (guarded by groupMu_).
  std::vector<std::string> session_;
  size_t sessionBytes_ = 0;
};

// One provider per table (the sheets' names): the schema statement and the
// column reader run on one pinned connection; a table the reader does not
// return gets no columns, so its inserts fail with "illegal input".
std::vector<ImportProviderPtr> NewBaseImportProviders(DBType dbType, const std::string& dbName,
                                                      const std::string& schemaName,
                                                      const std::vector<std::string>& tables,
                                                      const std::shared_ptr<pool::DBPool>& dbPool,
                                                      const ImportColumnReader& columnReader, AsyncExecFn asyncExecFn,
                                                      AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn);
ImportProviderPtr NewBaseImportProvider(DBType dbType, const std::string& dbName, const std::string& schemaName,
                                        const std::string& tableName, const std::shared_ptr<pool::DBPool>& dbPool,
                                        AsyncExecFn asyncExecFn, sqlutil::Columns columns,
                                        AsyncExecParamsFn asyncExecParamsFn, HookInsertFn hookInsertFn);
// The provider of a script: the database or schema it runs in.
ImportProviderPtr NewBaseImportSqlProvider(DBType dbType, const std::string& dbName, const std::string& schemaName,
                                           const std::shared_ptr<pool::DBPool>& dbPool, AsyncExecFn asyncExecFn = {});

// One uploaded file: its stream, announced size and name; nullopt after the
// last one. Throws the upload's failure.
struct ImportFile {
  std::shared_ptr<myioutil::Reader> reader;
  int64_t size = 0;
  std::string name;
};
using NextFileFunc = std::function<std::optional<ImportFile>()>;

// Runs each file's statements: INSERTs in background groups of 101 with
// asyncInsert (the pending group goes out, and every open group is awaited,
// before any other statement and at each file's end, so the script's order
// holds), every other statement at once on the dedicated connection.
void ImportSql(const Context& ctx, int64_t files, const NextFileFunc& next, ImportProvider& provider, bool mergeExec,
               bool continueOnError, bool asyncInsert, const ProgressFunc& progress, const ErrorFunc& errFn);

// (sheet names in workbook order) -> one provider per sheet.
using SheetFactory = std::function<std::vector<ImportProviderPtr>(const std::vector<std::string>& sheets)>;

// Inserts each sheet's rows (after its header row) into the provider's table.
void ImportXlsx(const Context& ctx, bool insertOrUpdate, bool batch, bool asyncInsert, int64_t size,
                const std::shared_ptr<myioutil::Reader>& reader, const SheetFactory& factory, bool continueOnError,
                const ProgressFunc& progress, const ErrorFunc& errFn);

}  // namespace tolvan::imports
