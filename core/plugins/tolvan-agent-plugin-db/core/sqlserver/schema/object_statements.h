// The statements of the databases, schemas, routines and views, names
// bound as @p1 (schema or database) and @p2 (the object). Included by the
// package's .cc files and tests only.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::schema {

// The descriptions are read from each database itself (DatabaseCommentSql).
#define TOLVAN_MSSQL_DATABASE_ITEMS                                                                               \
  "SELECT d.name, d.database_id, d.create_date, d.compatibility_level, d.collation_name, d.recovery_model_desc, " \
  "d.state_desc, sp.name AS owner, HAS_DBACCESS(d.name) AS has_access FROM sys.databases d"                      \
  " LEFT JOIN sys.server_principals sp ON d.owner_sid = sp.sid"
// The LEFT JOIN keeps a database whose owner has no server principal; its owner is then NULL. Both
// statements share the macro, so a row reads the same whether it comes from the list or from the
// lookup by name.
inline constexpr const char* kDatabasesSql = TOLVAN_MSSQL_DATABASE_ITEMS " ORDER BY d.name";
inline constexpr const char* kDatabaseSql = TOLVAN_MSSQL_DATABASE_ITEMS " WHERE d.name = @p1";
#undef TOLVAN_MSSQL_DATABASE_ITEMS

// The class-0 description of one database: its name and the text.
inline std::string DatabaseCommentSql(const std::string& db) {
  // A database name in the FROM clause cannot be a bound parameter, so it is written into the
  // text, once as a literal and once as an identifier: o'ld becomes N'o''ld' and [o'ld]. The name
  // column lets a caller join several of these with UNION ALL and still tell whose text a row
  // holds. A database without a description gives no row.
  return "SELECT " + NLiteral(db) + " AS name, CAST(ep.value AS nvarchar(4000)) AS comment FROM " + Quoted(db) +
         ".sys.extended_properties ep WHERE ep.class = 0 AND ep.name = 'MS_Description'";
}

#define TOLVAN_MSSQL_SCHEMA_ITEMS                                                                   \
  "SELECT s.name AS schema_name, u.name AS schema_owner, '' AS comment FROM sys.schemas s"          \
  " LEFT JOIN sys.database_principals u ON s.principal_id = u.principal_id"
// Only the list hides these schemas; the lookup by name below still finds them.
inline constexpr const char* kSchemaSummaryListSql = TOLVAN_MSSQL_SCHEMA_ITEMS
    " WHERE s.name NOT IN ('guest', 'INFORMATION_SCHEMA', 'sys', 'db_owner', 'db_accessadmin', 'db_securityadmin', "
    "'db_ddladmin', 'db_backupoperator', 'db_datareader', 'db_datawriter', 'db_denydatareader', "
    "'db_denydatawriter') ORDER BY s.name";
inline constexpr const char* kSchemaSummarySql = TOLVAN_MSSQL_SCHEMA_ITEMS " WHERE s.name = @p1";
#undef TOLVAN_MSSQL_SCHEMA_ITEMS

// Each count is a subquery of its own, so a schema without tables gives 0 instead of vanishing,
// and tables and views do not multiply each other as they would in one join. Routines are a sum of
// two counts: 4 procedures and 2 scalar functions give 6.
inline constexpr const char* kSchemaDetailSql =
    "SELECT s.schema_id, s.name AS schema_name, u.name AS owner, (SELECT COUNT(*) FROM sys.tables t WHERE "
    "t.schema_id = s.schema_id) AS table_count, (SELECT COUNT(*) FROM sys.views v WHERE v.schema_id = s.schema_id) "
    "AS view_count, (SELECT COUNT(*) FROM sys.procedures p WHERE p.schema_id = s.schema_id) + (SELECT COUNT(*) FROM "
    "sys.objects o WHERE o.schema_id = s.schema_id AND o.type = 'FN') AS routine_count FROM sys.schemas s"
    " LEFT JOIN sys.database_principals u ON s.principal_id = u.principal_id WHERE s.name = @p1";

inline constexpr const char* kSchemaSql =
    "SELECT s.name AS schema_name, u.name AS schema_owner FROM sys.schemas s"
    " LEFT JOIN sys.database_principals u ON s.principal_id = u.principal_id WHERE s.name = @p1";

// There is no ELSE, so a type code missing here would give a NULL routine_type. Keep the codes in
// step with the IN lists of the two statements below.
#define TOLVAN_MSSQL_ROUTINE_TYPE                                                                            \
  "CASE o.type WHEN 'P' THEN 'PROCEDURE' WHEN 'FN' THEN 'FUNCTION' WHEN 'IF' THEN 'FUNCTION' WHEN 'TF' THEN " \
  "'FUNCTION' WHEN 'AF' THEN 'FUNCTION' END AS routine_type"
