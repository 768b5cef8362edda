// The field descriptions of the records (see common/record_codec.h): JSON
// keys in the page's order and the catalogue columns rows are scanned by.
// Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

namespace tolvan::jsonrecord {

// Fills in the namespace for the descriptions below, leaving the record name and its fields.
// Within a description T stands for the record, so &T::Name is a pointer to its member. The macro
// is undefined at the end of the descriptions.
#define TOLVAN_PG_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(postgresql::schema, R, __VA_ARGS__)

// A field takes one of three forms. Json gives a member and its JSON key and takes no part in row
// scanning; Col gives member, JSON key and result column; ColOnly gives member and column and
// stays out of JSON. So ConnLimit is connLimit for the page and datconnlimit in a row, while
// OldName exists in JSON alone. Column names must match the aliases of the catalogue queries, and
// JSON keys what the page and cache files use, so renaming a member is harmless but changing
// either string is not. The order of entries is the order of the JSON keys.
TOLVAN_PG_RECORD(Database, Json(&T::OldName, "oldName"), Col(&T::Oid, "oid", "oid"), Col(&T::Name, "name", "datname"),
                 Col(&T::Datdba, "datdba", "datdba"), Col(&T::Encoding, "encoding", "encoding"),
                 Col(&T::IsTemplate, "isTemplate", "datistemplate"), Col(&T::AllowConn, "allowConn", "datallowconn"),
                 Col(&T::ConnLimit, "connLimit", "datconnlimit"), Col(&T::Space, "space", "dattablespace"),
                 Col(&T::Collate, "collate", "datcollate"), Col(&T::CType, "ctype", "datctype"),
                 Col(&T::Acl, "acl", "datacl"), Json(&T::Template, "template"), Col(&T::Owner, "owner", "owner"),
                 Col(&T::Comment, "comment", "comment"))

TOLVAN_PG_RECORD(Schema, Json(&T::Db, "db"), Json(&T::OldName, "oldName"),
                 Col(&T::CatalogName, "catalogName", "catalog_name"), Col(&T::Name, "name", "schema_name"),
                 Col(&T::Comment, "comment", "comment"), Col(&T::Owner, "owner", "schema_owner"),
                 Col(&T::SqlPath, "sqlPath", "sql_path"))

TOLVAN_PG_RECORD(SchemaDetail, Json(&T::Db, "db"), Col(&T::Oid, "oid", "oid"), Col(&T::Nspowner, "nspowner", "nspowner"),
                 Col(&T::Nspacl, "nspacl", "nspacl"), Col(&T::Name, "name", "schema_name"),
                 Col(&T::TableCount, "tableCount", "table_count"), Col(&T::ViewCount, "viewCount", "view_count"),
                 Col(&T::MatviewCount, "matviewCount", "matview_count"),
                 Col(&T::RoutineCount, "routineCount", "routine_count"))

TOLVAN_PG_RECORD(ColumnShort, ColOnly(&T::Schema, "schema_name"), ColOnly(&T::Table, "table_name"),
                 Col(&T::Name, "name", "column_name"), Col(&T::Type, "type", "data_type"),
                 Col(&T::Comment, "comment", "column_comment"))

TOLVAN_PG_RECORD(TableShort, Json(&T::Db, "db"), Col(&T::Schema, "schema", "schema_name"),
                 Col(&T::Name, "name", "table_name"), Col(&T::Type, "type", "table_type"),
                 Col(&T::Comment, "comment", "table_comment"), Json(&T::Columns, "columns"))

TOLVAN_PG_RECORD(SchemaShort, Col(&T::Name, "name", "schema_name"), Json(&T::Tables, "tables"))

TOLVAN_PG_RECORD(TableSummary, Json(&T::Db, "db"), Col(&T::TableCatalog, "tableCatalog", "table_catalog"),
                 Json(&T::OldSchema, "oldSchema"), Col(&T::Schema, "schema", "table_schema"),
                 Json(&T::OldName, "oldName"), Col(&T::Name, "name", "table_name"),
                 Col(&T::TableType, "tableType", "table_type"), Col(&T::Owner, "owner", "table_owner"),
                 Col(&T::TableSpace, "tableSpace", "tablespace"), Col(&T::RowCount, "rowCount", "row_count"),
                 Col(&T::Comment, "comment", "comment"),
                 Col(&T::PartitionExpression, "partitionExpression", "partition_expression"),
                 Col(&T::HasSub, "hasSub", "has_sub"))

TOLVAN_PG_RECORD(TableField, Json(&T::ParentTable, "parentTable"), Json(&T::ParentTableSchema, "parentTableSchema"),
                 Json(&T::OldName, "oldName"), Col(&T::TableCatalog, "tableCatalog", "table_catalog"),
                 Col(&T::Schema, "schema", "table_schema"), Col(&T::Table, "table", "table_name"),
                 Col(&T::Name, "name", "column_name"), Col(&T::Order, "order", "ordinal_position"),
                 Col(&T::PriPosition, "priPosition", "pri_position"), Col(&T::Default, "default", "column_default"),
                 Col(&T::Nullable, "nullable", "is_nullable"), Col(&T::RawFieldType, "rawFieldType", "data_type"),
                 Col(&T::FieldType, "fieldType", "udt_name"), Json(&T::FullType, "fullType"),
                 Json(&T::Length, "length"), Json(&T::Scala, "scala"), Json(&T::FormatType, "formatType"),
                 Col(&T::Comment, "comment", "column_comment"),
                 Col(&T::CharacterMaximumLength, "characterMaximumLength", "character_maximum_length"),
                 Col(&T::CharacterOctetLength, "characterOctetLength", "character_octet_length"),
                 Col(&T::NumericPrecision, "numericPrecision", "numeric_precision"),
                 Col(&T::NumericScale, "numericScale", "numeric_scale"),
                 Col(&T::DatetimePrecision, "datetimePrecision", "datetime_precision"),
                 Col(&T::CharacterSetName, "characterSetName", "character_set_name"),
                 Col(&T::CollationSchema, "collationSchema", "collation_schema"),
                 Col(&T::CollationName, "collationName", "collation_name"),
                 Col(&T::DomainCatalog, "domainCatalog", "domain_catalog"),
                 Col(&T::DomainSchema, "domainSchema", "domain_schema"), Col(&T::DomainName, "domainName", "domain_name"),
                 Col(&T::UdtCatalog, "udtCatalog", "udt_catalog"), Col(&T::UdtSchema, "udtSchema", "udt_schema"),
                 Col(&T::ScopeCatalog, "scopeCatalog", "scope_catalog"),
                 Col(&T::ScopeSchema, "scopeSchema", "scope_schema"), Col(&T::ScopeName, "scopeName", "scope_name"),
                 Col(&T::MaximumCardinality, "maximumCardinality", "maximum_cardinality"),
                 Col(&T::DtdIdentifier, "dtdIdentifier", "dtd_identifier"),
                 Col(&T::IsSelfReferencing, "isSelfReferencing", "is_self_referencing"),
                 Col(&T::IsIdentity, "isIdentity", "is_identity"),
                 Col(&T::IdentityGeneration, "identityGeneration", "identity_generation"),
                 Col(&T::IdentityStart, "identityStart", "identity_start"),
                 Col(&T::IdentityIncrement, "identityIncrement", "identity_increment"),
                 Col(&T::IdentityMaximum, "identityMaximum", "identity_maximum"),
                 Col(&T::IdentityMinimum, "identityMinimum", "identity_minimum"),
                 Col(&T::IdentityCache, "identityCache", "identity_cache"),
                 Col(&T::IdentityCycle, "identityCycle", "identity_cycle"), Json(&T::GeneratedType, "generatedType"),
                 Col(&T::IsGenerated, "isGenerated", "is_generated"),
                 Col(&T::GenerationExpression, "generationExpression", "generation_expression"))

TOLVAN_PG_RECORD(TableIndexColumn, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "column_name"),
                 Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                 Col(&T::IndexName, "indexName", "index_name"), Col(&T::NullsOrder, "nullsOrder", "nulls_order"),
                 Col(&T::ColumnPosition, "columnPosition", "column_position"),
                 Col(&T::SortOrder, "sortOrder", "sort_order"), Col(&T::Collation, "collation", "collation"),
                 Col(&T::CollationSchema, "collationSchema", "collation_schema"),
                 Col(&T::OpclassSchema, "opclassSchema", "opclass_schema"), Col(&T::Opclass, "opclass", "opclass"),
                 Col(&T::IsKeyColumn, "isKeyColumn", "is_key_column"),
                 Col(&T::IndexDefinition, "indexDefinition", "index_definition"),
                 Col(&T::IndexExpression, "index_expression", "index_expression"))

