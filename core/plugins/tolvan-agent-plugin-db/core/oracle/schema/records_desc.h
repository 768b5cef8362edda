// The field descriptions of the catalogue, view, routine and user records (see
// common/record_codec.h): JSON keys in the page's order and the dictionary
// columns rows are scanned by. Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::jsonrecord {

// Fixes the namespace, so that each description below starts with the bare record name. Col ties a
// member to both a JSON key and a result column, Json to a key alone and ColOnly to a column
// alone. TableSummary shows why all three are needed: TemporaryStatus takes the TEMPORARY column
// and has no key, while Temporary has the key "temporary" and no column, so other code has to set
// it after the scan. A changed key alters the JSON, and a changed column name must match the
// statement that selects it. The macro is undefined after the last record, so it does not reach
// including files.
#define TOLVAN_ORACLE_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(oracle::schema, R, __VA_ARGS__)

// The comment comes with the row (COMMENTS of the dictionary's comment view).
TOLVAN_ORACLE_RECORD(TableView, Col(&T::Schema, "schema", "OWNER"), Json(&T::OldName, "oldName"),
                     Col(&T::Name, "name", "VIEW_NAME"), Col(&T::Sql, "sql", "TEXT"),
                     Col(&T::TypeText, "typeText", "TYPE_TEXT"), Col(&T::OidText, "oidText", "OID_TEXT"),
                     Col(&T::Status, "status", "STATUS"), Col(&T::Comment, "comment", "COMMENTS"),
                     Json(&T::FullSql, "fullSql"))

TOLVAN_ORACLE_RECORD(MatView, Col(&T::Schema, "schema", "OWNER"), Json(&T::OldName, "oldName"),
                     Col(&T::Name, "name", "MVIEW_NAME"), Col(&T::ContainerName, "containerName", "CONTAINER_NAME"),
                     Col(&T::Sql, "sql", "QUERY"), Col(&T::QueryLen, "queryLen", "QUERY_LEN"),
                     Json(&T::Updatable, "updatable"), ColOnly(&T::UpdatableStr, "UPDATABLE"),
                     Json(&T::Prebuilt, "prebuilt"), Col(&T::UpdateLog, "updateLog", "UPDATE_LOG"),
                     Col(&T::MasterRollSeg, "masterRollSeg", "MASTER_ROLLBACK_SEG"),
                     Col(&T::MasterLink, "masterLink", "MASTER_LINK"),
                     Col(&T::Rewritable, "rewritable", "REWRITE_ENABLED"),
                     Col(&T::RefreshMode, "refreshMode", "REFRESH_MODE"),
                     Col(&T::RefreshMethod, "refreshMethod", "REFRESH_METHOD"),
                     Col(&T::BuildMode, "buildMode", "BUILD_MODE"),
                     Col(&T::FastRefresh, "fastRefresh", "FAST_REFRESHABLE"),
                     Col(&T::LastRefresh, "lastRefresh", "LAST_REFRESH_DATE"),
                     Col(&T::LastRefType, "lastRefType", "LAST_REFRESH_TYPE"),
                     Col(&T::Staleness, "staleness", "STALENESS"),
                     Col(&T::AfterFastRef, "afterFastRef", "AFTER_FAST_REFRESH"),
                     Col(&T::CompileState, "compileState", "COMPILE_STATE"),
                     Col(&T::UseNoIndex, "useNoIndex", "USE_NO_INDEX"),
                     Col(&T::StaleAfterDML, "staleAfterDML", "STALE_SINCE"),
                     Col(&T::Tablespace, "tablespace", "TABLESPACE_NAME"), Col(&T::Comment, "comment", "COMMENTS"),
                     Json(&T::FullSql, "fullSql"))

