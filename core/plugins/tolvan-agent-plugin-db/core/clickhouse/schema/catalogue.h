// The ClickHouse catalogue reads over system.databases, system.tables and
// system.columns: database lists, table names, summaries, columns with their
// key positions, the object index and the two small tests.
//
// Servers differ in the columns of those tables (18.16 has no data_paths,
// storage_policy or total_* in system.tables, no position or
// compression_codec in system.columns). A session reads once which columns
// they have (SystemColumns); every statement selects only the columns that
// exist, so with all of them present the texts are the full ones, and a
// column the server lacks leaves its field at its zero value (null for the
// optional numbers). Without position the rows come in the server's order,
// numbered from 1 per table.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::clickhouse::schema {

using common::Version;
using Executor = sqlx::SqlxExecutor;

// The servers whose system.tables has "comment", and whose ALTER knows
// column-level RESET SETTING / MODIFY SETTING.
extern const Version V23_9;
extern const Version V24_1;

// Which columns the three system tables have.
struct SystemColumns {
  std::set<std::string> tables, columns, databases;
  // Every column the statements name (a current server).
  static SystemColumns All();
  // Read from system.columns of the server.
  static SystemColumns Read(Executor& db);
  bool HasTable(const std::string& c) const { return tables.count(c) > 0; }
  bool HasColumn(const std::string& c) const { return columns.count(c) > 0; }
};

// What every catalogue read takes of the session: the server's version and
// its system-table columns.
struct Catalog {
  Version version;
  SystemColumns system = SystemColumns::All();
};

// ---- statement texts ----
// The table summary select; oneTable: "where database = ? and name = ?",
// otherwise the tables of a database without views and hidden tables.
std::string TableSummarySql(const Catalog& c, bool oneTable);
// The view select: one view or all of a database.
std::string ViewSummarySql(const Catalog& c, bool oneView);
// The column select of one table ("table = ?") or of a list ("table in (?)").
std::string FieldsSql(const Catalog& c, bool excludeComputed, bool manyTables);
std::string NormalIdFieldSql(const Catalog& c);

// ---- reads ----
std::vector<Database> GetDatabasesListByNames(Executor& db, const std::vector<std::string>& names);
std::vector<Database> GetSchemaSummaryList(Executor& db);
// The no-rows error for a missing database.
Database GetSchemaSummary(Executor& db, const std::string& name);
// Tables of the database, no views, no hidden tables; none: an empty list.
std::vector<std::string> GetAllTable(Executor& db, const std::string& database);
bool IsTableExist(Executor& db, const std::string& database, const std::string& table);
std::vector<TableSummary> GetTableSummaryList(Executor& db, const Catalog& c, const std::string& database);
// A missing table: only OldName and an empty settings map, no error.
TableSummary GetTableSummary(Executor& db, const Catalog& c, const std::string& database, const std::string& table);
std::vector<TableField> GetFieldsByTable(Executor& db, const Catalog& c, const std::string& database,
                                         const std::string& table, bool excludeComputed);
// Every requested name maps to its columns ([] when it has none).
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const Catalog& c,
                                                                 const std::string& database,
                                                                 const std::vector<std::string>& tables,
                                                                 bool excludeComputed);
sqlutil::Columns GetColumns(Executor& db, const Catalog& c, const std::string& database, const std::string& table);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const Catalog& c,
                                                           const std::string& database,
                                                           const std::vector<std::string>& tables);
// The object index: with a database, the system databases that exist and
// that one; without, the record's allowDbList (a filter of the index, not an
// access limit), else every database.
std::vector<DatabaseShort> GetSchemaShort(Executor& db, const common::ConnConf& conf, const std::string& database);
// The first column named id of a table of the database; nullopt when none.
std::optional<TableField> GetNormalIdField(Executor& db, const Catalog& c, const std::string& database);
// Whether the key names cover the table's primary-key columns (compared
// without regard to case); without a list, whether the table exists. Every
// failure answers false.
bool HasFullKey(Executor& db, const Catalog& c, const std::string& database, const std::string& table,
                const std::optional<std::vector<std::string>>& keys);

// ---- pieces shared with the structure, DDL and view code ----
// A name between backticks, backslash-escaped inside.
std::string QuoteName(const std::string& name);
// "`database`.`name`".
std::string QuoteName(const std::string& database, const std::string& name);
// A text literal between single quotes, backslash-escaped inside.
std::string QuoteText(const std::string& text);
// Decodes the type text into the field's type parts; OldName = Name.
void doFillField(TableField& f);
// The 0-based places of the fields in the summary's primary and sorting key
// lists; elements that are expressions mark nothing.
void FillKeyPositions(std::vector<TableField>& fields, const TableSummary& t);
// TTL and settings of a table from its engine_full.
void ParseEngineFull(TableSummary& t);
// "a = 1, b" into {a: 1, b: ""}: pieces with more than one "=" are skipped.
Settings ParseSettingsList(const std::string& text);

}  // namespace tolvan::clickhouse::schema