TOLVAN_PG_RECORD(TableIndex, Col(&T::Schema, "schema", "schema_name"), Col(&T::TableName, "tableName", "table_name"),
                 Json(&T::OldName, "oldName"), Col(&T::Name, "name", "index_name"),
                 Col(&T::Tablespace, "tablespace", "tablespace"), Col(&T::IndexType, "indexType", "index_type"),
                 Col(&T::IsUnique, "isUnique", "is_unique"), Col(&T::IsPrimary, "isPrimary", "is_primary"),
                 Col(&T::IndexDefinition, "indexDefinition", "index_definition"),
                 Col(&T::WhereCondition, "whereCondition", "where_condition"),
                 Col(&T::IndexExpression, "IndexExpression", "index_expression"),
                 Col(&T::IndexSizeBytes, "indexSizeBytes", "index_size_bytes"), Col(&T::Comment, "comment", "comment"),
                 Json(&T::Columns, "columns"))

TOLVAN_PG_RECORD(IndexInfo, ColOnly(&T::SchemaName, "schema_name"), ColOnly(&T::TableName, "table_name"),
                 ColOnly(&T::IndexName, "index_name"), ColOnly(&T::IsUnique, "is_unique"),
                 ColOnly(&T::IndKey, "indkey"), ColOnly(&T::IndOption, "indoption"), ColOnly(&T::IndClass, "indclass"),
                 ColOnly(&T::IndExprs, "indexprs"), ColOnly(&T::IndexRelId, "indexrelid"),
                 ColOnly(&T::IndRelId, "indrelid"), ColOnly(&T::AmName, "am_name"),
                 ColOnly(&T::IndexDefinition, "index_definition"))
