#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/oracle_util.h"

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

namespace {

using F = mapper::FieldFormatType;

constexpr const char* kTimestampPattern = "TO_TIMESTAMP({}, 'YYYY-MM-DD HH24:MI:SS')";
constexpr const char* kDatePattern = "TO_DATE({}, 'YYYY-MM-DD HH24:MI:SS')";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// A date or date-time text the server computes itself: one of the
// conversion or typed-literal forms, and only as a plain function call.
bool IsDateExpression(std::string_view t, std::string_view u, bool withTime) {
  bool form = StartsWith(u, "TO_DATE(") || StartsWith(u, "DATE") ||
              (withTime && (StartsWith(u, "TO_TIMESTAMP(") || StartsWith(u, "TIMESTAMP") || StartsWith(u, "INTERVAL")));
  return form && IsBareFunctionCall(t);
}

std::string HexToRaw(std::string_view base64) {
  return "HEXTORAW('" + HexLower(DecodeBase64Prefix(base64)) + "')";
}

}  // namespace

std::string oracleDbUtil::EscapeFieldName(const std::string& name) const {
  if (name == "ROWID") return name;
  return QuoteWith(name, '"');
}

std::string oracleDbUtil::EscapeStrValue(const std::string& text) const {
  return QuoteWith(text, '\'');
}

std::string oracleDbUtil::getFullTableName(const std::string& schema, const std::string& table) const {
  if (schema.empty()) return EscapeFieldName(table);
  return EscapeFieldName(schema) + "." + EscapeFieldName(table);
}

std::string oracleDbUtil::EscapeValue(const Value& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  switch (auto f = type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Boolean:
    case F::Composite:
      if (t.empty()) return "NULL";
      return IsBareValue(f, t, QuoteStyle::Doubling) ? std::string(t) : EscapeStrValue(std::string(t));
    case F::Binary:
      // The bytes themselves, not the Base64 text that carries them.
      return HexToRaw(t);
    case F::Json:
    case F::Spatial:
    case F::Xml:
      return t.empty() ? "NULL" : EscapeStrValue(std::string(t));
    case F::Date:
    case F::DateTime:
      return value->empty() ? "NULL" : EscapeStrValue(*value);
    default:
      return EscapeStrValue(*value);
  }
}

Arg oracleDbUtil::DecodeValue(const Value& value, const mapper::FieldTypeInfo& type) const {
  // "true" as the other dialects write it must not become 0.
  static const ArgRules rules{
      {F::Number, F::Integer, F::Date, F::Time, F::DateTime, F::Json, F::Composite, F::Spatial, F::Xml},
      [](std::string_view t) { return t == "1" || IsTrueWord(t); }};
  return DecodeWithRules(value, type.GetFormatType(), rules);
}

std::string oracleDbUtil::GetSetValue(const Value& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  std::string_view t = strutil::TrimSpace(*value);
  std::string u = AsciiUpper(t);
  switch (type.GetFormatType()) {
    case F::Binary:
      return HexToRaw(t);
    case F::Xml:
      if (t.empty()) return "NULL";
      if (StartsWith(u, "XMLTYPE(") && IsBareFunctionCall(t)) return std::string(t);
      return "XMLTYPE(" + EscapeValue(value, type) + ")";
    case F::DateTime:
      if (t.empty()) return "NULL";
      if (OneOf(u, {"SYSDATE", "SYSTIMESTAMP", "CURRENT_TIMESTAMP", "CURRENT_DATE", "LOCALTIMESTAMP",
                    "SYSTIMESTAMP(3)"}) ||
          IsDateExpression(t, u, true))
        return std::string(t);
      return fmt::format(kTimestampPattern, EscapeValue(value, type));
    case F::Date:
      if (t.empty()) return "NULL";
      if (OneOf(u, {"SYSDATE", "CURRENT_DATE"}) || IsDateExpression(t, u, false)) return std::string(t);
      return fmt::format(kDatePattern, EscapeValue(value, type));
    default:
      return EscapeValue(value, type);
  }
}

