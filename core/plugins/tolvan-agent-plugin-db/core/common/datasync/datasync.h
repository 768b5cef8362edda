// Data synchronisation: the rows of tables in a target schema made equal to
// the same tables of a source schema (possibly on another server), matched
// by primary key. A DataSyncProvider stands for one schema of one
// connection and does all database work; DataSync reads both sides in key
// order, compares them window by window, and writes the differences at once
// (stream mode) or returns an apply step that writes what the user picks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::datasync {

using common::DBType;

// Rows per reader batch (a window holds two batches) and per apply call.
inline constexpr int BatchSize = 1000;
inline constexpr int UpdateSize = 500;

// One row's texts: the key list (primary key columns in key order) or the
// value list (every column that is not immutable, in compared order);
// nullopt is NULL.
using Texts = std::vector<std::optional<std::string>>;
using TextsList = std::vector<Texts>;

// The provider errors whose texts reach the page.
class SyncCheckError : public Error {
 public:
  using Error::Error;
};
extern const char* const DifferentDatabaseErr;   // "database does not match"
extern const char* const DifferentFieldsErr;     // "the table structure does not match, ..."
extern const char* const DifferentKeysErr;       // "primary key does not match"
extern const char* const TableNotExistErr;       // "target table not exist"
extern const char* const KeyNotExistErr;         // "primary key not exist"
extern const char* const PrimaryKeyNotModifyErr; // "this primary key does not support modification."

// One schema of one connection. Every database operation takes the run's
// context: a closed channel stops the statement on the server.
class DataSyncProvider {
 public:
  virtual ~DataSyncProvider() = default;
  // Releases nothing later operations need; may run any number of times.
  virtual void Close() = 0;
  // Deletes the target rows of these keys.
  virtual void Delete(const Context& ctx, const std::string& table, const TextsList& keys) = 0;
  // (rows read so far, key lists, value lists) of one batch; the lists are
  // reused after the call. Throws to stop the reading.
  using BatchFunc = std::function<void(int64_t read, const TextsList& keys, const TextsList& values)>;
  // Streams every row in key order, batchSize rows per call; a failed read
  // is thrown, never taken for the end of the table.
  virtual void ForEach(const Context& ctx, const std::string& table, int batchSize, const BatchFunc& fn) = 0;
  virtual DBType GetDBType() = 0;
  virtual std::string GetSchema() = 0;
  virtual std::vector<std::string> GetTables() = 0;
  // Learns the table's columns and key; every other table operation needs it.
  virtual void Init(const std::string& table) = 0;
  // Inserts rows given as value lists of the other side.
  virtual void Insert(const Context& ctx, const std::string& table, const TextsList& values) = 0;
  // Throws a SyncCheckError when the other side's compared columns or key differ.
  virtual void IsSame(const std::string& table, DataSyncProvider& other) = 0;
  virtual int64_t Length(const Context& ctx, const std::string& table) = 0;
  // The rows of these keys (any order, each key matched by equality under
  // the database's own comparison): their key and value lists.
  virtual void Query(const Context& ctx, const std::string& table, const TextsList& keys, TextsList& outKeys,
                     TextsList& outValues) = 0;
  // Sets the non-key values of the row of that key.
  virtual void Update(const Context& ctx, const std::string& table, const Texts& keys, const Texts& values) = 0;
};
using ProviderPtr = std::shared_ptr<DataSyncProvider>;

struct DataSyncProperty {
  bool ContinueOnError = false;     // "continueOnError"
  bool Stream = false;              // "stream": write at once, else apply later
  bool AllTable = false;            // "allTable": every table both schemas have
  std::vector<std::string> Tables;  // "tables", in order, when not AllTable
};

// One table's figures, as the page gets them.
struct DataSyncProgress {
  std::string Table;
  int64_t Length = 0;
  int64_t Index = 0;
  int64_t Total = 0;
  int64_t Current = 0;
  int64_t Update = 0;
  int64_t Delete = 0;
  int64_t Insert = 0;
  int64_t Updated = 0;
  int64_t Deleted = 0;
  int64_t Inserted = 0;
  int64_t Error = 0;
};
// {"table","length","index","total","current","update","delete","insert",
// "updated","deleted","inserted","error"}.
std::string DataSyncProgressJson(const DataSyncProgress& p);

struct DataSyncTableOptions {
  std::string Table;        // "table"
  bool ExecInsert = false;  // "execInsert"
  bool ExecUpdate = false;  // "execUpdate"
  bool ExecDelete = false;  // "execDelete"
};
struct DataSyncExecReq {
  std::vector<DataSyncTableOptions> Tables;  // "tables"
};

using ProgressFunc = std::function<void(const DataSyncProgress& p)>;
using ErrorFunc = std::function<void(const std::string& table, const std::exception& err)>;
// Runs the changes the user picked; once.
using ApplyStep = std::function<void(const std::vector<DataSyncTableOptions>& tables)>;

// Compares (and in stream mode writes) every table of the run on the
// caller's task; the callbacks run on it too. Returns the apply step in
// apply-later mode when differences are pending, else an empty function.
// The apply step checks ctx before each batch and row ("canceled").
ApplyStep DataSync(const Context& ctx, const DataSyncProperty& property, const ProgressFunc& progress,
                   const ProviderPtr& source, const ProviderPtr& target, const ErrorFunc& errFn);

// The text rows are matched by: per key part "0" for NULL, else "1", the
// length and the text (bytes that are not UTF-8 as U+FFFD), so different key
// lists never give the same text.
std::string MatchingKey(const Texts& keys);
// The text whole rows are compared by: entries joined by 0x00, NULL as
// 0x01 "NULL" 0x01.
std::string getValuesKey(const Texts& values);

// The byte budget of one run's pending changes before they spill to a
// private temporary file (for tests).
void SetSpillLimitForTesting(size_t bytes);

}  // namespace tolvan::datasync