TOLVAN_PG_RECORD(ColumnInfo, ColOnly(&T::AttName, "attname"), ColOnly(&T::Collation, "collation"),
                 ColOnly(&T::CollationSchema, "collation_schema"))
TOLVAN_PG_RECORD(OpclassInfo, ColOnly(&T::Opcname, "opcname"), ColOnly(&T::Nspname, "nspname"))

TOLVAN_PG_RECORD(ForeignKey, Json(&T::Schema, "schema"), Json(&T::TableName, "tableName"), Json(&T::OldName, "oldName"),
                 Json(&T::Name, "name"), Json(&T::Columns, "columns"),
                 Json(&T::ForeignSchemaName, "foreignSchemaName"), Json(&T::ForeignTableName, "foreignTableName"),
                 Json(&T::ForeignColumns, "foreignColumns"), Json(&T::UpdateRule, "updateRule"),
                 Json(&T::DeleteRule, "deleteRule"), Json(&T::ConstraintDefinition, "constraintDefinition"),
                 Json(&T::Comment, "comment"))

TOLVAN_PG_RECORD(ForeignKeyItem, Col(&T::Schema, "schema", "table_schema"), Col(&T::TableName, "tableName", "table_name"),
                 Col(&T::Name, "name", "constraint_name"), Col(&T::ColumnName, "columnName", "column_name"),
                 Col(&T::ForeignSchemaName, "foreignSchemaName", "foreign_schema"),
                 Col(&T::ForeignTableName, "foreignTableName", "foreign_table"),
                 Col(&T::ForeignColumnName, "foreignColumnName", "foreign_column_name"),
                 Col(&T::UpdateRule, "updateRule", "update_rule"), Col(&T::DeleteRule, "deleteRule", "delete_rule"),
                 Col(&T::ConstraintDefinition, "constraintDefinition", "constraint_definition"),
                 Col(&T::Comment, "comment", "comment"))

TOLVAN_PG_RECORD(ForeignKeyColumn, Col(&T::ForeignKeyName, "foreignKeyName", "constraint_name"),
                 Col(&T::Schema, "schema", "table_schema"), Col(&T::TableName, "tableName", "table_name"),
                 Col(&T::ColumnName, "columnName", "column_name"),
                 Col(&T::OrdinalPosition, "ordinalPosition", "ordinal_position"),
                 Col(&T::ForeignSchema, "foreignSchema", "foreign_schema"),
                 Col(&T::ForeignTable, "foreignTable", "foreign_table"),
                 Col(&T::ForeignColumnName, "foreignColumnName", "foreign_column_name"))

