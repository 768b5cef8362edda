/*
 * Maps PostgreSQL type names to display formats and turns cell values into text. The format found
 * for a column's type picks the branch that writes its cells, and ToStr is a thin wrapper over
 * ToStrInto. Date and time text is checked by position before it is cut; text that doesn't match
 * goes out through the general UTF-8 path. One shared mapper instance is registered for three
 * server kinds.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"

#include <map>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/cell.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::postgresql::mapper {

namespace {

using F = FieldFormatType;

// Keys must be lower case, because the lookup lowers the type name first. The match is on the
// whole name, so "varchar" or "numeric(10,2)" isn't found and is treated as text.
const std::map<std::string, F, std::less<>>& TypeTable() {
  static const std::map<std::string, F, std::less<>> table = {
      {"real", F::Number},
      {"money", F::Number},
      {"float4", F::Number},
      {"float8", F::Number},
      {"numeric", F::Number},
      {"double precision", F::Number},
      {"int", F::Integer},
      {"int2", F::Integer},
      {"int4", F::Integer},
      {"int8", F::Integer},
      {"integer", F::Integer},
      {"smallint", F::Integer},
      {"bigint", F::Integer},
      {"serial", F::Integer},
      {"serial2", F::Integer},
      {"serial4", F::Integer},
      {"serial8", F::Integer},
      {"smallserial", F::Integer},
      {"bigserial", F::Integer},
      {"bool", F::Boolean},
      {"boolean", F::Boolean},
      {"date", F::Date},
      {"time", F::Time},
      {"timetz", F::Time},
      {"time with time zone", F::Time},
      {"time without time zone", F::Time},
      {"timestamp", F::DateTime},
      {"timestamptz", F::DateTime},
      {"timestamp with time zone", F::DateTime},
      {"timestamp without time zone", F::DateTime},
      {"json", F::Json},
      {"jsonb", F::Json},
      {"bytea", F::Binary},
      {"point", F::Spatial},
      {"line", F::Spatial},
      {"lseg", F::Spatial},
      {"box", F::Spatial},
      {"path", F::Spatial},
      {"polygon", F::Spatial},
      {"circle", F::Spatial},
      {"xml", F::Xml},
      {"bit", F::Bit},
      {"varbit", F::Bit},
      {"bit varying", F::Bit},
  };
  return table;
}

using ::tolvan::mapper::CellBytes;

bool Digits(std::string_view s, size_t at, size_t n) { return ::tolvan::mapper::DigitsAt(s, at, n); }

// Both characters must already be known to be digits; callers test that with Digits first.
int Two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// "YYYY-MM-DD" at the start of s with a plausible month and day.
bool IsDate(std::string_view s) {
  // The order matters: the size test guards the fixed indexes, and the digit tests come before
  // Two. The day isn't checked against the month, so "2024-02-31" passes.
  return Digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' && Digits(s, 8, 2) &&
         Two(s, 5) >= 1 && Two(s, 5) <= 12 && Two(s, 8) >= 1 && Two(s, 8) <= 31;
}

// A zone offset as the server writes one (+08, +05:30, -03:30:15) or as
// RFC 3339 does (Z, +08:00).
bool IsOffset(std::string_view z) {
  if (z == "Z" || z == "z") return true;
  if (z.size() < 3 || (z[0] != '+' && z[0] != '-') || !Digits(z, 1, 2) || Two(z, 1) > 23) return false;
  // Each pass takes one ":nn" group: "+05:30" needs one pass, "-03:30:15" two, and "+0530" fails
  // because a group needs three characters.
  for (size_t at = 3; at < z.size(); at += 3)
    if (z.size() < at + 3 || z[at] != ':' || !Digits(z, at + 1, 2) || Two(z, at + 1) > 59) return false;
  return true;
}

// The end of "YYYY-MM-DD hh:mm:ss[.fraction]" (blank or T between date and
// time) at the start of s; 0 when s does not start so.
size_t DateTimeEnd(std::string_view s) {
  if (!IsDate(s) || s.size() < 19 || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) ||
      s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2))
    return 0;
  // Second 60 is let through for leap seconds.
  if (Two(s, 11) > 23 || Two(s, 14) > 59 || Two(s, 17) > 60) return 0;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    // A point with no digit after it rejects the whole text.
    if (j == i + 1) return 0;
    i = j;
  }
  return i;
}

}  // namespace

// Drops the offset without converting the time: "2024-01-02T03:04:05.5+08" becomes "2024-01-02
// 03:04:05.5". On false, out is left as it was.
bool DisplayDateTime(std::string_view s, std::string& out) {
  size_t end = DateTimeEnd(s);
  if (end == 0) return false;
  std::string_view zone = s.substr(end);
  if (!zone.empty() && !IsOffset(zone)) return false;
  out.assign(s.substr(0, end));
  out[10] = ' ';
  return true;
}

FieldTypeInfoImpl PostgresSQLMapperApi::FieldTypeMapper(const std::string& typeName) const {
  const auto& table = TypeTable();
  auto it = table.find(strutil::AsciiLower(typeName));
  return {it == table.end() ? F::Text : it->second, typeName};
}

std::optional<std::string> PostgresSQLMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                       bool display) const {
  std::string out;
  // No value is reported as nullopt, which keeps it distinct from an empty string.
  if (!ToStrInto(type, value, display, out)) return std::nullopt;
  return out;
}

bool PostgresSQLMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                     std::string& out) const {
  std::string scratch;
  auto bytes = CellBytes(value, scratch);
  if (!bytes) return false;
  std::string_view b = *bytes;
  switch (type.GetFormatType()) {
    case F::Boolean:
      if (!b.empty()) {
        // Only the first byte counts: "t" and "true" give "true", other non-empty text gives
        // "false". Empty text falls through and stays empty.
        out = b[0] == 't' ? "true" : "false";
        return true;
      }
      break;
    case F::Date:
      // A date comes as its date; a date-time text given for one keeps its
      // date part, in the offset it was written in.
      if (b.size() > 10 && DateTimeEnd(b) != 0) {
        out.assign(b.substr(0, 10));
        return true;
      }
      break;
    case F::DateTime:
      // Without display the offset is kept. Text such as "infinity" isn't a date-time and falls
      // through unchanged in form.
      if (display && DisplayDateTime(b, out)) return true;
      break;
    case F::Binary:
      ::tolvan::mapper::BinaryCellInto(value, b, display, out);
      return true;
    default: break;
  }
  // AppendToUtf8 adds to the end, so text left in out by an earlier cell has to go first.
  out.clear();
  strutil::AppendToUtf8(out, b);
  return true;
}

std::any PostgresSQLMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterPostgresMapper() {
  auto shared = std::make_shared<PostgresSQLMapperApi>();
  // Each factory holds a reference to the same instance, which keeps it alive and makes the three
  // kinds share it.
  for (auto t : {common::DBType::PostgreSQL, common::DBType::KingbaseES, common::DBType::OpenGauss})
    sqlutil::RegisterMapper(t, [shared] { return shared; });
}

}  // namespace tolvan::postgresql::mapper
