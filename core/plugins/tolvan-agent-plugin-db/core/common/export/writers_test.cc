// The workbook, JSON and text writers over scripted providers. Workbooks are
// opened with openpyxl, a reader of its own, so what is checked is what a
// spreadsheet program gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tuple>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/workbook.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/test_sink.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/xlsx_book.h"

namespace tolvan::exports {
namespace {

using Json = nlohmann::json;
using F = mapper::FieldFormatType;


// One scripted column. The setters change it in place and return it by reference, so calls can be
// chained inside an initializer list, as in Col("id", F::Integer).Fmt("#####").
struct Col {
  Col(std::string n, F f = F::Text) : name(std::move(n)), format(f) {}
  Col& Rule(std::string type, std::string limitText = "") {
    ruleType = std::move(type);
    limit = std::move(limitText);
    return *this;
  }
  // Makes SetDataValidation throw for this column, whatever type Rule gave it.
  Col& Refuse() {
    refused = true;
    return *this;
  }
  Col& Fmt(std::string f) {
    numFmt = std::move(f);
    return *this;
  }
  Col& Comment(std::vector<CommentRun> runs) {
    comment = std::move(runs);
    return *this;
  }
  std::string name;
  F format = F::Text;
  // The template's rule: a type ("" any value) and its limit; refused: no rule.
  std::string ruleType, limit;
  bool refused = false;
  std::string numFmt;
  std::vector<CommentRun> comment;
};

// An object of scripted rows.
class Rows : public ExportProvider {
 public:
  Rows(std::string name, std::vector<Col> cols, std::vector<CellTexts> rows = {})
      : name_(std::move(name)), cols_(std::move(cols)), rows_(std::move(rows)) {}
  bool failInit = false;
  std::set<int64_t> failRows;  // reported and skipped
  int64_t generated = 0;       // rows made on the fly beyond rows_, one short cell each
  std::vector<DictCol> dictCols;
  std::vector<std::vector<std::string>> dictRows;
  // Counts Close calls. The tests ask for at least 1, not exactly 1, since a provider may be
  // closed more than once.
  int closes = 0;

