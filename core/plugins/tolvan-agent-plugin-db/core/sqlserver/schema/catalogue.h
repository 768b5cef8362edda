// The SQL Server catalogue reads of one table and of a schema's tables: the
// table summaries, the columns (with the value class, the DDL length and
// scale, the identity state and the default without its outer
// parentheses), indexes with their columns, foreign keys with their column
// pairs, CHECK constraints, triggers and the whole table structure. They
// run on the executor of the database handle the caller chose, bind the
// schema and table names as @p1 and @p2, and return the driver's errors
// unchanged. The dialect code and server version are taken and not used.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

namespace tolvan::sqlserver::schema {

using common::DBType;
using common::Version;
using Executor = sqlx::SqlxExecutor;

// Tables of the schema in natural order, Db set, OldName and OldSchema
// empty; the row count is the sum over the heap or clustered partitions.
std::vector<TableSummary> GetTableSummaryList(Executor& ex, const std::string& db, const std::string& schema,
                                              DBType dialect, const Version& version);
// One table with its file group and other extended properties (a JSON
// object text, keys ascending); the no-rows error for a missing table.
TableSummary GetTableSummary(Executor& ex, const std::string& db, const std::string& schema, const std::string& table,
                             DBType dialect, const Version& version);
// The schema's table names in natural order (nullopt for none).
std::optional<std::vector<std::string>> GetAllTable(Executor& ex, const std::string& schema, DBType dialect,
                                                    const Version& version);
bool IsTableExist(Executor& ex, const std::string& schema, const std::string& table);

// The columns in column order (empty for a missing table).
std::vector<TableField> GetFieldsByTable(Executor& ex, const std::string& schema, const std::string& table,
                                         DBType dialect, const Version& version);
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& ex, const std::string& schema,
                                                                 const std::vector<std::string>& tables,
                                                                 DBType dialect, const Version& version);
sqlutil::Columns GetColumns(Executor& ex, const std::string& schema, const std::string& table, DBType dialect,
                            const Version& version);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& ex, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType dialect,
                                                           const Version& version);
// Completes one read column: OldName, FormatType, GeneratedType, Length and
// Scala, the default without one pair of enclosing parentheses.
void doFillField(TableField& f);
// The statement that reads a table's current identity value.
std::string IdentityCurrentSql(const std::string& schema, const std::string& table);

// Whether rows of the given columns can be told apart: without a column
// list, whether the table exists; with one, whether the names (in any
// letter case) cover the primary key, or, for a table without one, every
// key column of a unique, unfiltered index whose columns are NOT NULL.
// Errors give false.
bool HasFullKey(Executor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns, DBType dialect, const Version& version);
bool HasIdentityColumn(Executor& ex, const std::string& schema, const std::string& table);
// ALTER INDEX ALL ... REBUILD.
void OptimizeTable(Executor& ex, const std::string& schema, const std::string& table);

std::vector<TableIndexColumn> GetTableIndexColumnList(Executor& ex, const std::string& schema,
                                                      const std::string& table, DBType dialect,
                                                      const Version& version);
// The indexes without the primary key, each with its columns in key order
// (included columns first).
std::vector<TableIndex> GetTableIndexList(Executor& ex, const std::string& schema, const std::string& table,
                                          DBType dialect, const Version& version);
std::vector<ForeignKey> GetForeignKeyList(Executor& ex, const std::string& schema, const std::string& table);
std::vector<ForeignKeySummary> GetForeignKeySummaryByTable(Executor& ex, const std::string& schema,
                                                           const std::string& table);
std::vector<Constraint> GetConstraintList(Executor& ex, const std::string& schema, const std::string& table);
std::vector<Trigger> GetTriggers(Executor& ex, const std::string& schema, const std::string& table);
// A trigger's body: the text after the AS that ends its header (the first
// AS after the FOR, AFTER or INSTEAD OF of the event list, outside
// brackets, quotes and comments); the whole text when there is none.
std::string TriggerBody(const std::string& definition);
// Everything about the table; for an empty name the empty template without
// a statement.
TableStructure GetTableStructure(Executor& ex, const std::string& db, const std::string& schema,
                                 const std::string& table, DBType dialect, const Version& version);

}  // namespace tolvan::sqlserver::schema
