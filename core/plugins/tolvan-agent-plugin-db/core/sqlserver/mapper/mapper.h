// The value mapper of the SQL Server dialect: type names to value classes,
// and the cells the "sqlserver" driver hands over (text, numbers as text,
// binary and uniqueidentifier cells as their bytes, date-times as
// "2024-01-02 03:04:05.1234567" with " +08:00" for an offset) to the text
// of the grid (display) or to the text the SQL utility reads back.
#pragma once

#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::sqlserver::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

// No state: one value serves every session and thread. ValueTypeProvider
// gives an empty sqlx::Value; ToStr takes a sqlx::Value, a std::string or
// an empty std::any (SQL NULL).
class SqlServerMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  // The whole name, lower-cased, looked up exactly (no length suffix, no
  // trimming); every name the table lacks is text. The field type keeps the
  // name as passed.
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // A uniqueidentifier of 16 bytes as its canonical text; booleans true or
  // false; in display dates, times and date-times as "YYYY-MM-DD",
  // "hh:mm:ss" and both (no fraction, no zone; a text with an offset stays
  // as sent), outside display the driver's whole text; binary cells the
  // grid's blob text in display, else Base64; spatial values and row
  // locators as 0x and lower-case hex; other bytes as text with invalid
  // UTF-8 as \u00XX.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// The 16 bytes of a uniqueidentifier as the server writes it: the first
// three groups are little-endian, so the bytes go out in the order 3 2 1 0,
// 5 4, 7 6, then 8 to 15, as lower-case hex in groups 8-4-4-4-12.
std::string sqlServerUniqueIdentifierToString(std::string_view bytes);

// Registers the mapper for SQL Server (type 4); called once at start-up.
void RegisterSqlServerMapper();

}  // namespace tolvan::sqlserver::mapper
