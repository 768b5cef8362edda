// The records of the SQL Server dialect's catalogue: what the catalogue
// reads return, what the page receives and sends back, what the DDL
// consumes and what the object index keeps on disk. Integers are 64-bit;
// absent optional values are written as null; a list that may be absent
// (std::optional) is null until filled, the others are [] when empty. JSON
// forms and row scanning: records_desc.h; the JSON entry points for other
// packages are at the end of this header.
//
// OldName (and OldSchema of TableSummary) carries an object's former name:
// the readers set it to Name, except the table summary list and the
// single-schema summary (empty) and the index columns (never set); the page
// changes it to rename and leaves it empty for a new object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlserver::schema {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

struct Database {
  std::string OldName, Name;
  int64_t DatabaseId = 0;
  std::string CreateDate;
  int64_t CompatibilityLevel = 0;
  OptText CollationName, RecoveryModel, State, Owner, Comment;
};

struct Schema {
  std::string Db, OldName, Name, Comment;
  OptText Owner;
};

struct SchemaDetail {
  std::string Db;
  int64_t SchemaId = 0;
  std::string Name;
  OptText Owner;
  int64_t TableCount = 0, ViewCount = 0, RoutineCount = 0;
};

struct TableSummary {
  std::string Db, OldSchema, Schema, OldName, Name, TableType;
  OptText Owner;
  OptInt RowCount;
  OptText Comment, FileGroup, ExtendedProperties;
};

struct TableField final : sqlutil::ColumnBase {
  std::string OldName, Schema, Table, Name;
  int64_t Order = 0;
  OptInt PriPosition;
  OptText Default, DefaultConstraintName;
  bool Nullable = false;
  std::string FieldType, FullType;
  mapper::FieldFormatType FormatType = mapper::FieldFormatType::Text;
  OptInt Length, Scala;
  OptText Comment;
  OptInt CharMaxLength, CharOctetLength, NumericPrecision, NumericScale, DatetimePrecision;
  OptText CharacterSetName, CollationName;
  bool IsIdentity = false;
  OptText IdentitySeed, IdentityIncrement, IdentityCurrentValue;
  bool IsComputed = false;
  OptText ComputedDefinition;
  bool IsPersisted = false;
  std::string GeneratedType;
  bool IsRowGuidCol = false, IsSparse = false, IsColumnSet = false, IsFileStream = false, IsXmlDocument = false;
  OptText XmlSchemaCollection;

