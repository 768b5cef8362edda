/*
 * Turns DuckDB type names and cell values into what the grid, exports and copies show. A type text
 * is parsed into its parts and its base name is looked up in a fixed table to get a format type.
 * That format type then steers the rendering of a value: booleans, dates, date-times and binaries
 * have forms of their own, and whatever does not fit them falls back to a general text form that
 * recurses through lists and maps. One mapper object is registered for the DuckDB type and shared
 * by its users.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/duckdb/mapper/mapper.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::duckdb::mapper {

namespace {

using F = FieldFormatType;
using K = sqlx::Value::Kind;

// Keys must be in lower case, since names are lowered before the lookup; an entry with a capital
// would never be found. Names that are absent here are treated as Text.
const std::map<std::string, F, std::less<>>& TypeTable() {
  static const std::map<std::string, F, std::less<>> table = {
      {"int", F::Integer},       {"uint", F::Integer},       {"bigint", F::Integer},    {"hugeint", F::Integer},
      {"integer", F::Integer},   {"tinyint", F::Integer},    {"ubigint", F::Integer},   {"smallint", F::Integer},
      {"uinteger", F::Integer},  {"utinyint", F::Integer},   {"usmallint", F::Integer},
      {"real", F::Number},       {"float", F::Number},       {"double", F::Number},     {"decimal", F::Number},
      {"numeric", F::Number},
      {"bool", F::Boolean},      {"boolean", F::Boolean},
      {"date", F::Date},
      {"time", F::Time},         {"timetz", F::Time},        {"time with time zone", F::Time},
      {"datetime", F::DateTime}, {"timestamp", F::DateTime}, {"timestamptz", F::DateTime},
      {"timestamp with time zone", F::DateTime},
      {"json", F::Json},         {"map", F::Json},           {"list", F::Json},         {"array", F::Json},
      {"union", F::Json},        {"struct", F::Json},
      {"blob", F::Binary},       {"bytea", F::Binary},       {"binary", F::Binary},     {"varbinary", F::Binary},
  };
  return table;
}

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// n as `width` digits with leading zeros (n >= 0, below 10^width).
void AppendDigits(std::string& out, int64_t n, int width) {
  // The buffer limits width to 4. Digits are filled from the right, so 7 with width 2 writes '7'
  // and then '0', giving "07"; a number too large for the width would lose its leading digits.
  char buf[4];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  out.append(buf, width);
}

// "YYYY-MM-DD" (a year outside 0..9999 as fmt's {:04} writes it).
void AppendDate(std::string& out, const sqlx::WallClock& w) {
  // The check keeps AppendDigits within its range, because a negative or five-digit year would
  // come out wrong there. Through fmt, -44 becomes "-044" and 12024 stays "12024".
  if (w.year >= 0 && w.year <= 9999) {
    AppendDigits(out, w.year, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", w.year);
  }
  out += '-';
  AppendDigits(out, w.month, 2);
  out += '-';
  AppendDigits(out, w.day, 2);
}

// "YYYY-MM-DD hh:mm:ss", the fraction after it when asked and not zero.
void AppendDateTime(std::string& out, const sqlx::TimeValue& t, bool fraction) {
  auto w = sqlx::WallClockOf(t);
  AppendDate(out, w);
  out += ' ';
  AppendDigits(out, w.hour, 2);
  out += ':';
  AppendDigits(out, w.minute, 2);
  out += ':';
  AppendDigits(out, w.second, 2);
  // A whole second gets no fraction at all, even when one was asked for.
  if (fraction && t.nanos > 0) out += sqlx::FractionText(t.nanos);
}

// Appends without clearing, which is what lets lists recurse into the same string. A null inside a
// list is spelled out, so the items 1, null and true give "[1 NULL true]"; bytes are written as
// Base64.
void AppendDefaultText(std::string& out, const sqlx::Value& v) {
  switch (v.kind()) {
    case K::Null: out += "NULL"; return;
    case K::Int:
    case K::UInt: v.AppendTo(out); return;
    case K::Float: strutil::AppendFloat64(out, v.AsFloat()); return;
    case K::Bool: out += v.AsBool() ? "true" : "false"; return;
    case K::Text: out += v.Str(); return;
    case K::Bytes: out += util::Base64StdEncode(v.Str()); return;
    case K::Time: out += sqlx::TimeText(v.Time()); return;
    case K::List: {
      out += '[';
      bool first = true;
      for (auto& e : v.Items()) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultText(out, e);
      }
      out += ']';
      return;
    }
    case K::Map: {
      // Keys in ascending order of their text: the same map reads the same
      // whatever order it was stored in.
      std::vector<std::pair<std::string, std::string>> entries;
      entries.reserve(v.MapSize());
      for (size_t i = 0; i < v.MapSize(); i++) entries.emplace_back(DefaultText(v.MapKey(i)), DefaultText(v.MapValue(i)));
      // The order is that of the rendered text, not of the key's value: keys 2 and 10 give
      // "map[10:a 2:b]". Entries whose keys read the same keep their stored order.
      std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) out += ' ';
        out += entries[i].first;
        out += ':';
        out += entries[i].second;
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

// The ordered JSON type keeps the fields in the order written here. A missing length or scale is
// sent as null, so the field is still present.
void to_json(nlohmann::ordered_json& j, const FieldTypeStruct& t) {
  j = nlohmann::ordered_json{{"fullType", t.FullType},
                             {"fieldType", t.FieldType},
                             {"dataType", static_cast<int32_t>(t.DataType)},
                             {"length", t.Length ? nlohmann::ordered_json(*t.Length) : nlohmann::ordered_json()},
                             {"scala", t.Scala ? nlohmann::ordered_json(*t.Scala) : nlohmann::ordered_json()}};
}

FieldFormatType getFormatType(const std::string& name) {
  auto& table = TypeTable();
  auto it = table.find(Lower(name));
  return it == table.end() ? F::Text : it->second;
}

FieldTypeStruct DecodeFieldType(const std::string& type) {
  auto t = ::tolvan::mapper::ParseTypeText(type);
  FieldTypeStruct d;
  // The lookup has to come before baseName is moved into FieldType below, otherwise it would see a
  // moved-from string.
  d.DataType = getFormatType(t.baseName);
  d.FullType = std::move(t.fullType);
  d.FieldType = std::move(t.baseName);
  d.Length = t.length;
  d.Scala = t.scale;
  return d;
}

std::string DefaultText(const sqlx::Value& v) {
  std::string out;
  AppendDefaultText(out, v);
  return out;
}

FieldTypeInfoImpl DuckDBMapperApi::FieldTypeMapper(const std::string& typeName) const {
  auto d = DecodeFieldType(typeName);
  return {d.DataType, d.FieldType};
}

// A missing value gives nullopt, which keeps it apart from a value whose text is empty.
std::optional<std::string> DuckDBMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                  bool display) const {
  std::string out;
  if (!ToStrInto(type, value, display, out)) return std::nullopt;
  return out;
}

// Returns false for an empty any, an empty optional, a null value or a held type it does not know,
// and in those cases out is left untouched. On true, out has been replaced, not appended to.
bool DuckDBMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                std::string& out) const {
  if (!value.has_value()) return false;
  const auto* v = std::any_cast<sqlx::Value>(&value);
  // Declared outside the branch because v may point to it for the rest of the function. The
  // pointer form of any_cast yields null on another type instead of throwing, so the types can be
  // tried in turn.
  sqlx::Value scratch;
  if (!v) {
    // Texts that callers hold themselves (a copied cell, a default).
    if (auto* s = std::any_cast<std::string>(&value)) {
      scratch = sqlx::Value(*s);
    } else if (auto* o = std::any_cast<std::optional<std::string>>(&value)) {
      if (!*o) return false;
      scratch = sqlx::Value(**o);
    } else {
      return false;
    }
    v = &scratch;
  }
  if (v->IsNull()) return false;
  // Every form is written into out, keeping its storage: a long result
  // renders without an allocation per cell.
  switch (type.GetFormatType()) {
    // Gives "1" or "0" here, whereas a bool inside a list, or in a column of another format, reads
    // "true" or "false". As in the cases below, a value of another kind, such as text in a boolean
    // column, breaks out to the general form.
    case F::Boolean:
      if (v->kind() == K::Bool) {
        out.assign(1, v->AsBool() ? '1' : '0');
        return true;
      }
      break;
    case F::Date:
      if (v->kind() == K::Time) {
        out.clear();
        AppendDate(out, sqlx::WallClockOf(v->Time()));
        return true;
      }
      break;
    case F::DateTime:
      // The grid shows whole seconds; exports and copies keep the fraction.
      if (v->kind() == K::Time) {
        out.clear();
        AppendDateTime(out, v->Time(), !display);
        return true;
      }
      break;
    case F::Binary:
      if (v->kind() == K::Bytes) {
        if (display) {
          ::tolvan::mapper::BlobDisplayTextInto(v->Str(), out);
        } else {
          out = util::Base64StdEncode(v->Str());
        }
        return true;
      }
      break;
    // Time, number, JSON and text columns have no form of their own and take the general one.
    default: break;
  }
  // Needed because AppendDefaultText only appends, and out may still hold the previous cell.
  out.clear();
  AppendDefaultText(out, *v);
  return true;
}

// Whatever the column type, the any holds an sqlx::Value, the type ToStrInto looks for first.
std::any DuckDBMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

// The lambda holds a shared pointer, so the one mapper stays alive as long as the registration
// does, and each call returns the same object.
void RegisterDuckdbDbUtil() {
  auto shared = std::make_shared<DuckDBMapperApi>();
  sqlutil::RegisterMapper(common::DBType::DUCKDB, [shared] { return shared; });
}

}  // namespace tolvan::duckdb::mapper
