// The records of the PostgreSQL dialect's catalogue (PostgreSQL, openGauss,
// KingbaseES): what the catalogue reads return, what the page receives and
// sends back, what the DDL consumes and what the completion index keeps on
// disk. Integers are 64-bit; absent optional values are written as null; a
// list that may be absent (std::optional) is null until filled, the others
// are [] when empty. JSON forms and row scanning: records_desc.h; the JSON
// entry points for other packages are at the end of this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::postgresql::schema {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;
using OptBool = std::optional<bool>;

// One database, as read from the catalogue and as given to the create and update DDL. OldName and
// Template have no catalogue column in records_desc.h, so scanning a row does not set them.
struct Database {
  std::string OldName, Oid, Name, Datdba, Encoding;
  bool IsTemplate = false, AllowConn = false;
  // The default 0 is a limit in its own right, not "unset"; code that builds a record by hand sets
  // -1 for no limit.
  int64_t ConnLimit = 0;
  std::string Space, Collate, CType;
  OptText Acl;
  std::string Template;
  OptText Owner, Comment;
};

// One schema. Db and OldName are not scanned from rows and have to be set separately.
struct Schema {
  std::string Db, OldName, CatalogName, Name;
  OptText Comment;
  // Not optional, so an empty string is the form for "no owner given"; the create DDL then writes
  // no OWNER TO statement.
  std::string Owner;
  OptText SqlPath;
};

// A schema with the number of objects of each kind in it. The counts are scanned as columns of the
// same row; only Db comes from elsewhere.
struct SchemaDetail {
  std::string Db;
  int64_t Oid = 0;
  OptText Nspowner, Nspacl;
  std::string Name;
  int64_t TableCount = 0, ViewCount = 0, MatviewCount = 0, RoutineCount = 0;
};

// The lowest level of the tree of schemas, tables and columns. Schema and Table are read from the
// row, so a column can be matched to its table, but they are empty after a round trip through
// JSON.
struct ColumnShort {
  std::string Schema, Table;  // never serialised
  std::string Name, Type;
  OptText Comment;
};

struct TableShort {
  std::string Db, Schema, Name;
  OptText Type, Comment;
  // Not a row column: it has to be filled from separately read ColumnShort records.
  std::optional<std::vector<ColumnShort>> Columns;
};

// The top of the tree. Only Name comes from a row; Tables is attached afterwards.
struct SchemaShort {
  std::string Name;
  std::optional<std::vector<TableShort>> Tables;
};

// A table without its columns or indexes; the DDL text helpers build the statement's table name
// from Schema and Name. OldSchema and OldName are carried in JSON only, so a catalogue read leaves
// them empty until code sets them.
struct TableSummary {
  std::string Db, TableCatalog, OldSchema, Schema, OldName, Name, TableType;
  OptText Owner, TableSpace;
  OptInt RowCount;
  OptText Comment, PartitionExpression;
  bool HasSub = false;
};

// A full table column, which also serves as a sqlutil::ColumnBase so that code outside this
// dialect can read it through the virtual getters. It mixes values scanned from the catalogue with
// others, such as FullType, Length, Scala and FormatType, that no row column fills and that must
// be set after the scan.
struct TableField final : sqlutil::ColumnBase {
  std::string ParentTable, ParentTableSchema, OldName, TableCatalog, Schema, Table, Name;
  int64_t Order = 0;
  // Its presence alone makes the column part of the primary key; see IsPrimaryKey.
  OptInt PriPosition;
  OptText Default;
  bool Nullable = false;
  // RawFieldType is scanned from data_type and FieldType from udt_name. For an integer column
  // PostgreSQL's information schema has "integer" in the first and "int4" in the second.
  std::string RawFieldType, FieldType, FullType;
  OptInt Length, Scala;
  // Stays Text until it is set, since no catalogue column maps to it.
  mapper::FieldFormatType FormatType = mapper::FieldFormatType::Text;
  OptText Comment;
  OptInt CharacterMaximumLength, CharacterOctetLength, NumericPrecision, NumericScale, DatetimePrecision;
  OptText CharacterSetName, CollationSchema, CollationName, DomainCatalog, DomainSchema, DomainName, UdtCatalog,
      UdtSchema, ScopeCatalog, ScopeSchema, ScopeName, MaximumCardinality;
  OptInt DtdIdentifier;
  OptText IsSelfReferencing;
  OptBool IsIdentity;
  OptText IdentityGeneration, IdentityStart, IdentityIncrement, IdentityMaximum, IdentityMinimum, IdentityCache;
  OptBool IdentityCycle;
  // GeneratedType is known to JSON only, while IsGenerated is scanned and is text, not a flag:
  // IsImmutable compares it with "ALWAYS".
  std::string GeneratedType, IsGenerated;
  OptText GenerationExpression;

