/*
 * Pins down the value mapper at three points: the class a type name gets, the text a text cell
 * turns into, and the text a binary cell turns into. The cell tests go through Render, which fills
 * one sqlx::Value, or leaves it unset for SQL NULL, and asks ToStr for the display or the copy
 * form. Each test makes its own mapper, so the tests share no state and can run in any order.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"

#include <gtest/gtest.h>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::postgresql::mapper {
namespace {

using F = FieldFormatType;

TEST(PostgresMapperTest, TypeNamesInAnyCaseWholeNamesOnly) {
  PostgresSQLMapperApi m;
  struct Case {
    const char* name;
    F want;
  } cases[] = {
      {"INT4", F::Integer},          {"Int4", F::Integer},
      {"int4", F::Integer},          {"bigserial", F::Integer},
      {"NUMERIC", F::Number},        {"double precision", F::Number},
      {"money", F::Number},          {"BOOL", F::Boolean},
      {"date", F::Date},             {"time with time zone", F::Time},
      {"TIMETZ", F::Time},           {"timestamp without time zone", F::DateTime},
      {"TIMESTAMPTZ", F::DateTime},  {"jsonb", F::Json},
      {"BYTEA", F::Binary},          {"polygon", F::Spatial},
      {"xml", F::Xml},               {"bit varying", F::Bit},
      {"VARBIT", F::Bit},
      // Modifiers are not stripped, arrays, ranges and the unnamed types of
      // the driver (enums, domains) are text.
      {"timestamp(6)", F::Text},     {"_int4", F::Text},
      {"_INT4", F::Text},            {"decimal", F::Text},
      {"interval", F::Text},         {"cidr", F::Text},
      {"", F::Text},                 {" int4", F::Text},
  };
  // Both halves of the result count: the class ignores letter case, but the field type must come
  // back exactly as passed, so "Int4" is not folded and " int4" keeps its space.
  for (const auto& c : cases) {
    auto info = m.FieldTypeMapper(c.name);
    EXPECT_EQ(info.FormatType, c.want) << c.name;
    EXPECT_EQ(info.FieldType, c.name);
  }
}

// A nullopt leaves the value as constructed, which stands for SQL NULL; an empty string is a set
// value. The Boolean row with "" expects "", where nullopt expects nullopt.
std::optional<std::string> Render(F format, std::optional<std::string> text, bool display,
                                  sqlx::Value::Kind kind = sqlx::Value::Kind::Text) {
  PostgresSQLMapperApi m;
  sqlx::Value v;
  if (text) {
    if (kind == sqlx::Value::Kind::Bytes)
      v.MutableStr(sqlx::Value::Kind::Bytes) = *text;
    else
      v.SetText(text->data(), text->size());
  }
  // The type name is left empty, so the format class alone decides the result.
  return m.ToStr(FieldTypeInfoImpl(format, ""), v, display);
}

TEST(PostgresMapperTest, CellsAsTheGridAndTheExportsShowThem) {
  struct Case {
    F format;
    std::string in;
    std::string display, clear;
  } cases[] = {
      // The session's ISO form: the grid drops the offset, never the fraction;
      // a copy keeps both.
      {F::DateTime, "2024-03-05 14:07:09.123456+08", "2024-03-05 14:07:09.123456", "2024-03-05 14:07:09.123456+08"},
      {F::DateTime, "2024-03-05 14:07:09", "2024-03-05 14:07:09", "2024-03-05 14:07:09"},
      {F::DateTime, "1890-01-01 00:00:00+08:05:43", "1890-01-01 00:00:00", "1890-01-01 00:00:00+08:05:43"},
      {F::DateTime, "2024-03-05 14:07:09-03:30", "2024-03-05 14:07:09", "2024-03-05 14:07:09-03:30"},
      {F::DateTime, "2024-03-05T14:07:09.5Z", "2024-03-05 14:07:09.5", "2024-03-05T14:07:09.5Z"},
      {F::DateTime, "infinity", "infinity", "infinity"},
      {F::DateTime, "-infinity", "-infinity", "-infinity"},
      {F::DateTime, "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC"},
      {F::DateTime, "2024-13-05 14:07:09", "2024-13-05 14:07:09", "2024-13-05 14:07:09"},
      {F::DateTime, "2024-03-05 14:07:09.", "2024-03-05 14:07:09.", "2024-03-05 14:07:09."},
      {F::Date, "2024-03-05", "2024-03-05", "2024-03-05"},
      {F::Date, "2024-03-05T14:07:09.123456+08:00", "2024-03-05", "2024-03-05"},
      {F::Date, "0044-03-15 BC", "0044-03-15 BC", "0044-03-15 BC"},
      {F::Boolean, "t", "true", "true"},
      {F::Boolean, "true", "true", "true"},
      {F::Boolean, "f", "false", "false"},
      {F::Boolean, "x", "false", "false"},
      {F::Boolean, "", "", ""},
      {F::Integer, "42", "42", "42"},
      {F::Text, "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {F::Text, "\xe9t\xe9", "\\u00e9t\\u00e9", "\\u00e9t\\u00e9"},
      {F::Json, "{\"a\": 1}", "{\"a\": 1}", "{\"a\": 1}"},
  };
  // Both modes run on the same input. Text that does not parse as a date-time, such as month 13 or
  // a dot without digits after it, must come back unchanged rather than fail.
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.format, c.in, true), c.display) << c.in;
    EXPECT_EQ(Render(c.format, c.in, false), c.clear) << c.in;
  }
  // NULL must stay nullopt in both modes and not turn into "" or "false".
  for (F f : {F::Text, F::Boolean, F::DateTime, F::Binary}) {
    EXPECT_EQ(Render(f, std::nullopt, true), std::nullopt);
    EXPECT_EQ(Render(f, std::nullopt, false), std::nullopt);
  }
  // The second form of NULL, an empty std::any, is tested directly because Render always passes a
  // sqlx::Value.
  PostgresSQLMapperApi m;
  EXPECT_EQ(m.ToStr(FieldTypeInfoImpl(F::Text, ""), std::any(), true), std::nullopt);
}

TEST(PostgresMapperTest, BinaryCellsBySniffedKindAndSize) {
  const auto B = sqlx::Value::Kind::Bytes;
  std::string text(100, 'a');
  std::string big(70000, 'a');
  std::string png = datautil::testing::MakePng(8, 8);
  // Zero bytes bring the image to exactly 2048 bytes, so the expected label is 2.0KB whatever size
  // the encoder produced.
  png.resize(2048, '\0');
  EXPECT_EQ(Render(F::Binary, text, true, B), text);
  // 70000 / 1024 is 68.36, shown as 68.4KB; the text of 100 bytes above is short enough to appear
  // as itself.
  EXPECT_EQ(Render(F::Binary, big, true, B), "(blob:txt)68.4KB");
  EXPECT_EQ(Render(F::Binary, png, true, B), "(blob:png)2.0KB");
  // Outside display neither size nor kind matters: the whole content must come out as Base64, or a
  // copy would lose data.
  for (const auto& v : {text, big, png}) EXPECT_EQ(Render(F::Binary, v, false, B), util::Base64StdEncode(v));
  EXPECT_EQ(Render(F::Binary, "", false, B), "");
}

}  // namespace
}  // namespace tolvan::postgresql::mapper
