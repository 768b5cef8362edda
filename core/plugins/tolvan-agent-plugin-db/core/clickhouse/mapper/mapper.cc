/*
 * Converts column type texts to their parts and back, and turns scanned cells into the texts a
 * user sees. DecodeFieldType strips an outer Nullable, cuts the name at the first parenthesis and
 * reads the parameters by type family; EncodeFieldType rebuilds the text from those parts, so a
 * round trip may change spacing. The value mapper uses the same decoder to get a class and a bare
 * name, and ToStr picks its rewriting from that pair. The only shared state is a lookup table
 * built on first use and then only read.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::clickhouse::mapper {

namespace {

using F = FieldFormatType;

// Works on a view, so callers can pass a slice of a longer text, and returns a copy that does not
// depend on it.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Changes only ASCII letters, so the result does not depend on the locale and the bytes of UTF-8
// names stay as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Empty text is not a number here, so "10," with its empty second part sets neither Length nor
// Scala.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// FixedString belongs here because its single number is stored in Length just like a decimal's:
// FixedString(16) gives Length 16. Decoder and encoder both use this test, so a name added here
// changes both directions.
bool IsDecimalFamily(const std::string& lower) {
  return lower == "decimal" || lower == "decimal32" || lower == "decimal64" || lower == "decimal128" ||
         lower == "decimal256" || lower == "fixedstring";
}

bool IsEnum(const std::string& lower) { return lower == "enum" || lower == "enum8" || lower == "enum16"; }

// Each double quote that delimits a JSON string becomes a single quote;
// with parens, "[" and "]" outside strings become "(" and ")" as well.
std::string ReplaceJsonQuotes(std::string_view s, bool parens) {
  // One character is written for each one read, so the output has exactly the input's length and
  // the reservation is enough.
  std::string out;
  out.reserve(s.size());
  bool in = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (in) {
      // An escaped pair is copied whole, so the quote in \" does not end the string. For example
      // ["a\"b"] becomes ['a\"b'].
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(c);
        out.push_back(s[++i]);
        continue;
      }
      if (c == '"') {
        in = false;
        out.push_back('\'');
        continue;
      }
      // Text inside a string is copied unchanged, so brackets in "b[x]" survive even with parens
      // on.
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in = true;
      out.push_back('\'');
    } else if (parens && c == '[') {
      out.push_back('(');
    } else if (parens && c == ']') {
      out.push_back(')');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes no notice of quotes, unlike ReplaceJsonQuotes, so it fits only the spatial types, whose
// cells hold numbers and no strings.
std::string Brackets(std::string s) {
  for (char& c : s) {
    if (c == '[') c = '(';
    else if (c == ']') c = ')';
  }
  return s;
}

// trimBracketsRe, "\((.*?)\)([^()]*)$" replaced by "[$1]$2": the first "("
// and the last ")" (after which no parenthesis follows) become brackets.
std::string trimBrackets(std::string s) {
  // For a ring, "((0,0),(1,1))" becomes "[(0,0),(1,1)]": only the outermost pair changes. Text
  // without such a pair is returned unchanged.
  size_t close = s.find_last_of(')');
  size_t open = s.find('(');
  if (open == std::string::npos || close == std::string::npos || close < open) return s;
  s[open] = '[';
  s[close] = ']';
  return s;
}

// The raw bytes of a holder; nullopt for SQL NULL.
std::optional<std::string> Text(const std::any& value, const sqlx::Value** typed) {
  *typed = nullptr;
  // An empty holder, a null sqlx::Value and an empty optional all count as SQL NULL. typed is set
  // only for a non-null sqlx::Value and points into the caller's holder, so it must not outlive
  // that holder.
  if (!value.has_value()) return std::nullopt;
  if (auto* v = std::any_cast<sqlx::Value>(&value)) {
    if (v->IsNull()) return std::nullopt;
    *typed = v;
    // Text and byte values are taken as raw bytes; numbers and other kinds go through ToString.
    return v->IsText() || v->IsBytes() ? v->Str() : v->ToString();
  }
  if (auto* s = std::any_cast<std::string>(&value)) return *s;
  if (auto* o = std::any_cast<std::optional<std::string>>(&value)) return *o;
  // A holder of any other type is treated like NULL and does not raise an error.
  return std::nullopt;
}

}  // namespace

// Expects the bare name, such as "Decimal" and not "Decimal(10, 2)". A wrapper is looked up under
// its own name, so LowCardinality(UInt8) is text.
FieldFormatType getDataType(const std::string& name) {
  static const std::map<std::string, F> table = [] {
    std::map<std::string, F> m;
    for (auto n : {"Decimal", "Decimal32", "Decimal64", "Decimal128", "Decimal256", "Float32", "Float64"}) m[n] = F::Number;
    for (auto n : {"Int8", "Int16", "Int32", "Int64", "Int128", "Int256", "UInt8", "UInt16", "UInt32", "UInt64", "UInt128",
                   "UInt256"})
      m[n] = F::Integer;
    m["Boolean"] = F::Boolean;
    for (auto n : {"Date", "Date32"}) m[n] = F::Date;
    for (auto n : {"DateTime", "DateTime64"}) m[n] = F::DateTime;
    m["JSON"] = F::Json;
    for (auto n : {"Enum", "Enum8", "Enum16"}) m[n] = F::Enum;
    for (auto n : {"Map", "Array", "Tuple", "Nested"}) m[n] = F::Composite;
    for (auto n : {"Point", "Ring", "Polygon", "MultiPolygon"}) m[n] = F::Spatial;
    return m;
  }();
  auto it = table.find(name);
  return it == table.end() ? F::Text : it->second;
}

// Scans label by label. In "'a' = -1,'b' = 2" the first label is a, the stretch up to the next
// quote is " = -1,", and its digits and sign give -1. Both results hold the same labels in the
// same order.
std::pair<std::vector<std::string>, std::vector<EnumItem>> getEnums(const std::string& params) {
  std::vector<std::string> labels;
  std::vector<EnumItem> items;
  size_t i = 0;
  const size_t n = params.size();
  while (i < n) {
    if (params[i] != '\'') {
      i++;
      continue;
    }
    std::string label;
    bool closed = false;
    for (i++; i < n; i++) {
      char c = params[i];
      // The control escapes become their characters and any other escaped character stands for
      // itself, so \' puts a quote in the label without closing it.
      if (c == '\\' && i + 1 < n) {
        char e = params[++i];
        switch (e) {
          case 'a': label.push_back('\a'); break;
          case 'b': label.push_back('\b'); break;
          case 'f': label.push_back('\f'); break;
          case 'n': label.push_back('\n'); break;
          case 'r': label.push_back('\r'); break;
          case 't': label.push_back('\t'); break;
          case 'v': label.push_back('\v'); break;
          default: label.push_back(e);
        }
      } else if (c == '\'') {
        closed = true;
        // Step past the closing quote, or the search below would find it again instead of the next
        // label's opening quote.
        i++;
        break;
      } else {
        label.push_back(c);
      }
    }
    if (!closed) break;  // a label still open at the end is dropped
    size_t next = params.find('\'', i);
    std::string_view stretch = std::string_view(params).substr(i, next == std::string::npos ? n - i : next - i);
    std::string digits;
    bool negative = false;
    // Only digits count, and a minus only before the first of them. Spaces, "=" and the comma are
    // skipped.
    for (char c : stretch) {
      if (c >= '0' && c <= '9') digits.push_back(c);
      else if (c == '-' && digits.empty()) negative = true;
    }
    // The value stays empty when the stretch has no digits, as in Enum('a','b'), or when PureInt
    // cannot read them.
    EnumItem item{label, std::nullopt};
    if (!digits.empty()) {
      if (auto v = strutil::PureInt(digits)) item.Value = negative ? -*v : *v;
    }
    labels.push_back(label);
    items.push_back(std::move(item));
    i = next == std::string::npos ? n : next;
  }
  return {labels, items};
}

FieldTypeStruct DecodeFieldType(const std::string& text) {
  FieldTypeStruct t;
  t.FullType = text;
  std::string trimmed = Trim(text);
  std::string inner = text;
  // The size test demands at least one character after the opening parenthesis, so the slice
  // length cannot go below zero. "Nullable(String)" has 16 characters, and the slice from 9 with
  // length 6 is "String".
  if (trimmed.size() > 9 && Lower(trimmed.substr(0, 9)) == "nullable(") {
    t.Nullable = true;
    inner = Trim(std::string_view(trimmed).substr(9, trimmed.size() - 10));
  }
  // Only an outer Nullable is removed. LowCardinality(Nullable(String)) keeps its whole text and
  // is not marked nullable.
  t.Type = inner;
  size_t open = inner.find('(');
  if (open == std::string::npos) {
    t.FieldType = inner;
  } else {
    t.FieldType = inner.substr(0, open);
    // Pairing the first "(" with the last ")" keeps nested types whole: Map(String, Array(UInt8))
    // has the parameters "String, Array(UInt8)".
    size_t close = inner.rfind(')');
    if (close != std::string::npos && close > open) t.TypeParams = Trim(std::string_view(inner).substr(open + 1, close - open - 1));
    std::string lower = Lower(t.FieldType);
    if (!t.TypeParams.empty()) {
      if (lower == "map") {
        // Splitting at the first comma leaves later commas to the value type, so Map(String,
        // Map(String, UInt8)) gets the value "Map(String, UInt8)".
        size_t comma = t.TypeParams.find(',');
        if (comma != std::string::npos) {
          t.MapKey = Trim(std::string_view(t.TypeParams).substr(0, comma));
          t.MapValue = Trim(std::string_view(t.TypeParams).substr(comma + 1));
        }
      } else if (IsEnum(lower)) {
        auto [labels, items] = getEnums(t.TypeParams);
        t.Enums = std::move(labels);
        t.EnumItems = std::move(items);
      } else if (IsDecimalFamily(lower)) {
        std::vector<std::string> parts;
        size_t start = 0;
        // The index runs one step past the end so that the last part is added too: "10, 2" gives
        // "10" and "2".
        for (size_t i = 0; i <= t.TypeParams.size(); i++)
          if (i == t.TypeParams.size() || t.TypeParams[i] == ',') {
            parts.push_back(Trim(std::string_view(t.TypeParams).substr(start, i - start)));
            start = i + 1;
          }
        // A single number goes to Length, also for Decimal32(4). With other counts or non-digits
        // both numbers stay empty, and TypeParams still holds the text.
        if (parts.size() == 1 && AllDigits(parts[0])) {
          t.Length = strutil::PureInt(parts[0]);
        } else if (parts.size() == 2 && AllDigits(parts[0]) && AllDigits(parts[1])) {
          t.Length = strutil::PureInt(parts[0]);
          t.Scala = strutil::PureInt(parts[1]);
        }
      }
    }
  }
  t.DataType = getDataType(t.FieldType);
  return t;
}

// Maps, enumerations and decimals are written from their parsed parts and ignore TypeParams, so a
// caller who edits them must change MapKey, EnumItems or Length. Other types use TypeParams as it
// stands. This is why Decimal(10, 2) comes back as Decimal(10,2).
std::string EncodeFieldType(const FieldTypeStruct& t) {
  std::string lower = Lower(t.FieldType);
  std::string out;
  if (lower == "map") {
    out = fmt::format("{}({},{})", t.FieldType, t.MapKey, t.MapValue);
  } else if (IsEnum(lower)) {
    std::string items;
    for (size_t i = 0; i < t.EnumItems.size(); i++) {
      if (i) items += ",";
      // Labels were unescaped on decoding, so they must be escaped again here, or a label such as
      // it's would end early.
      items += "'" + sqlutil::singleQuoteReplacer().Replace(t.EnumItems[i].Name) + "'";
      if (t.EnumItems[i].Value) items += fmt::format(" = {}", *t.EnumItems[i].Value);
    }
    out = fmt::format("{}({})", t.FieldType, items);
  } else if (IsDecimalFamily(lower)) {
    if (t.Length && t.Scala) out = fmt::format("{}({},{})", t.FieldType, *t.Length, *t.Scala);
    else if (t.Length) out = fmt::format("{}({})", t.FieldType, *t.Length);
    else out = t.FieldType;
  } else if (Trim(t.TypeParams).empty()) {
    out = t.FieldType;
  } else {
    out = fmt::format("{}({})", t.FieldType, t.TypeParams);
  }
  // The wrapper goes on last, around the finished type, and always in this spelling, even if the
  // input said "nullable(".
  return t.Nullable ? "Nullable(" + out + ")" : out;
}

FieldTypeInfoImpl ClickhouseMapperApi::FieldTypeMapper(const std::string& typeName) const {
  auto t = DecodeFieldType(typeName);
  return {t.DataType, t.FieldType};
}

std::optional<std::string> ClickhouseMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                      bool display) const {
  const sqlx::Value* typed = nullptr;
  std::optional<std::string> text = Text(value, &typed);
  // NULL is settled before the class is looked at, otherwise a null Boolean would come out as
  // "false".
  if (!text) return std::nullopt;
  switch (type.GetFormatType()) {
    case F::Boolean:
      // Only an integer cell equal to 1 gives "true". Any other non-null cell, including the text
      // "1", gives "false".
      return typed && (typed->kind() == sqlx::Value::Kind::UInt || typed->kind() == sqlx::Value::Kind::Int) &&
                     typed->AsInt() == 1
                 ? "true"
                 : "false";
    // getDataType never returns this class, so it is reached only with a type object that the
    // caller built itself.
    case F::Binary:
      if (display) return ::tolvan::mapper::BlobDisplayText(*text);
      return util::Base64StdEncode(*text);
    default: break;
  }
  // Dates and date-times already come as the server writes them.
  std::string s = std::move(*text);
  // The bare, case-sensitive name picks the rewriting. Names not listed, MultiPolygon among them,
  // keep the server's brackets.
  const std::string name = type.GetFieldType();
  if (name == "Map" || name == "Array") s = ReplaceJsonQuotes(s, false);
  else if (name == "Tuple") s = ReplaceJsonQuotes(s, true);
  else if (name == "Point") s = Brackets(s);
  else if (name == "Ring") s = trimBrackets(Brackets(s));
  else if (name == "Polygon") {
    // With one ring, "[[[0,0],[1,1]]]" first becomes "(((0,0),(1,1)))", and then the two outer
    // pairs turn back into brackets: "[[(0,0),(1,1)]]".
    s = Brackets(s);
    if (s.starts_with("((")) s.replace(0, 2, "[[");
    if (s.ends_with("))")) s.replace(s.size() - 2, 2, "]]");
  }
  if (!display) return s;
  return strutil::ToUtf8(s);
}

// The holder is the same for every column, because ToStr looks at the kind of the value that was
// actually scanned.
std::any ClickhouseMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterClickhouseMapper() {
  // The mapper has no fields, so both database types can share one object. The factories' captures
  // keep it alive.
  auto shared = std::make_shared<ClickhouseMapperApi>();
  for (auto t : {common::DBType::Clickhouse, common::DBType::Doris})
    sqlutil::RegisterMapper(t, [shared] { return shared; });
}

}  // namespace tolvan::clickhouse::mapper
