// The field descriptions of the records (see common/record_codec.h): JSON
// keys in the page's order and the system-table columns rows are scanned by,
// and the row scanning of the catalogue reads. Include from .cc files only.
#pragma once

#include <type_traits>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::jsonrecord {

// Fixes the namespace for the records of this schema. In the entries, Json gives a member a JSON
// key alone, ColOnly a column alone, and Col first the key and then the column: Col(&T::Schema,
// "schema", "database") is sent as "schema" and scanned from "database". The entry order is the
// key order the page sees. A member added to a struct without an entry here is neither sent nor
// scanned, so struct and description must change together.
#define TOLVAN_CH_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(clickhouse::schema, R, __VA_ARGS__)

// EnumItem and FieldTypeStruct live in the mapper namespace, so they use the general macro
// directly. TableField and FieldTypeStruct both hold lists of EnumItem, so a changed key here
// shows up in the JSON of both. Neither type has a column, which makes them unsuitable for
// MakeDest: it would build no setters for them.
TOLVAN_DESCRIBE_RECORD(clickhouse::mapper, EnumItem, Json(&T::Name, "name"), Json(&T::Value, "value"))

TOLVAN_DESCRIBE_RECORD(clickhouse::mapper, FieldTypeStruct, Json(&T::FullType, "fullType"), Json(&T::Type, "type"),
                       Json(&T::FieldType, "fieldType"), Json(&T::Nullable, "nullable"),
                       Json(&T::DataType, "dataType"), Json(&T::Length, "length"), Json(&T::Scala, "scala"),
                       Json(&T::Enums, "enums"), Json(&T::EnumItems, "enumItems"),
                       Json(&T::TypeParams, "typeParams"), Json(&T::MapKey, "mapKey"), Json(&T::MapValue, "mapValue"))

TOLVAN_CH_RECORD(TableSummary, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "database"),
                 Col(&T::Name, "name", "name"), Col(&T::Engine, "engine", "engine"),
                 Col(&T::EngineFull, "engineFull", "engine_full"), Col(&T::IsTemporary, "isTemporary", "is_temporary"),
                 Col(&T::DataPaths, "dataPaths", "data_paths"), Col(&T::MetadataPath, "metadataPath", "metadata_path"),
                 Col(&T::MetadataModificationTime, "metadataModificationTime", "metadata_modification_time"),
                 Col(&T::DependenciesDatabase, "dependenciesDatabase", "dependencies_database"),
                 Col(&T::DependenciesTable, "dependenciesTable", "dependencies_table"),
                 Col(&T::CreateTableQuery, "createTableQuery", "create_table_query"),
                 Col(&T::PartitionKey, "partitionKey", "partition_key"), Col(&T::SortingKey, "sortingKey", "sorting_key"),
                 Col(&T::PrimaryKey, "primaryKey", "primary_key"), Col(&T::Samplingkey, "samplingkey", "sampling_key"),
                 Json(&T::TTL, "ttl"), Json(&T::Settings_, "settings"), Col(&T::Comment, "comment", "comment"),
                 Col(&T::StoragePolicy, "storagePolicy", "storage_policy"),
                 Col(&T::TotalRows, "totalRows", "total_rows"), Col(&T::TotalBytes, "totalBytes", "total_bytes"),
                 Col(&T::LifetimeRows, "lifetimeRows", "lifetime_rows"),
                 Col(&T::LifetimeBytes, "lifetimeBytes", "lifetime_bytes"), Json(&T::Columns, "columns"))

