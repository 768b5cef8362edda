// The records in which the ClickHouse dialect describes databases, tables,
// columns, indexes, constraints and views, as the page receives them and
// sends them back. Optional numbers are null when the catalogue has none.
// JSON forms: records.cc (the entry points at the end of this header).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::clickhouse::schema {

using OptU64 = std::optional<uint64_t>;
using OptInt = std::optional<int64_t>;
using Settings = std::map<std::string, std::string>;

// Mostly one row of table metadata. OldName, TTL, Settings_ and Columns have no column in the
// field description, so a row scan leaves them at their defaults and whoever builds the record has
// to set them.
struct TableSummary {
  std::string OldName, Schema, Name, Engine, EngineFull;
  bool IsTemporary = false;
  std::vector<std::string> DataPaths;
  std::string MetadataPath, MetadataModificationTime;
  std::vector<std::string> DependenciesDatabase, DependenciesTable;
  std::string CreateTableQuery, PartitionKey, SortingKey, PrimaryKey, Samplingkey, TTL;
  Settings Settings_;
  std::string Comment, StoragePolicy;
  // Optional so that an unknown size stays distinct from a real 0.
  OptU64 TotalRows, TotalBytes, LifetimeRows, LifetimeBytes;
  int64_t Columns = 0;
};

// One column; the shared handlers and the data movement engine see it as a ColumnBase.
struct TableField final : sqlutil::ColumnBase {
  // The catalogue's "type" column is scanned into FullType, while the JSON key "type" belongs to
  // Type. Type and FieldType are not scanned and must be set separately.
  std::string OldName, Schema, Name, Table, FullType, FieldType, Type;
  mapper::FieldFormatType FormatType = mapper::FieldFormatType::Text;
  int64_t Position = 0;
  std::string DefaultKind, DefaultExpression;
  OptU64 DataCompressedBytes, DataUncompressedBytes, MarksBytes;
  std::string Comment, TTL;
  Settings Settings_;
  // These four flags come straight from the catalogue row, unlike the optional positions below,
  // which no column fills.
  bool IsInPartitionKey = false, IsInSortingkey = false, IsInPrimaryKey = false, IsInSamplingKey = false;
  OptInt PrimaryKey, SortingKey;
  std::string CompressionCodec;
  bool Nullable = false;
  OptInt Length, Precision, Scala;
  std::vector<std::string> Enums;
  std::vector<mapper::EnumItem> EnumItems;
  std::string TypeParams, MapKey, MapValue;

  // Declaring the copy operations suppresses the implicit moves, so moving a single TableField
  // copies its strings. Moving a whole vector of them still just hands over the buffer.
  TableField() = default;
  TableField(const TableField&) = default;
  TableField& operator=(const TableField&) = default;

  std::string GetName() const override { return Name; }
  std::string GetSchema() const override { return Schema; }
  std::string GetComment() const override { return Comment; }
  std::string GetFullType() const override { return FullType; }
  std::string GetFieldType() const override { return FieldType; }
  mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::vector<std::string> GetEnums() const override { return Enums; }
  // An absent length reads as 0 here, so a caller that must tell the two apart has to look at
  // Length itself. The value is narrowed from 64 bits to int.
  int GetLength() const override { return static_cast<int>(Length.value_or(0)); }
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  // An empty expression means no default. DefaultKind is not consulted, so the expression of a
  // MATERIALIZED or ALIAS column is returned as well.
  std::optional<std::string> GetDefault() const override {
    if (DefaultExpression.empty()) return std::nullopt;
    return DefaultExpression;
  }
  bool IsPrimaryKey() const override { return IsInPrimaryKey; }
  // A ClickHouse primary key does not enforce uniqueness, so no column is reported as unique, not
  // even one in the key.
  bool IsUniqueKey() const override { return false; }
  bool IsNullable() const override { return Nullable; }
  // Columns the server computes are never written.
  bool IsImmutable() const override { return DefaultKind == "MATERIALIZED" || DefaultKind == "ALIAS"; }
  // A stored position wins, so PrimaryKey = 2 gives 2. Without one, a column flagged as part of
  // the key gives 1, and two such columns would both give 1. A column outside the key gives no
  // position.
  std::optional<int> GetPriPosition() const override {
    if (PrimaryKey) return static_cast<int>(*PrimaryKey);
    if (IsInPrimaryKey) return 1;
    return std::nullopt;
  }
};