  // An absent comment and an empty one look the same through this getter; read the field itself to
  // tell them apart.
  std::string GetComment() const override { return Comment.value_or(""); }
  // Stays optional, so a column with no default differs from one whose default is an empty text.
  std::optional<std::string> GetDefault() const override { return Default; }
  std::vector<std::string> GetEnums() const override { return {}; }
  // Returns the udt_name form, not RawFieldType.
  std::string GetFieldType() const override { return FieldType; }
  mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::string GetFullType() const override { return FullType; }
  // Reads Length, not CharacterMaximumLength, so it gives 0 until Length is set. The 64-bit value
  // is narrowed to int.
  int GetLength() const override { return static_cast<int>(Length.value_or(0)); }
  std::string GetName() const override { return Name; }
  std::optional<int> GetPriPosition() const override {
    // Narrowed only when present, so a column outside the key gives no position rather than 0.
    if (PriPosition) return static_cast<int>(*PriPosition);
    return std::nullopt;
  }
  // Reads Scala, not NumericScale; absent gives 0, the same as a scale of zero.
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  std::string GetSchema() const override { return Schema; }
  // Stored generated columns and identities generated ALWAYS take no value.
  bool IsImmutable() const override {
    // An identity generated BY DEFAULT gives false, because it accepts a value. An absent
    // IdentityGeneration simply compares unequal, so no check is needed before the comparison.
    return IsGenerated == "ALWAYS" || (IsIdentity.value_or(false) && IdentityGeneration == "ALWAYS");
  }
  bool IsNullable() const override { return Nullable; }
  bool IsPrimaryKey() const override { return PriPosition.has_value(); }
  // The record has no uniqueness flag of its own; that is kept per index in TableIndex.IsUnique.
  bool IsUniqueKey() const override { return false; }
};

// One column or expression of an index, with its place, sort order, collation and operator class.
// SchemaName-like fields repeat the owning index, so a row can be assigned to it.
struct TableIndexColumn {
  std::string OldName, Name, Schema, TableName, IndexName;
  OptText NullsOrder;
  int64_t ColumnPosition = 0;
  OptText SortOrder;
  std::string Collation, CollationSchema;
  OptText OpclassSchema, Opclass;
  bool IsKeyColumn = false;
  std::string IndexDefinition;
  // The JSON key is index_expression, unlike the camel case keys of its neighbours; the page and
  // stored JSON depend on that spelling.
  OptText IndexExpression;
};

// An index with its columns. The index's own fields are scanned from one row, while Columns and
// OldName are not and must be filled afterwards.
struct TableIndex {
  std::string Schema, TableName, OldName, Name;
  OptText Tablespace;
  std::string IndexType;
  bool IsUnique = false, IsPrimary = false;
  std::string IndexDefinition;
  // IndexExpression has the JSON key "IndexExpression" with a capital, which differs from the key
  // of the same field in TableIndexColumn.
  OptText WhereCondition, IndexExpression;
  int64_t IndexSizeBytes = 0;
  OptText Comment;
  std::vector<TableIndexColumn> Columns;
};

