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

using ::tolvan::mapper::CellBytes;

bool Digits(std::string_view s, size_t at, size_t n) { return ::tolvan::mapper::DigitsAt(s, at, n); }

// An RFC 3339 date-time with its zone ("2024-03-01T08:09:10.123+02:00",
// "...Z"), written "2024-03-01 08:09:10" in the zone as written; nullopt
// for anything else.
std::optional<std::string> Rfc3339(std::string_view s) {
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' ||
      !Digits(s, 17, 2))
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  std::string_view zone = s.substr(i);
  bool zoneOk = zone == "Z" || zone == "z" ||
                (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
                 Digits(zone, 4, 2));
  if (!zoneOk) return std::nullopt;
  // Two digits, checked above.
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  int mon = num(5), day = num(8), h = num(11), m = num(14), sec = num(17);
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  if (zone.size() == 6 && (num(i + 1) > 23 || num(i + 4) > 59)) return std::nullopt;
  std::string out(s.substr(0, 19));
  out[10] = ' ';
  return out;
}

}  // namespace

DecodedFieldType DecodeFieldType(const std::string& type) {
  auto t = ::tolvan::mapper::ParseTypeText(type);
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

bool SqliteMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                std::string& out) const {
  const F format = type.GetFormatType();
  // Numbers go straight into out: most cells of a long result are numbers,
  // and their text needs no UTF-8 check. Blob and bit columns render the
  // number's text as their bytes, below.
  if (const auto* v = std::any_cast<sqlx::Value>(&value); v && format != F::Binary && format != F::Bit) {
    if (v->kind() == sqlx::Value::Kind::Int || v->kind() == sqlx::Value::Kind::Float) {
      out.clear();
      v->AppendTo(out);
      return true;
    }
  }
  std::string scratch;
  auto bytes = CellBytes(value, scratch);
  if (!bytes) return false;
  std::string_view b = *bytes;
  switch (format) {
    case F::DateTime:
      if (display && !b.empty())
        if (auto t = Rfc3339(b)) {
          out = std::move(*t);
          return true;
        }
      break;
    case F::Binary:
      ::tolvan::mapper::BinaryCellInto(value, b, display, out);
      return true;
    case F::Bit:
      if (!b.empty()) {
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

std::any SqliteMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterSqliteDbUtil() {
  auto shared = std::make_shared<SqliteMapperApi>();
  sqlutil::RegisterMapper(common::DBType::SQLITE, [shared] { return shared; });
}

}  // namespace tolvan::sqlite::mapper