// Has no scan columns in its description: it travels as JSON, and code that reads indexes from the
// server must fill it by hand. TableConstraint is the same.
struct TableIndex {
  std::string OldName, Name, Expression, Type, Method;
  int64_t Granularity = 0;
};

struct TableConstraint {
  std::string OldName, Name, Type, Expression;
};

// The whole table as one JSON object. Its parts come from separate reads, since the description
// gives none of the four members a column.
struct TableStructure {
  TableSummary Table;
  std::vector<TableField> Fields;
  std::vector<TableIndex> Indexes;
  std::vector<TableConstraint> Constraints;
};

// A row scan fills just Schema and Name here; the other members, Engine and the key texts
// included, have to be set by the code that builds the view.
struct TableView {
  std::string Schema, OldName, Name, Type, Engine, PartitionKey, SortingKey, PrimaryKey, Samplingkey, TTL;
  Settings Settings_;
  bool Temporary = false;
  std::string Security, Definer, Sql, FullSql;
  int64_t Columns = 0;
};

struct Database {
  std::string Name, Engine, DataPath, MetadataPath;
};
// The counts are scanned from columns labelled tableCount and viewCount, so a query has to alias
// its results to exactly those names.
struct DatabaseDetail {
  std::string Name;
  int64_t TableCount = 0, ViewCount = 0;
};
// Schema and Table are scanned from the row but left out of the JSON; they tell which table a
// column read in bulk belongs to.
struct ColumnShort {
  std::string Schema, Table;  // not sent
  std::string Name, Type;
  std::optional<std::string> Comment;
};
// Type is read from the "engine" column. Columns is not scanned and stays null until it is
// assigned.
struct TableShort {
  std::string Schema, Name;
  std::optional<std::string> Type;
  std::optional<std::vector<ColumnShort>> Columns;  // null when it has none
};
struct DatabaseShort {
  std::string Name;
  std::optional<std::vector<TableShort>> Tables;  // null when it has none
};
struct TableFieldCount {
  int64_t Count = 0;
  std::string Name;
};
struct MetricsItem {
  std::string Key;
  float Value = 0;
};
// FreeSpace and TotalSpace can be scanned from a row; the float readings have no column and must
// be assigned.
struct RealtimeInfo {
  float Uptime = 0, Threads = 0, Query = 0, Connections = 0, Inserts = 0, Disk = 0, Memory = 0, DiskRead = 0,
        DiskWrite = 0;
  int64_t FreeSpace = 0, TotalSpace = 0;
};
// Comes from the page and has no scan columns.
struct UpdateDatabaseReq {
  std::string OldSchema, NewSchema;
};

// The JSON forms (keys in the page's order).
nlohmann::ordered_json ToJson(const TableStructure& s);
nlohmann::ordered_json ToJson(const TableView& v);
nlohmann::ordered_json ToJson(const DatabaseShort& d);
nlohmann::ordered_json ToJson(const Database& d);
nlohmann::ordered_json ToJson(const DatabaseDetail& d);
nlohmann::ordered_json ToJson(const TableFieldCount& c);
nlohmann::ordered_json ToJson(const MetricsItem& m);
nlohmann::ordered_json ToJson(const RealtimeInfo& r);
nlohmann::ordered_json ToJson(const TableField& f);
nlohmann::ordered_json ToJson(const TableSummary& t);
nlohmann::ordered_json ToJson(const mapper::FieldTypeStruct& t);
// The page's structure, view, type and rename requests; a wrong type throws the decoder's error.
TableStructure TableStructureFromJson(const nlohmann::ordered_json& j);
UpdateDatabaseReq UpdateDatabaseReqFromJson(const nlohmann::ordered_json& j);
TableView TableViewFromJson(const nlohmann::ordered_json& j);
mapper::FieldTypeStruct FieldTypeStructFromJson(const nlohmann::ordered_json& j);

}  // namespace tolvan::clickhouse::schema