// minor_id = 0 picks the description of the object itself; without it a routine with described
// parameters would come back once for each of them. The LEFT JOIN keeps routines that have no
// description.
#define TOLVAN_MSSQL_ROUTINE_JOINS                                                                             \
  " FROM sys.objects o INNER JOIN sys.schemas s ON o.schema_id = s.schema_id"                                 \
  " LEFT JOIN sys.extended_properties ep ON ep.major_id = o.object_id AND ep.minor_id = 0 AND ep.name = " \
  "'MS_Description'"
// Leaves out the definition text, which only the single-routine statement reads.
inline constexpr const char* kRoutineListSql =
    "SELECT s.name AS schema_name, o.name AS routine_name, " TOLVAN_MSSQL_ROUTINE_TYPE
    ", o.is_ms_shipped AS is_ms_shipped, ep.value AS comment" TOLVAN_MSSQL_ROUTINE_JOINS
    " WHERE s.name = @p1 AND o.type IN ('P', 'FN', 'IF', 'TF', 'AF') ORDER BY o.name";
// OBJECT_DEFINITION gives NULL for an encrypted routine or one whose definition the login may not
// see, so a found row can still lack its text.
inline constexpr const char* kRoutineSql =
    "SELECT s.name AS schema_name, o.name AS routine_name, " TOLVAN_MSSQL_ROUTINE_TYPE
    ", OBJECT_DEFINITION(o.object_id) AS routine_definition, o.is_ms_shipped AS is_ms_shipped, ep.value AS comment"
    TOLVAN_MSSQL_ROUTINE_JOINS " WHERE s.name = @p1 AND o.name = @p2 AND o.type IN ('P', 'FN', 'IF', 'TF', 'AF')";
#undef TOLVAN_MSSQL_ROUTINE_TYPE
#undef TOLVAN_MSSQL_ROUTINE_JOINS

// A scalar function's return value is the row with parameter_id 0 and an empty name, and the
// ordering puts it first. Types are joined on user_type_id, which is unique; system_type_id is
// shared by alias types and would repeat rows. datetime_precision is filled for three types only:
// a datetime2(3) gives 3, an int gives NULL.
inline constexpr const char* kRoutineParametersSql =
    "SELECT s.name AS schema_name, o.name AS routine_name, p.parameter_id AS ordinal_position, CASE p.is_output WHEN "
    "1 THEN 'OUT' ELSE 'IN' END AS parameter_mode, p.name AS parameter_name, t.name AS data_type, p.max_length AS "
    "character_maximum_length, p.precision AS numeric_precision, p.scale AS numeric_scale, CASE WHEN t.name IN "
    "('datetime2', 'datetimeoffset', 'time') THEN p.scale ELSE NULL END AS datetime_precision, p.is_output AS "
    "is_output, p.has_default_value AS has_default_value FROM sys.parameters p"
    " INNER JOIN sys.objects o ON p.object_id = o.object_id INNER JOIN sys.schemas s ON o.schema_id = s.schema_id"
    " INNER JOIN sys.types t ON p.user_type_id = t.user_type_id WHERE s.name = @p1 AND o.name = @p2"
    " ORDER BY p.parameter_id";

// Here a missing description becomes an empty text, while the routine statements above leave it
// NULL. The cast is needed because extended property values are sql_variant.
#define TOLVAN_MSSQL_VIEW_ITEMS                                                                                 \
  "SELECT s.name AS schema_name, v.name AS view_name, OBJECT_DEFINITION(v.object_id) AS view_definition, "      \
  "ISNULL(CAST(ep.value AS NVARCHAR(MAX)), '') AS comment, CAST(OBJECTPROPERTY(v.object_id, 'IsSchemaBound') AS " \
  "BIT) AS is_schema_bound FROM sys.views v INNER JOIN sys.schemas s ON v.schema_id = s.schema_id"              \
  " LEFT JOIN sys.extended_properties ep ON ep.major_id = v.object_id AND ep.minor_id = 0 AND ep.name = "   \
  "'MS_Description'"
inline constexpr const char* kViewListSql = TOLVAN_MSSQL_VIEW_ITEMS " WHERE s.name = @p1 ORDER BY v.name";
inline constexpr const char* kViewSql = TOLVAN_MSSQL_VIEW_ITEMS " WHERE s.name = @p1 AND v.name = @p2";
#undef TOLVAN_MSSQL_VIEW_ITEMS

// The foreign keys of other tables that refer to the table.
inline constexpr const char* kReferringKeysSql =
    "SELECT s.name AS schema_name, t.name AS table_name, fk.name AS constraint_name FROM sys.foreign_keys fk"
    " INNER JOIN sys.tables t ON fk.parent_object_id = t.object_id INNER JOIN sys.schemas s ON t.schema_id = "
    "s.schema_id INNER JOIN sys.tables rt ON fk.referenced_object_id = rt.object_id INNER JOIN sys.schemas rs ON "
    "rt.schema_id = rs.schema_id WHERE rs.name = @p1 AND rt.name = @p2 AND fk.parent_object_id <> "
    "fk.referenced_object_id ORDER BY s.name, t.name, fk.name";

}  // namespace tolvan::sqlserver::schema