TOLVAN_CH_RECORD(TableField, Json(&T::OldName, "oldName"), Col(&T::Schema, "schema", "database"),
                 Col(&T::Name, "name", "name"), Col(&T::Table, "table", "table"), Col(&T::FullType, "fullType", "type"),
                 Json(&T::FieldType, "fieldType"), Json(&T::Type, "type"), Json(&T::FormatType, "formatType"),
                 Col(&T::Position, "position", "position"), Col(&T::DefaultKind, "defaultKind", "default_kind"),
                 Col(&T::DefaultExpression, "defaultExpression", "default_expression"),
                 Col(&T::DataCompressedBytes, "dataCompressedBytes", "data_compressed_bytes"),
                 Col(&T::DataUncompressedBytes, "dataUncompressedBytes", "data_uncompressed_bytes"),
                 Col(&T::MarksBytes, "marksBytes", "marks_bytes"), Col(&T::Comment, "comment", "comment"),
                 Json(&T::TTL, "ttl"), Json(&T::Settings_, "settings"),
                 Col(&T::IsInPartitionKey, "isInPartitionKey", "is_in_partition_key"),
                 Col(&T::IsInSortingkey, "isInSortingkey", "is_in_sorting_key"),
                 Col(&T::IsInPrimaryKey, "isInPrimaryKey", "is_in_primary_key"),
                 Col(&T::IsInSamplingKey, "isInSamplingKey", "is_in_sampling_key"), Json(&T::PrimaryKey, "primaryKey"),
                 Json(&T::SortingKey, "sortingKey"), Col(&T::CompressionCodec, "compressionCodec", "compression_codec"),
                 Json(&T::Nullable, "nullable"), Json(&T::Length, "length"), Json(&T::Precision, "precision"),
                 Json(&T::Scala, "scala"), Json(&T::Enums, "enums"), Json(&T::EnumItems, "enumItems"),
                 Json(&T::TypeParams, "typeParams"), Json(&T::MapKey, "mapKey"), Json(&T::MapValue, "mapValue"))

TOLVAN_CH_RECORD(TableIndex, Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::Expression, "expression"),
                 Json(&T::Type, "type"), Json(&T::Method, "method"), Json(&T::Granularity, "granularity"))

TOLVAN_CH_RECORD(TableConstraint, Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Json(&T::Type, "type"),
                 Json(&T::Expression, "expression"))

TOLVAN_CH_RECORD(TableStructure, Json(&T::Table, "table"), Json(&T::Fields, "fields"), Json(&T::Indexes, "indexes"),
                 Json(&T::Constraints, "constraints"))

TOLVAN_CH_RECORD(TableView, Col(&T::Schema, "schema", "database"), Json(&T::OldName, "oldName"),
                 Col(&T::Name, "name", "name"), Json(&T::Type, "type"), Json(&T::Engine, "engine"),
                 Json(&T::PartitionKey, "partitionKey"), Json(&T::SortingKey, "sortingKey"),
                 Json(&T::PrimaryKey, "primaryKey"), Json(&T::Samplingkey, "samplingkey"), Json(&T::TTL, "ttl"),
                 Json(&T::Settings_, "settings"), Json(&T::Temporary, "temporary"), Json(&T::Security, "security"),
                 Json(&T::Definer, "definer"), Json(&T::Sql, "sql"), Json(&T::FullSql, "fullSql"),
                 Json(&T::Columns, "columns"))

TOLVAN_CH_RECORD(Database, Col(&T::Name, "name", "name"), Col(&T::Engine, "engine", "engine"),
                 Col(&T::DataPath, "dataPath", "data_path"), Col(&T::MetadataPath, "metadataPath", "metadata_path"))
TOLVAN_CH_RECORD(DatabaseDetail, Col(&T::Name, "name", "name"), Col(&T::TableCount, "tableCount", "tableCount"),
                 Col(&T::ViewCount, "viewCount", "viewCount"))
TOLVAN_CH_RECORD(ColumnShort, ColOnly(&T::Schema, "database"), ColOnly(&T::Table, "table"),
                 Col(&T::Name, "name", "name"), Col(&T::Type, "type", "type"), Col(&T::Comment, "comment", "comment"))
TOLVAN_CH_RECORD(TableShort, Col(&T::Schema, "schema", "database"), Col(&T::Name, "name", "name"),
                 Col(&T::Type, "type", "engine"), Json(&T::Columns, "columns"))