  void Close() override { closes++; }
  // Feeds rows_ first, then the generated rows. For each index the context is tested and
  // progress(total, i) sent before the row itself, so a reader that gives up at row i has already
  // seen its progress. An error goes to errFn and, unless coe is set, ends the read.
  void ForEachData(const Context& ctx, bool coe, const RowFunc& fn, const RowProgressFunc& progress,
                   const ErrorFunc& errFn) override {
    const int64_t total = int64_t(rows_.size()) + generated;
    // One cell serves all generated rows, so a million of them need no storage.
    CellTexts one(1);
    for (int64_t i = 0; i < total; i++) {
      if (ctx.Done()) return errFn(CanceledExport());
      progress(total, i);
      if (failRows.count(i)) {
        // failRows holds indexes from 0 while the message counts from 1: index 0 is reported as
        // row 1.
        errFn(Error("row " + std::to_string(i + 1) + ": unreadable"));
        if (!coe) return;
        continue;
      }
      try {
        if (i < int64_t(rows_.size())) {
          fn(i, {}, rows_[i]);
        } else {
          one[0] = "g";
          fn(i, {}, one);
        }
      } catch (const StopReading&) {
        // A reader that wants no more rows throws StopReading; that is a normal end, so nothing is
        // reported.
        return;
      } catch (const std::exception& e) {
        errFn(e);
        if (!coe) return;
      }
    }
  }
  // Passes dictRows on in order without testing the context or catching anything, so an exception
  // from fn leaves this method.
  void ForEachDictData(const Context&, bool, const DictRowFunc& fn, const RowProgressFunc& progress,
                       const ErrorFunc&) override {
    for (size_t i = 0; i < dictRows.size(); i++) {
      progress(int64_t(dictRows.size()), int64_t(i));
      fn(int64_t(i), dictRows[i]);
    }
  }
  std::string GenDDLExtraSql() override { return ""; }
  std::string GenDDLSql(bool) override { return ""; }
  void GenDMLSql(const Context&, bool, bool, bool, const StatementFunc&, const RowProgressFunc&,
                 const ErrorFunc&) override {}
  std::string GenDMLSqlBeforeOrAfter(bool) override { return ""; }
  Cell GetCellText(const std::string&, const std::any&) override { return std::nullopt; }
  double GetColWidth(const std::string& c) override { return double(c.size()) * 1.2 + 5; }
  std::vector<std::string> GetCols() override {
    std::vector<std::string> out;
    for (const auto& c : cols_) out.push_back(c.name);
    return out;
  }
  sqlutil::Columns GetColumns() override { return {}; }
  std::vector<CommentRun> GetCommentFunc(const std::string& c) override { return col(c) ? col(c)->comment : std::vector<CommentRun>{}; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::vector<DictCol> GetDictCols() override { return dictCols; }
  // A name that is not in cols_ gives -1.
  int GetFormatType(const std::string& c) override { return col(c) ? int(col(c)->format) : -1; }
  std::string GetName() override { return name_; }
  void Init() override {
    if (failInit) throw Error("init " + name_ + " failed");
  }
  // Fills the rule from the column's script. A list gets the fixed items 0 and 1, another
  // non-empty type gets lessThanOrEqual with the limit in both formulas, and an empty type leaves
  // rule.type as the caller set it. An unknown column leaves the whole rule untouched.
  void SetDataValidation(const std::string& c, DataValidation& rule) override {
    const Col* k = col(c);
    if (!k) return;
    if (k->refused) throw Error("no rule");
    rule.allowBlank = true;
    if (k->ruleType == "list") {
      rule.type = "list";
      rule.list = {"0", "1"};
    } else if (!k->ruleType.empty()) {
      rule.type = k->ruleType;
      rule.op = "lessThanOrEqual";
      rule.formula1 = rule.formula2 = k->limit;
    }
  }
  void SetStyle(const std::string& c, CellStyle& style) override {
    if (const Col* k = col(c); k && !k->numFmt.empty()) style.numFmt = k->numFmt;
  }

 private:
  // Searches by exact name: the first of two equal names wins, and null means no such column,
  // which the callers above test for.
  const Col* col(const std::string& name) const {
    for (const auto& c : cols_)
      if (c.name == name) return &c;
    return nullptr;
  }
  std::string name_;
  std::vector<Col> cols_;
  std::vector<CellTexts> rows_;
};

using Step = std::tuple<int64_t, int64_t, std::string, int64_t, int64_t>;

// Runs one export and records what came out: the bytes in sink, the progress calls in steps, the
// error texts in errors. Nothing is cleared between runs, so each run gets a Job of its own.
struct Job {
  // Made up front so that a test can put another sink in its place before Run.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  // A step is the object count, the object's index and name, then the row total and the current
  // row, as the progress callback gets them.
  std::vector<Step> steps;
  std::vector<std::string> errors;

