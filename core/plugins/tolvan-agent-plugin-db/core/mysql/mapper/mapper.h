// The value mapper of the MySQL family (MySQL, MariaDB, TiDB, OceanBase,
// PolarDB): type names to value classes, and raw column bytes to the text of
// the result grid (display) or to the text the SQL utility reads back
// (exports, copies, synchronisation).
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::mysql::mapper {

using ::tolvan::mapper::FieldFormatType;
using ::tolvan::mapper::FieldTypeInfo;
using ::tolvan::mapper::FieldTypeInfoImpl;

// Values are read as raw bytes: ValueTypeProvider gives an empty
// sqlx::Value, and ToStr takes a sqlx::Value, a std::string or an empty
// std::any (SQL NULL).
class MySQLSQLMapperApi final : public ::tolvan::mapper::MapperApi {
 public:
  FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override;
  // Display on: BIT as b'101', BOOL as true/false, blobs by their sniffed
  // type and size (text blobs below 64 KiB as text), geometries as WKT.
  // Display off: blobs as base64, geometries as WKT with "SRID=n;" in front
  // when the SRID is not 0. Other bytes as text, invalid UTF-8 as \u00XX.
  std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const override;
  bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const override;
  // The text forms written straight onto out; the others as ToStrInto.
  bool AppendStr(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out,
                 std::string& scratch) const override;
  std::any ValueTypeProvider(const sqlx::ColumnType& column) const override;
};

// Registers the mapper for the five products; called once at start-up.
void RegisterMySQLMapper();

}  // namespace tolvan::mysql::mapper
