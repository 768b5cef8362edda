// The value mapper of the PostgreSQL family (PostgreSQL, KingbaseES,
// openGauss): type names to value classes, and the cells the driver hands
// over in the server's text form (bytea as its bytes) to the text of the
// grid (display) or to the text the SQL utility reads back (exports,
// copies, synchronisation).
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::postgresql::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

// No state: one value serves every session and thread. ValueTypeProvider
// gives an empty sqlx::Value; ToStr takes a sqlx::Value, a std::string or
// an empty std::any (SQL NULL).
class PostgresSQLMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  // The whole name in any letter case ("INT4", "int4", "character
  // varying"); names with a modifier, arrays, enums, the empty name of a
  // type the driver does not name, and every other type are text. The
  // field type is the name as passed.
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Dates and date-times come as the session's ISO DateStyle writes them
  // ("2024-03-05 14:07:09.123+08"). In display a date-time drops its zone
  // offset and keeps its fraction; otherwise it is kept as sent, so a copy
  // neither truncates nor shifts it. "infinity" and BC values pass as they
  // are. Booleans are true or false; binary values are the grid's blob text
  // in display and Base64 otherwise; other bytes are text with invalid
  // UTF-8 as \u00XX.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// The display form of a date-time cell: "YYYY-MM-DD hh:mm:ss" and any
// fraction, from the ISO text with or without a zone offset (or RFC 3339);
// false (out unchanged) for any other text.
bool DisplayDateTime(std::string_view text, std::string& out);

// Registers the mapper for PostgreSQL, KingbaseES and openGauss; called
// once at start-up.
void RegisterPostgresMapper();

}  // namespace tolvan::postgresql::mapper
