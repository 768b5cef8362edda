// BaseDataTransferProvider and BaseDataTransferSourceProvider: the copy
// providers of every dialect. A dialect builds them with its own catalogue
// functions (the source's columns, the DDL the target receives) and its
// handles; the rest is the same everywhere.
#pragma once

#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_source.h"

namespace tolvan::sqlx {
class DB;
class Conn;
}  // namespace tolvan::sqlx

namespace tolvan::sqlutil {
class Util;
}

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::datatransfer {

using Handle = std::shared_ptr<sqlx::DB>;
using PoolPtr = std::shared_ptr<pool::DBPool>;

// An asynchronous INSERT: (context, statement with native markers, its
// arguments, done, failed). The executor calls done exactly once when the
// statement has ended, after failed when it failed.
using AsyncExecParamsFn = std::function<void(const Context& ctx, const std::string& sql, const sqlx::Args& args,
                                             std::function<void()> done,
                                             std::function<void(const std::exception& err)> failed)>;
// (INSERT with native markers, target schema, target table) -> the statement
// to run in its place.
using HookInsertFn =
    std::function<std::string(const std::string& sql, const std::string& schema, const std::string& table)>;

class BaseDataTransferProvider : public DataTransferProvider {
 public:
  // tables: the tables that exist in the target schema now. dbName: set by
  // the dialects that address a table as database plus schema.
  BaseDataTransferProvider(Handle db, std::shared_ptr<const sqlutil::Util> dbUtil, ConnConf config,
                           std::string schemaName, std::string dbName, std::vector<std::string> tables,
                           PoolPtr dbPool, AsyncExecParamsFn asyncExecParamsFn = nullptr);
  // Gives the target connection back (checks on, schema reset) or closes it.
  ~BaseDataTransferProvider() override;
  // Every INSERT of the copy goes through the hook, after its native marker
  // replacement, with the target table's name.
  void SetHookInsertFn(HookInsertFn hook) { hookInsertFn_ = std::move(hook); }

  bool ExistTable(const std::string& table) override;
  ConnConf GetConfig() override { return config_; }
  DBType GetDBType() override;
  std::string GetDb() override { return dbName_; }
  std::string GetSchema() override { return schemaName_; }
  void TransferData(const Context& ctx, bool continueOnError, bool batch, bool asyncInsert,
                    DataTransferSourceProvider& source, const RowProgressFunc& progress,
                    const ErrorFunc& errFn) override;
  void TransferExtraStruct(const Context& ctx, DataTransferSourceProvider& source) override;
  void TransferMainStruct(const Context& ctx, DataTransferSourceProvider& source) override;

 private:
  // The one connection of this copy: its session state (schema, the
  // foreign-key switch) covers every statement the copy runs.
  sqlx::Conn& conn(const Context& ctx);
  // The schema statement on the copy's connection; false when it failed.
  void initSchema(const Context& ctx);
  void runScript(const Context& ctx, const std::string& script);
  void release();
  struct InsertPlan;
  InsertPlan planInserts(DataTransferSourceProvider& source, bool batch) const;
  // The plan's INSERT of rows rows, through the insert hook.
  std::string statement(const InsertPlan& plan, int64_t rows) const;
  void transferAsync(const Context& ctx, bool continueOnError, bool batch, DataTransferSourceProvider& source,
                     const RowProgressFunc& progress, const ErrorFunc& errFn);

  Handle db_;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  ConnConf config_;
  std::string schemaName_, dbName_;
  std::vector<std::string> tables_;
  PoolPtr dbPool_;
  AsyncExecParamsFn asyncExecParamsFn_;
  HookInsertFn hookInsertFn_;
  std::unique_ptr<sqlx::Conn> conn_;
  // The connection's session state differs from the handle's: close it.
  bool discard_ = false;
  bool scriptSession_ = false;  // the script session's statement ran on it
};

// (target record, source handle, schema, table) -> DDL text.
using DDLFunc = std::function<std::string(const DataTransferTarget& target, const Handle& db,
                                          const std::string& schema, const std::string& table)>;
// (schema, tables, handle) -> each table's columns by name.
using ColumnReader = std::function<std::map<std::string, sqlutil::Columns>(
    const std::string& schema, const std::vector<std::string>& tables, const Handle& db)>;

class BaseDataTransferSourceProvider : public DataTransferSourceProvider {
 public:
  // rowSource: what the rows are read from (asked at each reading; its
  // failure is the reading's), else the quoted "schema"."table".
  BaseDataTransferSourceProvider(sqlutil::Columns fields, Handle db, DBType dbType, PoolPtr dbPool,
                                 std::string dbName, std::string schemaName, std::string tableName, bool transaction,
                                 DDLFunc getDDLSql, DDLFunc getDDLExtraSql,
                                 exports::RowSourceHook rowSource = nullptr);

  void ForEachData(const Context& ctx, bool continueOnError, bool asyncInsert, const RowFunc& fn,
                   const RowProgressFunc& progress, const ErrorFunc& errFn) override;
  sqlutil::Columns GetColumns() override { return fields_; }
  DBType GetDBType() override;
  std::string GetDDLExtraSql() override;
  std::string GetDDLSql() override;
  std::string GetDb() override { return schemaName_; }
  std::string GetSchema() override { return schemaName_; }
  std::string GetTable() override { return tableName_; }
  DataTransferTarget GetTarget() override;
  std::string GetTargetTable() override;
  void SetTarget(const DataTransferTarget& target) override;
  void UseScriptSession() override { scriptSession_ = true; }

  // For tests: the statements the rows are read with.
  std::string CountSql() const;
  std::string SelectSql() const;

 private:
  std::string from() const;

  sqlutil::Columns fields_;
  Handle db_;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  PoolPtr dbPool_;
  std::string dbName_, schemaName_, tableName_;
  std::string escapeSchemaName_, escapeTableName_;
  bool transaction_ = false;
  std::atomic<bool> scriptSession_{false};
  std::mutex mu_;
  DataTransferTarget target_;
  DDLFunc getDDLSql_, getDDLExtraSql_;
  exports::RowSourceHook rowSource_;
};

// One provider per table name, in order. The column reader runs once for
// all tables (its failure is thrown); a table it did not return gets no
// columns.
std::vector<SourcePtr> NewBaseDataTransferSourceProviders(DBType dbType, bool transaction, const std::string& dbName,
                                                          const std::string& schemaName,
                                                          const std::vector<std::string>& tables, const Handle& db,
                                                          const PoolPtr& dbPool, const ColumnReader& columns,
                                                          const DDLFunc& ddl, const DDLFunc& ddlExtra,
                                                          const exports::RowSourceHook& rowSource = nullptr);

}  // namespace tolvan::datatransfer
