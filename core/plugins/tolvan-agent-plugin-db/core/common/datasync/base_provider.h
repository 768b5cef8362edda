// BaseDataSyncProvider: the data sync provider of every dialect. The
// dialect lends its table lister and column reader (and, where inserts need
// wrapping, an insert hook); the rest goes through its SQL utility and
// value mapper.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_source.h"

namespace tolvan::sqlx {
class DB;
}
namespace tolvan::sqlutil {
class Util;
}
namespace tolvan::exports {
class ScriptSession;
}

namespace tolvan::datasync {

using Handle = std::shared_ptr<sqlx::DB>;
// (schema, handle) -> the schema's table names.
using TableLister = std::function<std::vector<std::string>(const std::string& schema, const Handle& db)>;
// (schema, table, handle) -> the table's columns; empty when there is no such table.
using ColumnsFn = std::function<sqlutil::Columns(const std::string& schema, const std::string& table, const Handle& db)>;
// (statement, schema, table) -> the statement to run in its place.
using HookInsertFn = std::function<std::string(const std::string& sql, const std::string& schema, const std::string& table)>;

// Columns in compared order: key columns by key position, then the others
// by name (byte order).
sqlutil::Columns ComparedOrder(sqlutil::Columns columns);

// How a dialect deletes and updates rows: fmt forms of the statement (the
// table, then the condition; the table, the assignments, the condition) and,
// where such a change is no plain statement (a ClickHouse mutation, which
// runs in the background), what runs it and waits for it.
struct ChangeForms {
  std::string deleteForm = "DELETE FROM {} WHERE {}";
  std::string updateForm = "UPDATE {} SET {} WHERE {}";
  std::function<void(const Context& ctx, const std::string& table, const std::string& sql,
                     const std::vector<sqlx::Value>& args)>
      run;
};

class BaseDataSyncProvider : public DataSyncProvider {
 public:
  BaseDataSyncProvider(Handle db, std::shared_ptr<const sqlutil::Util> dbUtil, std::string schemaName,
                       std::vector<std::string> tables, ColumnsFn getColumnsFn);
  ~BaseDataSyncProvider() override;

  void SetHookInsertFn(HookInsertFn hook) { hookInsertFn_ = std::move(hook); }
  // What a table's rows are counted, read, updated and deleted in (asked
  // by Init), else the quoted "schema"."table"; inserts name the table.
  void SetRowSourceFn(exports::RowSourceHook hook) { rowSourceFn_ = std::move(hook); }
  void SetChangeForms(ChangeForms forms) { changeForms_ = std::move(forms); }

  // Closes the idle session connections; later operations open new ones.
  void Close() override;
  void Delete(const Context& ctx, const std::string& table, const TextsList& keys) override;
  void ForEach(const Context& ctx, const std::string& table, int batchSize, const BatchFunc& fn) override;
  DBType GetDBType() override;
  std::string GetSchema() override { return schemaName_; }
  std::vector<std::string> GetTables() override { return tables_; }
  void Init(const std::string& table) override;
  void Insert(const Context& ctx, const std::string& table, const TextsList& values) override;
  void IsSame(const std::string& table, DataSyncProvider& other) override;
  int64_t Length(const Context& ctx, const std::string& table) override;
  void Query(const Context& ctx, const std::string& table, const TextsList& keys, TextsList& outKeys,
             TextsList& outValues) override;
  void Update(const Context& ctx, const std::string& table, const Texts& keys, const Texts& values) override;

 private:
  struct tableInfo {
    sqlutil::Columns columns;        // compared order
    sqlutil::Columns usefulColumns;  // not immutable
    sqlutil::Columns keys;           // key order
    std::string from;                // what its rows are read from
  };
  const tableInfo& info(const std::string& table) const;
  std::string qualified(const std::string& table) const;
  // "(k1 = ? AND k2 = ?) OR (...)" for the key lists, with its arguments.
  std::string keyGroups(const tableInfo& t, const TextsList& keys, size_t from, size_t to,
                        std::vector<sqlx::Value>& args) const;
  // Key lists per statement within the dialect's bound-value cap.
  size_t keysPerStatement(const tableInfo& t) const;
  // Runs fn with what its statements run on: where the dialect has a script
  // session (MySQL: TIMESTAMPs in UTC, row 0 kept as 0), a connection of
  // db_ in it, so rows are read and written as a script moves them; else
  // the handle. Each operation has a connection of its own (a stream and a
  // lookup run at once), reused by later ones.
  template <typename F>
  auto inSession(const Context& ctx, F&& fn);

  Handle db_;
  std::shared_ptr<const sqlutil::Util> dbUtil_;
  std::string schemaName_, escapeSchemaName_;
  std::vector<std::string> tables_;
  ColumnsFn getColumnsFn_;
  mutable std::mutex mu_;
  std::map<std::string, tableInfo> infoMap_;
  HookInsertFn hookInsertFn_;
  exports::RowSourceHook rowSourceFn_;
  ChangeForms changeForms_;
  std::mutex sessionMu_;
  std::vector<std::unique_ptr<exports::ScriptSession>> idleSessions_;
};

// Lists the schema's tables (the lister's failure is thrown) and returns the
// provider over the dialect's utility.
std::shared_ptr<BaseDataSyncProvider> NewBaseDataSyncProvider(DBType dbType, const std::string& schema,
                                                              const TableLister& tableLister,
                                                              const ColumnsFn& getColumnsFn, const Handle& db);

}  // namespace tolvan::datasync
