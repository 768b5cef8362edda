#include "core/plugins/tolvan-agent-plugin-db/core/duckdb/mapper/mapper.h"

#include <algorithm>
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

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string DateText(const sqlx::WallClock& w) { return fmt::format("{:04}-{:02}-{:02}", w.year, w.month, w.day); }

std::string DateTimeText(const sqlx::TimeValue& t, bool fraction) {
  auto w = sqlx::WallClockOf(t);
  std::string out = DateText(w) + fmt::format(" {:02}:{:02}:{:02}", w.hour, w.minute, w.second);
  return fraction ? out + sqlx::FractionText(t.nanos) : out;
}

}  // namespace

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
  d.DataType = getFormatType(t.baseName);
  d.FullType = std::move(t.fullType);
  d.FieldType = std::move(t.baseName);
  d.Length = t.length;
  d.Scala = t.scale;
  return d;
}

std::string DefaultText(const sqlx::Value& v) {
  switch (v.kind()) {
    case K::Null: return "NULL";
    case K::Int:
    case K::UInt: return v.ToString();
    case K::Float: return strutil::ToStr(std::any(v.AsFloat())).value_or("");
    case K::Bool: return v.AsBool() ? "true" : "false";
    case K::Text: return v.Str();
    case K::Bytes: return util::Base64StdEncode(v.Str());
    case K::Time: return sqlx::TimeText(v.Time());
    case K::List: {
      std::string out = "[";
      for (auto& e : v.Items()) {
        if (out.size() > 1) out += ' ';
        out += DefaultText(e);
      }
      return out + "]";
    }
    case K::Map: {
      // Keys in ascending order of their text: the same map reads the same
      // whatever order it was stored in.
      std::vector<std::pair<std::string, std::string>> entries;
      entries.reserve(v.MapSize());
      for (size_t i = 0; i < v.MapSize(); i++) entries.emplace_back(DefaultText(v.MapKey(i)), DefaultText(v.MapValue(i)));
      std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) out += ' ';
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "]";
    }
  }
  return "";
}

FieldTypeInfoImpl DuckDBMapperApi::FieldTypeMapper(const std::string& typeName) const {
  auto d = DecodeFieldType(typeName);
  return {d.DataType, d.FieldType};
}

std::optional<std::string> DuckDBMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                  bool display) const {
  if (!value.has_value()) return std::nullopt;
  const auto* v = std::any_cast<sqlx::Value>(&value);
  sqlx::Value scratch;
  if (!v) {
    // Texts that callers hold themselves (a copied cell, a default).
    if (auto* s = std::any_cast<std::string>(&value)) {
      scratch = sqlx::Value(*s);
    } else if (auto* o = std::any_cast<std::optional<std::string>>(&value)) {
      if (!*o) return std::nullopt;
      scratch = sqlx::Value(**o);
    } else {
      return std::nullopt;
    }
    v = &scratch;
  }
  if (v->IsNull()) return std::nullopt;
  switch (type.GetFormatType()) {
    case F::Boolean:
      if (v->kind() == K::Bool) return v->AsBool() ? "1" : "0";
      break;
    case F::Date:
      if (v->kind() == K::Time) return DateText(sqlx::WallClockOf(v->Time()));
      break;
    case F::DateTime:
      // The grid shows whole seconds; exports and copies keep the fraction.
      if (v->kind() == K::Time) return DateTimeText(v->Time(), !display);
      break;
    case F::Binary:
      if (v->kind() == K::Bytes) {
        if (display) return ::tolvan::mapper::BlobDisplayText(v->Str());
        return util::Base64StdEncode(v->Str());
      }
      break;
    default: break;
  }
  return DefaultText(*v);
}

std::any DuckDBMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterDuckdbDbUtil() {
  auto shared = std::make_shared<DuckDBMapperApi>();
  sqlutil::RegisterMapper(common::DBType::DUCKDB, [shared] { return shared; });
}

}  // namespace tolvan::duckdb::mapper
