// The ClickHouse type codec and the value mapper's texts.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::clickhouse::mapper {
namespace {

TEST(ClickhouseMapperTest, DecodeAndEncode) {
  struct Case {
    std::string text;
    bool nullable;
    std::string type, fieldType, params;
    std::optional<int64_t> length, scala;
    FieldFormatType cls;
    std::string encoded;  // "" : the text itself
  };
  // A case names its own encoded text when the round trip changes it: the space after a comma goes
  // in decimals and maps, and the wrapper's spelling becomes "Nullable". DateTime64 keeps its
  // space because its parameters are copied whole. "Bool" is text while "Boolean" is not, since
  // the class table matches exact names.
  const std::vector<Case> cases = {
      {"Nullable(Decimal(10, 2))", true, "Decimal(10, 2)", "Decimal", "10, 2", 10, 2, FieldFormatType::Number,
       "Nullable(Decimal(10,2))"},
      {"LowCardinality(Nullable(String))", false, "LowCardinality(Nullable(String))", "LowCardinality",
       "Nullable(String)", {}, {}, FieldFormatType::Text, ""},
      {"Map(String, Array(UInt8))", false, "Map(String, Array(UInt8))", "Map", "String, Array(UInt8)", {}, {},
       FieldFormatType::Composite, "Map(String,Array(UInt8))"},
      {"Decimal32(4)", false, "Decimal32(4)", "Decimal32", "4", 4, {}, FieldFormatType::Number, ""},
      {"DateTime64(3, 'UTC')", false, "DateTime64(3, 'UTC')", "DateTime64", "3, 'UTC'", {}, {},
       FieldFormatType::DateTime, "DateTime64(3, 'UTC')"},
      {"UInt64", false, "UInt64", "UInt64", "", {}, {}, FieldFormatType::Integer, ""},
      {"Bool", false, "Bool", "Bool", "", {}, {}, FieldFormatType::Text, ""},
      {"Boolean", false, "Boolean", "Boolean", "", {}, {}, FieldFormatType::Boolean, ""},
      {"IPv4", false, "IPv4", "IPv4", "", {}, {}, FieldFormatType::Text, ""},
      {"Ring", false, "Ring", "Ring", "", {}, {}, FieldFormatType::Spatial, ""},
      {"nullable(FixedString(16))", true, "FixedString(16)", "FixedString", "16", 16, {}, FieldFormatType::Text,
       "Nullable(FixedString(16))"},
      {"Nullable(", false, "Nullable(", "Nullable", "", {}, {}, FieldFormatType::Text, "Nullable"},
  };
  for (auto& c : cases) {
    auto t = DecodeFieldType(c.text);
    EXPECT_EQ(t.FullType, c.text);
    EXPECT_EQ(t.Nullable, c.nullable) << c.text;
    EXPECT_EQ(t.Type, c.type) << c.text;
    EXPECT_EQ(t.FieldType, c.fieldType) << c.text;
    EXPECT_EQ(t.TypeParams, c.params) << c.text;
    EXPECT_EQ(t.Length, c.length) << c.text;
    EXPECT_EQ(t.Scala, c.scala) << c.text;
    EXPECT_EQ(t.DataType, c.cls) << c.text;
    // Encoding starts from the decoded parts, so this also checks that decoding kept everything
    // needed to write the type again.
    EXPECT_EQ(EncodeFieldType(t), c.encoded.empty() ? c.text : c.encoded) << c.text;
  }
  // The nested type must stay whole in the map's value, and the space after the comma is trimmed
  // away.
  auto m = DecodeFieldType("Map(String, Array(UInt8))");
  EXPECT_EQ(m.MapKey, "String");
  EXPECT_EQ(m.MapValue, "Array(UInt8)");

  // Enumerations: escapes, signs, round trips.
  auto e = DecodeFieldType("Enum8('a' = 1, 'it\\'s' = 2)");
  // The type text holds a backslash before the quote. The label is stored without it, and the
  // encoder puts it back in the next check.
  EXPECT_EQ(e.Enums, (std::vector<std::string>{"a", "it's"}));
  EXPECT_EQ(EncodeFieldType(e), "Enum8('a' = 1,'it\\'s' = 2)");
  auto neg = DecodeFieldType("Enum8('a' = -1,'b' = 2)");
  ASSERT_EQ(neg.EnumItems.size(), 2u);
  // The sign must survive both ways, since it is read separately from the digits.
  EXPECT_EQ(neg.EnumItems[0].Value, -1);
  EXPECT_EQ(neg.EnumItems[1].Value, 2);
  EXPECT_EQ(EncodeFieldType(neg), "Enum8('a' = -1,'b' = 2)");
  // The second label never closes, so it is dropped, and the finished item before it is kept.
  EXPECT_EQ(getEnums("'tab\\t' = 3, 'open").second.size(), 1u);
  // Built by hand to reach a state with no items at all: an enumeration is then written with empty
  // parentheses.
  FieldTypeStruct none;
  none.FieldType = "Enum16";
  EXPECT_EQ(EncodeFieldType(none), "Enum16()");
  // Parameters of blanks only count as none, so no parentheses follow the name inside the wrapper.
  FieldTypeStruct blank;
  blank.FieldType = "String";
  blank.Nullable = true;
  blank.TypeParams = "  ";
  EXPECT_EQ(EncodeFieldType(blank), "Nullable(String)");
  FieldTypeStruct scaleOnly;
  scaleOnly.FieldType = "Decimal";
  scaleOnly.Scala = 2;
  EXPECT_EQ(EncodeFieldType(scaleOnly), "Decimal");
}

TEST(ClickhouseMapperTest, Texts) {
  ClickhouseMapperApi api;
  // Takes the same path as real cells: the type text is decoded to a class and a bare name, and
  // these choose how ToStr writes the value.
  auto show = [&](const std::string& type, const sqlx::Value& v, bool display = true) {
    return api.ToStr(api.FieldTypeMapper(type), std::any(v), display);
  };
  struct Case {
    std::string type;
    sqlx::Value value;
    std::optional<std::string> want;
  };
  // Composite and spatial cells are given as JSON text. The Tuple case has an escaped quote and
  // brackets inside a string, which must both stay while the outer brackets become parentheses. A
  // default sqlx::Value is NULL and must give no text, even for Boolean.
  const std::vector<Case> cases = {
      {"Boolean", sqlx::Value(uint64_t(1)), "true"},
      {"Boolean", sqlx::Value(uint64_t(0)), "false"},
      {"Boolean", sqlx::Value(), std::nullopt},
      {"Array(String)", sqlx::Value("[\"a\",\"b\"]"), "['a','b']"},
      {"Tuple(UInt8, String)", sqlx::Value("[7,\"a\\\"b[x]\"]"), "(7,'a\\\"b[x]')"},
      {"Map(String, UInt8)", sqlx::Value("{\"k\":1}"), "{'k':1}"},
      {"Point", sqlx::Value("[1.5,2]"), "(1.5,2)"},
      {"Ring", sqlx::Value("[[0,0],[1,1]]"), "[(0,0),(1,1)]"},
      {"Polygon", sqlx::Value("[[[0,0],[1,1]]]"), "[[(0,0),(1,1)]]"},
      {"MultiPolygon", sqlx::Value("[[[[0,0]]]]"), "[[[[0,0]]]]"},
      {"Int64", sqlx::Value(int64_t(-5)), "-5"},
      {"Date", sqlx::Value("2024-01-02"), "2024-01-02"},
      {"Nullable(String)", sqlx::Value(), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(show(c.type, c.value), c.want) << c.type;
  // Text keeps its bytes unless shown.
  std::string bytes("\x00\xff", 2);
  EXPECT_EQ(show("String", sqlx::Value(bytes), false), bytes);
  EXPECT_EQ(show("String", sqlx::Value(bytes), true), std::string("\0\\u00ff", 7));
  // Binary values: base64, or their sniffed description when shown.
  FieldTypeInfoImpl bin(FieldFormatType::Binary, "String");
  std::string big(70000, 'a');
  // 70000 bytes divided by 1024 is 68.36, shown as 68.4KB.
  EXPECT_EQ(api.ToStr(bin, std::any(sqlx::Value(big)), true), "(blob:txt)68.4KB");
  EXPECT_EQ(api.ToStr(bin, std::any(sqlx::Value("hi")), false), "aGk=");
}

}  // namespace
}  // namespace tolvan::clickhouse::mapper
