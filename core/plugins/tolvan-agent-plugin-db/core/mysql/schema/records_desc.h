// The field descriptions of the records (see common/record_codec.h): JSON
// keys in the page's order and the catalogue columns rows are scanned by.
// Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::jsonrecord {

// Each entry ties a member to its outside names, with T standing for the record. Json gives a JSON
// key only, for values no catalogue column supplies directly; Col gives a key and the column it is
// scanned from; ColOnly gives a column only, so the value never reaches the page or a cache file.
// TriggerItem's SqlMode and TableView's Definer rely on that last form. A member not listed, such
// as TableSummary's OldSchema, takes part in neither. Turning a ColOnly into a Col would therefore
// expose the value and let the page set it.
#define TOLVAN_MYSQL_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(mysql::schema, R, __VA_ARGS__)

// Json entries alone, so no catalogue column fills this record by name. The keys here and below
// are what the page and the cache files use: renaming a member is harmless once its entry follows,
// renaming a key is not. Keys need not match members, as with OrdinalPos, written as
// "ordinalPosition". Column labels follow the query's result, which is why the same view row is
// described twice, as "Create View" in TableViewDetail and as "CREATE VIEW" in
// PolarDBTableViewDetail.
TOLVAN_MYSQL_RECORD(RealtimeInfo, Json(&T::Questions, "questions"), Json(&T::NetRx, "netRx"), Json(&T::NetTx, "netTx"),
                    Json(&T::Memory, "memory"), Json(&T::DiskRead, "diskRead"), Json(&T::DiskWrite, "diskWrite"),
                    Json(&T::Connections, "connections"), Json(&T::Reads, "reads"),
                    Json(&T::BufferReads, "bufferReads"), Json(&T::Buffer, "buffer"), Json(&T::BufferUse, "bufferUse"))

TOLVAN_MYSQL_RECORD(MysqlStatusVar, ColOnly(&T::VariableName, "Variable_name"), ColOnly(&T::Value, "Value"))

TOLVAN_MYSQL_RECORD(Charset, Col(&T::Charset, "charset", "CHARACTER_SET_NAME"), Json(&T::Collations, "collations"),
                    ColOnly(&T::CollationStr, "COLLATION_NAMES"))

TOLVAN_MYSQL_RECORD(SchemaSummary, Col(&T::Name, "name", "SCHEMA_NAME"),
                    Col(&T::Charset, "charset", "DEFAULT_CHARACTER_SET_NAME"),
                    Col(&T::Collation, "collation", "DEFAULT_COLLATION_NAME"))

TOLVAN_MYSQL_RECORD(SchemaDetail, Col(&T::Name, "name", "SCHEMA_NAME"),
                    Col(&T::Charset, "charset", "DEFAULT_CHARACTER_SET_NAME"),
                    Col(&T::Collation, "collation", "DEFAULT_COLLATION_NAME"),
                    Col(&T::TableCount, "tableCount", "TABLE_COUNT"), Col(&T::ViewCount, "viewCount", "VIEW_COUNT"),
                    Col(&T::RoutineCount, "routineCount", "ROUTINE_COUNT"))

TOLVAN_MYSQL_RECORD(ColumnShort, Col(&T::Name, "name", "COLUMN_NAME"), Col(&T::Type, "type", "COLUMN_TYPE"),
                    Col(&T::Comment, "comment", "COLUMN_COMMENT"))

TOLVAN_MYSQL_RECORD(TableShort, Col(&T::Schema, "schema", "TABLE_SCHEMA"), Col(&T::Name, "name", "TABLE_NAME"),
                    Col(&T::Type, "type", "TABLE_TYPE"), Col(&T::Comment, "comment", "TABLE_COMMENT"),
                    Json(&T::Columns, "columns"))

TOLVAN_MYSQL_RECORD(SchemaShort, Col(&T::Name, "name", "SCHEMA_NAME"), Json(&T::Tables, "tables"))

