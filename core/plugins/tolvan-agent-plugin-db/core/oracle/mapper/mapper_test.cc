/*
 * Checks the Oracle mapper in two steps: type names to value classes, then cells of a given class
 * to text. The second test builds its type info by hand, so it can reach classes such as Boolean
 * that no type name leads to. Sizes are chosen on both sides of each limit.
 */
#include <gtest/gtest.h>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"

namespace tolvan::oracle::mapper {
namespace {

using F = FieldFormatType;

// The field column pins the normalised name as well as the class: unknown types such as "INTERVAL
// DAY TO SECOND" fall back to Text but keep their name.
TEST(OracleMapper, TypeNamesToValueClasses) {
  OracleMapperApi m;
  struct Case {
    const char* name;
    F format;
    const char* field;
  };
  for (const auto& c : std::vector<Case>{
           {"number(10,2)", F::Number, "NUMBER"},
           {"timestamp(6) with local time zone", F::DateTime, "TIMESTAMP WITH LOCAL TIME ZONE"},
           {"TIMESTAMP(6) WITH TIME ZONE", F::DateTime, "TIMESTAMP WITH TIME ZONE"},
           {"interval day(2) to second(6)", F::Text, "INTERVAL DAY TO SECOND"},
           {"BOOLEAN", F::Text, "BOOLEAN"},
           {"", F::Text, ""},
           {" date ", F::DateTime, "DATE"},
           {"long raw", F::Binary, "LONG RAW"},
           {"SDO_GEOMETRY", F::Spatial, "SDO_GEOMETRY"},
           {"XMLTYPE", F::Xml, "XMLTYPE"},
           {"smallint", F::Integer, "SMALLINT"},
           {"VARCHAR2(20 CHAR)", F::Text, "VARCHAR2"},
       }) {
    auto t = m.FieldTypeMapper(c.name);
    EXPECT_EQ(t.GetFormatType(), c.format) << c.name;
    EXPECT_EQ(t.GetFieldType(), c.field) << c.name;
  }
}

TEST(OracleMapper, CellsAsTheGridShowsThem) {
  OracleMapperApi m;
  // display defaults to true, the grid's view; the Base64 case passes false to get the export form
  // of the same bytes.
  auto show = [&](F f, const sqlx::Value& v, bool display = true) {
    return m.ToStr(FieldTypeInfoImpl{f, ""}, std::any(v), display);
  };
  // NULL and the empty string must stay apart: an empty Value or an empty std::any gives nullopt,
  // while Value("") gives "".
  EXPECT_EQ(show(F::Text, sqlx::Value()), std::nullopt);
  EXPECT_EQ(m.ToStr(FieldTypeInfoImpl{F::Text, ""}, std::any(), true), std::nullopt);
  EXPECT_EQ(show(F::Text, sqlx::Value("")), "");
  EXPECT_EQ(show(F::DateTime, sqlx::Value("2024-02-29T13:05:09+08:00")), "2024-02-29 13:05:09");
  EXPECT_EQ(show(F::DateTime, sqlx::Value("2024-02-29T13:05:09.123+08:00")), "2024-02-29 13:05:09");
  EXPECT_EQ(show(F::DateTime, sqlx::Value("29-FEB-24")), "29-FEB-24");
  EXPECT_EQ(show(F::DateTime, sqlx::Value("")), "");
  EXPECT_EQ(show(F::Boolean, sqlx::Value("N")), "false");
  EXPECT_EQ(show(F::Boolean, sqlx::Value("Y")), "true");
  EXPECT_EQ(show(F::Boolean, sqlx::Value::Binary(std::string("\x01\x00", 2))), "true");
  EXPECT_EQ(show(F::Boolean, sqlx::Value("")), "");
  EXPECT_EQ(show(F::Text, sqlx::Value(std::string("a\xff"))), "a\\u00ff");

  // 70000 bytes are over 64 KiB, and 70000 / 1024 = 68.36 shows as 68.4KB; 60000 bytes are under
  // it and appear as text.
  std::string text70k(70000, 'h'), text60k(60000, 'h');
  EXPECT_EQ(show(F::Binary, sqlx::Value::Binary(text70k)), "(blob:txt)68.4KB");
  EXPECT_EQ(show(F::Binary, sqlx::Value::Binary(text70k), false), util::Base64StdEncode(text70k));
  EXPECT_EQ(show(F::Binary, sqlx::Value::Binary(text60k)), text60k);

  // 1048576 bytes is exactly the XML limit and gets no size line; one more byte brings the line,
  // with the whole text still following it.
  std::string xml(1048576, 'x');
  EXPECT_EQ(show(F::Xml, sqlx::Value(xml)), xml);
  EXPECT_EQ(show(F::Xml, sqlx::Value(xml + "x")), "(xml:1.0MB)\n" + xml + "x");
  EXPECT_EQ(show(F::Spatial, sqlx::Value(std::string(65536, 'g'))), std::string(65536, 'g'));
  EXPECT_EQ(show(F::Spatial, sqlx::Value(std::string(65537, 'g'))), "(geometry)64.0KB");
}

}  // namespace
}  // namespace tolvan::oracle::mapper
