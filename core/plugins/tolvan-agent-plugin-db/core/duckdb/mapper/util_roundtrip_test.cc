// The DuckDB SQL utility that GetInstance builds, against a real DuckDB: what
// each INSERT and upsert form writes reads back as written through the
// DuckDB mapper (display off, as exports and copies read it).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_roundtrip_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/duckdb.h"
#include "core/plugins/tolvan-agent-plugin-db/core/duckdb/mapper/mapper.h"

namespace tolvan::duckdb::mapper {
namespace {

using namespace ::tolvan::sqlutil::dialecttest;
using ::tolvan::sqlutil::roundtrip::Cell;

// Every class the DuckDB mapper gives (it has no composite class: its
// structures, maps and lists are JSON, 7), and the ones callers may still
// hand the builders for text columns.
std::vector<Cell> EveryFormat() {
  std::string bytes = AllBytes(), other = std::string("\0\x01'\\\"", 5);
  return {
      {"num", "DECIMAL(10,2)", F::Number, "-12345.5", "0.25", "%s", "-12345.50"},
      {"dbl", "DOUBLE", F::Number, "1.5e10", "-0.25", "%s", "15000000000"},
      {"i", "BIGINT", F::Integer, "-9223372036854775808", " 42 ", "%s", std::nullopt, "42"},
      {"h", "HUGEINT", F::Integer, "-170141183460469231731687303715884105727", "7"},
      {"txt", "VARCHAR", F::Text, kHardText, "second \\' line\n"},
      {"b", "BOOLEAN", F::Boolean, "true", "no", "%s", "1", "0"},
      {"d", "DATE", F::Date, "2024-02-29", "1999-12-31"},
      {"tm", "TIME", F::Time, "13:14:15.123", "00:00:00", "%s", "1970-01-01 13:14:15.123 +0000 UTC",
       "1970-01-01 00:00:00 +0000 UTC"},
      {"dt", "TIMESTAMP", F::DateTime, "2024-02-29 13:14:15.123456", "1000-01-01 00:00:00"},
      {"tz", "TIMESTAMPTZ", F::DateTime, "2024-02-29 13:14:15+02", "2024-02-29 23:59:59.5-01", "%s",
       "2024-02-29 11:14:15", "2024-03-01 00:59:59.5"},
      {"j", "JSON", F::Json, "{\"a\":[1,\"x'y\\\\z\"]}", "[]"},
      {"l", "INTEGER[]", F::Json, "[1, 2, 3]", "[]", "%s", "[1 2 3]", "[]"},
      {"s", "STRUCT(b INTEGER, a VARCHAR)", F::Json, "{'b': 1, 'a': 'it\\'s'}", "{'b': NULL, 'a': ''}", "%s",
       "map[a:it's b:1]", "map[a: b:NULL]"},
      {"m", "MAP(VARCHAR, INTEGER)", F::Json, "{k=1, j=2}", "{}", "%s", "map[j:2 k:1]", "map[]", false},
      {"e", "ENUM('ok', 'it''s')", F::Enum, "it's", "ok"},
      {"bin", "BLOB", F::Binary, Base64(bytes), Base64(other)},
      {"u", "UUID", F::Text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000"},
      {"iv", "INTERVAL", F::Text, "1 day", "00:00:01"},
      {"bits", "BIT", F::Bit, "10101", "0"},
      {"g", "VARCHAR", F::Spatial, "POINT(1 2)", "POINT(0 0)"},
      {"x", "VARCHAR", F::Xml, "<a x='1'>&amp;</a>", "<b/>"},
      {"nul", "VARCHAR", F::Text, std::nullopt, "set"},
  };
}

TEST(DuckdbUtilRoundTrip, EveryFormatReadsBackThroughTheMapper) {
  if (!std::filesystem::exists(sqlx::DuckdbLibrary()))
    GTEST_SKIP() << "no DuckDB library at " << sqlx::DuckdbLibrary() << ": the configure step could not fetch it";
  RegisterDuckdbDbUtil();
  auto util = sqlutil::GetInstance(common::DBType::DUCKDB);
  testpeer::TempDir dir("duckdb-util");
  auto db = sqlx::DB::Open("duckdb", dir.path() + "/u.duckdb?threads=2");
  ::tolvan::sqlutil::roundtrip::RoundTrip rt(db, util, "every_format", EveryFormat(),
                                              "\"gen\" INTEGER AS (\"id\" * 2)");
  DuckDBMapperApi m;
  rt.ReadCellsWith([&m](const sqlx::ColumnType& c, const sqlx::Value& v) -> sqlutil::CellText {
    return m.ToStr(m.FieldTypeMapper(c.databaseTypeName), v, false);
  });
  rt.Run();
}

}  // namespace
}  // namespace tolvan::duckdb::mapper
