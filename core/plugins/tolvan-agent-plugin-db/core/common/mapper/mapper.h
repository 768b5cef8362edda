// Value classes of column types and the value mapper interface each dialect
// implements: declared type name -> class, driver value -> text, result
// column -> a fresh holder to scan into.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvan::sqlx {
class ColumnType;  // a result column's description, from the SQL access layer
}

namespace tolvan::mapper {

// The class of a column type, read by every escaper, builder and exporter.
enum class FieldFormatType : int32_t {
  Number = 0,     // DECIMAL, NUMERIC, FLOAT, DOUBLE, money
  Integer = 1,    // INT, BIGINT, serial; YEAR in MySQL
  Text = 2,       // CHAR, VARCHAR, TEXT and every type a mapper does not know
  Boolean = 3,
  Date = 4,
  Time = 5,
  DateTime = 6,
  Json = 7,
  Enum = 8,       // ENUM and SET
  Binary = 9,
  Composite = 10, // Map, Tuple, Nested
  Spatial = 11,
  Xml = 12,
  Bit = 13,
  RowId = 14,     // the row-identifier pseudo-column
};

class FieldTypeInfo {
 public:
  virtual ~FieldTypeInfo() = default;
  // The declared type name as the catalogue gave it.
  virtual std::string GetFieldType() const = 0;
  virtual FieldFormatType GetFormatType() const = 0;
};

struct FieldTypeInfoImpl final : FieldTypeInfo {
  FieldFormatType FormatType = FieldFormatType::Text;
  std::string FieldType;

  FieldTypeInfoImpl() = default;
  FieldTypeInfoImpl(FieldFormatType format, std::string type) : FormatType(format), FieldType(std::move(type)) {}
  // Takes the two values of any FieldTypeInfo (a column serves as one).
  static FieldTypeInfoImpl Of(const FieldTypeInfo& t) { return {t.GetFormatType(), t.GetFieldType()}; }

  std::string GetFieldType() const override { return FieldType; }
  FieldFormatType GetFormatType() const override { return FormatType; }
};

class MapperApi {
 public:
  virtual ~MapperApi() = default;
  virtual FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const = 0;
  // The text of a scanned value; nullopt for SQL NULL. With display set the
  // text is the grid's form (binary values as a short description).
  virtual std::optional<std::string> ToStr(const FieldTypeInfo& type, const std::any& value, bool display) const = 0;
  // ToStr into out, replacing its text and keeping its storage, so that a
  // long result renders without an allocation per cell; false for SQL NULL
  // (out is then left as it was).
  virtual bool ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const;
  // ToStr appended to out, for a caller that writes the text into a layout
  // of its own; false for SQL NULL (out is then as it was). By default the
  // text is rendered into scratch (the caller's, reused) and copied; a
  // mapper whose text forms can be written in place overrides it.
  virtual bool AppendStr(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out,
                         std::string& scratch) const;
  // A fresh holder that the access layer scans one value of the column into.
  virtual std::any ValueTypeProvider(const sqlx::ColumnType& column) const = 0;
};

// The number of a format type ("7" for JSON), as cache keys and logs write it.
std::string FormatTypeNumber(FieldFormatType t);

}  // namespace tolvan::mapper
