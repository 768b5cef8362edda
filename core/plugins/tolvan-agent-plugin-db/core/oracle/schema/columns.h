// The column side of the Oracle and DM catalogue: a table's columns from the
// dictionary views, completed into TableField records (value class, display
// length, identity settings, key position), and the same columns as the
// dialect-neutral ColumnBase.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::oracle::schema {

// Server versions the statements are chosen by.
extern const common::Version oracle11g;   // 11.0.0
extern const common::Version oracle12c;   // 12.0.0: identity columns, DEFAULT ON NULL
extern const common::Version oracle121c;  // 12.1.0: OFFSET ... FETCH
extern const common::Version oracle122c;  // 12.2.0

struct TableField final : sqlutil::ColumnBase {
  std::string OldName, Schema, Table, Name;
  std::optional<std::string> Default;
  bool Nullable = false;
  int64_t NullableNum = 0;  // not written
  ::tolvan::mapper::FieldFormatType FormatType = ::tolvan::mapper::FieldFormatType::Text;
  std::string FullType, FieldType;
  std::optional<int64_t> DataLength, DataPrecision, DataScale, CharLength;
  std::optional<std::string> CharUsed, Comment;
  std::optional<int64_t> PriPosition;
  int64_t Order = 0;
  std::optional<std::string> Virtual, DefaultOnNull, Identity, GenerationType, EvaluationEdition, Length;
  std::optional<int64_t> Scala;
  std::optional<std::string> VirtualExpression, IdentityType, IdentityStart, IdentityIncrement, IdentityMinValue,
      IdentityMaxValue, IdentityCycle, IdentityCache, IdentityOrder;

  std::string GetComment() const override { return Comment.value_or(""); }
  std::optional<std::string> GetDefault() const override { return Default; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFieldType() const override { return FieldType; }
  ::tolvan::mapper::FieldFormatType GetFormatType() const override { return FormatType; }
  std::string GetFullType() const override { return FullType; }
  int GetLength() const override;
  std::string GetName() const override { return Name; }
  std::optional<int> GetPriPosition() const override {
    if (!PriPosition) return std::nullopt;
    return static_cast<int>(*PriPosition);
  }
  int GetScale() const override { return static_cast<int>(Scala.value_or(0)); }
  std::string GetSchema() const override { return Schema; }
  bool IsImmutable() const override;
  bool IsNullable() const override { return Nullable; }
  bool IsPrimaryKey() const override { return PriPosition.has_value(); }
  bool IsUniqueKey() const override { return false; }
};
// Every key written, null for what is absent ("nullableNum" is not written).
void to_json(nlohmann::ordered_json& j, const TableField& f);
// The page's field back: the same keys, absent or null for what is unset.
void from_json(const nlohmann::ordered_json& j, TableField& f);

struct PrimaryKey {
  std::string Schema, Table, Name;
  std::optional<int64_t> Position;
};

// Identity options of one column: "generationType", "start", "increment",
// "maxValue", "minValue", "cycle", "cache", "order".
using IdentityOptions = std::map<std::string, std::string>;
// The options of one identity column, keyed by (table, column).
using IdentityMap = std::map<std::pair<std::string, std::string>, IdentityOptions>;

// "START WITH: 1, INCREMENT BY: 1, MAX_VALUE: 9999, ..." -> {"start": "1", ...}.
IdentityOptions parseIdentityOptions(const std::string& text);
// Completes one field read from the dictionary, with the identity options
// of its own column (nullptr: none).
void doFillField(TableField& f, const IdentityOptions* options);

// The columns of one table in COLUMN_ID order (empty when it has none).
std::vector<TableField> GetFieldsByTable(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                                         common::DBType dbType, const common::Version& version);
sqlutil::Columns GetColumns(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                            common::DBType dbType, const common::Version& version);
// The columns of each named table; a name that has none gets an empty list.
// The names are read 1000 at a time (the server's limit of an IN list).
std::map<std::string, std::vector<TableField>> GetFieldsByTables(sqlx::SqlxExecutor& ex, const std::string& schema,
                                                                const std::vector<std::string>& tables,
                                                                common::DBType dbType, const common::Version& version);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(sqlx::SqlxExecutor& ex, const std::string& schema,
                                                          const std::vector<std::string>& tables, common::DBType dbType,
                                                          const common::Version& version);
bool IsTableExist(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table);
// Whether a result of these columns of the table tells its rows apart, so
// that the editor may edit them: every primary-key column is among the
// columns (compared in upper case); without columns (SELECT *) every column
// of the table counts. Without a primary key, a unique constraint or unique
// index of NOT NULL columns wholly among them serves. A table without such
// a key, without columns, or that cannot be read answers false.
bool HasFullKey(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns, common::DBType dbType,
                const common::Version& version);

}  // namespace tolvan::oracle::schema