TOLVAN_MYSQL_RECORD(TableSummary, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "TABLE_SCHEMA"),
                    Col(&T::Name, "name", "TABLE_NAME"), Col(&T::Type, "type", "TABLE_TYPE"),
                    Col(&T::Comment, "comment", "TABLE_COMMENT"), Col(&T::Engine, "engine", "ENGINE"),
                    Col(&T::RowFormat, "rowFormat", "ROW_FORMAT"), Col(&T::TableRows, "tableRows", "TABLE_ROWS"),
                    Col(&T::DataLength, "dataLength", "DATA_LENGTH"),
                    Col(&T::MaxDataLength, "maxDataLength", "MAX_DATA_LENGTH"),
                    Col(&T::IndexLength, "indexLength", "INDEX_LENGTH"), Col(&T::DataFree, "dataFree", "DATA_FREE"),
                    Col(&T::AutoIncrement, "autoIncrement", "AUTO_INCREMENT"),
                    Json(&T::NewAutoIncrement, "newAutoIncrement"), Col(&T::CreateTime, "createTime", "CREATE_TIME"),
                    Col(&T::UpdateTime, "updateTime", "UPDATE_TIME"), Col(&T::CheckTime, "checkTime", "CHECK_TIME"),
                    Col(&T::Collation, "collation", "TABLE_COLLATION"),
                    Col(&T::Charset, "charset", "CHARACTER_SET_NAME"), Col(&T::Columns, "columns", "COLUMNS"),
                    Col(&T::Indexes, "indexes", "INDEXES"))

TOLVAN_MYSQL_RECORD(TableField, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "TABLE_SCHEMA"),
                    Col(&T::Table, "table", "TABLE_NAME"), Col(&T::Name, "name", "COLUMN_NAME"),
                    Col(&T::Default, "default", "COLUMN_DEFAULT"), Col(&T::Nullable, "nullable", "IS_NULLABLE"),
                    Json(&T::FormatType, "formatType"), Col(&T::FieldType, "fieldType", "DATA_TYPE"),
                    Col(&T::FullType, "fullType", "COLUMN_TYPE"), Col(&T::Charset, "charset", "CHARACTER_SET_NAME"),
                    Col(&T::Collation, "collation", "COLLATION_NAME"), Col(&T::Key, "key", "COLUMN_KEY"),
                    Col(&T::Privileges, "privileges", "PRIVILEGES"), Col(&T::Comment, "comment", "COLUMN_COMMENT"),
                    Json(&T::PriPosition, "priPosition"), Col(&T::Extra, "extra", "EXTRA"),
                    Col(&T::Order, "order", "ORDINAL_POSITION"),
                    Col(&T::AutoGenExp, "autoGenExp", "GENERATION_EXPRESSION"), Json(&T::AutoGen, "autoGen"),
                    Json(&T::AutoGenType, "autoGenType"), Json(&T::Length, "length"), Json(&T::Scala, "scala"),
                    Json(&T::Enums, "enums"), Json(&T::AutoUpdate, "autoUpdate"), Json(&T::ZeroFill, "zeroFill"),
                    Json(&T::AutoIncrement, "autoIncrement"), Json(&T::Unsigned, "unsigned"),
                    ColOnly(&T::CharMaxLen, "CHARACTER_MAXIMUM_LENGTH"),
                    ColOnly(&T::CharByteLen, "CHARACTER_OCTET_LENGTH"), ColOnly(&T::NumScale, "NUMERIC_SCALE"),
                    ColOnly(&T::NumPrecision, "NUMERIC_PRECISION"),
                    ColOnly(&T::DatetimePrecision, "DATETIME_PRECISION"))

TOLVAN_MYSQL_RECORD(PrimaryKey, ColOnly(&T::Schema, "TABLE_SCHEMA"), ColOnly(&T::Table, "TABLE_NAME"),
                    ColOnly(&T::Name, "COLUMN_NAME"), ColOnly(&T::PriPosition, "ORDINAL_POSITION"))

TOLVAN_MYSQL_RECORD(IndexItem, ColOnly(&T::Schema, "TABLE_SCHEMA"), ColOnly(&T::Table, "TABLE_NAME"),
                    ColOnly(&T::Name, "INDEX_NAME"), ColOnly(&T::ColumnName, "COLUMN_NAME"),
                    ColOnly(&T::NonUnique, "NON_UNIQUE"), ColOnly(&T::Type, "INDEX_TYPE"),
                    ColOnly(&T::Nullable, "NULLABLE"), ColOnly(&T::Collation, "COLLATION"),
                    ColOnly(&T::Comment, "INDEX_COMMENT"), ColOnly(&T::Cardinality, "CARDINALITY"),
                    ColOnly(&T::Packed, "PACKED"), ColOnly(&T::SubPart, "SUB_PART"),
                    ColOnly(&T::Expression, "EXPRESSION"))

TOLVAN_MYSQL_RECORD(IndexField, Json(&T::Name, "name"), Json(&T::IsExpression, "isExpression"),
                    Json(&T::OrderType, "orderType"), Json(&T::SubPart, "subPart"),
                    Col(&T::Cardinality, "cardinality", "CARDINALITY"))

