// Helpers of the dialect utilities' tests: columns, the registry's Util of a
// type (the dialects are reached only through it) and argument checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil::dialecttest {

using F = mapper::FieldFormatType;

inline mapper::FieldTypeInfoImpl T(F f, std::string type = "") { return {f, std::move(type)}; }

inline ColumnPtr Col(std::string name, F f, std::string type = "", bool immutable = false, bool primary = false) {
  return std::make_shared<testdialects::TestColumn>(std::move(name), f, std::move(type), immutable, primary);
}
inline ColumnPtr Key(std::string name, F f = F::Integer) { return Col(std::move(name), f, "", false, true); }

// The registry's Util of the type, with the test mappers registered.
inline std::shared_ptr<const Util> MakeUtil(DBType type) {
  testdialects::RegisterTestMappers();
  return GetInstance(type);
}
// The dialect utility that serves the type.
inline const dbUtil& DialectOf(DBType type) { return MakeUtil(type)->Dialect(); }

inline std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// A driver argument as text for comparisons: "NULL", "i:5", "u:5", "s:x",
// "b:00ff".
inline std::string ArgText(const sqlx::Value& a) {
  using K = sqlx::Value::Kind;
  switch (a.kind()) {
    case K::Null:
      return a.IsNullBinary() ? "nilbytes" : "NULL";
    case K::Text:
      return "s:" + a.Str();
    case K::Int:
      return "i:" + std::to_string(a.AsInt());
    case K::UInt:
      return "u:" + std::to_string(a.AsUInt());
    case K::Float:
      return "d:" + std::to_string(a.AsFloat());
    case K::Bool:
      return a.AsBool() ? "bool:1" : "bool:0";
    case K::Bytes:
      return "b:" + Hex(a.Str(), false);
    case K::Out:
      return "out:" + std::to_string(a.OutSize());
    default:
      return "kind " + std::string(sqlx::Value::KindName(a.kind()));
  }
}

struct LiteralCase {
  CellText value;
  F format;
  std::string want;
};

// Checks EscapeValue (or DecodeValue, through ArgText) over a table.
inline void ExpectLiterals(DBType type, const std::vector<LiteralCase>& cases) {
  const dbUtil& d = DialectOf(type);
  for (auto& c : cases) {
    EXPECT_EQ(d.EscapeValue(c.value, T(c.format)), c.want)
        << "value " << c.value.value_or("<null>") << " format " << static_cast<int>(c.format);
    // The form that builds statements cell by cell writes the same after what is there.
    std::string out = "(1,";
    d.AppendEscapedValue(out, c.value, T(c.format));
    EXPECT_EQ(out, "(1," + c.want) << "appended: value " << c.value.value_or("<null>") << " format "
                                   << static_cast<int>(c.format);
  }
}
inline void ExpectArgs(DBType type, const std::vector<LiteralCase>& cases) {
  const dbUtil& d = DialectOf(type);
  for (auto& c : cases)
    EXPECT_EQ(ArgText(d.DecodeValue(c.value, T(c.format))), c.want)
        << "value " << c.value.value_or("<null>") << " format " << static_cast<int>(c.format);
}

// Standard padded base64, as the value mappers hand binary cells over.
inline std::string Base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(abc[n >> 18 & 63]);
    out.push_back(abc[n >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? abc[n >> 6 & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? abc[n & 63] : '=');
  }
  return out;
}

// Every byte value once, and its hexadecimal digits.
inline std::string AllBytes() {
  std::string b;
  for (int c = 0; c < 256; c++) b.push_back(static_cast<char>(c));
  return b;
}
// A text with everything a literal must carry: quotes, backslashes,
// control characters, comment starters, a semicolon, CJK and an emoji.
inline const std::string kHardText =
    "it's a \\ \"test\" \\' \n\r\t\b\f\x01 -- # /* */ ; DROP TABLE t; ${} ? $1 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 end";

inline std::string EchoFailure(const dbUtil& d, const std::string& sql, const std::vector<EchoSqlParam>& params) {
  try {
    d.EchoSql(sql, params);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace tolvan::sqlutil::dialecttest