TOLVAN_CH_RECORD(DatabaseShort, Col(&T::Name, "name", "name"), Json(&T::Tables, "tables"))
TOLVAN_CH_RECORD(TableFieldCount, Col(&T::Count, "count", "count"), Col(&T::Name, "name", "name"))
TOLVAN_CH_RECORD(MetricsItem, Col(&T::Key, "key", "key"), Col(&T::Value, "value", "value"))
TOLVAN_CH_RECORD(RealtimeInfo, Json(&T::Uptime, "uptime"), Json(&T::Threads, "threads"), Json(&T::Query, "query"),
                 Json(&T::Connections, "connections"), Json(&T::Inserts, "inserts"), Json(&T::Disk, "disk"),
                 Json(&T::Memory, "memory"), Json(&T::DiskRead, "diskRead"), Json(&T::DiskWrite, "diskWrite"),
                 Col(&T::FreeSpace, "freeSpace", "free_space"), Col(&T::TotalSpace, "totalSpace", "total_space"))
TOLVAN_CH_RECORD(UpdateDatabaseReq, Json(&T::OldSchema, "oldSchema"), Json(&T::NewSchema, "newSchema"))

}  // namespace tolvan::jsonrecord

namespace tolvan::clickhouse::schema {

// The cells of an Array(String) column: the driver hands composites over as
// JSON text; a text that is no list of texts is refused.
std::vector<std::string> TextList(const sqlx::Value& v);

// A destination that scans rows into the record by exact column label; list
// columns (Array(String)) through TextList.
template <class R>
sqlx::StructDest<R> MakeDest() {
  using Dest = sqlx::StructDest<R>;
  // Setters by column label. A label is taken as written in the description, so the query must
  // return that very name, by alias if needed. Were two fields of a record to share a label, the
  // later one would replace the earlier.
  std::map<std::string, typename Dest::Setter> m;
  // Unpacks the field descriptions and visits them in order with a fold over the comma operator.
  // The inner lambda, called on the spot, is there because a fold takes an expression and if
  // constexpr is a statement.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              // Decided at compile time, so the body is not instantiated for fields that have a
              // JSON key alone. For TableShort this leaves setters for "database", "name" and
              // "engine", and none for Columns.
              if constexpr (F::hasColumn) {
                using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
                // M is the plain type of the member, found without making a record. Just an exact
                // list of strings goes through TextList, as with DataPaths, where a cell
                // ["/a/","/b/"] becomes two entries and a null cell an empty list; a malformed
                // cell throws out of the scan. That setter copies the member pointer because it is
                // kept in the map and runs after this visit, when the reference f is gone. Other
                // types, optionals included, use the setter that Dest::Field builds.
                if constexpr (std::is_same_v<M, std::vector<std::string>>)
                  m[f.column] = [member = f.member](R& r, const sqlx::Value& v) { r.*member = TextList(v); };
                else
                  m[f.column] = Dest::Field(f.member);
              }
            }(),
            ...);
      },
      jsonrecord::Record<R>::fields());
  // The map is given up here, since nothing reads it after the destination has been built.
  return Dest(std::move(m));
}

// All rows of the statement as records (an empty list for none).
template <class R>
std::vector<R> SelectRecords(sqlx::SqlxExecutor& db, const std::string& sql, const sqlx::Args& args) {
  // R needs a field description, as the setters are derived from it. The destination is built anew
  // on each call, so rows of an earlier read cannot mix in.
  auto dest = MakeDest<R>();
  // The labels in the sql have to match the description of R; for Database they are name, engine,
  // data_path and metadata_path.
  db.Select(dest, sql, args);
  // The move has to be spelled out: rows is a member of dest and not a local variable, so a plain
  // return would copy the whole list. Moving the vector passes on its buffer, which also spares
  // TableField, a type without moves of its own, a copy per row.
  return std::move(dest.rows);
}

}  // namespace tolvan::clickhouse::schema
