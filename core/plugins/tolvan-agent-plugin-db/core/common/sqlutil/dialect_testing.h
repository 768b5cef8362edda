// Helpers of the dialect utilities' tests: columns, a Util over one dialect
// (built directly, so the test dialects that other tests of this binary
// register under the same codes never get in the way) and argument checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil::dialecttest {

using F = mapper::FieldFormatType;

inline mapper::FieldTypeInfoImpl T(F f, std::string type = "") { return {f, std::move(type)}; }

inline ColumnPtr Col(std::string name, F f, std::string type = "", bool immutable = false, bool primary = false) {
  return std::make_shared<testdialects::TestColumn>(std::move(name), f, std::move(type), immutable, primary);
}
inline ColumnPtr Key(std::string name, F f = F::Integer) { return Col(std::move(name), f, "", false, true); }

template <typename Dialect>
std::shared_ptr<const Util> MakeUtil(DBType type) {
  return std::make_shared<const Util>(type, std::make_shared<testdialects::TestMapper>(),
                                      std::make_shared<const Dialect>());
}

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
inline std::string ArgText(const Arg& a) {
  struct Visit {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(int64_t v) const { return "i:" + std::to_string(v); }
    std::string operator()(uint64_t v) const { return "u:" + std::to_string(v); }
    std::string operator()(double v) const { return "d:" + std::to_string(v); }
    std::string operator()(bool v) const { return v ? "bool:1" : "bool:0"; }
    std::string operator()(const Bytes& b) const {
      return "b:" + Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), false);
    }
    std::string operator()(const NilBytes&) const { return "nilbytes"; }
    std::string operator()(const OutText& o) const { return "out:" + std::to_string(o.size); }
  };
  return std::visit(Visit{}, a);
}

struct LiteralCase {
  Value value;
  F format;
  std::string want;
};

// Checks EscapeValue (or DecodeValue, through ArgText) over a table.
template <typename Dialect>
void ExpectLiterals(const std::vector<LiteralCase>& cases) {
  Dialect d;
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
template <typename Dialect>
void ExpectArgs(const std::vector<LiteralCase>& cases) {
  Dialect d;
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
