// The records of the MySQL dialect's catalogue: what the catalogue reads
// return, what the page receives and sends back (the table editor, views,
// routines), what the DDL generator consumes and what the schema index
// caches keep on disk. Integers are 64-bit; absent optional values are
// written as null. JSON forms and row scanning: records_desc.h; the JSON
// entry points for other packages are at the end of this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::mysql::schema {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

struct RealtimeInfo {
  int64_t Questions = 0, NetRx = 0, NetTx = 0, Memory = 0, DiskRead = 0, DiskWrite = 0, Connections = 0,
          Reads = 0, BufferReads = 0, Buffer = 0, BufferUse = 0;
};

struct MysqlStatusVar {
  std::string VariableName;  // Variable_name
  std::string Value;         // Value
};

struct Charset {
  std::string Charset;                  // charset / CHARACTER_SET_NAME
  std::vector<std::string> Collations;  // collations
  std::string CollationStr;             // COLLATION_NAMES (never serialised)
};

struct SchemaSummary {
  std::string Name, Charset, Collation;
};

struct SchemaDetail {
  std::string Name;
  OptText Charset, Collation;
  int64_t TableCount = 0, ViewCount = 0, RoutineCount = 0;
};

// Kept by the thousand in the schema index: no more than the page shows.
struct ColumnShort {
  std::string Name, Type;
  OptText Comment;
};

struct TableShort {
  std::string Schema, Name;
  OptText Type, Comment;
  std::vector<ColumnShort> Columns;
};

struct SchemaShort {
  std::string Name;
  std::vector<TableShort> Tables;
};

struct TableSummary {
  std::string OldName;
  std::string OldSchema;  // never serialised
  std::string Schema, Name;
  OptText Type, Comment, Engine, RowFormat;
  OptInt TableRows, DataLength, MaxDataLength, IndexLength, DataFree;
  OptText AutoIncrement, NewAutoIncrement, CreateTime, UpdateTime, CheckTime, Collation, Charset;
  int64_t Columns = 0, Indexes = 0;
};

// One column of a table; answers ColumnBase.
struct TableField final : sqlutil::ColumnBase {
  std::string OldName, Schema, Table, Name;
  OptText Default;
  bool Nullable = false;
  mapper::FieldFormatType FormatType = mapper::FieldFormatType::Text;
  std::string FieldType, FullType;
  OptText Charset, Collation, Key, Privileges, Comment;
  OptInt PriPosition;
  OptText Extra;
  int64_t Order = 0;
  OptText AutoGenExp;
  bool AutoGen = false;
  OptText AutoGenType;
  OptInt Length, Scala;
  std::vector<std::string> Enums;
  bool AutoUpdate = false, ZeroFill = false, AutoIncrement = false, Unsigned = false;
  // Raw catalogue values (never serialised).
  OptInt CharMaxLen, CharByteLen, NumScale, NumPrecision, DatetimePrecision;

  std::string GetComment() const override { return Comment.value_or(""); }
  std::optional<std::string> GetDefault() const override { return Default; }
  std::vector<std::string> GetEnums() const override { return Enums; }
  std::string GetFieldType() const override { return FieldType; }
  mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::string GetFullType() const override { return FullType; }
  int GetLength() const override { return static_cast<int>(Length.value_or(0)); }
  std::string GetName() const override { return Name; }
  std::optional<int> GetPriPosition() const override {
    if (PriPosition) return static_cast<int>(*PriPosition);
    if (Key == "PRI") return 1;
    return std::nullopt;
  }
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  std::string GetSchema() const override { return Schema; }
  bool IsImmutable() const override { return AutoGen && (AutoGenType == "STORED" || AutoGenType == "VIRTUAL"); }
  bool IsNullable() const override { return Nullable; }
  bool IsPrimaryKey() const override { return Key == "PRI"; }
  bool IsUniqueKey() const override { return Key == "UNI"; }
};

struct PrimaryKey {
  std::string Schema, Table, Name;
  OptInt PriPosition;
};

