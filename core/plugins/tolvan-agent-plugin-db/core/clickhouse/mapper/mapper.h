// The ClickHouse (and Doris) column type codec, between a type text such as
// Nullable(Decimal(10, 2)) or Enum8('a' = -1, 'b' = 2) and its parts, and the
// dialect's value mapper: type names to value classes, cells to texts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::clickhouse::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

struct EnumItem {
  std::string Name;              // "name"
  std::optional<int64_t> Value;  // "value"
};

struct FieldTypeStruct {
  std::string FullType;    // "fullType": the text as given
  std::string Type;        // "type": without its Nullable wrapper
  std::string FieldType;   // "fieldType": the name before the first "("
  bool Nullable = false;   // "nullable"
  FieldFormatType DataType = FieldFormatType::Text;  // "dataType"
  std::optional<int64_t> Length;  // "length"
  std::optional<int64_t> Scala;   // "scala"
  std::vector<std::string> Enums;       // "enums"
  std::vector<EnumItem> EnumItems;      // "enumItems"
  std::string TypeParams;  // "typeParams"
  std::string MapKey;      // "mapKey"
  std::string MapValue;    // "mapValue"
};

// Never fails. Enumeration values keep their sign; "Nullable(" alone is that name.
FieldTypeStruct DecodeFieldType(const std::string& text);
// The type text back; Scala without Length writes the name alone.
std::string EncodeFieldType(const FieldTypeStruct& t);
// The labels and items of an enumeration's parameter text.
std::pair<std::vector<std::string>, std::vector<EnumItem>> getEnums(const std::string& params);
// The value class of an exact, case-sensitive type name; unknown names are text.
FieldFormatType getDataType(const std::string& name);

// Cells are scanned into sqlx::Value holders (any type); ToStr also takes a
// std::string or an empty std::any (SQL NULL).
class ClickhouseMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Display on: binary values by their sniffed type and size, text made valid
  // UTF-8 (invalid bytes as \u00XX). Display off: binary values as base64 and
  // text cells with their bytes as stored. NULL gives no text in every class.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// Registers the mapper for ClickHouse and Doris; called once at start-up.
void RegisterClickhouseMapper();

}  // namespace tolvan::clickhouse::mapper
