/*
 * Checks the WKB reader on its own and then the mapper on top of it. Small builders put together
 * WKB in either byte order, so expected texts can be set against bytes written by hand. The mapper
 * cases go through one helper that runs the three rendering methods on the same cell and requires
 * them to agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/wkt.h"

namespace tolvan::mysql::mapper {
namespace {

// WKB builders: byte order, type, then the body.
std::string U32(uint32_t v, bool le = true) {
  // Byte i of the value goes to place i, or to 3 - i for big-endian, so U32(1, false) is 00 00 00
  // 01 whatever the host's own order.
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[le ? i : 3 - i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string F64(double d, bool le = true) {
  uint64_t v;
  // Takes the bit pattern of the double, so that the shifts below can lay it out byte by byte as
  // in U32.
  std::memcpy(&v, &d, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[le ? i : 7 - i] = static_cast<char>(v >> (8 * i));
  return s;
}
// Five bytes: the order flag, 1 for little-endian, and then the type written in that order.
std::string Head(uint32_t type, bool le = true) { return std::string(1, le ? '\1' : '\0') + U32(type, le); }
std::string Pt(double x, double y, bool le = true) { return F64(x, le) + F64(y, le); }

// One case or more for each of the seven types. The MULTIPOINT case mixes byte orders, as each
// member carries its own header, and 1e-7 shows that small numbers come out with an exponent.
TEST(Wkt, WritesTheServersTextForm) {
  struct Case {
    std::string wkb;
    const char* wkt;
  } cases[] = {
      {Head(1) + Pt(1, 2), "POINT(1 2)"},
      {Head(1, false) + Pt(-0.5, 1e-7, false), "POINT(-0.5 1e-07)"},
      {Head(1) + Pt(0.1, 123456.789), "POINT(0.1 123456.789)"},
      {Head(2) + U32(2) + Pt(0, 0) + Pt(1, 1), "LINESTRING(0 0,1 1)"},
      {Head(3) + U32(1) + U32(4) + Pt(0, 0) + Pt(1, 0) + Pt(1, 1) + Pt(0, 0), "POLYGON((0 0,1 0,1 1,0 0))"},
      {Head(4) + U32(2) + Head(1) + Pt(1, 2) + Head(1, false) + Pt(3, 4, false), "MULTIPOINT(1 2,3 4)"},
      {Head(5) + U32(2) + Head(2) + U32(2) + Pt(0, 0) + Pt(1, 1) + Head(2) + U32(2) + Pt(2, 2) + Pt(3, 3),
       "MULTILINESTRING((0 0,1 1),(2 2,3 3))"},
      {Head(6) + U32(1) + Head(3) + U32(1) + U32(3) + Pt(0, 0) + Pt(1, 0) + Pt(0, 0), "MULTIPOLYGON(((0 0,1 0,0 0)))"},
      {Head(7) + U32(2) + Head(1) + Pt(1, 2) + Head(2) + U32(2) + Pt(0, 0) + Pt(1, 1),
       "GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1))"},
      {Head(7) + U32(0), "GEOMETRYCOLLECTION EMPTY"},
  };
  // The fallback text makes a refused input fail as a readable mismatch.
  for (auto& c : cases) EXPECT_EQ(WkbToWkt(c.wkb).value_or("(none)"), c.wkt);
}

// Each input breaks one rule: no bytes, a lone order byte, a point cut to 20 of its 21 bytes, a
// byte left over, an unknown type, order byte 2, a count far beyond the data, a wrong member type
// and an infinite coordinate.
TEST(Wkt, RefusesWhatIsNotOneGeometry) {
  std::string point = Head(1) + Pt(1, 2);
  for (std::string bad : {std::string(), std::string("\x01", 1), point.substr(0, 20), point + "x", Head(8) + Pt(1, 2),
                          std::string("\x02") + point.substr(1), Head(2) + U32(0x7fffffff) + Pt(1, 2),
                          Head(4) + U32(1) + Head(2) + U32(0), Head(1) + Pt(1.0 / 0.0, 2)})
    EXPECT_FALSE(WkbToWkt(bad)) << bad.size();
  // Collections nested beyond any real depth end, not overflow the stack.
  std::string deep;
  // Each level adds nine bytes and announces one member, which passes the count check, so only the
  // depth limit ends the descent.
  for (int i = 0; i < 100000; i++) deep += Head(7) + U32(1);
  EXPECT_FALSE(WkbToWkt(deep + point));
}

// Matching ignores case but needs the whole name, so "int unsigned" and "numeric" land on the Text
// default.
TEST(MySQLMapper, TypeNamesToClasses) {
  MySQLSQLMapperApi m;
  struct Case {
    const char* name;
    FieldFormatType type;
  } cases[] = {{"varchar", FieldFormatType::Text},   {"VarChar", FieldFormatType::Text},
               {"MEDIUMTEXT", FieldFormatType::Text}, {"int unsigned", FieldFormatType::Text},
               {"numeric", FieldFormatType::Text},    {"multipolygon", FieldFormatType::Spatial},
               {"year", FieldFormatType::Integer},    {"bool", FieldFormatType::Boolean},
               {"timestamp", FieldFormatType::DateTime}, {"set", FieldFormatType::Enum},
               {"longblob", FieldFormatType::Binary}, {"bit", FieldFormatType::Bit},
               {"decimal", FieldFormatType::Number},  {"json", FieldFormatType::Json}};
  for (auto& c : cases) {
    auto info = m.FieldTypeMapper(c.name);
    EXPECT_EQ(info.FormatType, c.type) << c.name;
    // The name comes back as it was given, not in upper case.
    EXPECT_EQ(info.FieldType, c.name);
  }
}

TEST(MySQLMapper, RendersRawBytes) {
  MySQLSQLMapperApi m;
  // ToStrInto (the grid's streamed form) renders every case as ToStr does,
  // into a buffer that still holds the previous cell; AppendStr (the
  // editor's batches) writes the same text behind what the buffer holds.
  std::string reused = "the previous, longer cell";
  std::string scratch = "a scratch cell";
  auto show = [&](const char* type, std::string bytes, bool display) {
    auto t = m.FieldTypeMapper(type);
    // NULL and refused values both become "(null)", so one string comparison covers them.
    auto text = m.ToStr(t, sqlx::Value::Text(bytes), display).value_or("(null)");
    std::string batch = "head";
    if (m.ToStrInto(t, sqlx::Value::Text(bytes), display, reused)) {
      EXPECT_EQ(reused, text) << type;
      EXPECT_TRUE(m.AppendStr(t, sqlx::Value::Text(bytes), display, batch, scratch)) << type;
      EXPECT_EQ(batch, "head" + text) << type;
    } else {
      // When ToStrInto reports no value, ToStr must have given none either, and AppendStr must
      // leave the batch as it was.
      EXPECT_EQ(text, "(null)") << type;
      EXPECT_FALSE(m.AppendStr(t, sqlx::Value::Text(bytes), display, batch, scratch)) << type;
      EXPECT_EQ(batch, "head") << type;
    }
    return text;
  };
  const char pngBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89";
  // The length is passed because the data holds zero bytes; the minus one drops the literal's
  // terminator and leaves 33 bytes.
  std::string png(pngBytes, sizeof(pngBytes) - 1);
  // Leading zero bits are dropped: 0x05 gives 101, and two zero bytes give a single 0.
  EXPECT_EQ(show("bit", std::string("\x05", 1), true), "b'101'");
  EXPECT_EQ(show("bit", std::string("\0\0", 2), true), "b'0'");
  EXPECT_EQ(show("bool", "1", true), "true");
  EXPECT_EQ(show("bool", std::string("\x01", 1), true), "true");
  EXPECT_EQ(show("bool", "0", true), "false");
  // Neither 0 nor 1, so it stays as text.
  EXPECT_EQ(show("bool", "7", true), "7");
  EXPECT_EQ(show("blob", png, true), "(blob:png)33B");
  EXPECT_EQ(show("blob", std::string("\x01\x02", 2), false), "AQI=");
  EXPECT_EQ(show("blob", std::string(100, 'a'), true), std::string(100, 'a'));
  // Over the 65536 limit, so even text is summarised: 70000 / 1024 is about 68.4.
  EXPECT_EQ(show("blob", std::string(70000, 'a'), true), "(blob:txt)68.4KB");
  // A lone 0xe9 is not valid UTF-8 and comes out as an escape.
  EXPECT_EQ(show("varchar", "caf\xe9", true), "caf\\u00e9");
  EXPECT_EQ(show("varchar", "", true), "");
  std::string point = std::string("\xe6\x10\0\0", 4) + Head(1) + Pt(1, 2);  // SRID 4326
  EXPECT_EQ(show("point", point, true), "POINT(1 2)");
  EXPECT_EQ(show("point", point, false), "SRID=4326;POINT(1 2)");
  // With an SRID of 0 there is no prefix, even with display off.
  EXPECT_EQ(show("point", std::string(4, '\0') + Head(1) + Pt(1, 2), false), "POINT(1 2)");
  // Four bytes are taken as the SRID, and the last "a" is 0x61, which is no valid order byte.
  EXPECT_EQ(show("geometry", "garba", true), "(null)");
  // A null Value, an empty any and the provider's fresh holder must all read as NULL.
  EXPECT_FALSE(m.ToStr(m.FieldTypeMapper("int"), sqlx::Value(), true));
  EXPECT_FALSE(m.ToStr(m.FieldTypeMapper("int"), std::any(), true));
  EXPECT_FALSE(m.ToStr(m.FieldTypeMapper("int"), m.ValueTypeProvider({}), true));
  EXPECT_FALSE(m.ToStrInto(m.FieldTypeMapper("int"), sqlx::Value(), true, reused));
  std::string batch = "head";
  EXPECT_FALSE(m.AppendStr(m.FieldTypeMapper("int"), sqlx::Value(), true, batch, scratch));
  EXPECT_EQ(batch, "head");
}

}  // namespace
}  // namespace tolvan::mysql::mapper
