// The field descriptions of the records (see common/record_codec.h): JSON
// keys in the page's order and the catalogue columns rows are scanned by.
// Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

namespace tolvan::jsonrecord {

// Fixes the namespace, so each description names just the struct and its fields; the fields pass
// through __VA_ARGS__ because their list contains commas. In an entry, T is the record type: Col
// gives a JSON key and then a catalogue column, Json a key alone, ColOnly a column alone. Entry
// order is JSON key order, so moving an entry changes the output. Each record in
// TOLVAN_MSSQL_JSON_RECORDS needs a description, since records.cc uses ToJson, FromJson and
// Record<R>::name for it. ExtProp is described but not in that list: it has columns and no JSON
// keys.
#define TOLVAN_MSSQL_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(sqlserver::schema, R, __VA_ARGS__)

// A row with database_id 5 fills DatabaseId, which is written as "databaseId":5. The two names are
// independent: State is scanned from state_desc but written as "state", so changing the first
// string alters what the page sees, and changing the second requires the same alias in the
// catalogue query. OldName has no column, so scanning a row does not fill it and the reader must.
// The same holds below for each Json entry, among them Db, TableField's FullType, Length and
// Scala, and nested lists such as Columns, Fields and Parameters.
TOLVAN_MSSQL_RECORD(Database, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "name"),
                    Col(&T::DatabaseId, "databaseId", "database_id"), Col(&T::CreateDate, "createDate", "create_date"),
                    Col(&T::CompatibilityLevel, "compatibilityLevel", "compatibility_level"),
                    Col(&T::CollationName, "collationName", "collation_name"),
                    Col(&T::RecoveryModel, "recoveryModel", "recovery_model_desc"), Col(&T::State, "state", "state_desc"),
                    Col(&T::Owner, "owner", "owner"), Col(&T::Comment, "comment", "comment"))

TOLVAN_MSSQL_RECORD(Schema, Json(&T::Db, "db"), Json(&T::OldName, "oldName"), Col(&T::Name, "name", "schema_name"),
                    Col(&T::Comment, "comment", "comment"), Col(&T::Owner, "owner", "schema_owner"))

TOLVAN_MSSQL_RECORD(SchemaDetail, Json(&T::Db, "db"), Col(&T::SchemaId, "schemaId", "schema_id"),
                    Col(&T::Name, "name", "schema_name"), Col(&T::Owner, "owner", "owner"),
                    Col(&T::TableCount, "tableCount", "table_count"), Col(&T::ViewCount, "viewCount", "view_count"),
                    Col(&T::RoutineCount, "routineCount", "routine_count"))

TOLVAN_MSSQL_RECORD(TableSummary, Json(&T::Db, "db"), Json(&T::OldSchema, "oldSchema"),
                    Col(&T::Schema, "schema", "schema_name"), Json(&T::OldName, "oldName"),
                    Col(&T::Name, "name", "table_name"), Col(&T::TableType, "tableType", "table_type"),
                    Col(&T::Owner, "owner", "table_owner"), Col(&T::RowCount, "rowCount", "row_count"),
                    Col(&T::Comment, "comment", "comment"), Col(&T::FileGroup, "fileGroup", "filegroup_name"),
                    Json(&T::ExtendedProperties, "extendedProperties"))

TOLVAN_MSSQL_RECORD(TableField, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "table_schema"),
                    Col(&T::Table, "table", "table_name"), Col(&T::Name, "name", "column_name"),
                    Col(&T::Order, "order", "ordinal_position"), Col(&T::PriPosition, "priPosition", "pri_position"),
                    Col(&T::Default, "default", "column_default"),
                    Col(&T::DefaultConstraintName, "defaultConstraintName", "default_constraint_name"),
                    Col(&T::Nullable, "nullable", "is_nullable"), Col(&T::FieldType, "fieldType", "data_type"),
                    Json(&T::FullType, "fullType"), Json(&T::FormatType, "formatType"), Json(&T::Length, "length"),
                    Json(&T::Scala, "scala"), Col(&T::Comment, "comment", "column_comment"),
                    Col(&T::CharMaxLength, "charMaxLength", "character_maximum_length"),
                    Col(&T::CharOctetLength, "charOctetLength", "character_octet_length"),
                    Col(&T::NumericPrecision, "numericPrecision", "numeric_precision"),
                    Col(&T::NumericScale, "numericScale", "numeric_scale"),
                    Col(&T::DatetimePrecision, "datetimePrecision", "datetime_precision"),
                    Col(&T::CharacterSetName, "characterSetName", "character_set_name"),
                    Col(&T::CollationName, "collationName", "collation_name"),
                    Col(&T::IsIdentity, "isIdentity", "is_identity"),
                    Col(&T::IdentitySeed, "identitySeed", "identity_seed"),
                    Col(&T::IdentityIncrement, "identityIncrement", "identity_increment"),
                    Json(&T::IdentityCurrentValue, "identityCurrentValue"),
                    Col(&T::IsComputed, "isComputed", "is_computed"),
                    Col(&T::ComputedDefinition, "computedDefinition", "computed_definition"),
                    Col(&T::IsPersisted, "isPersisted", "is_persisted"), Json(&T::GeneratedType, "generatedType"),
                    Col(&T::IsRowGuidCol, "isRowGuidCol", "is_rowguidcol"), Col(&T::IsSparse, "isSparse", "is_sparse"),
                    Col(&T::IsColumnSet, "isColumnSet", "is_column_set"),
                    Col(&T::IsFileStream, "isFileStream", "is_filestream"),
                    Col(&T::IsXmlDocument, "isXmlDocument", "is_xml_document"),
                    Col(&T::XmlSchemaCollection, "xmlSchemaCollection", "xml_schema_collection"))

