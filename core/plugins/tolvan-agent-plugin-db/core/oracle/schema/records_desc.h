// The field descriptions of the view and routine records (see
// common/record_codec.h): JSON keys in the page's order and the dictionary
// columns rows are scanned by. Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::jsonrecord {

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

#undef TOLVAN_ORACLE_RECORD

}  // namespace tolvan::jsonrecord
