// The catalogue statements of the SQL Server dialect, each one text with
// @p1 the schema name, @p2 the table name and @p3 a constraint's name
// (bound by the driver, never written into the text). Included by the
// package's .cc files and tests only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

namespace tolvan::sqlserver::schema {

// The summary's select items and joins; the row count summed over the
// heap or clustered partitions, so a partitioned table is one row.
#define TOLVAN_MSSQL_SUMMARY_ITEMS                                                                          \
  "SELECT s.name AS schema_name, t.name AS table_name, 'BASE TABLE' AS table_type, u.name AS table_owner, " \
  "SUM(p.rows) AS row_count, ep.value AS comment"
// The joins live in their own macro so that a statement can add select items between the two.
// Index ids 0 and 1 are the heap and the clustered index, of which a table has exactly one;
// without that filter, 100 rows with two nonclustered indexes would sum to 300. The owner is a
// LEFT JOIN because principal_id is null when the table simply belongs to its schema's owner.
// minor_id = 0 picks the table's own description, not a column's.
#define TOLVAN_MSSQL_SUMMARY_JOINS                                                                             \
  " FROM sys.tables t INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"                                   \
  " LEFT JOIN sys.database_principals u ON t.principal_id = u.principal_id"                                    \
  " LEFT JOIN sys.partitions p ON t.object_id = p.object_id AND p.index_id IN (0, 1)"                          \
  " LEFT JOIN sys.extended_properties ep ON ep.major_id = t.object_id AND ep.minor_id = 0 AND ep.name = " \
  "'MS_Description'"

// Lists every table of the schema @p1, one row each. Each selected column outside the SUM must
// also stand in GROUP BY, so an item added to the macro has to be added here and in
// kTableSummarySql; the constant table_type needs no entry.
inline constexpr const char* kTableSummaryListSql = TOLVAN_MSSQL_SUMMARY_ITEMS TOLVAN_MSSQL_SUMMARY_JOINS
    " WHERE s.name = @p1 GROUP BY s.name, t.name, u.name, ep.value ORDER BY t.name";

inline constexpr const char* kTableSummarySql = TOLVAN_MSSQL_SUMMARY_ITEMS ", fg.name AS filegroup_name"
    TOLVAN_MSSQL_SUMMARY_JOINS
    " LEFT JOIN sys.indexes i ON t.object_id = i.object_id AND i.index_id IN (0, 1)"
    " LEFT JOIN sys.data_spaces fg ON i.data_space_id = fg.data_space_id"
    " WHERE s.name = @p1 AND t.name = @p2 GROUP BY s.name, t.name, u.name, ep.value, fg.name";

#undef TOLVAN_MSSQL_SUMMARY_ITEMS
#undef TOLVAN_MSSQL_SUMMARY_JOINS

// The extended properties of a table other than its description, which the summary already returns
// as the comment. The inner joins give no rows for a table without such properties, and minor_id =
// 0 keeps out those of its columns. The two result columns are named as in kCheckExtPropsSql.
inline constexpr const char* kTableExtPropsSql =
    "SELECT ep.name AS property_name, ep.value AS property_value FROM sys.tables t"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " INNER JOIN sys.extended_properties ep ON ep.major_id = t.object_id AND ep.minor_id = 0 AND ep.name != "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 ORDER BY ep.name";

// Table names only, without the joins and the grouping of the summary. sys.tables holds no views,
// so they do not appear here.
inline constexpr const char* kAllTableSql =
    "SELECT t.name AS table_name FROM sys.tables t INNER JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE "
    "s.name = @p1 ORDER BY t.name";

// The answer is whether a row comes back, not its value: one row when the table exists, none when
// it does not. Compare kHasIdentitySql, which answers with a value.
inline constexpr const char* kTableExistSql =
    "SELECT 1 FROM sys.tables t INNER JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE s.name = @p1 AND t.name "
    "= @p2";

// One row per column in table order, views excluded by type 'U'. Optional parts such as defaults,
// identity, computed text and comments are LEFT JOINs, so a column without them is kept with
// nulls. max_length counts bytes, so nvarchar(50) gives 100 in both length columns, and -1 stands
// for max. Types are joined on user_type_id because system_type_id is shared, for instance by
// nvarchar and sysname, and would repeat rows. pri_position is the column's place in the primary
// key, starting at 1, and null outside it.
inline constexpr const char* kFieldsSql =
    "SELECT DISTINCT s.name AS table_schema, t.name AS table_name, c.name AS column_name, c.column_id AS "
    "ordinal_position, dc.definition AS column_default, dc.name AS default_constraint_name, c.is_nullable AS "
    "is_nullable, tp.name AS data_type, c.max_length AS character_maximum_length, c.max_length AS "
    "character_octet_length, c.precision AS numeric_precision, c.scale AS numeric_scale, CASE WHEN tp.name IN "
    "('datetime2', 'datetimeoffset', 'time') THEN c.scale ELSE NULL END AS datetime_precision, NULL AS "
    "character_set_name, c.collation_name AS collation_name, c.is_identity AS is_identity, CAST(ic.seed_value AS "
    "BIGINT) AS identity_seed, CAST(ic.increment_value AS BIGINT) AS identity_increment, c.is_computed AS "
    "is_computed, cc.definition AS computed_definition, ISNULL(cc.is_persisted, 0) AS is_persisted, "
    "c.is_rowguidcol AS is_rowguidcol, c.is_sparse AS is_sparse, c.is_column_set AS is_column_set, c.is_filestream "
    "AS is_filestream, c.is_xml_document AS is_xml_document, xsc.name AS xml_schema_collection, ep.value AS "
    "column_comment, pk.key_ordinal AS pri_position"
    " FROM sys.columns c INNER JOIN sys.objects t ON c.object_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " INNER JOIN sys.types tp ON c.user_type_id = tp.user_type_id"
    " LEFT JOIN sys.default_constraints dc ON c.default_object_id = dc.object_id"
    " LEFT JOIN sys.identity_columns ic ON c.object_id = ic.object_id AND c.column_id = ic.column_id"
    " LEFT JOIN sys.computed_columns cc ON c.object_id = cc.object_id AND c.column_id = cc.column_id"
    " LEFT JOIN sys.xml_schema_collections xsc ON c.xml_collection_id = xsc.xml_collection_id"
    " LEFT JOIN (SELECT ic.object_id, ic.column_id, ic.key_ordinal FROM sys.index_columns ic"
    " INNER JOIN sys.indexes i ON ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.is_primary_key = "
    "1) pk ON c.object_id = pk.object_id AND c.column_id = pk.column_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 AND t.type = 'U' ORDER BY c.column_id";

// Gives exactly one row holding 1 or 0, since the CASE wraps the EXISTS. A table that does not
// exist also gives 0, so this cannot tell a missing table from one without an identity column.
inline constexpr const char* kHasIdentitySql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM sys.columns c INNER JOIN sys.objects t ON c.object_id = t.object_id "
    "INNER JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE s.name = @p1 AND t.name = @p2 AND t.type = 'U' AND "
    "c.is_identity = 1) THEN 1 ELSE 0 END AS has_identity";

// One row per column of each named index. Included columns have key_ordinal 0, so they come before
// the key columns: an index on (a, b) INCLUDE (c) gives c at 0, a at 1 and b at 2. Use
// is_included_column to tell them apart. The primary key's index is covered here but not in
// kIndexesSql; GetTableIndexList relies on its name lookup to drop those columns.
inline constexpr const char* kIndexColumnsSql =
    "SELECT s.name AS schema_name, t.name AS table_name, i.name AS index_name, c.name AS column_name, ic.key_ordinal "
    "AS column_position, ic.is_descending_key AS is_descending, ic.is_included_column AS is_included_column"
    " FROM sys.index_columns ic INNER JOIN sys.indexes i ON ic.object_id = i.object_id AND ic.index_id = i.index_id"
    " INNER JOIN sys.columns c ON ic.object_id = c.object_id AND ic.column_id = c.column_id"
    " INNER JOIN sys.tables t ON i.object_id = t.object_id INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " WHERE s.name = @p1 AND t.name = @p2 AND i.name IS NOT NULL ORDER BY i.name, ic.key_ordinal";

// One row per index, leaving out the primary key and the heap entry, whose name is null. Types 1
// and 5 are the clustered rowstore and the clustered columnstore index, and both count as
// clustered. OUTER APPLY with TOP (1) adds at most one comment, so an index is neither repeated
// nor lost because of it. Index names are unique within a table, which lets GetTableIndexList
// match columns by name.
inline constexpr const char* kIndexesSql =
    "SELECT s.name AS schema_name, t.name AS table_name, i.name AS index_name, i.type_desc AS index_type, "
    "i.is_unique, i.is_primary_key, CASE WHEN i.type IN (1, 5) THEN 1 ELSE 0 END AS is_clustered, i.is_disabled, "
    "i.fill_factor, i.filter_definition, ep.comment"
    " FROM sys.indexes i JOIN sys.tables t ON i.object_id = t.object_id JOIN sys.schemas s ON t.schema_id = "
    "s.schema_id"
    " OUTER APPLY (SELECT TOP (1) CAST(ep.value AS nvarchar(4000)) AS comment FROM sys.extended_properties ep"
    " WHERE ep.major_id = i.object_id AND ep.minor_id = i.index_id AND ep.name = 'MS_Description') ep"
    " WHERE s.name = @p1 AND t.name = @p2 AND i.name IS NOT NULL AND i.is_primary_key = 0 ORDER BY i.name";

// One row per foreign key, without its columns; kForeignKeyColumnsSql supplies those. The rules
// come as the server's words with underscores, such as NO_ACTION or SET_NULL, which is not the
// spelling DDL takes. The comment is an empty string when there is none, whereas kChecksSql leaves
// it null.
inline constexpr const char* kForeignKeysSql =
    "SELECT s.name AS schema_name, t.name AS table_name, fk.name AS constraint_name, rs.name AS "
    "referenced_schema_name, rt.name AS referenced_table_name, fk.update_referential_action_desc AS update_rule, "
    "fk.delete_referential_action_desc AS delete_rule, fk.is_disabled AS is_disabled, fk.is_not_for_replication AS "
    "is_not_for_replication, ISNULL(CAST(ep.value AS NVARCHAR(MAX)), '') AS comment"
    " FROM sys.foreign_keys fk INNER JOIN sys.tables t ON fk.parent_object_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " INNER JOIN sys.tables rt ON fk.referenced_object_id = rt.object_id"
    " INNER JOIN sys.schemas rs ON rt.schema_id = rs.schema_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = fk.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 ORDER BY fk.name";

// One row per pair of local and referenced column. Ordering by constraint_column_id within each
// key keeps the pairs in declared order: a key (a, b) referencing (x, y) gives a with x, then b
// with y. GetForeignKeyList appends the rows as they come, so the order must stay.
inline constexpr const char* kForeignKeyColumnsSql =
    "SELECT fk.name AS constraint_name, s.name AS schema_name, t.name AS table_name, c.name AS column_name, "
    "fkc.constraint_column_id AS ordinal_position, rs.name AS referenced_schema_name, rt.name AS "
    "referenced_table_name, rc.name AS referenced_column_name"
    " FROM sys.foreign_key_columns fkc INNER JOIN sys.foreign_keys fk ON fkc.constraint_object_id = fk.object_id"
    " INNER JOIN sys.tables t ON fkc.parent_object_id = t.object_id INNER JOIN sys.schemas s ON t.schema_id = "
    "s.schema_id"
    " INNER JOIN sys.columns c ON fkc.parent_object_id = c.object_id AND fkc.parent_column_id = c.column_id"
    " INNER JOIN sys.tables rt ON fkc.referenced_object_id = rt.object_id"
    " INNER JOIN sys.schemas rs ON rt.schema_id = rs.schema_id"
    " INNER JOIN sys.columns rc ON fkc.referenced_object_id = rc.object_id AND fkc.referenced_column_id = "
    "rc.column_id"
    " WHERE s.name = @p1 AND t.name = @p2 ORDER BY fk.name, fkc.constraint_column_id";

// Only the names of a table's foreign keys, with neither columns nor rules. There is no ORDER BY,
// so the order of the rows is not defined.
inline constexpr const char* kForeignKeySummarySql =
    "SELECT s.name AS schema_name, t.name AS table_name, fk.name AS constraint_name FROM sys.foreign_keys fk"
    " INNER JOIN sys.tables t ON fk.parent_object_id = t.object_id INNER JOIN sys.schemas s ON t.schema_id = "
    "s.schema_id"
    " WHERE s.name = @p1 AND t.name = @p2";

// Covers checks declared on a column as well as on the table. The clause is the server's own
// normalized text, so CHECK (qty > 0) reads back as ([qty]>(0)). The comment is null when the
// check has no description.
inline constexpr const char* kChecksSql =
    "SELECT s.name AS schema_name, t.name AS table_name, cc.name AS constraint_name, cc.definition AS check_clause, "
    "cc.is_disabled AS is_disabled, ep.value AS comment"
    " FROM sys.check_constraints cc INNER JOIN sys.tables t ON cc.parent_object_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = cc.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 ORDER BY cc.name";

// The one statement here that uses @p3: GetConstraintList runs it once for each check found by
// kChecksSql. The description is left out because that statement already returns it as the
// comment.
inline constexpr const char* kCheckExtPropsSql =
    "SELECT ep.name AS property_name, ep.value AS property_value FROM sys.check_constraints cc"
    " INNER JOIN sys.tables t ON cc.parent_object_id = t.object_id INNER JOIN sys.schemas s ON t.schema_id = "
    "s.schema_id"
    " INNER JOIN sys.extended_properties ep ON ep.major_id = cc.object_id AND ep.minor_id = 0 AND ep.name != "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 AND cc.name = @p3 ORDER BY ep.name";

// The body is cut from the whole definition in code (TriggerBody).
inline constexpr const char* kTriggersSql =
    "SELECT s.name AS schema_name, t.name AS table_name, tr.name AS trigger_name, tr.is_disabled AS is_disabled, "
    "tr.is_instead_of_trigger AS is_instead_of_trigger, OBJECTPROPERTY(tr.object_id, 'ExecIsInsertTrigger') AS "
    "is_insert, OBJECTPROPERTY(tr.object_id, 'ExecIsUpdateTrigger') AS is_update, OBJECTPROPERTY(tr.object_id, "
    "'ExecIsDeleteTrigger') AS is_delete, OBJECT_DEFINITION(tr.object_id) AS definition, ep.value AS comment"
    " FROM sys.triggers tr INNER JOIN sys.tables t ON tr.parent_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = tr.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description'"
    " WHERE s.name = @p1 AND t.name = @p2 ORDER BY tr.name";

// A table has at most one primary key, so this gives one row or none. The index behind the key
// carries the constraint's name, which is why sys.indexes is enough to find it.
inline constexpr const char* kPrimaryKeyNameSql =
    "SELECT i.name AS constraint_name FROM sys.indexes i INNER JOIN sys.tables t ON i.object_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE s.name = @p1 AND t.name = @p2 AND "
    "i.is_primary_key = 1";

// The object index: schemas, tables and views, their columns.
inline constexpr const char* kShortSchemasSql =
    "SELECT name AS schema_name FROM sys.schemas WHERE name NOT IN ('guest', 'INFORMATION_SCHEMA', 'sys', "
    "'db_owner', 'db_accessadmin', 'db_securityadmin', 'db_ddladmin', 'db_backupoperator', 'db_datareader', "
    "'db_datawriter', 'db_denydatareader', 'db_denydatawriter') ORDER BY name";
// Takes no parameters and covers the tables and views of the whole database. The type column is
// char(2), but SQL Server ignores trailing blanks in comparisons, so 'U' and 'V' match.
inline constexpr const char* kShortTablesSql =
    "SELECT s.name AS schema_name, t.name AS table_name, CASE WHEN t.type = 'U' THEN 'table' WHEN t.type = 'V' THEN "
    "'view' ELSE 'other' END AS table_type, ep.value AS table_comment FROM sys.objects t"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = t.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description'"
    " WHERE t.type IN ('U', 'V') ORDER BY s.name, t.name";
// The filter and the leading sort columns are those of kShortTablesSql, so columns arrive grouped
// by table in the same order as that list; change the two together. data_type is the bare type
// name, nvarchar rather than nvarchar(50).
inline constexpr const char* kShortColumnsSql =
    "SELECT s.name AS schema_name, t.name AS table_name, c.name AS column_name, tp.name AS data_type, ep.value AS "
    "column_comment FROM sys.columns c INNER JOIN sys.objects t ON c.object_id = t.object_id"
    " INNER JOIN sys.schemas s ON t.schema_id = s.schema_id INNER JOIN sys.types tp ON c.user_type_id = "
    "tp.user_type_id"
    " LEFT JOIN sys.extended_properties ep ON ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = "
    "'MS_Description'"
    " WHERE t.type IN ('U', 'V') ORDER BY s.name, t.name, c.column_id";

// The realtime panel's counters, one row.
inline constexpr const char* kRealtimeInfoSql =
    "SELECT (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1) AS connections, "
    "(SELECT cntr_value FROM sys.dm_os_performance_counters WHERE counter_name = 'Transactions/sec' AND "
    "instance_name = '_Total') AS transactions, "
    "(SELECT cntr_value FROM sys.dm_os_performance_counters WHERE counter_name = 'Batch Requests/sec') AS "
    "batch_requests, "
    "(SELECT ISNULL(SUM(num_writes * 8192), 0) FROM sys.dm_exec_connections) AS upload_bytes, "
    "(SELECT ISNULL(SUM(num_reads * 8192), 0) FROM sys.dm_exec_connections) AS download_bytes, "
    "(SELECT CASE WHEN MAX(base.cntr_value) > 0 THEN CAST(MAX(hit.cntr_value) * 100.0 / MAX(base.cntr_value) AS "
    "DECIMAL(10, 2)) ELSE 0 END FROM sys.dm_os_performance_counters hit JOIN sys.dm_os_performance_counters base ON "
    "hit.object_name = base.object_name WHERE hit.counter_name = 'Cache Hit Ratio' AND hit.instance_name = '_Total' "
    "AND base.counter_name = 'Cache Hit Ratio base' AND base.instance_name = '_Total' AND hit.object_name LIKE "
    "'%Plan Cache%') AS cache_hit_ratio_percent";

// The JSON object text of extended properties (keys ascending, a later row
// of a name wins); nullopt for none or a text that cannot be encoded.
std::optional<std::string> ExtPropsText(const std::vector<ExtProp>& props);

}  // namespace tolvan::sqlserver::schema