TOLVAN_MSSQL_RECORD(TableIndexColumn, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "column_name"),
                    Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                    Col(&T::IndexName, "indexName", "index_name"),
                    Col(&T::ColumnPosition, "columnPosition", "column_position"),
                    Col(&T::IsDescending, "isDescending", "is_descending"),
                    Col(&T::IsIncluded, "isIncluded", "is_included_column"), Json(&T::SortOrder, "sortOrder"))

TOLVAN_MSSQL_RECORD(TableIndex, Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                    Json(&T::OldName, "oldName"), Col(&T::Name, "name", "index_name"),
                    Col(&T::IndexType, "indexType", "index_type"), Col(&T::IsUnique, "isUnique", "is_unique"),
                    Col(&T::IsPrimary, "isPrimary", "is_primary_key"),
                    Col(&T::IsClustered, "isClustered", "is_clustered"),
                    Col(&T::IsDisabled, "isDisabled", "is_disabled"), Col(&T::FillFactor, "fillFactor", "fill_factor"),
                    Col(&T::FilterDefinition, "filterDefinition", "filter_definition"),
                    Col(&T::Comment, "comment", "comment"), Json(&T::Columns, "columns"))

TOLVAN_MSSQL_RECORD(ForeignKey, Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                    Json(&T::OldName, "oldName"), Col(&T::Name, "name", "constraint_name"),
                    Json(&T::Columns, "columns"),
                    Col(&T::ForeignSchemaName, "foreignSchemaName", "referenced_schema_name"),
                    Col(&T::ForeignTableName, "foreignTableName", "referenced_table_name"),
                    Json(&T::ForeignColumns, "foreignColumns"), Col(&T::UpdateRule, "updateRule", "update_rule"),
                    Col(&T::DeleteRule, "deleteRule", "delete_rule"), Col(&T::IsDisabled, "isDisabled", "is_disabled"),
                    Col(&T::IsNotForReplication, "isNotForReplication", "is_not_for_replication"),
                    Col(&T::Comment, "comment", "comment"))

TOLVAN_MSSQL_RECORD(ForeignKeyColumn, Col(&T::ForeignKeyName, "foreignKeyName", "constraint_name"),
                    Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                    Col(&T::ColumnName, "columnName", "column_name"),
                    Col(&T::OrdinalPosition, "ordinalPosition", "ordinal_position"),
                    Col(&T::ForeignSchema, "foreignSchema", "referenced_schema_name"),
                    Col(&T::ForeignTable, "foreignTable", "referenced_table_name"),
                    Col(&T::ForeignColumnName, "foreignColumnName", "referenced_column_name"))

TOLVAN_MSSQL_RECORD(ForeignKeySummary, Col(&T::Schema, "schema", "schema_name"), Col(&T::Table, "table", "table_name"),
                    Col(&T::Name, "name", "constraint_name"))

TOLVAN_MSSQL_RECORD(Constraint, Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                    Json(&T::OldName, "oldName"), Col(&T::Name, "name", "constraint_name"),
                    Col(&T::CheckClause, "checkClause", "check_clause"),
                    Col(&T::IsDisabled, "isDisabled", "is_disabled"), Col(&T::Comment, "comment", "comment"),
                    Json(&T::ExtendedProperties, "extendedProperties"))

TOLVAN_MSSQL_RECORD(Trigger, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "trigger_name"),
                    Col(&T::Schema, "schema", "schema_name"), Col(&T::Table, "table", "table_name"),
                    Col(&T::IsDisabled, "isDisabled", "is_disabled"),
                    Col(&T::IsInsteadOf, "isInsteadOf", "is_instead_of_trigger"),
                    Col(&T::InsertTrigger, "insertTrigger", "is_insert"),
                    Col(&T::UpdateTrigger, "updateTrigger", "is_update"),
                    Col(&T::DeleteTrigger, "deleteTrigger", "is_delete"),
                    Col(&T::Definition, "definition", "definition"), Col(&T::Comment, "comment", "comment"))