TOLVAN_ORACLE_RECORD(RoutineParameter, Col(&T::Schema, "schema", "OWNER"),
                     Col(&T::ObjectName, "objectName", "OBJECT_NAME"),
                     Col(&T::PackageName, "packageName", "PACKAGE_NAME"), Col(&T::ObjectId, "objectId", "OBJECT_ID"),
                     Col(&T::Overload, "overload", "OVERLOAD"), Col(&T::ArgumentName, "argumentName", "ARGUMENT_NAME"),
                     Col(&T::Position, "position", "POSITION"), Col(&T::Sequence, "sequence", "SEQUENCE"),
                     Col(&T::DataLevel, "dataLevel", "DATA_LEVEL"), Col(&T::DataType, "dataType", "DATA_TYPE"),
                     Col(&T::InOut, "inOut", "IN_OUT"), Col(&T::DataLength, "dataLength", "DATA_LENGTH"),
                     Col(&T::DataPrecision, "dataPrecision", "DATA_PRECISION"),
                     Col(&T::DataScale, "dataScale", "DATA_SCALE"), Col(&T::CharLength, "charLength", "CHAR_LENGTH"),
                     Col(&T::DefaultValue, "defaultValue", "DEFAULT_VALUE"))

TOLVAN_ORACLE_RECORD(Routine, Col(&T::Schema, "schema", "OWNER"), Json(&T::OldName, "oldName"),
                     Col(&T::Name, "name", "OBJECT_NAME"), Col(&T::Type, "type", "OBJECT_TYPE"),
                     Col(&T::Status, "status", "STATUS"), Col(&T::Created, "created", "CREATED"),
                     Col(&T::LastDDLTime, "lastDdlTime", "LAST_DDL_TIME"), Json(&T::Source, "source"),
                     Json(&T::FullSql, "fullSql"), Json(&T::Parameters, "parameters"))

TOLVAN_ORACLE_RECORD(ColumnShort, ColOnly(&T::Schema, "OWNER"), ColOnly(&T::Table, "TABLE_NAME"),
                     Col(&T::Name, "name", "COLUMN_NAME"), Col(&T::Type, "type", "DATA_TYPE"),
                     Col(&T::Comment, "comment", "COMMENTS"))

TOLVAN_ORACLE_RECORD(TableShort, Col(&T::Schema, "schema", "OWNER"), Col(&T::Name, "name", "TABLE_NAME"),
                     Col(&T::Type, "type", "TABLE_TYPE"), Col(&T::Comment, "comment", "COMMENTS"),
                     Json(&T::Columns, "columns"))

TOLVAN_ORACLE_RECORD(SchemaShort, Col(&T::Name, "name", "OWNER"), Json(&T::Tables, "tables"))

// The flags are derived from the status columns, which are not written.
TOLVAN_ORACLE_RECORD(TableSummary, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "OWNER"),
                     Col(&T::Name, "name", "TABLE_NAME"), Col(&T::Type, "type", "TABLE_TYPE"),
                     Col(&T::Comment, "comment", "COMMENTS"), Col(&T::Tablespace, "tablespace", "TABLESPACE_NAME"),
                     Col(&T::NumRows, "numRows", "NUM_ROWS"), Col(&T::Blocks, "blocks", "BLOCKS"),
                     Col(&T::AvgRowLen, "avgRowLen", "AVG_ROW_LEN"),
                     Col(&T::LastAnalyzed, "lastAnalyzed", "LAST_ANALYZED"),
                     Col(&T::Partitioned, "partitioned", "PARTITIONED"), ColOnly(&T::TemporaryStatus, "TEMPORARY"),
                     Json(&T::Temporary, "temporary"), Col(&T::Duration, "duration", "DURATION"),
                     Col(&T::IotType, "iotType", "IOT_TYPE"), ColOnly(&T::TableLockStatus, "TABLE_LOCK"),
                     Json(&T::TableLock, "tableLock"), Col(&T::ClusterName, "clusterName", "CLUSTER_NAME"),
                     Col(&T::ClusterOwner, "clusterOwner", "CLUSTER_OWNER"), Json(&T::Columns, "columns"),
                     Json(&T::Indexes, "indexes"))

