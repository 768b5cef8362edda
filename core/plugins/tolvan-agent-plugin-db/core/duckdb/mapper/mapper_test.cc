/*
 * Checks the DuckDB mapper from type text up to real cells. The first two tests decode type names
 * and render hand-built values, so they need no database. The third writes a table to a temporary
 * DuckDB file and reads it twice: through QueryToList, as the grid does, and through ToStr without
 * display, as exports do. The last asks GetInstance for the utility and looks at the mapper inside
 * it. These last two register the mapper themselves before they rely on it, so either can run
 * alone.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/duckdb/mapper/mapper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "table_data.pb.h"

namespace tolvan::duckdb::mapper {
namespace {

using F = FieldFormatType;

// Reads a type text by two routes, DecodeFieldType and the mapper's FieldTypeMapper, and expects
// the same class and base name from both, so a change to one route alone shows up here.
TEST(DuckdbDecodeFieldType, NamesToClasses) {
  struct Case {
    std::string type, base;
    F format;
    // An empty optional means that no number was read, which differs from 0: "STRUCT(a INT)" has
    // closed parentheses without a number in them and gives length 0, while "VARCHAR(10" lacks the
    // closing one and gives no length, though its base name is still cut at the bracket.
    std::optional<int64_t> length, scale;
  };
  const Case cases[] = {
      {"TIMESTAMP WITH TIME ZONE", "timestamp with time zone", F::DateTime, {}, {}},
      {"TIME WITH TIME ZONE", "time with time zone", F::Time, {}, {}},
      {"HUGEINT", "hugeint", F::Integer, {}, {}},
      {"UUID", "uuid", F::Text, {}, {}},
      {"INTERVAL", "interval", F::Text, {}, {}},
      {"STRUCT(a INT)", "struct", F::Json, 0, {}},
      {"DECIMAL(18, 3)", "decimal", F::Number, 18, 3},
      {"DECIMAL(18,3)", "decimal", F::Number, 18, 3},
      {"BOOL", "bool", F::Boolean, {}, {}},
      {"JSON", "json", F::Json, {}, {}},
      {"VARBINARY", "varbinary", F::Binary, {}, {}},
      {"LIST", "list", F::Json, {}, {}},
      {"MAP", "map", F::Json, {}, {}},
      {"DATE", "date", F::Date, {}, {}},
      {"TIMESTAMP_NS", "timestamp_ns", F::Text, {}, {}},
      {"no such type", "no such type", F::Text, {}, {}},
      {"VARCHAR(10", "varchar", F::Text, {}, {}},
  };
  DuckDBMapperApi m;
  for (auto& c : cases) {
    auto d = DecodeFieldType(c.type);
    EXPECT_EQ(d.FullType, c.type);
    EXPECT_EQ(d.GetFieldType(), c.base) << c.type;
    EXPECT_EQ(d.GetFormatType(), c.format) << c.type;
    EXPECT_EQ(d.GetLength(), c.length) << c.type;
    EXPECT_EQ(d.GetScale(), c.scale) << c.type;
    auto info = m.FieldTypeMapper(c.type);
    EXPECT_EQ(info.FormatType, c.format) << c.type;
    EXPECT_EQ(info.FieldType, c.base) << c.type;
  }
  // The name goes in without DecodeFieldType, so getFormatType has to lower-case it by itself.
  EXPECT_EQ(getFormatType("TimestampTZ"), F::DateTime);
  // The class is written as its number (0 for Number, 9 for Binary). Comparing the dumped text
  // also fixes the order of the keys, which an ordinary json object would sort.
  EXPECT_EQ(nlohmann::ordered_json(DecodeFieldType("DECIMAL(18, 3)")).dump(),
            R"j({"fullType":"DECIMAL(18, 3)","fieldType":"decimal","dataType":0,"length":18,"scala":3})j");
  EXPECT_EQ(nlohmann::ordered_json(DecodeFieldType("BLOB")).dump(),
            R"({"fullType":"BLOB","fieldType":"blob","dataType":9,"length":null,"scala":null})");
}

// A cell whose kind does not match its column's class takes the default
// text form; the forms of nested values.
TEST(DuckdbMapper, DefaultTextForms) {
  DuckDBMapperApi m;
  using sqlx::Value;
  // Every form also through the streamed path, into the previous cell's buffer.
  auto show = [&](F f, const Value& v, bool display = true) {
    auto text = m.ToStr(FieldTypeInfoImpl(f, ""), v, display);
    // The buffer starts with old text, so a ToStrInto that appended to it or left its tail behind
    // would differ from ToStr.
    std::string reused = "a longer text left from the cell before";
    const bool present = m.ToStrInto(FieldTypeInfoImpl(f, ""), v, display, reused);
    // For NULL just the return value is compared; what the buffer then holds is left open.
    EXPECT_EQ(present, text.has_value());
    if (present) {
      EXPECT_EQ(reused, *text);
    }
    return text;
  };
  // An integer is not a boolean value, so 5 keeps its decimal form instead of turning into "1".
  // The next two lines show the reverse: true is "1" under a Boolean column but "true" under a
  // Text one.
  EXPECT_EQ(show(F::Boolean, Value(int64_t{5})), "5");
  EXPECT_EQ(show(F::Boolean, Value(true)), "1");
  EXPECT_EQ(show(F::Text, Value(true)), "true");
  // Text under a date column is passed on without being parsed, so month 13 and "infinity" both
  // come out as they went in.
  EXPECT_EQ(show(F::Date, Value("2024-13-45")), "2024-13-45");
  EXPECT_EQ(show(F::Date, Value("infinity")), "infinity");
  EXPECT_EQ(show(F::Binary, Value("text under a blob type")), "text under a blob type");
  EXPECT_EQ(show(F::Number, Value(0.1)), "0.1");
  EXPECT_EQ(show(F::Number, Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(show(F::Text, Value()), std::nullopt);
  EXPECT_EQ(m.ToStr(FieldTypeInfoImpl(F::Text, ""), std::any(), true), std::nullopt);
  // The std::any may also hold a plain std::string instead of a sqlx::Value; it is returned as it
  // is.
  EXPECT_EQ(m.ToStr(FieldTypeInfoImpl(F::Text, ""), std::any(std::string("held text")), true), "held text");

  // Six hours after the epoch with an offset of 7200 seconds: 06:00 UTC is 08:00 in the value's
  // own zone. The zone name is empty, so the default form prints the offset a second time in its
  // place.
  sqlx::TimeValue plus2{6 * 3600, 0, 7200, "", sqlx::TimeValue::Of::DateTime};
  EXPECT_EQ(show(F::Time, Value(plus2)), "1970-01-01 08:00:00 +0200 +0200");
  EXPECT_EQ(show(F::DateTime, Value(plus2)), "1970-01-01 08:00:00");  // its own zone, not the machine's
  // One second before the epoch belongs to the day before; dividing towards zero would give
  // 1970-01-01.
  EXPECT_EQ(show(F::Date, Value(sqlx::TimeValue{-1, 0, 0, "UTC", sqlx::TimeValue::Of::Date})), "1969-12-31");
  // Years outside four digits, and the fraction kept only without display.
  const int64_t year10000 = 253402300800;  // 10000-01-01 00:00:00 UTC
  EXPECT_EQ(show(F::Date, Value(sqlx::TimeValue{year10000, 0, 0, "UTC", sqlx::TimeValue::Of::Date})), "10000-01-01");
  // This is 31536000 seconds, or 365 days, before the start of year 0, so the year is -1. The sign
  // takes one of the four places of the padded year, hence "-001".
  EXPECT_EQ(show(F::Date, Value(sqlx::TimeValue{-62198755200, 0, 0, "UTC", sqlx::TimeValue::Of::Date})),
            "-001-01-01");
  // The second field counts nanoseconds, so 500000000 is half a second; it prints as ".5" without
  // trailing zeros.
  sqlx::TimeValue frac{1709280550, 500000000, 0, "UTC", sqlx::TimeValue::Of::DateTime};
  EXPECT_EQ(show(F::DateTime, Value(frac)), "2024-03-01 08:09:10");
  EXPECT_EQ(show(F::DateTime, Value(frac), false), "2024-03-01 08:09:10.5");

  // Nested values carry no quotes: the two elements "a b" and 2.5 print as "[a b 2.5]". The bytes
  // 01 02 become "AQI=", base64 inside a list as well.
  auto list = Value::List({Value(int64_t{1}), Value(), Value(false), Value::Binary("\x01\x02"),
                           Value::List({Value("a b"), Value(2.5)})});
  EXPECT_EQ(show(F::Json, list), "[1 NULL false AQI= [a b 2.5]]");
  // Keys in ascending order whatever the storage order; NULL values kept.
  auto map = Value::Map({{Value("b"), Value(int64_t{1})}, {Value("a"), Value("x")}, {Value("c"), Value()}});
  EXPECT_EQ(show(F::Json, map), "map[a:x b:1 c:NULL]");
  // Integer keys are ordered by their text, not their value, so 10 comes before 2.
  EXPECT_EQ(show(F::Json, Value::Map({{Value(int64_t{2}), Value::Map({})}, {Value(int64_t{10}), Value::List({})}})),
            "map[10:[] 2:map[]]");
}

// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in the
// test body, ahead of the first call that opens DuckDB.
#define REQUIRE_DUCKDB()                       \
  if (!std::filesystem::exists(sqlx::DuckdbLibrary())) \
  GTEST_SKIP() << "no DuckDB library at " << sqlx::DuckdbLibrary() << ": the configure step could not fetch it"

// A 1x1 PNG.
const char kPng[] =
    "89504E470D0A1A0A0000000D49484452000000010000000108060000001F15C4890000000A49444154789C6300010000050001"
    "0D0A2DB40000000049454E44AE426082";

// Cells of a DuckDB table as the grid (QueryToList, display on) and the
// exports (display off) read them.
TEST(DuckdbMapperOnDuckdb, RendersTheDriversCells) {
  REQUIRE_DUCKDB();
  // QueryToList is handed just the DBType, so the mapper has to be registered for that type before
  // the query result is converted.
  RegisterDuckdbDbUtil();
  testpeer::TempDir dir("duckdb-mapper");
  auto db = sqlx::DB::Open("duckdb", dir.path() + "/m.duckdb?threads=2");
  Context ctx;
  db->Exec(ctx, R"(CREATE TABLE c (b BOOLEAN, d DATE, ts TIMESTAMP, tz TIMESTAMPTZ, tm TIME, l INTEGER[],
                   s STRUCT(b INTEGER, a VARCHAR), h HUGEINT, p BLOB, t BLOB, n VARCHAR, dec DECIMAL(18, 3)))");
  db->Exec(ctx, std::string("INSERT INTO c VALUES (true, '2024-03-01', '2024-03-01 08:09:10.5', "
                            "'2024-03-01 08:09:10.5+02', '08:09:10', [1, NULL, 3], {'b': 1, 'a': 'x'}, "
                            "1267650600228229401496703205376, from_hex('") +
                    kPng + "'), repeat('x', 70000)::BLOB, NULL, -12.345)");
  db->Exec(ctx, "INSERT INTO c (b) VALUES (false)");
  // True sorts before false in descending order, so row 0 is the full row and row 1 the one in
  // which just b was set.
  const std::string select = "SELECT * FROM c ORDER BY b DESC";

  auto rows = db->Query(ctx, select);
  auto grid = sqlresult::QueryToList(common::DBType::DUCKDB, false, rows);
  ASSERT_EQ(grid.rows_size(), 2);
  std::vector<std::string> types, shown;
  for (auto& c : grid.cols()) types.push_back(c.type() + "/" + std::to_string(c.formattype()));
  for (auto& cell : grid.rows(0).cols()) shown.push_back(cell);
  EXPECT_EQ(types, (std::vector<std::string>{"boolean/3", "date/4", "timestamp/6", "timestamp with time zone/6",
                                             "time/5", "list/7", "struct/7", "hugeint/1", "blob/9", "blob/9",
                                             "varchar/2", "decimal/0"}));
  // The zoned time was written as 08:09:10.5+02 and is shown in UTC, hence 06:09:10. The text blob
  // has 70000 bytes, and 70000 / 1024 gives 68.4KB.
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "2024-03-01", "2024-03-01 08:09:10", "2024-03-01 06:09:10",
                                             "1970-01-01 08:09:10 +0000 UTC", "[1 NULL 3]", "map[a:x b:1]",
                                             "1267650600228229401496703205376", "(blob:png)67B", "(blob:txt)68.4KB", "",
                                             "-12.345"}));
  // NULL and empty text both look like "" in the cells; the nulls flag is what tells them apart.
  EXPECT_TRUE(grid.rows(0).nulls(10));
  EXPECT_FALSE(grid.rows(0).nulls(9));
  EXPECT_EQ(grid.rows(1).cols(0), "0");
  for (int i = 1; i < grid.rows(1).nulls_size(); i++) EXPECT_TRUE(grid.rows(1).nulls(i)) << i;

  // Display off: the fraction stays; blobs are base64.
  DuckDBMapperApi m;
  auto row = db->QueryRow(ctx, select);
  // The class comes from the type name that the driver reports for the column, so these checks
  // cover decoding and rendering together.
  auto off = [&](size_t i) {
    return m.ToStr(m.FieldTypeMapper(row.ColumnTypes()[i].databaseTypeName), row[i], false);
  };
  EXPECT_EQ(off(0), "1");
  EXPECT_EQ(off(2), "2024-03-01 08:09:10.5");
  EXPECT_EQ(off(3), "2024-03-01 06:09:10.5");
  EXPECT_EQ(off(8), util::Base64StdEncode(row[8].Str()));
  EXPECT_EQ(row[8].Str().size(), 67u);
  // Without the grid, NULL stays an absent value and does not become "".
  EXPECT_EQ(off(10), std::nullopt);
}

TEST(DuckdbMapperOnDuckdb, GetInstanceBuildsTheUtility) {
  RegisterDuckdbDbUtil();
  auto util = sqlutil::GetInstance(common::DBType::DUCKDB);
  ASSERT_TRUE(util);
  ASSERT_TRUE(util->GetMapper());
  // The cast shows that the utility holds this mapper and not some other MapperApi.
  EXPECT_NE(dynamic_cast<DuckDBMapperApi*>(util->GetMapper().get()), nullptr);
}

}  // namespace
}  // namespace tolvan::duckdb::mapper
