// The records of the SQLite dialect's catalogue: databases (the main file,
// temp and attached files), tables with their columns, indexes, keys and
// triggers, and views, as the page receives them and sends them back.
// Integers are 64-bit; absent optional values are written as null. JSON
// forms and row scanning: record_codec.h; the JSON entry points for other
// packages are at the end of this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlite::schema {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

struct TableSummary {
  std::string Schema, OldName, Name, Table, Rootpage;
  OptInt Seq;
  bool WithoutRowId = false;
  std::string PriOnConflict;
  std::vector<std::string> PriKeys;
  std::string Sql;
  int64_t Columns = 0, Indexes = 0, ForeignKeys = 0, Triggers = 0;
};

// One column; the shared handlers and the data movement engine see it as a
// ColumnBase.
struct TableField final : sqlutil::ColumnBase {
  std::string Schema, OldName, Cid, Name, FullType;
  bool Notnull = false, Nullable = false;
  OptText Default;
  OptInt PriKey;
  int64_t Hidden = 0, Order = 0;
  bool Unique = false;
  std::string Check;
  OptText Collate, OnConflict;
  std::string AutoGenExp;
  bool AutoGen = false;
  std::string AutoGenType;
  bool AutoIncrement = false;
  mapper::FieldFormatType FormatType = mapper::FieldFormatType::Number;
  std::string FieldType;
  OptInt Length, Scala;

  TableField() = default;
  TableField(const TableField&) = default;
  TableField& operator=(const TableField&) = default;

  std::string GetComment() const override { return ""; }
  std::optional<std::string> GetDefault() const override { return Default; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFieldType() const override { return FieldType; }
  mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::string GetFullType() const override { return FullType; }
  int GetLength() const override { return static_cast<int>(Length.value_or(0)); }
  std::string GetName() const override { return Name; }
  std::optional<int> GetPriPosition() const override {
    if (!PriKey) return std::nullopt;
    return static_cast<int>(*PriKey);
  }
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  std::string GetSchema() const override { return Schema; }
  bool IsImmutable() const override { return AutoGen; }
  bool IsNullable() const override { return Nullable; }
  bool IsPrimaryKey() const override { return PriKey.has_value(); }
  // SQLite's UNIQUE columns are not offered as row keys: only the primary key is.
  bool IsUniqueKey() const override { return false; }
};

struct IndexField {
  std::string OldName, Name, Collate, OrderType;
};

struct Index {
  std::string OldName, Name, Table;
  int64_t Seq = 0;
  std::vector<IndexField> Fields;
  bool Unique = false, Partial = false;
  std::string Origin;
  int64_t Rootpage = 0;
  std::string Where, Sql;
};

struct ForeignKey {
  std::string OldName, Name, Id, Seq, Table;
  std::vector<std::string> FromColumns, ToColumns;
  std::string OnUpdate, OnDelete, Match;
};

struct Trigger {
  std::string OldName, Name, Table, Rootpage, Sql;
  std::vector<std::string> Columns;
  std::string Method, Timing;
  bool ForEachRow = false;
  std::string Statement;
  // The WHEN condition, so that a trigger written again keeps it.
  std::string When;
};

struct TableView {
  std::string Schema, OldName, Name, Table, Sql;
  int64_t Rootpage = 0;
  bool Temporary = false;
  std::string Statement;
};

struct TableStructure {
  TableSummary Table;
  std::vector<TableField> Fields;
  std::vector<Index> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<Trigger> Triggers;
};

struct SchemaSummary {
  std::string OldName;
  int64_t Seq = 0;
  std::string Name, File;
};

struct SchemaDetail {
  int64_t Seq = 0;
  std::string Name, File;
  int64_t TableCount = 0, ViewCount = 0;
};

struct TableShort {
  std::string Schema;
  int64_t Type = 0;
  std::string Name, Table, Rootpage, Sql;
  std::vector<TableField> Columns;
};

struct SchemaShort {
  int64_t Seq = 0;
  std::string Name, File;
  std::vector<TableShort> Tables;
};

// The records the page sees, with their JSON forms (ordered_json).
#define TOLVAN_SQLITE_JSON_RECORDS(X) \
  X(TableSummary)                     \
  X(TableField)                       \
  X(IndexField)                       \
  X(Index)                            \
  X(ForeignKey)                       \
  X(Trigger)                          \
  X(TableView)                        \
  X(TableStructure)                   \
  X(SchemaSummary)                    \
  X(SchemaDetail)                     \
  X(TableShort)                       \
  X(SchemaShort)
#define TOLVAN_SQLITE_RECORD_JSON(R)                   \
  void to_json(nlohmann::ordered_json& j, const R& r); \
  void from_json(const nlohmann::ordered_json& j, R& r);
TOLVAN_SQLITE_JSON_RECORDS(TOLVAN_SQLITE_RECORD_JSON)
#undef TOLVAN_SQLITE_RECORD_JSON

}  // namespace tolvan::sqlite::schema
