// Structure synchronisation: which tables of a target schema must be
// created, altered or dropped to look like those of a source schema, with
// the target dialect's DDL for each. StructSync compares and reports; it
// runs nothing. Each dialect's provider hides its own table-structure record
// behind TableStructure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"

namespace tolvan::structsync {

using common::DBType;

enum class StructChangeType : int {
  NoChange = 0,  // on both sides, nothing to do; the text is empty
  Create = 1,    // on the source only
  Update = 2,    // on both sides, different
  Drop = 3,      // on the target only
};

struct StructSyncProperty {
  bool ContinueOnError = false;     // "continueOnError"
  bool AllTable = false;            // "allTable": every table of both schemas
  std::vector<std::string> Tables;  // "tables" when not AllTable
};

// A dialect's structure record of one table; the dialect's provider knows
// its real type.
class TableStructure {
 public:
  virtual ~TableStructure() = default;
};
using StructurePtr = std::shared_ptr<const TableStructure>;

// One schema of one connection. The table list is read once when the
// provider is built. Only GetTable fails.
class StructSyncProvider {
 public:
  virtual ~StructSyncProvider() = default;
  // The main and the extra ALTER DDL that make the target's table (target)
  // look like the source's (source); blank when nothing differs.
  virtual std::string DiffTable(const TableStructure& source, const TableStructure& target) = 0;
  virtual std::string DiffTableExtra(const TableStructure& source, const TableStructure& target) = 0;
  // The DDL that creates the (source) structure in this provider's schema.
  virtual std::string GetCreateTable(const TableStructure& table) = 0;
  virtual std::string GetCreateTableExtra(const TableStructure& table) = 0;
  virtual DBType GetDBType() = 0;
  virtual std::string GetDeleteTable(const std::string& name) = 0;
  virtual std::string GetSchema() = 0;
  // Throws "table <name> does not exist", or the read's error.
  virtual StructurePtr GetTable(const std::string& name) = 0;
  virtual std::vector<std::string> GetTables() = 0;
  virtual bool HasTable(const std::string& name) = 0;
};
using ProviderPtr = std::shared_ptr<StructSyncProvider>;

// (tables of the run, index, table, change, DDL).
using ProgressFunc = std::function<void(int64_t length, int64_t index, const std::string& table,
                                        StructChangeType change, const std::string& sql)>;
using ErrorFunc = std::function<void(const std::string& table, const std::exception& err)>;

// Compares the tables in natural order (the root collation, tertiary,
// digits by value; names ranked equal keep their order). A done context is
// reported once as "canceled" for the next table and ends the run; a table
// that cannot be read is reported and, without ContinueOnError, ends it.
void StructSync(const Context& ctx, const StructSyncProperty& property, const ProgressFunc& progress,
                StructSyncProvider& source, StructSyncProvider& target, const ErrorFunc& errFn);

// The run's table list in its order.
std::vector<std::string> TableList(const StructSyncProperty& property, StructSyncProvider& source,
                                   StructSyncProvider& target);

}  // namespace tolvan::structsync