  std::string GetComment() const override { return Comment.value_or(""); }
  std::optional<std::string> GetDefault() const override { return Default; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFieldType() const override { return FieldType; }
  mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::string GetFullType() const override { return FullType; }
  int GetLength() const override { return static_cast<int>(Length.value_or(0)); }
  std::string GetName() const override { return Name; }
  std::optional<int> GetPriPosition() const override {
    if (PriPosition) return static_cast<int>(*PriPosition);
    return std::nullopt;
  }
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  std::string GetSchema() const override { return Schema; }
  // Computed columns take no value; an identity takes none either unless it
  // is (part of) the primary key, which a row copy must keep.
  bool IsImmutable() const override { return IsComputed || (IsIdentity && !PriPosition); }
  bool IsNullable() const override { return Nullable; }
  bool IsPrimaryKey() const override { return PriPosition.has_value(); }
  bool IsUniqueKey() const override { return false; }
};

struct TableIndexColumn {
  std::string OldName, Name, Schema, TableName, IndexName;
  int64_t ColumnPosition = 0;
  bool IsDescending = false, IsIncluded = false;
  OptText SortOrder;
};

struct TableIndex {
  std::string Schema, TableName, OldName, Name, IndexType;
  bool IsUnique = false, IsPrimary = false, IsClustered = false, IsDisabled = false;
  int64_t FillFactor = 0;
  OptText FilterDefinition, Comment;
  std::vector<TableIndexColumn> Columns;
};

struct ForeignKey {
  std::string Schema, TableName, OldName, Name;
  std::vector<std::string> Columns;
  std::string ForeignSchemaName, ForeignTableName;
  std::vector<std::string> ForeignColumns;
  std::string UpdateRule, DeleteRule;
  bool IsDisabled = false, IsNotForReplication = false;
  std::string Comment;
};

// One column pair of a foreign key, only while reading.
struct ForeignKeyColumn {
  std::string ForeignKeyName, Schema, TableName, ColumnName;
  int64_t OrdinalPosition = 0;
  std::string ForeignSchema, ForeignTable, ForeignColumnName;
};

struct ForeignKeySummary {
  std::string Schema, Table, Name;
};

// A CHECK constraint.
struct Constraint {
  std::string Schema, TableName, OldName, Name, CheckClause;
  bool IsDisabled = false;
  OptText Comment, ExtendedProperties;
};

struct Trigger {
  std::string OldName, Name, Schema, Table;
  bool IsDisabled = false, IsInsteadOf = false, InsertTrigger = false, UpdateTrigger = false, DeleteTrigger = false;
  OptText Definition, Comment;
};

struct TableStructure {
  TableSummary Table;
  std::string PriKeyName;
  std::vector<TableField> Fields;
  std::vector<TableIndex> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<Constraint> Constraints;
  std::vector<Trigger> Triggers;
};

struct TableView {
  std::string Db, Schema, OldName, Name, Sql;
  OptText CheckOption;
  OptText Comment;
  bool IsUpdatable = false, Schemabinding = false;
  std::string FullSql;
};

struct RoutineParameter {
  std::string Schema, RoutineName;
  int64_t OrdinalPos = 0;
  OptText ParamMode, ParamName;
  std::string DataType;
  OptInt CharMaxLen, NumPrecision, NumScale, DatetimePrec;
  bool IsOutput = false, HasDefaultValue = false;
};

struct Routine {
  std::string Schema, Db, OldName, Name, Type;
  OptText DataType, Definition;
  bool IsSystemObject = false;
  std::string FullSql;
  std::optional<std::vector<RoutineParameter>> Parameters;
  OptText Comment;
};

// The object index (schemas of tables and views of columns).
struct ColumnShort {
  std::string Schema, Table;  // never written to JSON
  std::string Name, Type;
  OptText Comment;
};

struct TableShort {
  std::string Db, Schema, Name;
  OptText Type, Comment;
  std::vector<ColumnShort> Columns;
};

struct SchemaShort {
  std::string Name;
  std::optional<std::vector<TableShort>> Tables;  // null: no table or view
};

struct RealtimeInfo {
  int64_t Connections = 0, Transactions = 0, BatchRequests = 0, UploadBytes = 0, DownloadBytes = 0;
  double CacheHitRatio = 0;
};

// One extended property while reading; folded into ExtendedProperties.
struct ExtProp {
  std::string Name, Value;
};

// A primary-key column inside the DDL generation; no JSON form.
struct PriKeyField {
  std::string Name;
  int64_t Position = 0;
};

// Quoting of every identifier the dialect's DDL writes: the SQL Server
// utility's EscapeFieldName (square brackets, "]" doubled; the row locator
// %%physloc%% bare).
struct sqlServerSchemaUtil {
  std::string EscapeFieldName(const std::string& name) const;
};

// The records the page and the cache files see, with their JSON forms
// (ordered_json): to_json and from_json for each.
#define TOLVAN_MSSQL_JSON_RECORDS(X) \
  X(Database)                        \
  X(Schema)                          \
  X(SchemaDetail)                    \
  X(TableSummary)                    \
  X(TableField)                      \
  X(TableIndexColumn)                \
  X(TableIndex)                      \
  X(ForeignKey)                      \
  X(ForeignKeyColumn)                \
  X(ForeignKeySummary)               \
  X(Constraint)                      \
  X(Trigger)                         \
  X(TableStructure)                  \
  X(TableView)                       \
  X(RoutineParameter)                \
  X(Routine)                         \
  X(ColumnShort)                     \
  X(TableShort)                      \
  X(SchemaShort)                     \
  X(RealtimeInfo)
#define TOLVAN_MSSQL_RECORD_JSON(R)                    \
  void to_json(nlohmann::ordered_json& j, const R& r); \
  void from_json(const nlohmann::ordered_json& j, R& r);
TOLVAN_MSSQL_JSON_RECORDS(TOLVAN_MSSQL_RECORD_JSON)
#undef TOLVAN_MSSQL_RECORD_JSON

}  // namespace tolvan::sqlserver::schema