TOLVAN_ORACLE_RECORD(SchemaDetail, Col(&T::Name, "name", "USERNAME"), Col(&T::Created, "created", "CREATED"),
                     Json(&T::TableCount, "tableCount"), Json(&T::ViewCount, "viewCount"),
                     Json(&T::MatViewCount, "matviewCount"), Json(&T::RoutineCount, "routineCount"))

TOLVAN_ORACLE_RECORD(Charset, Col(&T::Charset, "charset", "CHARSET"), Col(&T::NlsCharset, "nlsCharset", "NLS_CHARSET"))

TOLVAN_ORACLE_RECORD(SchemaSummary, Col(&T::Name, "name", "USERNAME"), Col(&T::Created, "created", "CREATED"),
                     Col(&T::DefaultTS, "defaultTablespace", "DEFAULT_TABLESPACE"),
                     Col(&T::TempTS, "tempTablespace", "TEMPORARY_TABLESPACE"),
                     Col(&T::AccountStatus, "accountStatus", "ACCOUNT_STATUS"))

// Read from the page only: the writers leave out an empty password and profile.
TOLVAN_ORACLE_RECORD(SchemaSummaryExtended, Json(&T::Name, "name"), Json(&T::Password, "password"),
                     Json(&T::DefaultTablespace, "defaultTablespace"),
                     Json(&T::TemporaryTablespace, "temporaryTablespace"), Json(&T::Profile, "profile"),
                     Json(&T::AccountLock, "accountLock"), Json(&T::PasswordExpire, "passwordExpire"))

TOLVAN_ORACLE_RECORD(DamengSchemaSummary, Json(&T::Name, "name"), Json(&T::Password, "password"),
                     Json(&T::DefaultTablespace, "defaultTablespace"), Json(&T::AccountLock, "accountLock"),
                     Json(&T::PasswordExpire, "passwordExpire"))

TOLVAN_ORACLE_RECORD(UserInfo, Col(&T::DefaultTablespace, "defaultTablespace", "DEFAULT_TABLESPACE"),
                     Col(&T::TemporaryTablespace, "temporaryTablespace", "TEMPORARY_TABLESPACE"),
                     Col(&T::Profile, "profile", "PROFILE"), Col(&T::AccountStatus, "accountStatus", "ACCOUNT_STATUS"))

TOLVAN_ORACLE_RECORD(Tablespace, Col(&T::Name, "name", "TABLESPACE_NAME"), Col(&T::Status, "status", "STATUS"),
                     Col(&T::Contents, "contents", "CONTENTS"), Col(&T::LoggingType, "loggingType", "LOGGING"),
                     Col(&T::ExtentMgmt, "extentMgmt", "EXTENT_MANAGEMENT"),
                     Col(&T::AllocationType, "allocationType", "ALLOCATION_TYPE"),
                     Col(&T::Plugged, "plugged", "PLUGGED_IN"),
                     Col(&T::SegmentMgmt, "segmentMgmt", "SEGMENT_SPACE_MANAGEMENT"),
                     Col(&T::Encrypted, "encrypted", "ENCRYPTED"), Col(&T::CompressFor, "compressFor", "COMPRESS_FOR"),
                     Col(&T::BlockSize, "blockSize", "BLOCK_SIZE"),
                     Col(&T::InitialExtent, "initialExtent", "INITIAL_EXTENT"),
                     Col(&T::NextExtent, "nextExtent", "NEXT_EXTENT"), Col(&T::MinExtents, "minExtents", "MIN_EXTENTS"),
                     Col(&T::MaxExtents, "maxExtents", "MAX_EXTENTS"))

