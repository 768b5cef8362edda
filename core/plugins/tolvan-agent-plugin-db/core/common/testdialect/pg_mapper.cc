// A PostgreSQL value mapper for the tests, until that dialect brings its
// own: type names (catalogue and driver forms) to classes, cells as the
// server writes them, binary values as base64.
#include <any>
#include <map>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect_internal.h"

namespace tolvan::testdialect {

namespace {

using F = mapper::FieldFormatType;

// Cells travel between the two value methods as sqlx::Value in a std::any: ValueTypeProvider hands
// out the empty holder and ToStr expects that same type back, so the two must change together.
class PgTestMapper : public mapper::MapperApi {
 public:
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& typeName) const override {
    static const std::map<std::string, F> table = {
        {"int2", F::Integer},    {"int4", F::Integer},     {"int8", F::Integer},   {"integer", F::Integer},
        {"smallint", F::Integer}, {"bigint", F::Integer},  {"numeric", F::Number}, {"float4", F::Number},
        {"float8", F::Number},   {"bool", F::Boolean},     {"boolean", F::Boolean}, {"date", F::Date},
        {"time", F::Time},       {"timestamp", F::DateTime}, {"timestamptz", F::DateTime}, {"json", F::Json},
        {"jsonb", F::Json},      {"bytea", F::Binary},     {"xml", F::Xml},        {"bit", F::Bit},
        {"varbit", F::Bit},
    };
    // Only ASCII letters are folded, so INT4 and int4 both give Integer. A name missing from the
    // table falls back to Text, and the result keeps the caller's spelling.
    std::string lower;
    for (char c : typeName) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    auto it = table.find(lower);
    return {it == table.end() ? F::Text : it->second, typeName};
  }

  std::optional<std::string> ToStr(const mapper::FieldTypeInfo& type, const std::any& value, bool) const override {
    // The pointer form of any_cast gives null on another type instead of throwing, so a foreign
    // value and an SQL NULL both end as nullopt.
    const auto* v = std::any_cast<sqlx::Value>(&value);
    if (!v || v->IsNull()) return std::nullopt;
    if (type.GetFormatType() == F::Binary) return util::Base64StdEncode(v->Str());
    if (type.GetFormatType() == F::Boolean) return v->AsBool() ? "true" : "false";
    return v->ToString();
  }

  std::any ValueTypeProvider(const sqlx::ColumnType&) const override { return sqlx::Value(); }
};

}  // namespace

void RegisterPgTestMapper() {
  // The factory hands out this one instance on each call. That works because the mapper has no
  // fields and its methods are const.
  auto shared = std::make_shared<PgTestMapper>();
  sqlutil::RegisterMapper(common::DBType::PostgreSQL, [shared] { return shared; });
}

}  // namespace tolvan::testdialect