TOLVAN_MYSQL_RECORD(Index, Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::IsUnique, "isUnique"),
                    Json(&T::Type, "type"), Json(&T::Nullable, "nullable"), Json(&T::Comment, "comment"),
                    Json(&T::Fields, "fields"))

TOLVAN_MYSQL_RECORD(ForeignKeyItem, ColOnly(&T::Name, "CONSTRAINT_NAME"), ColOnly(&T::Schema, "TABLE_SCHEMA"),
                    ColOnly(&T::Table, "TABLE_NAME"), ColOnly(&T::Column, "COLUMN_NAME"),
                    ColOnly(&T::ReferencedSchema, "REFERENCED_TABLE_SCHEMA"),
                    ColOnly(&T::ReferencedTable, "REFERENCED_TABLE_NAME"),
                    ColOnly(&T::ReferencedColumn, "REFERENCED_COLUMN_NAME"), ColOnly(&T::Order, "ORDINAL_POSITION"))

TOLVAN_MYSQL_RECORD(ForeignKeyRule, ColOnly(&T::Name, "CONSTRAINT_NAME"), ColOnly(&T::UpdateRule, "UPDATE_RULE"),
                    ColOnly(&T::DeleteRule, "DELETE_RULE"))

TOLVAN_MYSQL_RECORD(ForeignKey, Json(&T::OldName, "oldName"), Json(&T::Name, "name"),
                    Json(&T::ReferencedSchema, "referencedSchema"), Json(&T::ReferencedTable, "referencedTable"),
                    Json(&T::UpdateRule, "updateRule"), Json(&T::DeleteRule, "deleteRule"),
                    Json(&T::Columns, "columns"), Json(&T::ReferencedColumns, "referencedColumns"),
                    Json(&T::Order, "order"))

TOLVAN_MYSQL_RECORD(TriggerItem, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "EVENT_OBJECT_SCHEMA"),
                    Col(&T::Table, "table", "EVENT_OBJECT_TABLE"), Col(&T::Name, "name", "TRIGGER_NAME"),
                    Col(&T::Manipulation, "manipulation", "EVENT_MANIPULATION"),
                    Col(&T::Statement, "statement", "ACTION_STATEMENT"),
                    Col(&T::Orientation, "orientation", "ACTION_ORIENTATION"),
                    Col(&T::Timing, "timing", "ACTION_TIMING"), Col(&T::Created, "created", "CREATED"),
                    ColOnly(&T::SqlMode, "SQL_MODE"))

TOLVAN_MYSQL_RECORD(TriggerDetail, ColOnly(&T::Trigger, "Trigger"), ColOnly(&T::SqlMode, "sql_mode"),
                    ColOnly(&T::SQLOriginalStatement, "SQL Original Statement"),
                    ColOnly(&T::CharacterSetClient, "character_set_client"),
                    ColOnly(&T::CollationConnection, "collation_connection"),
                    ColOnly(&T::DatabaseCollation, "Database Collation"), ColOnly(&T::Created, "Created"))

TOLVAN_MYSQL_RECORD(TableStructure, Json(&T::Table, "table"), Json(&T::Fields, "fields"), Json(&T::Indexes, "indexes"),
                    Json(&T::ForeignKeys, "foreignKeys"), Json(&T::Triggers, "triggers"),
                    Json(&T::Charsets, "charsets"))

TOLVAN_MYSQL_RECORD(TableView, Col(&T::Schema, "schema", "TABLE_SCHEMA"), Json(&T::OldName, "oldName"),
                    Col(&T::Name, "name", "TABLE_NAME"), Col(&T::Sql, "sql", "VIEW_DEFINITION"),
                    Json(&T::FullSql, "fullSql"), Col(&T::CheckOption, "checkOption", "CHECK_OPTION"),
                    Col(&T::Security, "security", "SECURITY_TYPE"), Json(&T::Algorithm, "algorithm"),
                    Col(&T::Charset, "charset", "CHARACTER_SET_CLIENT"),
                    Col(&T::Collation, "collation", "COLLATION_CONNECTION"), ColOnly(&T::Definer, "DEFINER"))

TOLVAN_MYSQL_RECORD(TableViewDetail, ColOnly(&T::ViewName, "View"), ColOnly(&T::Sql, "Create View"),
                    ColOnly(&T::Charset, "character_set_client"), ColOnly(&T::Collation, "collation_connection"))

