/*
 * Checks the SQLite mapper at three levels: decoding of declared types, rendering of single cells,
 * and the whole path from a query to the grid's rows. Two of the tests read the same three-row
 * table, written by the sqlite3 client, so the texts expected from the mapper alone and from
 * QueryToList can be compared side by side. The number test needs no database and builds its cells
 * directly.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"

#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "table_data.pb.h"

namespace tolvan::sqlite::mapper {
namespace {

// Every case also expects fullType to equal the input, so decoding must not alter case or blanks
// there.
TEST(SqliteDecodeFieldType, ReadsNameLengthScaleAndClass) {
  struct Case {
    std::string type, base;
    FieldFormatType format;
    std::optional<int64_t> length, scale;
  };
  // The odd inputs fix how damaged types decode. A length that is no number gives 0, three
  // arguments give neither length nor scale, and a missing ")" still yields the base name. In
  // "float (8)" the blank before the bracket stays in the name, so the table lookup misses and the
  // class is Text, although the length 8 is read.
  const Case cases[] = {
      {"INTEGER", "integer", FieldFormatType::Integer, {}, {}},
      {"VARCHAR(255)", "varchar", FieldFormatType::Text, 255, {}},
      {"DECIMAL(10,2)", "decimal", FieldFormatType::Number, 10, 2},
      {"DECIMAL(10, 2)", "decimal", FieldFormatType::Number, 10, 2},
      {"NUMERIC(10,)", "numeric", FieldFormatType::Number, 10, {}},
      {"CHAR(a)", "char", FieldFormatType::Text, 0, {}},
      {"DECIMAL(1,2,3)", "decimal", FieldFormatType::Number, {}, {}},
      {"VARCHAR(255", "varchar", FieldFormatType::Text, {}, {}},
      {"UNSIGNED BIG INT", "unsigned big int", FieldFormatType::Integer, {}, {}},
      {"BIGINT UNSIGNED", "bigint unsigned", FieldFormatType::Text, {}, {}},
      {"double precision", "double precision", FieldFormatType::Number, {}, {}},
      {"Boolean", "boolean", FieldFormatType::Boolean, {}, {}},
      {"DATE", "date", FieldFormatType::Date, {}, {}},
      {"DATETIME", "datetime", FieldFormatType::DateTime, {}, {}},
      {"BLOB", "blob", FieldFormatType::Binary, {}, {}},
      {"timestamp", "timestamp", FieldFormatType::Text, {}, {}},
      {"json", "json", FieldFormatType::Text, {}, {}},
      {"bool", "bool", FieldFormatType::Text, {}, {}},
      {"", "", FieldFormatType::Text, {}, {}},
      {"float (8)", "float ", FieldFormatType::Text, 8, {}},
  };
  for (auto& c : cases) {
    auto d = DecodeFieldType(c.type);
    EXPECT_EQ(d.fullType, c.type);
    EXPECT_EQ(d.baseName, c.base) << c.type;
    EXPECT_EQ(d.formatType, c.format) << c.type;
    EXPECT_EQ(d.length, c.length) << c.type;
    EXPECT_EQ(d.scale, c.scale) << c.type;
  }
}

// Cells of a table the sqlite3 client wrote, read back as the grid and the
// exports read them.
// A 1x1 PNG, 70,000 bytes of text, and a text cell with a byte that is not UTF-8.
const std::string kPng =
    "89504E470D0A1A0A0000000D49484452000000010000000108060000001F15C4890000000A49444154789C6300010000050001"
    "0D0A2DB40000000049454E44AE426082";

// The table c (b BOOLEAN, d DATETIME, p BLOB, t TEXT) of three rows, made by
// the sqlite3 client; opened read-only.
std::shared_ptr<sqlx::DB> CellsFixture(const testpeer::TempDir& dir) {
  std::string file = dir.path() + "/m.db";
  // X'41FF42' stays a blob in the TEXT column, because SQLite's text affinity does not convert
  // blobs; that is how the invalid byte gets in. zeroblob(0) is an empty value and not NULL, which
  // the tests tell apart.
  testpeer::Run({testpeer::FindProgram({"sqlite3"}), "-batch", file,
                 "create table c(b BOOLEAN, d DATETIME, p BLOB, t TEXT);"
                 "insert into c values (1, '2024-03-01T08:09:10.123+02:00', X'" + kPng + "', X'41FF42');"
                 "insert into c values (0, '2024-03-01 08:09:10', zeroblob(0), NULL);"
                 "insert into c values (NULL, '2024-13-01T08:09:10Z', CAST(printf('%.70000c', 'x') AS BLOB), 'é');"},
                {});
  // Read-only is enough, as the client has finished writing by now.
  return sqlx::DB::Open("sqlite3", "file:" + file + "?mode=ro");
}

TEST(SqliteMapper, RendersCellsAsStored) {
  testpeer::TempDir dir("sqlite-mapper");
  auto db = CellsFixture(dir);
  auto rows = db->Query(Context(), "select b, d, p, t from c order by rowid");
  SqliteMapperApi m;
  std::vector<std::vector<std::optional<std::string>>> shown, exported;
  std::string pngBytes;
  while (rows.Next()) {
    // Keeps the blob of the first row only, the PNG, for the size and base64 expectations below.
    if (pngBytes.empty()) pngBytes = rows[2].Str();
    shown.emplace_back();
    exported.emplace_back();
    for (size_t i = 0; i < 4; i++) {
      auto type = m.FieldTypeMapper(rows.ColumnTypes()[i].databaseTypeName);
      std::any cell = m.ValueTypeProvider(rows.ColumnTypes()[i]);
      // Assigning replaces the empty holder with the cell itself, as a reader of results would
      // fill it.
      cell = rows[i];
      shown.back().push_back(m.ToStr(type, cell, true));
      exported.back().push_back(m.ToStr(type, cell, false));
      // The streamed form writes into the previous cell's buffer.
      std::string reused = "the previous, longer cell of the column";
      // For NULL the call returns false and nothing is compared. Otherwise the long old text shows
      // up in the comparison if the mapper appends without clearing.
      if (m.ToStrInto(type, cell, true, reused)) {
        EXPECT_EQ(reused, shown.back().back()) << i;
      }
    }
  }
  ASSERT_EQ(shown.size(), 3u);
  // Two hex digits make one byte.
  ASSERT_EQ(pngBytes.size(), kPng.size() / 2);
  // The displayed time keeps the wall clock of its own zone: 08:09:10 at +02:00 is not turned into
  // 06:09:10, and the fraction is dropped. The byte FF between A and B comes out as an escape.
  EXPECT_EQ(shown[0], (std::vector<std::optional<std::string>>{
                          "1", "2024-03-01 08:09:10", "(blob:png)" + fileutil::FileSizeConvert(pngBytes.size()),
                          "A\\u00ffB"}));
  // With display off the date-time keeps its fraction and zone and the blob becomes base64, but
  // the invalid byte is escaped just the same.
  EXPECT_EQ(exported[0], (std::vector<std::optional<std::string>>{
                             "1", "2024-03-01T08:09:10.123+02:00", util::Base64StdEncode(pngBytes), "A\\u00ffB"}));
  EXPECT_EQ(shown[1], (std::vector<std::optional<std::string>>{"0", "2024-03-01 08:09:10", "(blob)0B", std::nullopt}));
  // An empty blob exports as an empty string, whereas NULL gives no string at all.
  EXPECT_EQ(exported[1][2], "");
  EXPECT_EQ(shown[2][0], std::nullopt);
  EXPECT_EQ(shown[2][1], "2024-13-01T08:09:10Z");  // no such month: as stored
  // 70,000 / 1024 is about 68.4, above the 64 KiB up to which text blobs are shown in full.
  EXPECT_EQ(shown[2][2], "(blob:txt)68.4KB");     // 70,000 bytes of text are too long to show
  EXPECT_EQ(shown[2][3], "é");
}

// Numbers are written straight into the buffer, except under the classes
// that render them as bytes.
TEST(SqliteMapper, NumbersUnderEachClass) {
  SqliteMapperApi m;
  struct Case {
    FieldFormatType format;
    sqlx::Value cell;
    bool display;
    std::string want;
  } cases[] = {
      {FieldFormatType::Integer, sqlx::Value(int64_t{-42}), true, "-42"},
      {FieldFormatType::Integer, sqlx::Value(INT64_MIN), true, "-9223372036854775808"},
      {FieldFormatType::Number, sqlx::Value(0.5), true, "0.5"},
      {FieldFormatType::Number, sqlx::Value(1e21), false, "1e+21"},
      {FieldFormatType::DateTime, sqlx::Value(int64_t{1700000000}), true, "1700000000"},
      {FieldFormatType::Text, sqlx::Value(2.25), true, "2.25"},
      {FieldFormatType::Binary, sqlx::Value(int64_t{42}), true, "42"},
      {FieldFormatType::Binary, sqlx::Value(int64_t{42}), false, "NDI="},
      {FieldFormatType::Bit, sqlx::Value(int64_t{5}), true, "b110101"},
  };
  for (const auto& c : cases) {
    // The type name is left empty because rendering goes by the class alone.
    FieldTypeInfoImpl type(c.format, "");
    EXPECT_EQ(m.ToStr(type, c.cell, c.display), c.want) << c.want;
    std::string reused = "a longer text left from the cell before";
    ASSERT_TRUE(m.ToStrInto(type, c.cell, c.display, reused));
    EXPECT_EQ(reused, c.want);
  }
}

// The grid's own path: rows through QueryToList with the registered mapper,
// the row locator kept apart, a NULL flagged and never shown.
TEST(SqliteMapper, QueryToListShowsTheCellsAsTheGridDoes) {
  // Must come before QueryToList, which is given only the database type and finds the mapper by
  // it.
  RegisterSqliteDbUtil();
  testpeer::TempDir dir("sqlite-mapper");
  auto db = CellsFixture(dir);
  auto rows = db->Query(Context(), "select rowid, b, d, p, t from c order by rowid");
  auto w = sqlresult::QueryToList(common::DBType::SQLITE, true, rows);
  // Five columns are selected but four come back: the leading rowid moves into each row's own
  // rowid field.
  ASSERT_EQ(w.cols_size(), 4);
  std::vector<std::pair<std::string, int32_t>> cols;
  // The full type keeps the declared upper case, unlike the base name used for classifying.
  for (auto& c : w.cols()) cols.emplace_back(c.fulltype(), c.formattype());
  EXPECT_EQ(cols, (std::vector<std::pair<std::string, int32_t>>{
                      {"BOOLEAN", static_cast<int32_t>(FieldFormatType::Boolean)},
                      {"DATETIME", static_cast<int32_t>(FieldFormatType::DateTime)},
                      {"BLOB", static_cast<int32_t>(FieldFormatType::Binary)},
                      {"TEXT", static_cast<int32_t>(FieldFormatType::Text)}}));
  ASSERT_EQ(w.rows_size(), 3);
  std::vector<std::vector<std::string>> shown;
  std::vector<std::vector<bool>> nulls;
  for (auto& r : w.rows()) {
    shown.emplace_back(r.cols().begin(), r.cols().end());
    nulls.emplace_back(r.nulls().begin(), r.nulls().end());
  }
  EXPECT_EQ(w.rows(0).rowid(), "1");
  EXPECT_EQ(w.rows(2).rowid(), "3");
  EXPECT_EQ(shown[0], (std::vector<std::string>{"1", "2024-03-01 08:09:10",
                                                "(blob:png)" + fileutil::FileSizeConvert(kPng.size() / 2), "A\\u00ffB"}));
  EXPECT_EQ(shown[1], (std::vector<std::string>{"0", "2024-03-01 08:09:10", "(blob)0B", ""}));
  // The NULL text cell has an empty string in the row, so only this flag tells it from a stored
  // empty text. The zero-length blob beside it is not flagged.
  EXPECT_EQ(nulls[1], (std::vector<bool>{false, false, false, true}));
  // The first cell is the NULL boolean, empty here and flagged below; the impossible month passes
  // through unchanged, as it does in the mapper's own test.
  EXPECT_EQ(shown[2], (std::vector<std::string>{"", "2024-13-01T08:09:10Z", "(blob:txt)68.4KB", "é"}));
  EXPECT_EQ(nulls[2], (std::vector<bool>{true, false, false, false}));
}

}  // namespace
}  // namespace tolvan::sqlite::mapper