TOLVAN_ORACLE_RECORD(TablespaceUsage, Col(&T::Name, "name", "TABLESPACE_NAME"), Col(&T::TotalMB, "totalMb", "TOTAL_MB"),
                     Col(&T::UsedMB, "usedMb", "USED_MB"), Col(&T::FreeMB, "freeMb", "FREE_MB"),
                     Col(&T::UsedPercent, "usedPercent", "USED_PERCENT"), Json(&T::Status, "status"),
                     Json(&T::Contents, "contents"))

TOLVAN_ORACLE_RECORD(RealtimeInfo, Json(&T::Questions, "questions"), Json(&T::Connections, "connections"),
                     Json(&T::NetRx, "netRx"), Json(&T::NetTx, "netTx"), Json(&T::DiskRead, "diskRead"),
                     Json(&T::DiskWrite, "diskWrite"), Json(&T::Reads, "reads"), Json(&T::BufferReads, "bufferReads"),
                     Json(&T::Buffer, "buffer"), Json(&T::BufferUse, "bufferUse"), Json(&T::Memory, "memory"))

TOLVAN_ORACLE_RECORD(IndexItem, Col(&T::Schema, "schema", "OWNER"), Col(&T::Table, "table", "TABLE_NAME"),
                     Col(&T::Name, "name", "INDEX_NAME"), Col(&T::ColumnName, "columnName", "COLUMN_NAME"),
                     Col(&T::Position, "position", "COLUMN_POSITION"), Col(&T::Uniqueness, "uniqueness", "UNIQUENESS"),
                     Col(&T::IndexType, "indexType", "INDEX_TYPE"), Col(&T::Tablespace, "tablespace", "TABLESPACE_NAME"),
                     Col(&T::Status, "status", "STATUS"), Col(&T::Descend, "descend", "DESCEND"))

TOLVAN_ORACLE_RECORD(IndexExpression, ColOnly(&T::IndexOwner, "INDEX_OWNER"), ColOnly(&T::IndexName, "INDEX_NAME"),
                     ColOnly(&T::ColumnPosition, "COLUMN_POSITION"),
                     ColOnly(&T::ColumnExpression, "COLUMN_EXPRESSION"))

TOLVAN_ORACLE_RECORD(ForeignKeyItem, Col(&T::Name, "name", "CONSTRAINT_NAME"), Col(&T::Schema, "schema", "OWNER"),
                     Col(&T::Table, "table", "TABLE_NAME"), Col(&T::Column, "column", "COLUMN_NAME"),
                     Col(&T::Position, "position", "POSITION"), Col(&T::RefOwner, "refOwner", "R_OWNER"),
                     Col(&T::RefTableName, "refTableName", "R_TABLE_NAME"),
                     Col(&T::RefConstraintName, "refConstraintName", "R_CONSTRAINT_NAME"),
                     Col(&T::RefColumnName, "refColumnName", "R_COLUMN_NAME"),
                     Col(&T::RefPosition, "refPosition", "R_POSITION"), Col(&T::DeleteRule, "deleteRule", "DELETE_RULE"),
                     Col(&T::Status, "status", "STATUS"), Col(&T::Deferrable, "deferrable", "DEFERRABLE"),
                     Col(&T::Deferred, "deferred", "DEFERRED"))

TOLVAN_ORACLE_RECORD(CheckConstraintItem, ColOnly(&T::Schema, "OWNER"), ColOnly(&T::TableName, "TABLE_NAME"),
                     ColOnly(&T::Name, "CONSTRAINT_NAME"), ColOnly(&T::CheckClause, "SEARCH_CONDITION"),
                     ColOnly(&T::Status, "STATUS"), ColOnly(&T::Deferrable, "DEFERRABLE"),
                     ColOnly(&T::Deferred, "DEFERRED"), ColOnly(&T::Validated, "VALIDATED"),
                     ColOnly(&T::Generated, "GENERATED"))

