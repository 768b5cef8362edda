// The SQL Server value mapper: classes of type names and the cells' texts.
#include <gtest/gtest.h>

#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"

namespace tolvan::sqlserver::mapper {
namespace {

using F = FieldFormatType;

// The length is passed along with the pointer, so a zero byte inside the string does not cut the
// cell short. Bytes below differs only in marking the value as binary.
sqlx::Value Text(const std::string& s) {
  sqlx::Value v;
  v.SetText(s.data(), s.size());
  return v;
}
sqlx::Value Bytes(const std::string& s) {
  sqlx::Value v;
  v.SetBytes(s.data(), s.size());
  return v;
}

// Goes from type name to class to text, as a real column would, so a wrong entry in the type table
// shows up here too. A NULL cell comes back as nullopt, apart from an empty text.
std::optional<std::string> Render(const std::string& type, const sqlx::Value& v, bool display) {
  SqlServerMapperApi m;
  return m.ToStr(m.FieldTypeMapper(type), std::any(v), display);
}

// Covers the fallback as much as the table: "decimal(10,2)" and " int" are text because the name
// has to match as a whole, without its length suffix or blanks removed.
TEST(SqlServerMapperTest, TypeClasses) {
  SqlServerMapperApi m;
  struct Case {
    std::string name;
    F cls;
  };
  for (const Case& c : std::vector<Case>{
           {"NVARCHAR", F::Text}, {"nvarchar", F::Text}, {"NVarChar", F::Text}, {"decimal(10,2)", F::Text},
           {"decimal", F::Number}, {"FLOAT", F::Number}, {"smallmoney", F::Number}, {"tinyint", F::Integer},
           {"bit", F::Boolean}, {"date", F::Date}, {"time", F::Time}, {"datetime2", F::DateTime},
           {"datetimeoffset", F::DateTime}, {"json", F::Json}, {"timestamp", F::Binary}, {"rowversion", F::Binary},
           {"image", F::Binary}, {"geography", F::Spatial}, {"xml", F::Xml}, {"uniqueidentifier", F::Text},
           {"hierarchyid", F::Text}, {"sql_variant", F::Text}, {" int", F::Text}, {"", F::Text}}) {
    auto info = m.FieldTypeMapper(c.name);
    EXPECT_EQ(info.GetFormatType(), c.cls) << c.name;
    // The lower-casing serves the lookup only; the type info must give back the spelling it was
    // passed.
    EXPECT_EQ(info.GetFieldType(), c.name);
  }
}

TEST(SqlServerMapperTest, CellTexts) {
  // The length is given because the fourth byte is zero: without it the string would end after
  // three bytes and no longer count as an identifier.
  std::string guid("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  std::string png = datautil::testing::MakePng(8, 8);
  // Padded with zeros to exactly 2048 bytes, so that the size in the expected label is 2.0KB. The
  // image's signature at the front stays intact.
  png.resize(2048, '\0');
  struct Case {
    std::string type;
    sqlx::Value cell;
    bool display;
    std::optional<std::string> want;
  };
  // Several cells appear twice, with display on and off, because that flag decides what is lost:
  // "03:04:05.1234567" becomes 03:04:05 in the grid but stays whole for a copy. Binary cells
  // differ likewise, readable in the grid and Base64 outside it, while identifiers and spatial
  // values read the same both ways.
  const std::vector<Case> cases = {
      {"uniqueidentifier", Bytes(guid), true, "00112233-4455-6677-8899-aabbccddeeff"},
      {"UniqueIdentifier", Bytes(guid), false, "00112233-4455-6677-8899-aabbccddeeff"},
      // Another length is no identifier: its bytes as text.
      {"uniqueidentifier", Text("abc"), true, "abc"},
      {"bit", Text("1"), true, "true"},
      {"bit", Text("0"), true, "false"},
      {"bit", Text("t"), false, "true"},
      {"bit", Text(""), true, ""},
      {"bit", sqlx::Value(), true, std::nullopt},
      {"datetime2", Text("2024-01-02 03:04:05.1234567"), true, "2024-01-02 03:04:05"},
      {"datetime2", Text("2024-01-02T03:04:05.1234567Z"), true, "2024-01-02 03:04:05"},
      {"datetime", Text("2024-01-02T03:04:05"), true, "2024-01-02 03:04:05"},
      // Exports and copies keep the driver's whole text.
      {"datetime2", Text("2024-01-02 03:04:05.1234567"), false, "2024-01-02 03:04:05.1234567"},
      {"datetimeoffset", Text("2024-01-02 03:04:05.1234567 +08:00"), true, "2024-01-02 03:04:05.1234567 +08:00"},
      {"date", Text("2024-01-02T00:00:00Z"), true, "2024-01-02"},
      {"date", Text("2024-01-02"), true, "2024-01-02"},
      {"time", Text("03:04:05.1234567"), true, "03:04:05"},
      {"time", Text("03:04:05.1234567"), false, "03:04:05.1234567"},
      {"time", Text("2024-01-02T03:04:05Z"), true, "03:04:05"},
      {"datetime2", Text("not a date"), true, "not a date"},
      {"varbinary", Bytes(png), true, "(blob:png)2.0KB"},
      {"varbinary", Bytes("plain text"), true, "plain text"},
      {"varbinary", Bytes("plain text"), false, util::Base64StdEncode("plain text")},
      {"image", Bytes(png), false, util::Base64StdEncode(png)},
      {"geography", Bytes("\x01\xAB"), true, "0x01ab"},
      {"geometry", Bytes("\x01\xAB"), false, "0x01ab"},
      {"geography", Bytes(""), true, ""},
      {"ntext", Bytes("ok\xff\xfe"), true, "ok\\u00ff\\u00fe"},
      {"int", Text("42"), true, "42"},
  };
  // Prints type, cell and flag on a mismatch, since the same type occurs in several rows.
  for (const Case& c : cases)
    EXPECT_EQ(Render(c.type, c.cell, c.display), c.want) << c.type << " " << c.cell.ToString() << " " << c.display;
}

TEST(SqlServerMapperTest, RowLocatorAndReusedRow) {
  // The type info is built by hand below, because no name in the type table leads to the RowId
  // class.
  SqlServerMapperApi m;
  ::tolvan::mapper::FieldTypeInfoImpl rowId(F::RowId, "binary");
  // Longer than the result on purpose: if the call appended or overwrote only the front, the
  // leftover would show.
  std::string out = "previous text that is longer";
  EXPECT_TRUE(m.ToStrInto(rowId, std::any(Bytes("\x01\xAB")), true, out));
  EXPECT_EQ(out, "0x01ab");
  // NULL leaves the row's text alone.
  EXPECT_FALSE(m.ToStrInto(rowId, std::any(sqlx::Value()), true, out));
  // The text from the previous call is still there, so a caller has to go by the return value and
  // not by the string to recognise a NULL.
  EXPECT_EQ(out, "0x01ab");
  // An empty std::any counts as NULL just as an empty sqlx::Value does.
  EXPECT_FALSE(m.ToStrInto(rowId, std::any(), true, out));
}

}  // namespace
}  // namespace tolvan::sqlserver::mapper