// Rows of the index reader for servers before version 10; never sent.
struct IndexInfo {
  std::string SchemaName, TableName, IndexName;
  bool IsUnique = false;
  // Kept as text. PostgreSQL prints such catalogue vectors as numbers separated by spaces, for
  // example "1 3", so they need splitting before use.
  std::string IndKey, IndOption, IndClass;
  OptText IndExprs;
  int64_t IndexRelId = 0, IndRelId = 0;
  std::string AmName, IndexDefinition;
};
// A column name with its collation, scanned by column name; it has no JSON form.
struct ColumnInfo {
  std::string AttName, Collation, CollationSchema;
};
// An operator class name with its schema, likewise for row scanning only.
struct OpclassInfo {
  std::string Opcname, Nspname;
};

// One foreign key with all its columns: a key over two columns is one record with two entries in
// Columns and two in ForeignColumns. None of its fields has a row column, so it is not scanned
// directly; the two row types below hold one column name per row instead.
struct ForeignKey {
  std::string Schema, TableName, OldName, Name;
  std::vector<std::string> Columns;
  std::string ForeignSchemaName, ForeignTableName;
  std::vector<std::string> ForeignColumns;
  std::string UpdateRule, DeleteRule, ConstraintDefinition;
  OptText Comment;
};

// Rows of the two foreign-key queries; never encoded.
struct ForeignKeyItem {
  // Rule, definition and comment belong to the constraint but sit beside a single column name.
  std::string Schema, TableName, Name, ColumnName, ForeignSchemaName, ForeignTableName, ForeignColumnName,
      UpdateRule, DeleteRule, ConstraintDefinition;
  OptText Comment;
};
struct ForeignKeyColumn {
  std::string ForeignKeyName, Schema, TableName, ColumnName;
  // The place of the column; the names alone would not give the order of a key over several
  // columns.
  int64_t OrdinalPosition = 0;
  std::string ForeignSchema, ForeignTable, ForeignColumnName;
};

// Just enough to name a foreign key: its table and its constraint name.
struct ForeignKeySummary {
  std::string Schema, Table, Name;
};

// A check constraint of a table. NoInherit and OldName have no row column, so after a scan
// NoInherit is false whatever the catalogue says.
struct Constraint {
  std::string Schema, TableName, OldName, Name;
  bool NoInherit = false;
  std::string CheckClause;
  OptText Comment;
};

// A trigger. Schema and Table are those of the table it fires on, scanned from the event_object
// columns; TriggerSchema is the trigger's own.
struct Trigger {
  std::string OldName, Name, Schema, Table, TriggerCatalog, TriggerSchema;
  // Separate flags, because one PostgreSQL trigger can fire on several events.
  bool InsertTrigger = false, UpdateTrigger = false, DeleteTrigger = false, TruncateTrigger = false;
  std::string EventObjectCatalog;
  OptInt ActionOrder;
  OptText ActionCondition, ActionStatement, ActionOrientation, ActionTiming, ActionReferenceOldTable,
      ActionReferenceNewTable, Comment;
  bool Enabled = false;
};

// Written with its field names as keys.
struct TableInherits {
  // One link from a child table to a parent, so a table with two parents takes two records.
  std::string Table, Schema, ParentTable, ParentSchema;
  int64_t Level = 0;
};

// Never sent; all numbers as decimal text.
struct TableSequence {
  // The numbers being text, compare or calculate with them only after parsing; as strings, "10"
  // sorts before "9".
  std::string SchemaName, Name, SequenceOwner, DataType, StartValue, MinValue, MaxValue, IncrementBy;
  bool Cycle = false;
  std::string CacheValue;
  OptText LastValue;
};

// Everything about one table in a single JSON document. No field maps to a row column: the parts
// are read separately and put together. The lists are plain vectors, so an empty one does not tell
// whether it was read at all.
struct TableStructure {
  TableSummary Table;
  std::string PriKeyName;
  std::vector<TableField> Fields;
  std::vector<TableIndex> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<Constraint> Constraints;
  std::vector<TableInherits> Parents;
  std::vector<Trigger> Triggers;
};

