/*
 * Turns SQL Server type names into value classes, and driver cells into the text for the grid or
 * for reuse in SQL. A type name is looked up once to give a FieldTypeInfo, which then goes with
 * each cell into ToStrInto; ToStr is a thin wrapper round that. There the cell is first reduced to
 * bytes, with NULL leaving at once, then identifiers are handled by type name and the rest by
 * class. A cell that no branch can format falls through to the plain text conversion at the end,
 * so odd input is shown and not lost.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"

#include <map>
#include <memory>

#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/cell.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlserver::mapper {

namespace {

using F = FieldFormatType;
using ::tolvan::mapper::CellBytes;
using ::tolvan::mapper::DigitsAt;

// Built on first use and only read afterwards. The keys must be lower case, because the lookup
// lower-cases the name first. Here timestamp is binary: in SQL Server it is another name for
// rowversion, a counter of 8 bytes and not a time.
const std::map<std::string, F, std::less<>>& TypeTable() {
  static const std::map<std::string, F, std::less<>> table = {
      {"real", F::Number},         {"float", F::Number},        {"money", F::Number},
      {"smallmoney", F::Number},   {"decimal", F::Number},      {"numeric", F::Number},
      {"int", F::Integer},         {"bigint", F::Integer},      {"smallint", F::Integer},
      {"tinyint", F::Integer},     {"bit", F::Boolean},         {"date", F::Date},
      {"time", F::Time},           {"datetime", F::DateTime},   {"datetime2", F::DateTime},
      {"smalldatetime", F::DateTime}, {"datetimeoffset", F::DateTime}, {"json", F::Json},
      {"binary", F::Binary},       {"varbinary", F::Binary},    {"image", F::Binary},
      {"timestamp", F::Binary},    {"rowversion", F::Binary},   {"geometry", F::Spatial},
      {"geography", F::Spatial},   {"xml", F::Xml},
  };
  return table;
}

// "hh:mm:ss" with an optional fraction at s[at..], to the end of s or to a
// final Z when zone is set; the end of the seconds, or 0.
bool TimeAt(std::string_view s, size_t at, bool zone) {
  // The length is tested before the colons are read, so a short text is refused without reading
  // past its end. Only the shape is checked, not the range: 99:99:99 passes.
  if (!DigitsAt(s, at, 2) || s.size() < at + 8 || s[at + 2] != ':' || !DigitsAt(s, at + 3, 2) || s[at + 5] != ':' ||
      !DigitsAt(s, at + 6, 2))
    return false;
  size_t i = at + 8;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    // A point needs at least one digit after it, so "03:04:05." is refused.
    if (j == i + 1) return false;
    i = j;
  }
  if (zone && i < s.size() && s[i] == 'Z') i++;
  // Anything left over makes the text no match. In "03:04:05.1234567 +08:00" the scan stops at the
  // blank, and so a value with an offset is shown whole instead of losing its offset.
  return i == s.size();
}

// "YYYY-MM-DD", the letter T (or the driver's blank), the time, then Z or
// nothing.
bool IsDateTime(std::string_view s) {
  // 19 is 10 characters of date, one separator and 8 of time; testing it first keeps the fixed
  // positions below within the text.
  return s.size() >= 19 && DigitsAt(s, 0, 4) && s[4] == '-' && DigitsAt(s, 5, 2) && s[7] == '-' &&
         DigitsAt(s, 8, 2) && (s[10] == 'T' || s[10] == ' ') && TimeAt(s, 11, true);
}

// The display form of a date or time cell into out; false when the cell
// reads as neither form (it is then shown as it came).
bool DisplayTemporal(F cls, std::string_view b, std::string& out) {
  // The full form is tried for each of the three classes, since a date or time cell may arrive
  // with both parts. For "2024-01-02T03:04:05Z" a date gives 2024-01-02 and a time 03:04:05. A
  // bare "2024-01-02" is too short, gives false and is shown as it is.
  if (IsDateTime(b)) {
    if (cls == F::Date) out.assign(b.substr(0, 10));
    else if (cls == F::Time) out.assign(b.substr(11, 8));
    else out.assign(b.substr(0, 10)).append(" ").append(b.substr(11, 8));
    return true;
  }
  // The driver gives a time column's cell without a date.
  if (cls == F::Time && TimeAt(b, 0, false)) {
    out.assign(b.substr(0, 8));
    return true;
  }
  return false;
}

}  // namespace

std::string sqlServerUniqueIdentifierToString(std::string_view b) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  out.reserve(36);
  // Reads 16 bytes without a length check, so the caller must make sure of them, as ToStrInto
  // does.
  for (int i = 0; i < 16; i++) {
    // i counts bytes written, two digits each, so the hyphens fall after 8, 12, 16 and 20 digits.
    // Bytes starting 33 22 11 00 55 44 begin the text with 00112233-4455.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    strutil::AppendHex(out, static_cast<unsigned char>(b[kOrder[i]]));
  }
  return out;
}

FieldTypeInfoImpl SqlServerMapperApi::FieldTypeMapper(const std::string& typeName) const {
  const auto& table = TypeTable();
  auto it = table.find(strutil::AsciiLower(typeName));
  return {it == table.end() ? F::Text : it->second, typeName};
}

std::optional<std::string> SqlServerMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                     bool display) const {
  std::string out;
  if (!ToStrInto(type, value, display, out)) return std::nullopt;
  return out;
}

bool SqlServerMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                   std::string& out) const {
  // Declared here so that a view into it, should CellBytes hand one back, lasts until the function
  // returns.
  std::string scratch;
  auto bytes = CellBytes(value, scratch);
  // Leaves before out is touched, so after a NULL the caller's string still holds what it held
  // before.
  if (!bytes) return false;
  std::string_view b = *bytes;
  // The length is tested first, which spares most cells the lower-casing of the type name and
  // meets the need of the conversion for 16 bytes. Another length goes on as ordinary text.
  if (b.size() == 16 && strutil::AsciiLower(type.GetFieldType()) == "uniqueidentifier") {
    out = sqlServerUniqueIdentifierToString(b);
    return true;
  }
  F cls = type.GetFormatType();
  switch (cls) {
    case F::Boolean:
      if (!b.empty()) {
        // Only the first byte decides: 1, T or t is true and anything else false. An empty cell is
        // not taken as false but falls through to empty text.
        out = b[0] == '1' || b[0] == 'T' || b[0] == 't' ? "true" : "false";
        return true;
      }
      break;
    case F::Date:
    case F::Time:
    case F::DateTime:
      // Outside the grid the whole text stays: a copy keeps the fraction
      // and the offset.
      if (display && !b.empty() && DisplayTemporal(cls, b, out)) return true;
      break;
    case F::Binary:
      ::tolvan::mapper::BinaryCellInto(value, b, display, out);
      return true;
    case F::Spatial:
    case F::RowId:
      // An empty value gives empty text and not a lone "0x".
      if (!b.empty()) {
        out = "0x";
        out += strutil::HexString(b);
        return true;
      }
      break;
    default: break;
  }
  // The text is appended, so what a reused string still holds from an earlier cell has to go
  // first.
  out.clear();
  strutil::AppendToUtf8(out, b);
  return true;
}

std::any SqlServerMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterSqlServerMapper() {
  auto shared = std::make_shared<SqlServerMapperApi>();
  // The factory hands out the same shared instance on each call, which works because the mapper
  // keeps no state.
  sqlutil::RegisterMapper(common::DBType::SqlServer, [shared] { return shared; });
}

}  // namespace tolvan::sqlserver::mapper
