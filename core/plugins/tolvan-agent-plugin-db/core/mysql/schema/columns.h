// Column reads of the MySQL family from information_schema: the fields of
// one or several tables with their primary-key places, completed for the
// table editor (value class, length, scale, flags, enum values), as
// ColumnBase for the shared handlers, and the key test of the SQL editor.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::mysql::schema {

using common::DBType;
using common::Version;
using Executor = sqlx::SqlxExecutor;

// The column statement's select list for the server (with or without
// DATETIME_PRECISION and GENERATION_EXPRESSION).
std::string ColumnSelectList(DBType dialect, const Version& version);
std::string ColumnsByTableSql(DBType dialect, const Version& version);
std::string ColumnsByTablesSql(DBType dialect, const Version& version);
std::string NormalIdFieldSql(DBType dialect, const Version& version);

std::vector<TableField> GetFieldsByTable(Executor& db, const std::string& schema, const std::string& table,
                                         DBType dialect, const Version& version);
// Every requested table gets an entry (empty when the server has no column for it).
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const std::string& schema,
                                                                 const std::vector<std::string>& tables,
                                                                 DBType dialect, const Version& version);
sqlutil::Columns GetColumns(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                            const Version& version);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType dialect,
                                                           const Version& version);
// A primary-key column named id of any table of the schema; nullopt when there is none.
std::optional<TableField> GetNormalIdField(Executor& db, const std::string& schema, DBType dialect,
                                           const Version& version);
// Whether the columns (none: the table as a whole) identify the table's rows,
// so that a query's rows can be edited in place. Every failure answers false.
bool HasFullKey(Executor& db, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns);

// Completes a field read from the catalogue, in place.
void doFillField(TableField& f, DBType dialect, const Version& version);
// The values of an enum or set type text: enum('a','b''c') gives a, b'c.
std::vector<std::string> parseEnumColumnTypeStr(const std::string& fullType);

// Expands the one "(?)" of the statement to a marker per value.
using sqlx::ExpandIn;

}  // namespace tolvan::mysql::schema