// A view. Sql is scanned from view_definition; FullSql has no row column and is set separately.
struct TableView {
  std::string Db, TableCatalog, Schema, OldName, Name, Sql, CheckOption;
  OptText Comment;
  std::string Owner;
  OptText Options;
  std::string FullSql;
};

// A materialized view. The name columns differ from those of a plain view: schemaname and
// matviewname rather than table_schema and table_name.
struct MatView {
  std::string Db, Owner;
  OptText Tablespace;
  // IsPopulated and HasIndexes are text here, not bool, so test their content rather than treating
  // them as flags.
  std::string Schema, OldName, Name, Sql, IsPopulated, HasIndexes;
  OptText Comment, Options;
  std::string FullSql;
};

// One parameter of a routine. RoutineName is scanned from specific_name, which PostgreSQL makes
// unique per overload, not from the plain routine name.
struct RoutineParameter {
  std::string Schema, RoutineName;
  int64_t OrdinalPos = 0;
  OptText ParamMode, ParamName;
  std::string DataType;
  OptInt CharMaxLen, CharByteLen, NumPrecision, NumScale, DatetimePrec;
  OptText UdtSchema, UdtName, RoutineType;
};

// A function or procedure. Parameters and FullSql are not scanned with the row; Parameters stays
// absent until it is filled, which differs from a routine with an empty list.
struct Routine {
  std::string Schema, Db, OldName, Name;
  OptText Type, DataType;
  OptInt CharMaxLen, CharByteLen, NumPrecision, NumScale, DatetimePrec;
  OptText TypeUdtName, Body, Definition, ExternalName, ExternalLang, ParamStyle, Security;
  std::string FullSql;
  std::optional<std::vector<RoutineParameter>> Parameters;
  OptText Comment;
  int64_t Oid = 0;
  // The argument types that tell overloads apart, "a integer, b text": the
  // recreate script drops this routine only. Not sent to the page.
  std::string IdentityArgs;
};

// A snapshot of activity figures read as one row. The block times are floating point, the other
// figures whole numbers.
struct RealtimeInfo {
  int64_t HitBlock = 0, ReadBlock = 0;
  double BlockReadTime = 0, BlockWriteTime = 0;
  int64_t SessionCount = 0, Connections = 0, Commits = 0, Rollbacks = 0;
};

// The records the page and the cache files see, with their JSON forms
// (ordered_json): to_json and from_json for each.
#define TOLVAN_PG_JSON_RECORDS(X) \
  X(Database)                     \
  X(Schema)                       \
  X(SchemaDetail)                 \
  X(ColumnShort)                  \
  X(TableShort)                   \
  X(SchemaShort)                  \
  X(TableSummary)                 \
  X(TableField)                   \
  X(TableIndexColumn)             \
  X(TableIndex)                   \
  X(ForeignKey)                   \
  X(ForeignKeySummary)            \
  X(Constraint)                   \
  X(Trigger)                      \
  X(TableInherits)                \
  X(TableStructure)               \
  X(TableView)                    \
  X(MatView)                      \
  X(RoutineParameter)             \
  X(Routine)                      \
  X(RealtimeInfo)
// Only declarations, so json_fwd.hpp is enough and users of this header do not pull in the full
// JSON library. The macro is undefined after use because records.cc defines the same name with
// function bodies.
#define TOLVAN_PG_RECORD_JSON(R)                       \
  void to_json(nlohmann::ordered_json& j, const R& r); \
  void from_json(const nlohmann::ordered_json& j, R& r);
// Records used only for scanning rows, such as IndexInfo and TableSequence, are left out of the
// list and so get no conversions.
TOLVAN_PG_JSON_RECORDS(TOLVAN_PG_RECORD_JSON)
#undef TOLVAN_PG_RECORD_JSON

}  // namespace tolvan::postgresql::schema