struct IndexItem {
  std::string Schema, Table, Name;
  OptText ColumnName;
  bool NonUnique = false;
  std::string Type;
  bool Nullable = false;
  OptText Collation, Comment, Cardinality, Packed, SubPart, Expression;
};

struct IndexField {
  std::string Name;
  bool IsExpression = false;
  std::string OrderType;
  OptText SubPart, Cardinality;
};

struct Index {
  std::string OldName, Name;
  bool IsUnique = false;
  std::string Type;
  bool Nullable = false;
  OptText Comment;
  std::vector<IndexField> Fields;
};

struct ForeignKeyItem {
  std::string Name, Schema, Table, Column, ReferencedSchema, ReferencedTable, ReferencedColumn, UpdateRule, DeleteRule;
  int64_t Order = 0;
};

struct ForeignKeyRule {
  std::string Name, UpdateRule, DeleteRule;
};

struct ForeignKey {
  std::string OldName, Name, ReferencedSchema, ReferencedTable, UpdateRule, DeleteRule;
  std::vector<std::string> Columns, ReferencedColumns;
  int64_t Order = 0;
};

struct TriggerItem {
  std::string OldName, Schema, Table, Name, Manipulation, Statement, Orientation, Timing, Created;
  // The sql_mode it was created under; read, never taken from the page.
  std::string SqlMode;
};

struct TriggerDetail {
  std::string Trigger, SqlMode, SQLOriginalStatement, CharacterSetClient, CollationConnection, DatabaseCollation,
      Created;
};

struct TableStructure {
  TableSummary Table;
  std::vector<TableField> Fields;
  std::vector<Index> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<TriggerItem> Triggers;
  std::vector<Charset> Charsets;
};

struct TableView {
  std::string Schema, OldName, Name, Sql, FullSql, CheckOption, Security, Algorithm, Charset, Collation;
  // user@host as the catalogue has it; read, never taken from the page.
  std::string Definer;
};

struct TableViewDetail {
  std::string ViewName, Sql, Charset, Collation;
};
// The same row as PolarDB labels it (upper case).
struct PolarDBTableViewDetail {
  std::string ViewName, Sql, Charset, Collation;
};

struct RoutineParameter {
  std::string Schema, RoutineName;
  int64_t OrdinalPos = 0;
  OptText ParamMode, ParamName;
  std::string DataType;
  OptInt CharMaxLen, CharByteLen, NumPrecision, NumScale, DatetimePrec;
  OptText Charset, Collation;
  std::string RoutineType;
};

struct Routine {
  std::string Schema, OldName, Name, Type;
  OptText DataType;
  OptInt CharMaxLen, CharByteLen, NumPrecision, NumScale, DatetimePrec;
  OptText Charset, Collation, DtdIdentifier;
  std::string Body;
  OptText Definition, ExternalName, ExternalLang;
  std::string ParamStyle, IsDeterministic, SqlDataAccess;
  OptText SqlPath;
  std::string Security, Created, LastAltered, SqlMode;
  OptText Comment;
  std::string Definer, CharsetClient, CollationConn, DbCollation, FullSql;
  std::vector<RoutineParameter> Parameters;
};

// The records the page and the cache files see, with their JSON forms
// (ordered_json): to_json and from_json for each.
#define TOLVAN_MYSQL_JSON_RECORDS(X) \
  X(RealtimeInfo) \
  X(Charset) \
  X(SchemaSummary) \
  X(SchemaDetail) \
  X(SchemaShort) \
  X(TableShort) \
  X(ColumnShort) \
  X(TableSummary) \
  X(TableField) \
  X(Index) \
  X(IndexField) \
  X(ForeignKey) \
  X(TriggerItem) \
  X(TableStructure) \
  X(TableView) \
  X(Routine) \
  X(RoutineParameter)
#define TOLVAN_MYSQL_RECORD_JSON(R)                    \
  void to_json(nlohmann::ordered_json& j, const R& r); \
  void from_json(const nlohmann::ordered_json& j, R& r);
TOLVAN_MYSQL_JSON_RECORDS(TOLVAN_MYSQL_RECORD_JSON)
#undef TOLVAN_MYSQL_RECORD_JSON

}  // namespace tolvan::mysql::schema
