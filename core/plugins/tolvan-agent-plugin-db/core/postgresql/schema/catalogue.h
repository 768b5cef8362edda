// The PostgreSQL family's catalogue of schemas, tables and columns: one
// statement text per server kind and version, rows scanned into the records
// of records.h. Readers run no session statement: a pooled connection gives
// no second statement the same connection, and a setting would outlive the
// request on it. Server kinds: PostgreSQL, OpenGauss, KingbaseES; versions
// compared with pgV93, pgV10 and pgV11.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

namespace tolvan::postgresql::schema {

using common::DBType;
using common::Version;
using Executor = sqlx::SqlxExecutor;

extern const Version pgV93;
extern const Version pgV10;
extern const Version pgV11;

// Schemas.
Schema GetSchema(Executor& db, const std::string& dbName, const std::string& schema);
std::vector<Schema> GetSchemaSummaryList(Executor& db, const std::string& dbName, DBType kind, const Version& v);
std::vector<Schema> GetSchemaSummaryListByNames(Executor& db, const std::string& dbName,
                                                const std::vector<std::string>& names, DBType kind, const Version& v);
Schema GetSchemaSummary(Executor& db, const std::string& dbName, const std::string& schema, DBType kind,
                        const Version& v);
SchemaDetail GetSchemaDetail(Executor& db, const std::string& dbName, const std::string& schema, DBType kind,
                             const Version& v);

// Tables: ordinary and partitioned tables, no temporary ones, from version
// 10 no partitions; in natural name order. With a parent, the tables that
// inherit from a table of that name; without, those that inherit from none.
std::vector<TableSummary> GetTableSummaryList(Executor& db, const std::string& dbName, const std::string& schema,
                                              const std::string& parent, DBType kind, const Version& v);
TableSummary GetTableSummary(Executor& db, const std::string& dbName, const std::string& schema,
                             const std::string& table, DBType kind, const Version& v);
// nullopt for a schema without tables.
std::optional<std::vector<std::string>> GetAllTable(Executor& db, const std::string& schema, DBType kind,
                                                    const Version& v);
bool IsTableExist(Executor& db, const std::string& schema, const std::string& table);
// The table's ancestors, nearest first.
std::vector<TableInherits> GetParentTables(Executor& db, const std::string& schema, const std::string& table,
                                           DBType kind, const Version& v);

// Columns in table order. With parents, a column the table inherits names
// the farthest ancestor that has it, and, in a table without a primary key of
// its own, takes that ancestor's key position.
std::vector<TableField> GetFieldsByTable(Executor& db, const std::string& schema, const std::string& table,
                                         bool withParents, DBType kind, const Version& v);
// Every requested name maps to its columns ([] for an unknown table).
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const std::string& schema,
                                                                 const std::vector<std::string>& tables, DBType kind,
                                                                 const Version& v);
sqlutil::Columns GetColumns(Executor& db, const std::string& schema, const std::string& table, DBType kind,
                            const Version& v);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType kind,
                                                           const Version& v);
// A primary-key column of that name in a table of schema public.
std::optional<TableField> GetNormalIdField(Executor& db, const std::string& column, DBType kind, const Version& v);
TableSequence FindTableSequence(Executor& db, const std::string& schema, const std::string& name);

// Normalises a column read from the catalogue: old name, short time type
// names, format type, generated type, length and scale.
void doFillField(TableField& f);

// The statement texts, for the tests of their variants.
std::string TableSummarySql(bool oneTable, bool withParent, const Version& v);
std::string FieldsByTableSql(DBType kind, const Version& v);
std::string FieldsByTablesSql(DBType kind, const Version& v, size_t tables);
std::string ParentTablesSql(DBType kind);
std::string SchemaDetailSql(DBType kind, const Version& v);

}  // namespace tolvan::postgresql::schema