  void Run(Type type, const std::vector<ExportProviderPtr>& providers, bool coe = false, Property property = {},
           const Context& ctx = Context()) {
    Export(
        type, property, ctx, sink, coe,
        [this](int64_t l, int64_t i, const std::string& n, int64_t t, int64_t c) { steps.emplace_back(l, i, n, t, c); },
        providers, [this](const std::exception& e) { errors.push_back(e.what()); });
  }
};

// The reader takes a path, so the bytes go to a file first. The result is an array with one entry
// per sheet, in workbook order.
Json OpenWorkbook(const std::string& bytes) {
  testpeer::TempDir dir("writers");
  return Json::parse(testpeer::ReadWorkbook(dir.Write("book.xlsx", bytes)));
}

// A table with the single Integer column id. By default it holds one row, which the JSON tests
// expect as {"id":1}.
std::shared_ptr<Rows> Table(const std::string& name, std::vector<CellTexts> rows = {{Cell("1")}}) {
  return std::make_shared<Rows>(name, std::vector<Col>{{"id", F::Integer}}, std::move(rows));
}

// The same rows go out alone and beside a second object. Values follow the column's format: the
// Boolean texts true and 0 are expected as true and false, and 2.5 with blanks around it as a
// number. NaN, which JSON has no number for, stays a string, and NULL is null.
TEST(JsonExportTest, OneObjectIsABareArrayAndSeveralAreKeyed) {
  std::vector<Col> cols = {{"id", F::Integer}, {"say \"hi\"\n", F::Text}, {"ok", F::Boolean}, {"x", F::Number}};
  std::vector<CellTexts> rows = {{Cell("1"), Cell("a\tb"), Cell("true"), Cell("NaN")},
                                 {Cell("2"), std::nullopt, Cell("0"), Cell(" 2.5 ")}};
  {
    Job job;
    job.Run(Type::Json, {std::make_shared<Rows>("t", cols, rows)});
    EXPECT_EQ(job.sink->text,
              "[\r\n"
              "\t{\"id\":1,\"say \\\"hi\\\"\\n\":\"a\\tb\",\"ok\":true,\"x\":\"NaN\"}"
              "\t,{\"id\":2,\"say \\\"hi\\\"\\n\":null,\"ok\":false,\"x\":2.5}\r\n"
              "]");
    EXPECT_TRUE(job.errors.empty());
    EXPECT_EQ(job.sink->closes, 1);
  }
  Job job;
  job.Run(Type::Json, {std::make_shared<Rows>("a\"b", cols, rows), Table("second")});
  // The opening is 13 characters long: 3 for the brace and line end, 6 for the escaped key, 4 for
  // the colon, bracket and line end.
  EXPECT_EQ(job.sink->text.substr(0, 13), "{\r\n\"a\\\"b\":[\r\n");
  EXPECT_NE(job.sink->text.find("\r\n]" ",\r\n\"second\":[\r\n\t{\"id\":1}]\r\n}"), std::string::npos) << job.sink->text;
  // Parsing checks the escapes from the other side: the quote and the line break in the names must
  // come back as they went in.
  auto parsed = Json::parse(job.sink->text);
  EXPECT_EQ(parsed["a\"b"][0]["say \"hi\"\n"], "a\tb");
  EXPECT_EQ(parsed["second"][0]["id"], 1);
}

// Guards the commas. When the first row is skipped, the next one must not begin with a comma; when
// Init of the middle object fails, neither its key nor a stray comma may stay behind.
TEST(JsonExportTest, SkippedRowsAndObjectsLeaveValidJson) {
  auto first = Table("first", {{Cell("1")}, {Cell("2")}, {Cell("3")}});
  first->failRows = {0};  // the first row written is row 2
  auto broken = Table("broken");
  broken->failInit = true;
  Job job;
  job.Run(Type::Json, {first, broken, Table("last")}, true);
  auto parsed = Json::parse(job.sink->text);
  EXPECT_EQ(parsed, Json::parse(R"({"first":[{"id":2},{"id":3}],"last":[{"id":1}]})"));
  EXPECT_EQ(job.errors, (std::vector<std::string>{"row 1: unreadable", "init broken failed"}));
  // broken has to be closed even though its Init threw.
  EXPECT_EQ(broken->closes >= 1 && first->closes >= 1, true);
  // Without continueOnError the file ends at the failure, still parsable.
  Job stop;
  // broken still has failInit set, so the run ends at the second object and c must not appear.
  stop.Run(Type::Json, {Table("a"), broken, Table("c")});
  EXPECT_EQ(Json::parse(stop.sink->text), Json::parse(R"({"a":[{"id":1}]})"));
}

TEST(JsonExportTest, AFailedWriteIsReportedOnceAndEndsTheFile) {
  // Each table carries 20000 x 100 = 2,000,000 bytes of cell text, far more than the 100000 given
  // to the sink, so the first object is enough to make the output fail.
  std::vector<CellTexts> rows(20000, CellTexts{Cell(std::string(100, 'x'))});
  Job job;
  job.sink = std::make_shared<Sink>(100000);
  job.Run(Type::Json, {Table("a", rows), Table("b", rows)}, true);
  // One error although continueOnError is set and b was still to come: once the output is gone,
  // further objects could only repeat it.
  EXPECT_EQ(job.errors, std::vector<std::string>{"io: read/write on closed pipe"});
  EXPECT_EQ(job.sink->closes, 1);
}

// NULL in the first row and the empty text in the second both give an empty field, so the text
// format does not tell them apart. Tabs, line breaks and backslashes inside a cell are expected in
// escaped form, which keeps a row on one line.
TEST(TextExportTest, RowsAreLinesOfFieldsAndObjectsHaveNameBlocks) {
  std::vector<Col> cols = {{"a"}, {"b"}, {"c"}};
  std::vector<CellTexts> rows = {{Cell("x\ty"), std::nullopt, Cell("line\r\nnext \\ end")}, {Cell(""), Cell("2"), Cell("3")}};
  Job one;
  one.Run(Type::Txt, {std::make_shared<Rows>("t", cols, rows)});
  EXPECT_EQ(one.sink->text, "x\\ty\t\tline\\r\\nnext \\\\ end\r\n\t2\t3\r\n");
  Job two;
  two.Run(Type::Txt, {std::make_shared<Rows>("t", cols, rows), Table("u")});
  // The name block takes 11 + 2 + 1 + 2 + 11 + 2 = 29 characters, so the 30th is the first of the
  // data.
  EXPECT_EQ(two.sink->text.substr(0, 30), "-----------\r\nt\r\n-----------\r\nx");
  EXPECT_NE(two.sink->text.find("\t3\r\n-----------\r\nu\r\n-----------\r\n1\r\n"), std::string::npos);
}

// Seven objects go in and six sheets are expected: bad:name has a colon, which a sheet name may
// not contain, and with continueOnError that costs only its own object. The three spellings of
// orders need distinct names because spreadsheet programs compare sheet names without case.
TEST(XlsxExportTest, SheetsCellsAndLook) {
  const std::string cjk = "订单明细表订单明细表订单明细表订";  // 16 characters, 48 bytes
  const std::string huge = std::string(40000, 'h');
  std::vector<Col> cols = {Col("id", F::Integer).Fmt("#####"), Col("note"), Col("when", F::DateTime)};
  std::vector<CellTexts> rows = {
      {Cell("1"), std::nullopt, Cell("2024-02-29 10:00:00")},
      {Cell("2"), Cell("=HYPERLINK(\"http://x\")"), Cell("")},
      {Cell("3"), Cell("客户 🍣 \"q\" <b>&amp;"), Cell("@SUM(A1)")},
      {Cell("4"), Cell(huge), Cell(std::string("ctl\x01\x1f end"))},
      {Cell("5"), Cell(std::string("bad \xff\xfe utf8")), Cell("+1")},
  };
  auto orders = std::make_shared<Rows>("Orders", cols, rows);
  auto bad = Table("bad:name");
  Job job;
  job.Run(Type::Xlsx,
          {orders, Table("orders"), Table(std::string(31, 'n')), Table(std::string(32, 'm')), Table(cjk), bad,
           Table("ORDERS")},
          true);
  ASSERT_EQ(job.errors.size(), 2u) << ::testing::PrintToString(job.errors);
  // A cut cell is reported, yet its sheet and row are kept.
  EXPECT_EQ(job.errors[0], "Orders: 1 cells of column note were cut to 32767 characters");
  EXPECT_NE(job.errors[1].find("invalid"), std::string::npos) << job.errors[1];
  Json book = OpenWorkbook(job.sink->text);
  std::vector<std::string> names;
  for (const auto& s : book) names.push_back(s["name"]);
  // 31 letters n fit, while 32 letters m become 30 and an ellipsis. The CJK name keeps 10 of its
  // 16 characters, which is 10 x 3 = 30 bytes, so the expected cut goes by bytes. The last name
  // finds (2) taken and gets (3).
  EXPECT_EQ(names, (std::vector<std::string>{"Orders", "orders (2)", std::string(31, 'n'),
                                             std::string(30, 'm') + "…", "订单明细表订单明细表" "…",
                                             "ORDERS (3)"}));
  const Json& s = book[0];
  EXPECT_EQ(s["freeze"], "A2");
  EXPECT_EQ(s["rows"][0], Json::parse(R"(["id","note","when"])"));
  EXPECT_EQ(s["a1"]["fill"], "FF666666");
  EXPECT_EQ(s["a1"]["font"], "FFFFFFFF");
  EXPECT_EQ(s["a1"]["border"], Json::parse(R"(["thin","FF111111"])"));
  EXPECT_EQ(s["a1"]["h"], "center");
  EXPECT_EQ(s["a1"]["v"], "center");
  EXPECT_EQ(s["a1"]["locked"], true);
  EXPECT_EQ(s["a2"]["fmt"], "#####");
  // The fill belongs to the header; a data cell must have none.
  EXPECT_EQ(s["a2"]["fill"], nullptr);
  // Heights are keyed by the spreadsheet's row number, which starts at 1: the header is 25 high, a
  // data row 20.
  EXPECT_EQ(s["heights"]["1"], 25);
  EXPECT_EQ(s["heights"]["2"], 20);
  // Every cell is text, NULL an empty cell; formula-like texts stay text.
  EXPECT_EQ(s["rows"][1], Json::parse(R"(["1",null,"2024-02-29 10:00:00"])"));
  EXPECT_EQ(s["rows"][2][1], "=HYPERLINK(\"http://x\")");
  // Type s marks a string cell; a formula would read back with another type.
  EXPECT_EQ(s["types"][2][1], "s");
  EXPECT_EQ(s["rows"][3][1], "客户 🍣 \"q\" <b>&amp;");
  EXPECT_EQ(s["rows"][3][2], "@SUM(A1)");
  EXPECT_EQ(s["rows"][4][1], std::string(32767, 'h'));
  // Control characters, which XML cannot carry, travel in the workbook's own
  // escape, which spreadsheet programs decode (this reader leaves it).
  EXPECT_EQ(s["rows"][4][2], "ctl_x0001__x001F_ end");
  // Each invalid byte becomes its own U+FFFD, so two bytes give two replacement characters.
  EXPECT_EQ(s["rows"][5][1], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8");
  EXPECT_EQ(s["rows"][5][2], "+1");
  EXPECT_EQ(orders->closes >= 1, true);
}

TEST(XlsxExportTest, CellsAreCutOnCharactersAtTheSpreadsheetLimit) {
  std::string scratch;
  bool cut = false;
  // A character beyond the basic plane counts twice; none is split.
  const std::string emoji = "🍣";
  std::string text;
  // 16384 x 2 = 32768 units, one over the limit of 32767. After 16383 characters 32766 units are
  // used and the next pair does not fit, so the result ends one unit short of the limit.
  for (int i = 0; i < 16384; i++) text += emoji;
  const std::string& r = xlsx::CellText(text, scratch, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(r.size(), 16383u * 4);
  // 1 + 32766 = 32767 units is exactly the limit, although the text has 1 + 32766 x 3 = 98299
  // bytes; a test on bytes alone would cut it.
  const std::string cjk = std::string("a") + [] {
    std::string s;
    for (int i = 0; i < 32766; i++) s += "字";
    return s;
  }();
  // Compares addresses: a text that needs no change must come back as the same object, not as a
  // copy in scratch.
  EXPECT_EQ(&xlsx::CellText(cjk, scratch, cut), &cjk);
  EXPECT_FALSE(cut);
  EXPECT_EQ(xlsx::ColumnLetters(0), "A");
  EXPECT_EQ(xlsx::ColumnLetters(25), "Z");
  EXPECT_EQ(xlsx::ColumnLetters(26), "AA");
  // The last column of a sheet: 16384 columns, counted from 0.
  EXPECT_EQ(xlsx::ColumnLetters(16383), "XFD");
}

TEST(XlsxExportTest, FailuresWithAndWithoutContinueOnError) {
  auto failing = [] {
    auto t = Table("t");
    t->failInit = true;
    return t;
  };
  // Every object failed: still a workbook, with one empty sheet.
  Job all;
  all.Run(Type::Xlsx, {failing(), failing()}, true);
  EXPECT_EQ(all.errors.size(), 2u);
  Json book = OpenWorkbook(all.sink->text);
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0]["name"], "Sheet1");
  // Without continueOnError the workbook is not written; the stream ends.
  Job stop;
  stop.Run(Type::Xlsx, {Table("a"), failing(), Table("c")});
  EXPECT_EQ(stop.errors, std::vector<std::string>{"init t failed"});
  // a comes before the failure, yet nothing of it may reach the sink, since half a workbook could
  // not be opened.
  EXPECT_EQ(stop.sink->text, "");
  EXPECT_EQ(stop.sink->closes, 1);
  // A cancelled job: reported once, no workbook.
  auto [ctx, cancel] = WithCancel(Context());
  // Canceled before Run, so no object may start, and two tables must still give only one error.
  cancel();
  Job canceled;
  canceled.Run(Type::Xlsx, {Table("a"), Table("b")}, true, {}, ctx);
  EXPECT_EQ(canceled.errors, std::vector<std::string>{"canceled"});
  EXPECT_EQ(canceled.sink->text, "");
}

TEST(XlsxExportTest, AFullSheetEndsItsObjectWithAnError) {
  auto big = Table("big", {});
  // The header takes row 1 and leaves 1048575 rows for data, so the last generated row, index
  // 1048575, has no place.
  big->generated = xlsx::kMaxRows;  // one more than fits below the header
  Job job;
  job.Run(Type::Xlsx, {big, Table("after")}, true);
  ASSERT_EQ(job.errors.size(), 1u);
  EXPECT_EQ(job.errors[0], "sheet big is full: row 1048576 of big and the rows after it do not fit in 1048576 rows");
  EXPECT_FALSE(job.sink->text.empty());
  // The progress saw the object stop at that row, and the next one go on.
  EXPECT_EQ(job.steps.back(), Step(2, 1, "after", 1, 0));
}

// The columns cover the outcomes of SetDataValidation: an exception, a list, two limits and no
// type. errors must stay empty, so a refused rule only leaves its column without one.
TEST(TemplateExportTest, HeaderRulesCommentsAndFormats) {
  std::vector<Col> cols = {
      Col("id", F::Integer).Refuse().Fmt("#####").Comment(
          {{"PriKey1\n", "FF9900"}, {"FullType:", "666666"}, {"int\n", "0066FF"}}),
      Col("flag", F::Boolean).Rule("list"),
      Col("name").Rule("textLength", "100").Fmt("@"),
      Col("at", F::Time).Rule("time", "8"),
      Col("any"),
  };
  auto t = std::make_shared<Rows>(std::string(40, 't'), cols);
  Job job;
  job.Run(Type::Template, {t, Table("second")});
  EXPECT_TRUE(job.errors.empty()) << ::testing::PrintToString(job.errors);
  // A template has no rows to count, so an object is expected to report 0 of 1 and then 1 of 1.
  EXPECT_EQ(job.steps.front(), Step(2, 0, std::string(40, 't'), 1, 0));
  EXPECT_EQ(job.steps[1], Step(2, 0, std::string(40, 't'), 1, 1));
  Json book = OpenWorkbook(job.sink->text);
  ASSERT_EQ(book.size(), 2u);
  const Json& s = book[0];
  EXPECT_EQ(s["name"], std::string(30, 't') + "…");
  EXPECT_EQ(s["freeze"], "A2");
  EXPECT_EQ(s["rows"], Json::parse(R"([["id","flag","name","at","any"]])"));
  EXPECT_EQ(s["a1"]["fill"], "FF666666");
  EXPECT_EQ(s["heights"]["1"], 25);
  // A rule that allows any value is no rule in the file.
  Json rules = Json::array();
  for (const auto& r : s["rules"]) rules.push_back({r["range"], r["type"], r["op"], r["f1"], r["error"]});
  // Rules begin at row 2, below the header, and reach the last row of the sheet. The list items
  // are one quoted text joined by a comma, and a list has no operator, hence the null.
  EXPECT_EQ(rules, Json::parse(R"([["B2:B1048576","list",null,"\"0,1\"",true],
                                   ["C2:C1048576","textLength","lessThanOrEqual","100",true],
                                   ["D2:D1048576","time","lessThanOrEqual","8",true]])"))
      << s["rules"].dump();
  // The runs are joined with nothing between them; the line breaks are part of the runs.
  EXPECT_EQ(s["comments"]["A1"]["text"], "PriKey1\nFullType:int\n");
  EXPECT_EQ(s["comments"]["A1"]["author"], "Tolvan\n");
  EXPECT_EQ(s["comments"].size(), 1u);
  EXPECT_EQ(s["colfmt"]["A"], "#####");
  EXPECT_EQ(s["colfmt"]["C"], "@");
}

// Stacked, an object takes a merged title, a header and its rows. Object a needs 1 + 1 + 5 = 7
// rows, so b starts at row 8 and ends at 7 + 1 + 1 + 3 = 12.
TEST(DataDictExportTest, OneSheetStacksTheObjects) {
  auto dict = [](const std::string& name, int cols, int rows) {
    auto t = Table(name);
    for (int c = 0; c < cols; c++) t->dictCols.push_back({"C" + std::to_string(c), 10});
    for (int r = 0; r < rows; r++) {
      // The first cell counts rows from 1 and the others carry the index from 0, so the first row
      // of a is 1, a0, a0, a0.
      std::vector<std::string> row = {std::to_string(r + 1)};
      for (int c = 1; c < cols; c++) row.push_back(name + std::to_string(r));
      t->dictRows.push_back(row);
    }
    return t;
  };
  Job one;
  one.Run(Type::DataDict, {dict("a", 4, 5), dict("b", 4, 3)}, false, Property(true));
  EXPECT_TRUE(one.errors.empty());
  Json book = OpenWorkbook(one.sink->text);
  ASSERT_EQ(book.size(), 1u);
  const Json& s = book[0];
  EXPECT_EQ(s["name"], "Sheet1");
  EXPECT_EQ(s["merged"], Json::parse(R"(["A1:D1","A8:D8"])"));
  ASSERT_EQ(s["rows"].size(), 12u);
  EXPECT_EQ(s["rows"][0][0], "a");
  EXPECT_EQ(s["rows"][1], Json::parse(R"(["C0","C1","C2","C3"])"));
  EXPECT_EQ(s["rows"][2], Json::parse(R"(["1","a0","a0","a0"])"));
  EXPECT_EQ(s["rows"][6][0], "5");
  EXPECT_EQ(s["rows"][7][0], "b");
  EXPECT_EQ(s["rows"][8][0], "C0");
  EXPECT_EQ(s["rows"][11], Json::parse(R"(["3","b2","b2","b2"])"));
  EXPECT_EQ(s["heights"]["1"], 30);
  EXPECT_EQ(s["heights"]["2"], 25);
  EXPECT_EQ(s["heights"]["3"], 20);
  EXPECT_EQ(s["a1"]["fill"], "FF666666");
  // Without the flag: a sheet per object, each from row 1, headers in 999999.
  Job each;
  each.Run(Type::DataDict, {dict("a", 4, 5), dict("b", 4, 3)}, false, Property(false));
  book = OpenWorkbook(each.sink->text);
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[1]["name"], "b");
  // No title row here: the header and 3 rows make 4, and nothing is merged.
  EXPECT_EQ(book[1]["rows"].size(), 4u);
  EXPECT_EQ(book[1]["merged"], Json::array());
  EXPECT_EQ(book[1]["a1"]["fill"], "FF999999");
}

}  // namespace
}  // namespace tolvan::exports