TOLVAN_PG_RECORD(ForeignKeySummary, Col(&T::Schema, "schema", "table_schema"), Col(&T::Table, "table", "table_name"),
                 Col(&T::Name, "name", "constraint_name"))

TOLVAN_PG_RECORD(Constraint, Col(&T::Schema, "schema", "table_schema"), Col(&T::TableName, "tableName", "table_name"),
                 Json(&T::OldName, "oldName"), Col(&T::Name, "name", "constraint_name"),
                 Json(&T::NoInherit, "noInherit"), Col(&T::CheckClause, "checkClause", "check_clause"),
                 Col(&T::Comment, "comment", "constraint_comment"))

TOLVAN_PG_RECORD(Trigger, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "trigger_name"),
                 Col(&T::Schema, "schema", "event_object_schema"), Col(&T::Table, "table", "event_object_table"),
                 Col(&T::TriggerCatalog, "triggerCatalog", "trigger_catalog"),
                 Col(&T::TriggerSchema, "triggerSchema", "trigger_schema"),
                 Col(&T::InsertTrigger, "insertTrigger", "insert_trigger"),
                 Col(&T::UpdateTrigger, "updateTrigger", "update_trigger"),
                 Col(&T::DeleteTrigger, "deleteTrigger", "delete_trigger"),
                 Col(&T::TruncateTrigger, "truncateTrigger", "truncate_trigger"),
                 Col(&T::EventObjectCatalog, "eventObjectCatalog", "event_object_catalog"),
                 Col(&T::ActionOrder, "actionOrder", "action_order"),
                 Col(&T::ActionCondition, "actionCondition", "action_condition"),
                 Col(&T::ActionStatement, "actionStatement", "action_statement"),
                 Col(&T::ActionOrientation, "actionOrientation", "action_orientation"),
                 Col(&T::ActionTiming, "actionTiming", "action_timing"),
                 Col(&T::ActionReferenceOldTable, "actionReferenceOldTable", "action_reference_old_table"),
                 Col(&T::ActionReferenceNewTable, "actionReferenceNewTable", "action_reference_new_table"),
                 Col(&T::Comment, "comment", "comment"), Col(&T::Enabled, "enabled", "enabled"))

TOLVAN_PG_RECORD(TableInherits, Col(&T::Table, "Table", "child_table"), Col(&T::Schema, "Schema", "child_schema"),
                 Col(&T::ParentTable, "ParentTable", "parent_table"),
                 Col(&T::ParentSchema, "ParentSchema", "parent_schema"), Col(&T::Level, "Level", "level"))

TOLVAN_PG_RECORD(TableSequence, ColOnly(&T::SchemaName, "schemaname"), ColOnly(&T::Name, "sequencename"),
                 ColOnly(&T::SequenceOwner, "sequenceowner"), ColOnly(&T::DataType, "data_type"),
                 ColOnly(&T::StartValue, "start_value"), ColOnly(&T::MinValue, "min_value"),
                 ColOnly(&T::MaxValue, "max_value"), ColOnly(&T::IncrementBy, "increment_by"),
                 ColOnly(&T::Cycle, "cycle"), ColOnly(&T::CacheValue, "cache_size"),
                 ColOnly(&T::LastValue, "last_value"))

TOLVAN_PG_RECORD(TableStructure, Json(&T::Table, "table"), Json(&T::PriKeyName, "priKeyName"),
                 Json(&T::Fields, "fields"), Json(&T::Indexes, "indexes"), Json(&T::ForeignKeys, "foreignKeys"),
                 Json(&T::Constraints, "constraints"), Json(&T::Parents, "parents"), Json(&T::Triggers, "triggers"))

TOLVAN_PG_RECORD(TableView, Json(&T::Db, "db"), Col(&T::TableCatalog, "tableCatalog", "table_catalog"),
                 Col(&T::Schema, "schema", "table_schema"), Json(&T::OldName, "oldName"),
                 Col(&T::Name, "name", "table_name"), Col(&T::Sql, "sql", "view_definition"),
                 Col(&T::CheckOption, "checkOption", "check_option"), Col(&T::Comment, "comment", "comment"),
                 Col(&T::Owner, "owner", "owner"), Col(&T::Options, "options", "options"), Json(&T::FullSql, "fullSql"))

