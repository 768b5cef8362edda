// The value mapper of DuckDB: type names to value classes, and the typed
// cells of the "duckdb" driver to the texts of the grid (display) or of
// exports, copies and synchronisation.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::sqlx {
class Value;
}

namespace tolvan::duckdb::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

// A column's decoded type; it serves as the mapper's type information.
struct FieldTypeStruct final : FieldTypeInfo {
  std::string FullType;   // the type text unchanged
  std::string FieldType;  // the lower-case base name
  FieldFormatType DataType = FieldFormatType::Text;
  std::optional<int64_t> Length;  // first number in parentheses
  std::optional<int64_t> Scala;   // second number in parentheses

  std::string GetFieldType() const override { return FieldType; }
  FieldFormatType GetFormatType() const override { return DataType; }
  std::optional<int64_t> GetLength() const { return Length; }
  std::optional<int64_t> GetScale() const { return Scala; }
};
// {"fullType", "fieldType", "dataType", "length", "scala"}; a missing number is null.
void to_json(nlohmann::ordered_json& j, const FieldTypeStruct& t);

// "DECIMAL(18, 3)" -> decimal, 0, 18, 3; "STRUCT(a INT)" -> struct, 7, 0.
// The same reading of the text as the SQLite mapper, with DuckDB's names.
FieldTypeStruct DecodeFieldType(const std::string& type);
// The class of a base name (lower-cased first); unknown names are text.
FieldFormatType getFormatType(const std::string& name);

// The cell held is a sqlx::Value as the driver delivers it (an empty
// std::any or a NULL value for SQL NULL).
class DuckDBMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Booleans "1"/"0"; dates "YYYY-MM-DD" and date-times "YYYY-MM-DD hh:mm:ss"
  // in the value's own zone (date-times keep their fraction without
  // display); blobs by their sniffed type and size with display, else
  // base64. Everything else, and a value whose kind does not match its
  // column's class, in the default text form (DefaultText).
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// The default text form: integers in decimal, floats shortest without an
// exponent, true/false, text as it is, bytes in base64, time points as
// "2024-03-01 08:09:10.5 +0000 UTC", lists "[1 NULL 3]", maps and
// structures "map[a:x b:1]" with the keys in ascending order.
std::string DefaultText(const sqlx::Value& v);

// Registers the mapper for DuckDB; called once at start-up.
void RegisterDuckdbDbUtil();

}  // namespace tolvan::duckdb::mapper
