// The workbook, JSON and text exports on the test tab over MariaDB, through
// the page client, each file read back by another program: openpyxl and
// xlsx2csv for workbooks.
#include <gtest/gtest.h>

#include "core/common/testpeer/workbook.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

// 13 CJK characters and a digit: 40 bytes.
const std::string kCjk = "客户订单明细表客户订单明细1";

// A job's name is also its file name: "book.xlsx" leaves the export itself under that name and
// what the page saw in book.xlsx.json. The tests only read the tables, so they share one set made
// for the suite.
class WritersMariaDbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServeTestTab();
    // Orders and orders are two tables only where the server tells table names apart by case. The
    // doubled backslashes leave \t and \n for the server to turn into a real tab and line break.
    // '=1+2' is there to look like a formula.
    MariaDb::Shared().Sql("SET NAMES utf8mb4; CREATE DATABASE IF NOT EXISTS books CHARACTER SET utf8mb4; USE books;"
                          "CREATE TABLE `" + kCjk + "` (id INT PRIMARY KEY, name VARCHAR(50), born DATE, "
                          "  seen DATETIME, note TEXT) CHARACTER SET utf8mb4;"
                          "INSERT INTO `" + kCjk + "` VALUES (1, '王小明', '2024-02-29', '2024-02-29 23:59:58', NULL),"
                          "  (2, NULL, NULL, NULL, '=1+2'), (3, 'x\\ty', '1999-12-31', '2000-01-01 00:00:00', 'a\\nb');"
                          "CREATE TABLE Orders (id INT PRIMARY KEY, label VARCHAR(20));"
                          "INSERT INTO Orders VALUES (1, 'upper'), (2, 'upper');"
                          "CREATE TABLE orders (id INT PRIMARY KEY); INSERT INTO orders VALUES (7);"
                          "CREATE TABLE three (a INT PRIMARY KEY, b VARCHAR(10) NOT NULL, c DECIMAL(8,3));"
                          "INSERT INTO three VALUES (1, 'tab\\there', 1.5), (2, 'line\\nbreak', NULL);");
  }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("writers-mariadb"); }

  static Json Record() {
    auto& db = MariaDb::Shared();
    return {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}};
  }
  // In these tests type 1 asks for a workbook, 3 for text and 4 for the data dictionary. Keys in
  // more are merged last and replace those set here.
  static Json Tables(std::vector<std::string> names, int type, Json more = Json::object()) {
    Json r = {{"schema", "books"}, {"tables", names}, {"type", type}};
    r.update(more);
    return r;
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  Json Seen(const std::string& name) const { return testing::Seen(dir_->path(), name); }
  Json Book(const std::string& name) const { return Json::parse(testpeer::ReadWorkbook(Path(name))); }
  void Run(const Json& jobs) const { testing::RunJobs(Record(), dir_->path(), jobs); }

  std::unique_ptr<testpeer::TempDir> dir_;
};

const Json kOk = {{"code", 0}, {"reason", ""}};
// The reason stays empty on this failure; the texts are in the errors the page saw.
const Json kFailed = {{"code", 1}, {"reason", ""}};

// A sheet per table under RegenSheetName, equal names told apart, the
// header frozen and styled, NULLs empty, every row there; xlsx2csv reads
// each sheet.
TEST_F(WritersMariaDbPeerTest, WorkbookHasASheetPerTable) {
  Run({{{"kind", "exportTable"}, {"request", Tables({kCjk, "Orders", "orders"}, 1)}, {"name", "book.xlsx"}}});
  auto seen = Seen("book.xlsx");
  EXPECT_EQ(seen["close"], kOk) << seen["errors"].dump();
  Json book = Book("book.xlsx");
  ASSERT_EQ(book.size(), 3u);
  EXPECT_EQ(book[0]["name"], strutil::RegenSheetName(kCjk));
  // Pins the text itself, since the line above would follow a change in RegenSheetName. Of the 40
  // bytes, ten characters (30 bytes) and the ellipsis (3) are left, although 14 characters are
  // within the 31 a workbook allows.
  EXPECT_EQ(book[0]["name"], "客户订单明细表客户订…");
  EXPECT_EQ(book[1]["name"], "Orders");
  // Excel takes sheet names that differ by case alone as equal, so the second one gets a number.
  EXPECT_EQ(book[2]["name"], "orders (2)");
  const Json& s = book[0];
  EXPECT_EQ(s["freeze"], "A2");
  EXPECT_EQ(s["a1"]["fill"], "FF666666");
  // The header and three records.
  EXPECT_EQ(s["rows"].size(), 4u);
  EXPECT_EQ(s["rows"][0], Json({"id", "name", "born", "seen", "note"}));
  EXPECT_EQ(s["rows"][1], Json({"1", "王小明", "2024-02-29", "2024-02-29 23:59:58", nullptr}));
  EXPECT_EQ(s["rows"][2], Json({"2", nullptr, nullptr, nullptr, "=1+2"}));
  // Stored as a string, so a spreadsheet program shows =1+2 and doesn't calculate it.
  EXPECT_EQ(s["types"][2][4], "s");
  EXPECT_EQ(s["rows"][3][4], "a\nb");
  EXPECT_EQ(s["a2"]["fmt"], "##########");  // INT: ten digits
  EXPECT_EQ(book[1]["rows"].size(), 3u);
  EXPECT_EQ(book[2]["rows"], Json({{"id"}, {"7"}}));
  const std::vector<std::string> heads = {"id,name,born,seen,note", "id,label", "id"};
  for (int sheet = 1; sheet <= 3; sheet++) {
    // SheetCsv counts sheets from 1, heads from 0.
    const std::string csv = testpeer::SheetCsv(Path("book.xlsx"), sheet);
    EXPECT_EQ(csv.substr(0, csv.find('\n')), heads[sheet - 1]) << sheet;
  }
}