std::string oracleDbUtil::GetSetVar(const mapper::FieldTypeInfo& type, bool native) const {
  std::string marker = native ? "?" : std::string(echoSqlReg);
  switch (type.GetFormatType()) {
    case F::DateTime:
      return fmt::format(kTimestampPattern, marker);
    case F::Date:
      return fmt::format(kDatePattern, marker);
    default:
      return marker;
  }
}

std::string oracleDbUtil::GetWhere(const std::string& column, const Value& value,
                                   const mapper::FieldTypeInfo& type) const {
  if (isNull([this](const Value& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return EscapeFieldName(column) + " IS NULL";
  return EscapeFieldName(column) + " = " + GetSetValue(value, type);
}

// The placeholder conditions compare through the same pattern as the SET
// form, so a date value with a time of day matches the row it came from.
std::pair<std::string, Arg> oracleDbUtil::GetWhereNativeVar(const std::string& column, const Value& value,
                                                            const mapper::FieldTypeInfo& type) const {
  if (isNull([this](const Value& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return {EscapeFieldName(column) + " IS NULL", std::monostate{}};
  return {EscapeFieldName(column) + " = " + GetSetVar(type, true), DecodeValue(value, type)};
}

std::pair<std::string, std::optional<EchoSqlParam>> oracleDbUtil::GetWhereVar(
    const std::string& column, const Value& value, const mapper::FieldTypeInfo& type) const {
  if (isNull([this](const Value& v, const mapper::FieldTypeInfo& t) { return EscapeValue(v, t); }, value, type))
    return {EscapeFieldName(column) + " IS NULL", std::nullopt};
  return {EscapeFieldName(column) + " = " + GetSetVar(type, false),
          EchoSqlParam{value, mapper::FieldTypeInfoImpl::Of(type)}};
}

EchoSqlResult oracleDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  return EchoSqlWith(*this, sql, params, [](const std::string& s) {
    return NumberEchoMarkers(s, [](int i) { return ":" + std::to_string(i + 1); });
  });
}

std::string oracleDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return fmt::format(
      "BEGIN\n   EXECUTE IMMEDIATE 'DROP TABLE ' || {};\nEXCEPTION\n   WHEN OTHERS THEN\n      IF SQLCODE != -942 "
      "THEN\n         RAISE;\n      END IF;\nEND;",
      EscapeStrValue(getFullTableName(schema, table)));
}

std::string oracleDbUtil::GetPageSql(int64_t page, int64_t size) const {
  return fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", (page - 1) * size, size);
}

void oracleDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = true;
  config.allowSlashSplit = true;
  config.allowCommentSign = false;
  config.standardConformingStrings = true;  // a backslash is a plain character in Oracle and DM strings
  for (auto routine : {U"create or replace function", U"create function", U"create or replace procedure",
                       U"create procedure"}) {
    statement s;
    s.block = routine;
    s.oracleRoutine = true;
    s.forceEnd = true;
    SetBlock(config, s);
  }
  for (auto keyword : {U"begin", U"declare", U"case"}) {
    statement s;
    s.block = keyword;
    s.endBlocks = {"end"};
    SetBlock(config, s);
  }
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  for (auto loop : {U"loop", U"while"}) SetBlock(config, RepeatBlock(loop));
  // SELECT ... FOR UPDATE and PIVOT ... FOR are plain SQL.
  statement forLoop = RepeatBlock(U"for");
  forLoop.onlyInBlock = true;
  SetBlock(config, forLoop);
}

std::string oracleDbUtil::ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const {
  return replaceParamSymbol(sql, {.commentSign = allowCommentSign, .standardStrings = true},
                            [](int i) { return ":" + std::to_string(i + 1); });
}

}  // namespace tolvan::sqlutil
