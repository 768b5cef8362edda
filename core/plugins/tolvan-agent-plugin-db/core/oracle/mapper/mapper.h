// The value mapper of Oracle, which DM shares: column type names to value
// classes, and cells (the raw text or bytes the driver delivers) to the texts
// of the grid (display) or of exports, copies and synchronisation.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::oracle::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

// The type name in upper case without its parenthesised arguments, trimmed:
// "number(10,2)" -> "NUMBER", "TIMESTAMP(6) WITH TIME ZONE" -> "TIMESTAMP WITH
// TIME ZONE".
std::string NormalizeTypeName(const std::string& typeName);

// Holders are an empty sqlx::Value per column; ToStr takes a sqlx::Value, a
// std::string or an empty std::any (SQL NULL).
class OracleMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Date-times read as RFC 3339 show as "YYYY-MM-DD HH:MM:SS" in their own
  // offset (other texts unchanged); binary cells in the grid by their
  // sniffed type and size (text under 64 KiB as text), else as Base64;
  // spatial values over 64 KiB as "(geometry)<size>"; XML over 1 MiB with a
  // "(xml:<size>)\n" line first. Invalid UTF-8 comes out as \u00XX.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// Registers the mapper for Oracle and for DM; called once at start-up.
void RegisterOracleDbUtil();

}  // namespace tolvan::oracle::mapper