TOLVAN_PG_RECORD(MatView, Json(&T::Db, "db"), Col(&T::Owner, "owner", "matviewowner"),
                 Col(&T::Tablespace, "tablespace", "tablespace"), Col(&T::Schema, "schema", "schemaname"),
                 Json(&T::OldName, "oldName"), Col(&T::Name, "name", "matviewname"), Col(&T::Sql, "sql", "definition"),
                 Col(&T::IsPopulated, "isPopulated", "ispopulated"), Col(&T::HasIndexes, "hasIndexes", "hasindexes"),
                 Col(&T::Comment, "comment", "comment"), Col(&T::Options, "options", "options"),
                 Json(&T::FullSql, "fullSql"))

TOLVAN_PG_RECORD(RoutineParameter, Col(&T::Schema, "schema", "specific_schema"),
                 Col(&T::RoutineName, "routineName", "specific_name"),
                 Col(&T::OrdinalPos, "ordinalPosition", "ordinal_position"),
                 Col(&T::ParamMode, "parameterMode", "parameter_mode"),
                 Col(&T::ParamName, "parameterName", "parameter_name"), Col(&T::DataType, "dataType", "data_type"),
                 Col(&T::CharMaxLen, "charMaxLen", "character_maximum_length"),
                 Col(&T::CharByteLen, "charByteLen", "character_octet_length"),
                 Col(&T::NumPrecision, "numPrecision", "numeric_precision"),
                 Col(&T::NumScale, "numScale", "numeric_scale"),
                 Col(&T::DatetimePrec, "datetimePrec", "datetime_precision"),
                 Col(&T::UdtSchema, "udtSchema", "udt_schema"), Col(&T::UdtName, "udtName", "udt_name"),
                 Col(&T::RoutineType, "routineType", "routine_type"))

TOLVAN_PG_RECORD(Routine, Col(&T::Schema, "schema", "routine_schema"), Json(&T::Db, "db"), Json(&T::OldName, "oldName"),
                 Col(&T::Name, "name", "routine_name"), Col(&T::Type, "type", "routine_type"),
                 Col(&T::DataType, "dataType", "data_type"),
                 Col(&T::CharMaxLen, "charMaxLen", "character_maximum_length"),
                 Col(&T::CharByteLen, "charByteLen", "character_octet_length"),
                 Col(&T::NumPrecision, "numPrecision", "numeric_precision"),
                 Col(&T::NumScale, "numScale", "numeric_scale"),
                 Col(&T::DatetimePrec, "datetimePrec", "datetime_precision"),
                 Col(&T::TypeUdtName, "typeUdtName", "type_udt_name"), Col(&T::Body, "body", "routine_body"),
                 Col(&T::Definition, "definition", "routine_definition"),
                 Col(&T::ExternalName, "externalName", "external_name"),
                 Col(&T::ExternalLang, "externalLang", "external_language"),
                 Col(&T::ParamStyle, "paramStyle", "parameter_style"), Col(&T::Security, "security", "security_type"),
                 Json(&T::FullSql, "fullSql"), Json(&T::Parameters, "parameters"),
                 Col(&T::Comment, "comment", "comment"), Col(&T::Oid, "oid", "oid"),
                 ColOnly(&T::IdentityArgs, "identity_args"))

TOLVAN_PG_RECORD(RealtimeInfo, Col(&T::HitBlock, "hitBlock", "hit_block"), Col(&T::ReadBlock, "readBlock", "read_block"),
                 Col(&T::BlockReadTime, "blockReadTime", "block_read_time"),
                 Col(&T::BlockWriteTime, "blockWriteTime", "block_write_time"),
                 Col(&T::SessionCount, "sessionCount", "session_count"),
                 Col(&T::Connections, "connections", "connections"), Col(&T::Commits, "commits", "commits"),
                 Col(&T::Rollbacks, "rollbacks", "rollbacks"))

#undef TOLVAN_PG_RECORD

}  // namespace tolvan::jsonrecord

namespace tolvan::postgresql::schema {

using common::FromJson;
using common::GetRecord;
using common::SelectRecords;
using common::MakeDest;
using common::Record;
using common::ToJson;
using Args = sqlx::Args;

}  // namespace tolvan::postgresql::schema