TOLVAN_MSSQL_RECORD(TableStructure, Json(&T::Table, "table"), Json(&T::PriKeyName, "priKeyName"),
                    Json(&T::Fields, "fields"), Json(&T::Indexes, "indexes"), Json(&T::ForeignKeys, "foreignKeys"),
                    Json(&T::Constraints, "constraints"), Json(&T::Triggers, "triggers"))

TOLVAN_MSSQL_RECORD(TableView, Json(&T::Db, "db"), Col(&T::Schema, "schema", "schema_name"),
                    Json(&T::OldName, "oldName"), Col(&T::Name, "name", "view_name"),
                    Col(&T::Sql, "sql", "view_definition"), Col(&T::CheckOption, "checkOption", "check_option"),
                    Col(&T::Comment, "comment", "comment"), Col(&T::IsUpdatable, "isUpdatable", "is_updatable"),
                    Col(&T::Schemabinding, "schemabinding", "is_schema_bound"), Json(&T::FullSql, "fullSql"))

TOLVAN_MSSQL_RECORD(RoutineParameter, Col(&T::Schema, "schema", "schema_name"),
                    Col(&T::RoutineName, "routineName", "routine_name"),
                    Col(&T::OrdinalPos, "ordinalPosition", "ordinal_position"),
                    Col(&T::ParamMode, "parameterMode", "parameter_mode"),
                    Col(&T::ParamName, "parameterName", "parameter_name"), Col(&T::DataType, "dataType", "data_type"),
                    Col(&T::CharMaxLen, "charMaxLen", "character_maximum_length"),
                    Col(&T::NumPrecision, "numPrecision", "numeric_precision"),
                    Col(&T::NumScale, "numScale", "numeric_scale"),
                    Col(&T::DatetimePrec, "datetimePrec", "datetime_precision"),
                    Col(&T::IsOutput, "isOutput", "is_output"),
                    Col(&T::HasDefaultValue, "hasDefaultValue", "has_default_value"))

TOLVAN_MSSQL_RECORD(Routine, Col(&T::Schema, "schema", "schema_name"), Json(&T::Db, "db"), Json(&T::OldName, "oldName"),
                    Col(&T::Name, "name", "routine_name"), Col(&T::Type, "type", "routine_type"),
                    Col(&T::DataType, "dataType", "data_type"), Col(&T::Definition, "definition", "routine_definition"),
                    Col(&T::IsSystemObject, "isSystemObject", "is_ms_shipped"), Json(&T::FullSql, "fullSql"),
                    Json(&T::Parameters, "parameters"), Col(&T::Comment, "comment", "comment"))

TOLVAN_MSSQL_RECORD(ColumnShort, ColOnly(&T::Schema, "schema_name"), ColOnly(&T::Table, "table_name"),
                    Col(&T::Name, "name", "column_name"), Col(&T::Type, "type", "data_type"),
                    Col(&T::Comment, "comment", "column_comment"))

TOLVAN_MSSQL_RECORD(TableShort, Json(&T::Db, "db"), Col(&T::Schema, "schema", "schema_name"),
                    Col(&T::Name, "name", "table_name"), Col(&T::Type, "type", "table_type"),
                    Col(&T::Comment, "comment", "table_comment"), Json(&T::Columns, "columns"))

TOLVAN_MSSQL_RECORD(SchemaShort, Col(&T::Name, "name", "schema_name"), Json(&T::Tables, "tables"))

TOLVAN_MSSQL_RECORD(RealtimeInfo, Col(&T::Connections, "connections", "connections"),
                    Col(&T::Transactions, "transactions", "transactions"),
                    Col(&T::BatchRequests, "batchRequests", "batch_requests"),
                    Col(&T::UploadBytes, "uploadBytes", "upload_bytes"),
                    Col(&T::DownloadBytes, "downloadBytes", "download_bytes"),
                    Col(&T::CacheHitRatio, "cacheHitRatio", "cache_hit_ratio_percent"))

TOLVAN_MSSQL_RECORD(ExtProp, ColOnly(&T::Name, "property_name"), ColOnly(&T::Value, "property_value"))

#undef TOLVAN_MSSQL_RECORD

}  // namespace tolvan::jsonrecord

namespace tolvan::sqlserver::schema {

using common::FromJson;
using common::GetRecord;
using common::SelectRecords;
using common::MakeDest;
using common::Record;
using common::ToJson;
using Args = sqlx::Args;

}  // namespace tolvan::sqlserver::schema
