// The field descriptions of the records (see record_codec.h). Include from
// .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/record_codec.h"

namespace tolvan::mysql::schema {

#define TOLVAN_RECORD(R, ...)                                     \
  template <>                                                     \
  struct Record<R> {                                              \
    static constexpr const char* name = #R;                       \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  };

using RI = RealtimeInfo;
TOLVAN_RECORD(RealtimeInfo, Json(&RI::Questions, "questions"), Json(&RI::NetRx, "netRx"), Json(&RI::NetTx, "netTx"),
              Json(&RI::Memory, "memory"), Json(&RI::DiskRead, "diskRead"), Json(&RI::DiskWrite, "diskWrite"),
              Json(&RI::Connections, "connections"), Json(&RI::Reads, "reads"),
              Json(&RI::BufferReads, "bufferReads"), Json(&RI::Buffer, "buffer"), Json(&RI::BufferUse, "bufferUse"))

TOLVAN_RECORD(MysqlStatusVar, ColOnly(&MysqlStatusVar::VariableName, "Variable_name"),
              ColOnly(&MysqlStatusVar::Value, "Value"))

TOLVAN_RECORD(Charset, Col(&Charset::Charset, "charset", "CHARACTER_SET_NAME"),
              Json(&Charset::Collations, "collations"), ColOnly(&Charset::CollationStr, "COLLATION_NAMES"))

TOLVAN_RECORD(SchemaSummary, Col(&SchemaSummary::Name, "name", "SCHEMA_NAME"),
              Col(&SchemaSummary::Charset, "charset", "DEFAULT_CHARACTER_SET_NAME"),
              Col(&SchemaSummary::Collation, "collation", "DEFAULT_COLLATION_NAME"))

TOLVAN_RECORD(SchemaDetail, Col(&SchemaDetail::Name, "name", "SCHEMA_NAME"),
              Col(&SchemaDetail::Charset, "charset", "DEFAULT_CHARACTER_SET_NAME"),
              Col(&SchemaDetail::Collation, "collation", "DEFAULT_COLLATION_NAME"),
              Col(&SchemaDetail::TableCount, "tableCount", "TABLE_COUNT"),
              Col(&SchemaDetail::ViewCount, "viewCount", "VIEW_COUNT"),
              Col(&SchemaDetail::RoutineCount, "routineCount", "ROUTINE_COUNT"))

TOLVAN_RECORD(ColumnShort, Col(&ColumnShort::Name, "name", "COLUMN_NAME"), Col(&ColumnShort::Type, "type", "COLUMN_TYPE"),
              Col(&ColumnShort::Comment, "comment", "COLUMN_COMMENT"))

TOLVAN_RECORD(TableShort, Col(&TableShort::Schema, "schema", "TABLE_SCHEMA"),
              Col(&TableShort::Name, "name", "TABLE_NAME"), Col(&TableShort::Type, "type", "TABLE_TYPE"),
              Col(&TableShort::Comment, "comment", "TABLE_COMMENT"), Json(&TableShort::Columns, "columns"))

TOLVAN_RECORD(SchemaShort, Col(&SchemaShort::Name, "name", "SCHEMA_NAME"), Json(&SchemaShort::Tables, "tables"))

using TS = TableSummary;
TOLVAN_RECORD(TableSummary, Json(&TS::OldName, "oldName"), Col(&TS::Schema, "schema", "TABLE_SCHEMA"),
              Col(&TS::Name, "name", "TABLE_NAME"), Col(&TS::Type, "type", "TABLE_TYPE"),
              Col(&TS::Comment, "comment", "TABLE_COMMENT"), Col(&TS::Engine, "engine", "ENGINE"),
              Col(&TS::RowFormat, "rowFormat", "ROW_FORMAT"), Col(&TS::TableRows, "tableRows", "TABLE_ROWS"),
              Col(&TS::DataLength, "dataLength", "DATA_LENGTH"),
              Col(&TS::MaxDataLength, "maxDataLength", "MAX_DATA_LENGTH"),
              Col(&TS::IndexLength, "indexLength", "INDEX_LENGTH"), Col(&TS::DataFree, "dataFree", "DATA_FREE"),
              Col(&TS::AutoIncrement, "autoIncrement", "AUTO_INCREMENT"),
              Json(&TS::NewAutoIncrement, "newAutoIncrement"), Col(&TS::CreateTime, "createTime", "CREATE_TIME"),
              Col(&TS::UpdateTime, "updateTime", "UPDATE_TIME"), Col(&TS::CheckTime, "checkTime", "CHECK_TIME"),
              Col(&TS::Collation, "collation", "TABLE_COLLATION"),
              Col(&TS::Charset, "charset", "CHARACTER_SET_NAME"), Col(&TS::Columns, "columns", "COLUMNS"),
              Col(&TS::Indexes, "indexes", "INDEXES"))

using TF = TableField;
TOLVAN_RECORD(TableField, Json(&TF::OldName, "oldName"), Col(&TF::Schema, "schema", "TABLE_SCHEMA"),
              Col(&TF::Table, "table", "TABLE_NAME"), Col(&TF::Name, "name", "COLUMN_NAME"),
              Col(&TF::Default, "default", "COLUMN_DEFAULT"), Col(&TF::Nullable, "nullable", "IS_NULLABLE"),
              Json(&TF::FormatType, "formatType"), Col(&TF::FieldType, "fieldType", "DATA_TYPE"),
              Col(&TF::FullType, "fullType", "COLUMN_TYPE"), Col(&TF::Charset, "charset", "CHARACTER_SET_NAME"),
              Col(&TF::Collation, "collation", "COLLATION_NAME"), Col(&TF::Key, "key", "COLUMN_KEY"),
              Col(&TF::Privileges, "privileges", "PRIVILEGES"), Col(&TF::Comment, "comment", "COLUMN_COMMENT"),
              Json(&TF::PriPosition, "priPosition"), Col(&TF::Extra, "extra", "EXTRA"),
              Col(&TF::Order, "order", "ORDINAL_POSITION"),
              Col(&TF::AutoGenExp, "autoGenExp", "GENERATION_EXPRESSION"), Json(&TF::AutoGen, "autoGen"),
              Json(&TF::AutoGenType, "autoGenType"), Json(&TF::Length, "length"), Json(&TF::Scala, "scala"),
              Json(&TF::Enums, "enums"), Json(&TF::AutoUpdate, "autoUpdate"), Json(&TF::ZeroFill, "zeroFill"),
              Json(&TF::AutoIncrement, "autoIncrement"), Json(&TF::Unsigned, "unsigned"),
              ColOnly(&TF::CharMaxLen, "CHARACTER_MAXIMUM_LENGTH"), ColOnly(&TF::CharByteLen, "CHARACTER_OCTET_LENGTH"),
              ColOnly(&TF::NumScale, "NUMERIC_SCALE"), ColOnly(&TF::NumPrecision, "NUMERIC_PRECISION"),
              ColOnly(&TF::DatetimePrecision, "DATETIME_PRECISION"))

TOLVAN_RECORD(PrimaryKey, ColOnly(&PrimaryKey::Schema, "TABLE_SCHEMA"), ColOnly(&PrimaryKey::Table, "TABLE_NAME"),
              ColOnly(&PrimaryKey::Name, "COLUMN_NAME"), ColOnly(&PrimaryKey::PriPosition, "ORDINAL_POSITION"))

using II = IndexItem;
TOLVAN_RECORD(IndexItem, ColOnly(&II::Schema, "TABLE_SCHEMA"), ColOnly(&II::Table, "TABLE_NAME"),
              ColOnly(&II::Name, "INDEX_NAME"), ColOnly(&II::ColumnName, "COLUMN_NAME"),
              ColOnly(&II::NonUnique, "NON_UNIQUE"), ColOnly(&II::Type, "INDEX_TYPE"),
              ColOnly(&II::Nullable, "NULLABLE"), ColOnly(&II::Collation, "COLLATION"),
              ColOnly(&II::Comment, "INDEX_COMMENT"), ColOnly(&II::Cardinality, "CARDINALITY"),
              ColOnly(&II::Packed, "PACKED"), ColOnly(&II::SubPart, "SUB_PART"), ColOnly(&II::Expression, "EXPRESSION"))

TOLVAN_RECORD(IndexField, Json(&IndexField::Name, "name"), Json(&IndexField::IsExpression, "isExpression"),
              Json(&IndexField::OrderType, "orderType"), Json(&IndexField::SubPart, "subPart"),
              Col(&IndexField::Cardinality, "cardinality", "CARDINALITY"))

TOLVAN_RECORD(Index, Json(&Index::OldName, "oldName"), Json(&Index::Name, "name"), Json(&Index::IsUnique, "isUnique"),
              Json(&Index::Type, "type"), Json(&Index::Nullable, "nullable"), Json(&Index::Comment, "comment"),
              Json(&Index::Fields, "fields"))

using FKI = ForeignKeyItem;
TOLVAN_RECORD(ForeignKeyItem, ColOnly(&FKI::Name, "CONSTRAINT_NAME"), ColOnly(&FKI::Schema, "TABLE_SCHEMA"),
              ColOnly(&FKI::Table, "TABLE_NAME"), ColOnly(&FKI::Column, "COLUMN_NAME"),
              ColOnly(&FKI::ReferencedSchema, "REFERENCED_TABLE_SCHEMA"),
              ColOnly(&FKI::ReferencedTable, "REFERENCED_TABLE_NAME"),
              ColOnly(&FKI::ReferencedColumn, "REFERENCED_COLUMN_NAME"), ColOnly(&FKI::Order, "ORDINAL_POSITION"))

TOLVAN_RECORD(ForeignKeyRule, ColOnly(&ForeignKeyRule::Name, "CONSTRAINT_NAME"),
              ColOnly(&ForeignKeyRule::UpdateRule, "UPDATE_RULE"), ColOnly(&ForeignKeyRule::DeleteRule, "DELETE_RULE"))

using FK = ForeignKey;
TOLVAN_RECORD(ForeignKey, Json(&FK::OldName, "oldName"), Json(&FK::Name, "name"),
              Json(&FK::ReferencedSchema, "referencedSchema"), Json(&FK::ReferencedTable, "referencedTable"),
              Json(&FK::UpdateRule, "updateRule"), Json(&FK::DeleteRule, "deleteRule"), Json(&FK::Columns, "columns"),
              Json(&FK::ReferencedColumns, "referencedColumns"), Json(&FK::Order, "order"))

using TI = TriggerItem;
TOLVAN_RECORD(TriggerItem, Json(&TI::OldName, "oldName"), Col(&TI::Schema, "schema", "EVENT_OBJECT_SCHEMA"),
              Col(&TI::Table, "table", "EVENT_OBJECT_TABLE"), Col(&TI::Name, "name", "TRIGGER_NAME"),
              Col(&TI::Manipulation, "manipulation", "EVENT_MANIPULATION"),
              Col(&TI::Statement, "statement", "ACTION_STATEMENT"),
              Col(&TI::Orientation, "orientation", "ACTION_ORIENTATION"), Col(&TI::Timing, "timing", "ACTION_TIMING"),
              Col(&TI::Created, "created", "CREATED"))

using TD = TriggerDetail;
TOLVAN_RECORD(TriggerDetail, ColOnly(&TD::Trigger, "Trigger"), ColOnly(&TD::SqlMode, "sql_mode"),
              ColOnly(&TD::SQLOriginalStatement, "SQL Original Statement"),
              ColOnly(&TD::CharacterSetClient, "character_set_client"),
              ColOnly(&TD::CollationConnection, "collation_connection"),
              ColOnly(&TD::DatabaseCollation, "Database Collation"), ColOnly(&TD::Created, "Created"))

TOLVAN_RECORD(TableStructure, Json(&TableStructure::Table, "table"), Json(&TableStructure::Fields, "fields"),
              Json(&TableStructure::Indexes, "indexes"), Json(&TableStructure::ForeignKeys, "foreignKeys"),
              Json(&TableStructure::Triggers, "triggers"), Json(&TableStructure::Charsets, "charsets"))

using TV = TableView;
TOLVAN_RECORD(TableView, Col(&TV::Schema, "schema", "TABLE_SCHEMA"), Json(&TV::OldName, "oldName"),
              Col(&TV::Name, "name", "TABLE_NAME"), Col(&TV::Sql, "sql", "VIEW_DEFINITION"),
              Json(&TV::FullSql, "fullSql"), Col(&TV::CheckOption, "checkOption", "CHECK_OPTION"),
              Col(&TV::Security, "security", "SECURITY_TYPE"), Json(&TV::Algorithm, "algorithm"),
              Col(&TV::Charset, "charset", "CHARACTER_SET_CLIENT"),
              Col(&TV::Collation, "collation", "COLLATION_CONNECTION"))

TOLVAN_RECORD(TableViewDetail, ColOnly(&TableViewDetail::ViewName, "View"), ColOnly(&TableViewDetail::Sql, "Create View"),
              ColOnly(&TableViewDetail::Charset, "character_set_client"),
              ColOnly(&TableViewDetail::Collation, "collation_connection"))

TOLVAN_RECORD(PolarDBTableViewDetail, ColOnly(&PolarDBTableViewDetail::ViewName, "VIEW"),
              ColOnly(&PolarDBTableViewDetail::Sql, "CREATE VIEW"),
              ColOnly(&PolarDBTableViewDetail::Charset, "CHARACTER_SET_CLIENT"),
              ColOnly(&PolarDBTableViewDetail::Collation, "COLLATION_CONNECTION"))

using RP = RoutineParameter;
TOLVAN_RECORD(RoutineParameter, Col(&RP::Schema, "schema", "SPECIFIC_SCHEMA"),
              Col(&RP::RoutineName, "routineName", "SPECIFIC_NAME"),
              Col(&RP::OrdinalPos, "ordinalPosition", "ORDINAL_POSITION"),
              Col(&RP::ParamMode, "parameterMode", "PARAMETER_MODE"),
              Col(&RP::ParamName, "parameterName", "PARAMETER_NAME"), Col(&RP::DataType, "dataType", "DATA_TYPE"),
              Col(&RP::CharMaxLen, "charMaxLen", "CHARACTER_MAXIMUM_LENGTH"),
              Col(&RP::CharByteLen, "charByteLen", "CHARACTER_OCTET_LENGTH"),
              Col(&RP::NumPrecision, "numPrecision", "NUMERIC_PRECISION"),
              Col(&RP::NumScale, "numScale", "NUMERIC_SCALE"),
              Col(&RP::DatetimePrec, "datetimePrec", "DATETIME_PRECISION"),
              Col(&RP::Charset, "charset", "CHARACTER_SET_NAME"), Col(&RP::Collation, "collation", "COLLATION_NAME"),
              Col(&RP::RoutineType, "routineType", "ROUTINE_TYPE"))

using RT = Routine;
TOLVAN_RECORD(Routine, Col(&RT::Schema, "schema", "ROUTINE_SCHEMA"), Json(&RT::OldName, "oldName"),
              Col(&RT::Name, "name", "ROUTINE_NAME"), Col(&RT::Type, "type", "ROUTINE_TYPE"),
              Col(&RT::DataType, "dataType", "DATA_TYPE"), Col(&RT::CharMaxLen, "charMaxLen", "CHARACTER_MAXIMUM_LENGTH"),
              Col(&RT::CharByteLen, "charByteLen", "CHARACTER_OCTET_LENGTH"),
              Col(&RT::NumPrecision, "numPrecision", "NUMERIC_PRECISION"),
              Col(&RT::NumScale, "numScale", "NUMERIC_SCALE"),
              Col(&RT::DatetimePrec, "datetimePrec", "DATETIME_PRECISION"),
              Col(&RT::Charset, "charset", "CHARACTER_SET_NAME"), Col(&RT::Collation, "collation", "COLLATION_NAME"),
              Col(&RT::DtdIdentifier, "dtdIdentifier", "DTD_IDENTIFIER"), Col(&RT::Body, "body", "ROUTINE_BODY"),
              Col(&RT::Definition, "definition", "ROUTINE_DEFINITION"),
              Col(&RT::ExternalName, "externalName", "EXTERNAL_NAME"),
              Col(&RT::ExternalLang, "externalLang", "EXTERNAL_LANGUAGE"),
              Col(&RT::ParamStyle, "paramStyle", "PARAMETER_STYLE"),
              Col(&RT::IsDeterministic, "isDeterministic", "IS_DETERMINISTIC"),
              Col(&RT::SqlDataAccess, "sqlDataAccess", "SQL_DATA_ACCESS"), Col(&RT::SqlPath, "sqlPath", "SQL_PATH"),
              Col(&RT::Security, "security", "SECURITY_TYPE"), Col(&RT::Created, "created", "CREATED"),
              Col(&RT::LastAltered, "lastAltered", "LAST_ALTERED"), Col(&RT::SqlMode, "sqlMode", "SQL_MODE"),
              Col(&RT::Comment, "comment", "ROUTINE_COMMENT"), Col(&RT::Definer, "definer", "DEFINER"),
              Col(&RT::CharsetClient, "charsetClient", "CHARACTER_SET_CLIENT"),
              Col(&RT::CollationConn, "collationConn", "COLLATION_CONNECTION"),
              Col(&RT::DbCollation, "dbCollation", "DATABASE_COLLATION"), Json(&RT::FullSql, "fullSql"),
              Json(&RT::Parameters, "parameters"))

#undef TOLVAN_RECORD

// All rows of the statement as records (an empty list for none).
template <class R>
std::vector<R> SelectRecords(sqlutil::SqlxExecutor& db, const std::string& sql, const std::vector<sqlutil::Arg>& args) {
  auto dest = MakeDest<R>();
  db.Select(dest, sql, args);
  return std::move(dest.rows);
}

}  // namespace tolvan::mysql::schema