TOLVAN_ORACLE_RECORD(UniqueConstraintItem, ColOnly(&T::Schema, "OWNER"), ColOnly(&T::TableName, "TABLE_NAME"),
                     ColOnly(&T::Name, "CONSTRAINT_NAME"), ColOnly(&T::ColumnName, "COLUMN_NAME"),
                     ColOnly(&T::Position, "POSITION"), ColOnly(&T::Status, "STATUS"),
                     ColOnly(&T::Deferrable, "DEFERRABLE"), ColOnly(&T::Deferred, "DEFERRED"),
                     ColOnly(&T::Validated, "VALIDATED"), ColOnly(&T::Tablespace, "TABLESPACE_NAME"))

TOLVAN_ORACLE_RECORD(IndexField, Json(&T::Name, "name"), Json(&T::OrderType, "orderType"),
                     Json(&T::Position, "position"))

TOLVAN_ORACLE_RECORD(Index, Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::IsUnique, "isUnique"),
                     Json(&T::Type, "type"), Json(&T::Tablespace, "tablespace"), Json(&T::Status, "status"),
                     Json(&T::Fields, "fields"), Json(&T::Expression, "expression"))

TOLVAN_ORACLE_RECORD(ForeignKey, Json(&T::OldName, "oldName"), Json(&T::Name, "name"),
                     Json(&T::ReferencedSchema, "referencedSchema"), Json(&T::ReferencedTable, "referencedTable"),
                     Json(&T::DeleteRule, "deleteRule"), Json(&T::Deferrable, "deferrable"),
                     Json(&T::InitiallyDeferred, "initiallyDeferred"), Json(&T::Columns, "columns"),
                     Json(&T::ReferencedColumns, "referencedColumns"), Json(&T::Order, "order"))

TOLVAN_ORACLE_RECORD(TriggerItem, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "OWNER"),
                     Col(&T::Table, "table", "TABLE_NAME"), Col(&T::Name, "name", "TRIGGER_NAME"),
                     Col(&T::TriggerType, "triggerType", "TRIGGER_TYPE"),
                     Col(&T::TriggeringEvent, "triggeringEvent", "TRIGGERING_EVENT"), ColOnly(&T::Status, "STATUS"),
                     Json(&T::Enabled, "enabled"), Col(&T::TriggerBody, "triggerBody", "TRIGGER_BODY"),
                     Col(&T::WhenClause, "whenClause", "WHEN_CLAUSE"))

TOLVAN_ORACLE_RECORD(CheckConstraint, Json(&T::Schema, "schema"), Json(&T::TableName, "tableName"),
                     Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::CheckClause, "checkClause"),
                     Json(&T::Enabled, "enabled"), Json(&T::Deferrable, "deferrable"),
                     Json(&T::InitiallyDeferred, "initiallyDeferred"), Json(&T::Validated, "validated"),
                     Json(&T::GeneratedName, "generatedName"))

TOLVAN_ORACLE_RECORD(UniqueConstraint, Json(&T::Schema, "schema"), Json(&T::TableName, "tableName"),
                     Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::Columns, "columns"),
                     Json(&T::Tablespace, "tablespace"), Json(&T::Enabled, "enabled"),
                     Json(&T::Deferrable, "deferrable"), Json(&T::InitiallyDeferred, "initiallyDeferred"),
                     Json(&T::Validated, "validated"), Json(&T::Order, "order"))

#undef TOLVAN_ORACLE_RECORD

}  // namespace tolvan::jsonrecord

// Defines the JSON functions TOLVAN_ORACLE_DECLARE_JSON declares, in the
// records' namespace.
#define TOLVAN_ORACLE_DEFINE_JSON(R)                                                                                   \
  void to_json(nlohmann::ordered_json& j, const R& r) { j = jsonrecord::ToJson(r); }                                   \
  void from_json(const nlohmann::ordered_json& j, R& r) { jsonrecord::FromJson(j, r, jsonrecord::Record<R>::name); }
