// The value mapper of SQLite: declared column types to value classes, and
// cells to the texts of the grid (display) or of exports, copies and
// synchronisation.
#pragma once

#include <optional>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::sqlite::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

struct DecodedFieldType {
  std::string fullType;  // the text as given
  std::string baseName;  // before the first "(", lower case, blanks kept
  FieldFormatType formatType = FieldFormatType::Text;
  std::optional<int64_t> length, scale;
};
// VARCHAR(255) -> varchar, Text, 255; DECIMAL(10, 2) -> decimal, Number, 10, 2.
// The class is chosen by the exact base name; unknown names are text.
DecodedFieldType DecodeFieldType(const std::string& type);

// Cells are held as the engine delivers them: ValueTypeProvider gives an
// empty sqlx::Value; ToStr takes a sqlx::Value, a std::string or an empty
// std::any (SQL NULL).
class SqliteMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Display on: date-times written with a zone as "YYYY-MM-DD HH:MM:SS" in
  // that zone; blobs by their sniffed type and size (text blobs below 64 KiB
  // as text). Display off: blobs as base64, everything else as stored.
  // Booleans are the cell's own text. Invalid UTF-8 comes out as \u00XX.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// Registers the mapper for SQLite; called once at start-up.
void RegisterSqliteDbUtil();

}  // namespace tolvan::sqlite::mapper