TOLVAN_MYSQL_RECORD(PolarDBTableViewDetail, ColOnly(&T::ViewName, "VIEW"), ColOnly(&T::Sql, "CREATE VIEW"),
                    ColOnly(&T::Charset, "CHARACTER_SET_CLIENT"), ColOnly(&T::Collation, "COLLATION_CONNECTION"))

TOLVAN_MYSQL_RECORD(
    RoutineParameter, Col(&T::Schema, "schema", "SPECIFIC_SCHEMA"),
    Col(&T::RoutineName, "routineName", "SPECIFIC_NAME"), Col(&T::OrdinalPos, "ordinalPosition", "ORDINAL_POSITION"),
    Col(&T::ParamMode, "parameterMode", "PARAMETER_MODE"), Col(&T::ParamName, "parameterName", "PARAMETER_NAME"),
    Col(&T::DataType, "dataType", "DATA_TYPE"), Col(&T::CharMaxLen, "charMaxLen", "CHARACTER_MAXIMUM_LENGTH"),
    Col(&T::CharByteLen, "charByteLen", "CHARACTER_OCTET_LENGTH"),
    Col(&T::NumPrecision, "numPrecision", "NUMERIC_PRECISION"), Col(&T::NumScale, "numScale", "NUMERIC_SCALE"),
    Col(&T::DatetimePrec, "datetimePrec", "DATETIME_PRECISION"), Col(&T::Charset, "charset", "CHARACTER_SET_NAME"),
    Col(&T::Collation, "collation", "COLLATION_NAME"), Col(&T::RoutineType, "routineType", "ROUTINE_TYPE"))

TOLVAN_MYSQL_RECORD(
    Routine, Col(&T::Schema, "schema", "ROUTINE_SCHEMA"), Json(&T::OldName, "oldName"),
    Col(&T::Name, "name", "ROUTINE_NAME"), Col(&T::Type, "type", "ROUTINE_TYPE"),
    Col(&T::DataType, "dataType", "DATA_TYPE"), Col(&T::CharMaxLen, "charMaxLen", "CHARACTER_MAXIMUM_LENGTH"),
    Col(&T::CharByteLen, "charByteLen", "CHARACTER_OCTET_LENGTH"),
    Col(&T::NumPrecision, "numPrecision", "NUMERIC_PRECISION"), Col(&T::NumScale, "numScale", "NUMERIC_SCALE"),
    Col(&T::DatetimePrec, "datetimePrec", "DATETIME_PRECISION"), Col(&T::Charset, "charset", "CHARACTER_SET_NAME"),
    Col(&T::Collation, "collation", "COLLATION_NAME"), Col(&T::DtdIdentifier, "dtdIdentifier", "DTD_IDENTIFIER"),
    Col(&T::Body, "body", "ROUTINE_BODY"), Col(&T::Definition, "definition", "ROUTINE_DEFINITION"),
    Col(&T::ExternalName, "externalName", "EXTERNAL_NAME"), Col(&T::ExternalLang, "externalLang", "EXTERNAL_LANGUAGE"),
    Col(&T::ParamStyle, "paramStyle", "PARAMETER_STYLE"),
    Col(&T::IsDeterministic, "isDeterministic", "IS_DETERMINISTIC"),
    Col(&T::SqlDataAccess, "sqlDataAccess", "SQL_DATA_ACCESS"), Col(&T::SqlPath, "sqlPath", "SQL_PATH"),
    Col(&T::Security, "security", "SECURITY_TYPE"), Col(&T::Created, "created", "CREATED"),
    Col(&T::LastAltered, "lastAltered", "LAST_ALTERED"), Col(&T::SqlMode, "sqlMode", "SQL_MODE"),
    Col(&T::Comment, "comment", "ROUTINE_COMMENT"), Col(&T::Definer, "definer", "DEFINER"),
    Col(&T::CharsetClient, "charsetClient", "CHARACTER_SET_CLIENT"),
    Col(&T::CollationConn, "collationConn", "COLLATION_CONNECTION"),
    Col(&T::DbCollation, "dbCollation", "DATABASE_COLLATION"), Json(&T::FullSql, "fullSql"),
    Json(&T::Parameters, "parameters"))

#undef TOLVAN_MYSQL_RECORD

}  // namespace tolvan::jsonrecord

namespace tolvan::mysql::schema {

using common::FromJson;
using common::SelectRecords;
using common::MakeDest;
using jsonrecord::OJson;
using common::Record;
using common::ToJson;

}  // namespace tolvan::mysql::schema
