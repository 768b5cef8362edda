// The table copy engine: tables of one database connection created and
// filled on another. The target side (one DataTransferProvider per copy)
// creates each table's structure under a name that does not collide and
// writes the rows in multi-row INSERTs; each source table is one
// DataTransferSourceProvider that reads the table's columns, its DDL for the
// target, and its rows as texts. Transfer runs the steps in order and
// reports only through its progress and error callbacks.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::datatransfer {

using common::ConnConf;
using common::DBType;
using exports::CellTexts;
using exports::ErrorFunc;
using exports::ProgressFunc;
using exports::RowProgressFunc;

// The copy options ("property" of a paste).
struct DataTransferProperty {
  bool Batch = false;            // "batch": several rows per INSERT
  bool AsyncInsert = false;      // "asyncInsert": the target's asynchronous executor, if any
  bool ContinueOnError = false;  // "continueOnError"
  bool DDL = false;              // "ddl": create the tables
  bool DML = false;              // "dml": copy the rows
};

// Where one source table goes; an empty Table is the source table's name.
struct DataTransferTarget {
  ConnConf Config;
  std::string Db;
  std::string Schema;
  std::string Table;
};

// The pending rows of one multi-row INSERT.
struct InsertBatch {
  InsertBatch() { Params.reserve(1000); }
  sqlx::Args Params;
  int64_t PreInsertRows = 0;
};

// (row index from 0, the scanned values, one text per column of GetColumns,
// nullopt for NULL). Throws to fail the row.
using RowFunc = std::function<void(int64_t index, const std::vector<std::any>& values, const CellTexts& texts)>;

// One source table.
class DataTransferSourceProvider {
 public:
  virtual ~DataTransferSourceProvider() = default;
  // Streams the rows in table order: the progress (total, rows before this
  // one) before each, every failure to errFn. A row that cannot be read is
  // reported; with continueOnError it is skipped, otherwise the reading ends.
  // The context is checked before every row ("canceled").
  virtual void ForEachData(const Context& ctx, bool continueOnError, bool asyncInsert, const RowFunc& fn,
                           const RowProgressFunc& progress, const ErrorFunc& errFn) = 0;
  virtual sqlutil::Columns GetColumns() = 0;
  virtual DBType GetDBType() = 0;
  // The DDL texts for the target under the current target record; throw on failure.
  virtual std::string GetDDLExtraSql() = 0;
  virtual std::string GetDDLSql() = 0;
  virtual std::string GetDb() = 0;
  virtual std::string GetSchema() = 0;
  virtual std::string GetTable() = 0;
  virtual DataTransferTarget GetTarget() = 0;
  // The target record's table, else the source table's name.
  virtual std::string GetTargetTable() = 0;
  virtual void SetTarget(const DataTransferTarget& target) = 0;
  // The target writes in the session its dialect's scripts replay in
  // (sqlutil::Util::GetScriptSessionSql) and the source is of the same
  // dialect: its rows are read in that session too (TIMESTAMPs in UTC on
  // both sides).
  virtual void UseScriptSession() {}
};
using SourcePtr = std::shared_ptr<DataTransferSourceProvider>;

// The target side of one copy.
class DataTransferProvider {
 public:
  virtual ~DataTransferProvider() = default;
  // Whether the target schema held the table when the provider was built.
  virtual bool ExistTable(const std::string& table) = 0;
  virtual ConnConf GetConfig() = 0;
  virtual DBType GetDBType() = 0;
  virtual std::string GetDb() = 0;
  virtual std::string GetSchema() = 0;
  // The rows of one table; every failure goes to errFn.
  virtual void TransferData(const Context& ctx, bool continueOnError, bool batch, bool asyncInsert,
                            DataTransferSourceProvider& source, const RowProgressFunc& progress,
                            const ErrorFunc& errFn) = 0;
  // The constraints and other extra DDL of one table; throws on failure.
  virtual void TransferExtraStruct(const Context& ctx, DataTransferSourceProvider& source) = 0;
  // The main DDL of one table; throws on failure.
  virtual void TransferMainStruct(const Context& ctx, DataTransferSourceProvider& source) = 0;
};
using TargetPtr = std::shared_ptr<DataTransferProvider>;

// Copies the sources into the target: with ddl every table's name first,
// then every main DDL; with dml then every table's rows; with ddl last every
// extra DDL (foreign keys, triggers), so that no trigger fires on a copied
// row. Progress names are "<table> DDL", "<table> Data" and
// "<table> Constraints". Without continueOnError a naming or DDL failure ends
// the copy; a data failure ends only that table.
void Transfer(const Context& ctx, bool batch, bool asyncInsert, bool continueOnError, bool ddl, bool dml,
              DataTransferProvider& target, const std::vector<SourcePtr>& sources, const ProgressFunc& progress,
              const ErrorFunc& errFn);

// The name itself when the target has no such table, else the first free
// "<base>_copyN": orders -> orders_copy1, orders_copy7 -> orders_copy8.
// taken holds names already chosen in this copy, which count as existing.
std::string GenNewTableName(const std::string& table, DataTransferProvider& target,
                            const std::vector<std::string>& taken = {});

// Rows per multi-row INSERT: min(15000 / all columns, 2500), cut to the
// dialect's bound-value cap over the written columns and its VALUES cap
// (0: none); at least 1.
int64_t RowsPerInsert(size_t allColumns, size_t writtenColumns, int maxBindValues, int maxValuesRows);

}  // namespace tolvan::datatransfer
