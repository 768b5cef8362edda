/*
 * Classifies SQLite's declared column types and renders cells as text according to their class. A
 * declared type is split into name, length and scale, and its base name is looked up in a fixed
 * table. ToStr is a thin wrapper over ToStrInto, which first takes a short path for numbers, then
 * treats date-times, blobs and bits by class, and passes what is left through the UTF-8
 * conversion. Registration hands out one shared mapper instance.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"

#include <map>
#include <memory>

#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/cell.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlite::mapper {

namespace {

using F = FieldFormatType;

// Keys must be lower case, since the lookup uses the lower-cased base name and matches it whole:
// "bigint unsigned" is not found and stays text.
const std::map<std::string, F, std::less<>>& TypeTable() {
  static const std::map<std::string, F, std::less<>> table = {
      {"int", F::Integer},          {"integer", F::Integer},
      {"tinyint", F::Integer},      {"smallint", F::Integer},
      {"mediumint", F::Integer},    {"bigint", F::Integer},
      {"int2", F::Integer},         {"int8", F::Integer},
      {"unsigned big int", F::Integer},
      {"real", F::Number},          {"float", F::Number},
      {"double", F::Number},        {"double precision", F::Number},
      {"numeric", F::Number},       {"decimal", F::Number},
      {"boolean", F::Boolean},      {"date", F::Date},
      {"datetime", F::DateTime},    {"blob", F::Binary},
  };
  return table;
}


}  // namespace

DecodedFieldType DecodeFieldType(const std::string& type) {
  auto t = ::tolvan::mapper::ParseTypeText(type);
  // t is emptied by the moves, so the lookup below must read d.baseName.
  DecodedFieldType d{std::move(t.fullType), std::move(t.baseName), F::Text, t.length, t.scale};
  auto& table = TypeTable();
  if (auto it = table.find(d.baseName); it != table.end()) d.formatType = it->second;
  return d;
}

FieldTypeInfoImpl SqliteMapperApi::FieldTypeMapper(const std::string& typeName) const {
  auto d = DecodeFieldType(typeName);
  return {d.formatType, d.baseName};
}

std::optional<std::string> SqliteMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                  bool display) const {
  std::string out;
  if (!ToStrInto(type, value, display, out)) return std::nullopt;
  return out;
}

// Returns false for SQL NULL and then leaves out untouched, so callers must test the result before
// reading the buffer.
bool SqliteMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                std::string& out) const {
  const F format = type.GetFormatType();
  // Numbers go straight into out: most cells of a long result are numbers,
  // and their text needs no UTF-8 check. Blob and bit columns render the
  // number's text as their bytes, below.
  if (const auto* v = std::any_cast<sqlx::Value>(&value); v && format != F::Binary && format != F::Bit) {
    if (v->kind() == sqlx::Value::Kind::Int || v->kind() == sqlx::Value::Kind::Float) {
      // AppendTo adds to what is there, and out may still hold the previous cell.
      out.clear();
      v->AppendTo(out);
      return true;
    }
  }
  // Must outlive b, which may point into it.
  std::string scratch;
  auto bytes = ::tolvan::mapper::HolderBytes(value, scratch);
  if (!bytes) return false;
  std::string_view b = *bytes;
  switch (format) {
    case F::DateTime:
      if (display && !b.empty())
        if (auto t = ::tolvan::mapper::Rfc3339WallClock(b)) {
          out = std::move(*t);
          return true;
        }
      // Text that does not parse as a zoned date-time is shown as stored, as is an empty cell.
      break;
    case F::Binary: ::tolvan::mapper::BinaryCellText(value, b, display, out); return true;
    case F::Bit:
      if (!b.empty()) {
        // The bits are those of the text: 5 is the character 0x35, giving "b110101".
        out = "b" + byteutil::Bytes2Bin(b);
        return true;
      }
      break;
    default: break;
  }
  out.clear();
  strutil::AppendToUtf8(out, b);
  return true;
}

// The column is ignored because SQLite types each value, not the column.
std::any SqliteMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterSqliteDbUtil() {
  auto shared = std::make_shared<SqliteMapperApi>();
  sqlutil::RegisterMapper(common::DBType::SQLITE, [shared] { return shared; });
}

}  // namespace tolvan::sqlite::mapper