// Objects that all fail still give a workbook: one empty "Sheet1".
TEST_F(WritersMariaDbPeerTest, WorkbookOfFailedObjectsHasOneEmptySheet) {
  // continueOnError lets the second statement run after the first has failed, which is why two
  // errors are expected.
  Run({{{"kind", "exportSql"},
        {"request",
         {{"schema", "books"}, {"type", 1}, {"continueOnError", true}, {"sql", "SELECT * FROM nope1; SELECT * FROM nope2"}}},
        {"name", "failed.xlsx"}}});
  auto seen = Seen("failed.xlsx");
  EXPECT_EQ(seen["close"], kFailed);
  EXPECT_EQ(seen["errors"].size(), 2u) << seen["errors"].dump();
  Json book = Book("failed.xlsx");
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0]["name"], "Sheet1");
  EXPECT_EQ(book[0]["rows"], Json::array());
}

// With the property true every table's dictionary stacks on one sheet, a
// merged title row over each; "true" in quotes, or none, a sheet each.
TEST_F(WritersMariaDbPeerTest, DataDictionaryOnOneSheetOrASheetEach) {
  // The same tables three times, with the property as a boolean, as a string and left out; the
  // boolean alone joins the sheets.
  Run({{{"kind", "exportTable"}, {"request", Tables({kCjk, "three"}, 4, {{"property", true}})}, {"name", "one.xlsx"}},
       {{"kind", "exportTable"}, {"request", Tables({kCjk, "three"}, 4, {{"property", "true"}})}, {"name", "quoted.xlsx"}},
       {{"kind", "exportTable"}, {"request", Tables({kCjk, "three"}, 4)}, {"name", "none.xlsx"}}});
  EXPECT_EQ(Seen("one.xlsx")["close"], kOk) << Seen("one.xlsx")["errors"].dump();
  Json book = Book("one.xlsx");
  ASSERT_EQ(book.size(), 1u);
  const Json& s = book[0];
  // The first block takes 7 rows: title, header and the five columns of the first table. The
  // second title is therefore in row 8, with no blank row between, and its header and three
  // columns end at row 12.
  EXPECT_EQ(s["merged"], Json({"A1:F1", "A8:F8"}));
  ASSERT_EQ(s["rows"].size(), 12u);
  EXPECT_EQ(s["rows"][0][0], kCjk);
  EXPECT_EQ(s["rows"][1], Json({"PriKey", "Name", "FullType", "Length", "Scala", "Nullable"}));
  // The length is the ten digits an INT can have, not the 11 in the type's text.
  EXPECT_EQ(s["rows"][2], Json({"1", "id", "int(11)", "10", nullptr, "No"}));
  EXPECT_EQ(s["rows"][3], Json({nullptr, "name", "varchar(50)", "50", nullptr, "Yes"}));
  EXPECT_EQ(s["rows"][7][0], "three");
  EXPECT_EQ(s["rows"][8][0], "PriKey");
  EXPECT_EQ(s["rows"][11], Json({nullptr, "c", "decimal(8,3)", "8", "3", "Yes"}));
  for (const std::string name : {"quoted.xlsx", "none.xlsx"}) {
    Json each = Book(name);
    ASSERT_EQ(each.size(), 2u) << name;
    EXPECT_EQ(each[1]["name"], "three");
    // A header and three columns: a sheet of its own has no title row, as the sheet name already
    // tells the table.
    EXPECT_EQ(each[1]["rows"].size(), 4u);
    EXPECT_EQ(each[1]["merged"], Json::array());
  }
}

// Text: a name block before each table; a tab or line break in a value
// stays inside its field.
TEST_F(WritersMariaDbPeerTest, TextOfTwoTables) {
  Run({{{"kind", "exportTable"}, {"request", Tables({"three", "orders"}, 3)}, {"name", "two.txt"}},
       {{"kind", "exportTable"}, {"request", Tables({"three"}, 3)}, {"name", "three.txt"}}});
  EXPECT_EQ(Seen("two.txt")["close"], kOk);
  // There is no line of column names. NULL leaves an empty field after its tab, and 1.5 is written
  // with the three decimals of its DECIMAL(8,3) column. The tab and line break inside values come
  // out as a backslash and a letter.
  EXPECT_EQ(testing::ReadFile(Path("two.txt")),
            "-----------\r\nthree\r\n-----------\r\n1\ttab\\there\t1.500\r\n2\tline\\nbreak\t\r\n"
            "-----------\r\norders\r\n-----------\r\n7\r\n");
  // A single table gets no name block.
  EXPECT_EQ(testing::ReadFile(Path("three.txt")), "1\ttab\\there\t1.500\r\n2\tline\\nbreak\t\r\n");
}

}  // namespace
}  // namespace tolvan::testdialect
