// The workbook reader over workbooks made by the export writer and by hand:
// cells by reference, shared and inline strings, booleans, dates of both
// systems, and files that must be refused.
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/xlsx_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::imports::xlsx {
namespace {

class StringReader : public myioutil::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  size_t Read(void* p, size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::memcpy(p, s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::string xlsxColumn(int c) { return std::string(1, char('A' + c)); }

// A zip of the given parts.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  testpeer::TempDir dir("xlsx-reader");
  const std::string path = dir.path() + "/book.xlsx";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : parts) {
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kRels = R"(<?xml version="1.0"?><Relationships xmlns="x">
<Relationship Id="rId1" Type="http://x/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="http://x/sharedStrings" Target="sharedStrings.xml"/>
<Relationship Id="rId3" Type="http://x/styles" Target="/xl/styles.xml"/></Relationships>)";

std::string Book(bool date1904) {
  return std::string(R"(<?xml version="1.0"?><workbook xmlns:r="r"><workbookPr date1904=")") + (date1904 ? "1" : "0") +
         R"("/><sheets><sheet name="数据" sheetId="1" r:id="rId1"/></sheets></workbook>)";
}

const char* kStyles = R"(<?xml version="1.0"?><styleSheet><numFmts count="1">
<numFmt numFmtId="164" formatCode="yyyy\-mm\-dd&quot;h&quot;"/></numFmts>
<cellStyleXfs><xf numFmtId="22"/></cellStyleXfs>
<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="21"/><xf numFmtId="22"/><xf numFmtId="2"/></cellXfs></styleSheet>)";

const char* kShared = R"(<?xml version="1.0"?><sst><si><t>head</t></si>
<si><r><t>客</t></r><r><t>户</t></r><rPh><t>ふりがな</t></rPh></si></sst>)";

const char* kSheet = R"(<?xml version="1.0"?><worksheet><sheetData>
<row r="1"><c r="A1" t="s"><v>0</v></c></row>
<row r="2"><c r="A2" t="s"><v>1</v></c><c r="C2" t="b"><v>1</v></c><c r="D2" s="1"><v>60</v></c>
  <c r="E2" s="2"><v>0.5</v></c><c r="F2" s="3"><v>45351.75</v></c><c r="G2" s="4"><v>1.50</v></c>
  <c r="H2" t="inlineStr"><is><t>in &amp; line</t></is></c><c r="I2" t="str"><f>A1</f><v>cached</v></c></row>
<row r="3"/>
<row r="4"><c r="B4"><v>7</v></c></row>
</sheetData></worksheet>)";

std::vector<std::vector<std::string>> AllRows(Workbook& book, const std::string& sheet) {
  auto rows = book.Rows(sheet);
  std::vector<std::vector<std::string>> out;
  while (rows->Next()) out.push_back(rows->Cells());
  return out;
}

TEST(XlsxReaderTest, CellsByReferenceWithTheirTexts) {
  StringReader in(Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", Book(false)},
                       {"xl/styles.xml", kStyles}, {"xl/sharedStrings.xml", kShared},
                       {"xl/worksheets/sheet1.xml", kSheet}}));
  auto book = Workbook::Open(in);
  EXPECT_EQ(book->SheetNames(), std::vector<std::string>{"数据"});
  using Row = std::vector<std::string>;
  auto rows = AllRows(*book, "数据");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Row{"head"});
  // 60 is 1900-02-29 to the 1900 system, a day that never was: it reads as
  // the 28th, so that a date column takes it.
  EXPECT_EQ(rows[1], (Row{"客户", "", "1", "1900-02-28", "12:00:00", "2024-02-29 18:00:00", "1.50", "in & line",
                          "cached"}));
  EXPECT_EQ(rows[2], Row{});
  EXPECT_EQ(rows[3], (Row{"", "7"}));
  EXPECT_THROW(book->Rows("nope"), Error);
}

TEST(XlsxReaderTest, TheSharedStringCountIsOnlyAHint) {
  // The table is reserved from the count: a count that lies must neither
  // fail the workbook nor reserve beyond what the part can hold.
  for (const char* count : {"-1", "0", "99999999999999999999", "x"}) {
    const std::string shared = std::string(R"(<?xml version="1.0"?><sst uniqueCount=")") + count +
                               R"("><si><t>head</t></si><si><t>客户</t></si></sst>)";
    StringReader in(Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", Book(false)},
                         {"xl/styles.xml", kStyles}, {"xl/sharedStrings.xml", shared},
                         {"xl/worksheets/sheet1.xml", kSheet}}));
    auto book = Workbook::Open(in);
    auto rows = AllRows(*book, "数据");
    ASSERT_EQ(rows.size(), 4u) << count;
    EXPECT_EQ(rows[0], std::vector<std::string>{"head"}) << count;
    EXPECT_EQ(rows[1][0], "客户") << count;
  }
}

TEST(XlsxReaderTest, SharedStringsAreReadBesideTheSheet) {
  // A table well beyond the first chunk the opening reads: the cells wait
  // for their strings, first to last or last first; a part damaged after
  // the opening fails the cells past the damage only; a workbook closed
  // while its strings are still read closes cleanly.
  const int n = 20000;
  std::string table = R"(<?xml version="1.0"?><sst>)";
  for (int i = 0; i < n; i++) table += "<si><t>text " + std::to_string(i) + " 文字</t></si>";
  const std::string damaged = table.substr(0, table.size() * 3 / 4) + "<si><t>broken</x></si></sst>";
  table += "</sst>";
  auto sheet = [&](bool lastFirst) {
    std::string out = R"(<?xml version="1.0"?><worksheet><sheetData>)";
    for (int r = 0; r < n; r++) {
      const int i = lastFirst ? n - 1 - r : r;
      out += "<row><c t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
    }
    return out + "</sheetData></worksheet>";
  };
  auto book = [&](const std::string& strings, bool lastFirst) {
    return Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", Book(false)},
                {"xl/styles.xml", kStyles}, {"xl/sharedStrings.xml", strings},
                {"xl/worksheets/sheet1.xml", sheet(lastFirst)}});
  };
  for (bool lastFirst : {false, true}) {
    StringReader in(book(table, lastFirst));
    auto rows = AllRows(*Workbook::Open(in), "数据");
    ASSERT_EQ(rows.size(), size_t(n)) << lastFirst;
    for (int r = 0; r < n; r++) {
      const int i = lastFirst ? n - 1 - r : r;
      ASSERT_EQ(rows[size_t(r)], std::vector<std::string>{"text " + std::to_string(i) + " 文字"}) << r;
    }
  }
  {
    StringReader in(book(damaged, false));
    auto wb = Workbook::Open(in);
    auto rows = wb->Rows("数据");
    int read = 0;
    try {
      while (rows->Next()) read++;
      ADD_FAILURE() << "the damaged table was read whole";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("xl/sharedStrings.xml"), std::string::npos) << e.what();
    }
    EXPECT_GT(read, n / 2);
    EXPECT_LT(read, n);
  }
  testpeer::TempDir tmp("xlsx-closed");
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (int i = 0; i < 5; i++) {
    StringReader in(book(table, false));
    Workbook::Open(in).reset();
  }
  if (was) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The rows of the sheet, or the error that ended them, with "|" between
// cells and a line per row.
std::string SheetText(const std::string& sheet) {
  StringReader in(Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", Book(false)},
                       {"xl/styles.xml", kStyles}, {"xl/sharedStrings.xml", kShared},
                       {"xl/worksheets/sheet1.xml", sheet}}));
  auto book = Workbook::Open(in);
  auto rows = book->Rows("数据");
  std::string out;
  try {
    while (rows->Next()) {
      for (const auto& c : rows->Cells()) out += c + "|";
      out += "\n";
    }
  } catch (const Error& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

TEST(XlsxReaderTest, PlainRowsReadAsTheXmlParserReadsThem) {
  // Each body once as it stands, where its plain rows are read straight
  // from the bytes, and once behind a comment, which leaves the whole part
  // to the XML parser: both give the same rows, or fail with the same
  // text (line numbers included).
  struct Case {
    std::string name, rows, expected;
  };
  const std::vector<Case> cases = {
      {"plain forms",
       R"(<row r="1" spans="1:3"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>-1.5E3</v></c><c r="D1" t="b"><v>0</v></c></row>)"
       R"(<row r='2'><c t="inlineStr"><is><t xml:space="preserve"> a &amp; b &lt;&gt; "q" &apos;</t></is></c><c/><c r="E2" s="1"><v>60</v></c></row>)"
       "<row r=\"3\"/><row>\n<c r=\"B4\" t=\"n\">\n<v>7</v>\n</c>\n</row>",
       "head|-1.5E3||0|\n a & b <> \"q\" '||||1900-02-28|\n\n|7|\n"},
      {"forms the parser reads",
       R"(<row><c r="A1" t="str"><f>B1</f><v>cached</v></c></row>)"
       R"(<row><c t="inlineStr"><is><r><t>ri</t></r><r><t>ch</t></r></is></c></row>)"
       R"(<row><c><v>&#49;2</v></c><c t="inlineStr"><is><t>文字</t></is></c></row>)"
       R"(<row><c><v><![CDATA[5<6]]></v></c><!-- a note --></row>)"
       "<row>\t<c\tr=\"B5\"><v>a\r\nb</v></c></row>"
       R"(<x:row xmlns:x="x"><x:c><x:v>9</x:v></x:c></x:row>)"
       R"(<row><c r="A7"><v>1</v></c></row>)",
       "cached|\nrich|\n12|文字|\n5<6|\n|a\nb|\n9|\n1|\n"},
      {"a shared string that is not there", R"(<row><c t="s"><v>1</v></c></row><row><c t="s"><v>2</v></c></row>)",
       "error: shared string 2 does not exist"},
      {"an index that is no number", R"(<row><c t="s"><v> </v></c></row>)", "error: invalid shared string index  "},
      {"a mismatched tag after plain rows", "<row><c><v>1</v></c></row>\n<row><c><v>2</v></c></row>\n\n<row><c><v>3</v></d></row>",
       "error: part xl/worksheets/sheet1.xml: mismatched tag at line 5"},
      {"an attribute twice", "<row>\n<c r=\"A1\" r=\"B1\"><v>1</v></c></row>",
       "error: part xl/worksheets/sheet1.xml: duplicate attribute at line 3"},
      {"an undefined entity", "<row><c><v>&nope;</v></c></row>",
       "error: part xl/worksheets/sheet1.xml: undefined entity at line 2"},
      {"a section end in text", "<row><c><v>a]]>b</v></c></row>",
       "error: part xl/worksheets/sheet1.xml: not well-formed (invalid token) at line 2"},
      {"a control character", "<row><c><v>a\x01</v></c></row>",
       "error: part xl/worksheets/sheet1.xml: not well-formed (invalid token) at line 2"},
      {"a cut row", "<row><c><v>1</v></c></row><row><c><v>2</v>",
       "1|\nerror: part xl/worksheets/sheet1.xml: no element found at line 2"},
  };
  for (const auto& c : cases) {
    const std::string body = "<sheetData>\n" + c.rows;
    const std::string end = c.name == "a cut row" ? "" : "</sheetData></worksheet>";
    const std::string plain = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet>)" + body + end;
    const std::string parsed = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet><!-- -->)" + body + end;
    EXPECT_EQ(SheetText(plain), c.expected) << c.name;
    EXPECT_EQ(SheetText(parsed), c.expected) << c.name << " (parser alone)";
  }
}

TEST(XlsxReaderTest, PlainRowsAcrossChunksAndParsedRowsBetweenThem) {
  // Rows well beyond one chunk of the part, so that rows, tags, texts and
  // entities are cut at every place by the chunks' ends; every seventh row
  // holds a formula, which only the XML parser reads.
  std::string sheet = R"(<?xml version="1.0"?><worksheet><sheetData>)";
  std::string expected;
  for (int r = 1; r <= 6000; r++) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"C" + n +
             "\"><v>" + n + ".25</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>t&amp;" + n + "</t></is></c>";
    if (r % 7 == 0) sheet += "<c r=\"E" + n + "\"><f>A1</f><v>" + n + "</v></c>";
    sheet += "</row>\n";
    expected += std::string(r % 2 ? "客户" : "head") + "||" + n + ".25|t&" + n + "|" + (r % 7 == 0 ? n + "|" : "") + "\n";
  }
  sheet += "</sheetData></worksheet>";
  EXPECT_EQ(SheetText(sheet), expected);
}

TEST(XlsxReaderTest, DateSerialsOfBothSystems) {
  EXPECT_EQ(SerialText(1, DateKind::Date, false), "1900-01-01");
  EXPECT_EQ(SerialText(61, DateKind::Date, false), "1900-03-01");
  EXPECT_EQ(SerialText(45351, DateKind::Date, false), "2024-02-29");
  EXPECT_EQ(SerialText(0, DateKind::Date, true), "1904-01-01");
  EXPECT_EQ(SerialText(43889, DateKind::Date, true), "2024-02-29");
  EXPECT_EQ(SerialText(0.99999, DateKind::Time, false), "23:59:59");
  EXPECT_EQ(SerialText(45351.5, DateKind::DateTime, false), "2024-02-29 12:00:00");
  EXPECT_EQ(FormatKind(0, ""), DateKind::None);
  EXPECT_EQ(FormatKind(14, ""), DateKind::Date);
  EXPECT_EQ(FormatKind(164, "[Red]0.00"), DateKind::None);
  EXPECT_EQ(FormatKind(164, "\"day\" 0"), DateKind::None);
  EXPECT_EQ(FormatKind(164, "[h]:mm"), DateKind::Time);
  EXPECT_EQ(FormatKind(164, "yyyy-MM-DD HH:mm:ss"), DateKind::DateTime);
}

TEST(XlsxReaderTest, HostileFilesAreRefused) {
  struct Case {
    std::string name, bytes, error;
  };
  const std::string bomb(8 << 20, 'a');
  std::vector<Case> cases = {
      {"not a zip", "just text", "Not a zip archive"},
      {"no workbook", Zip({{"xl/_rels/workbook.xml.rels", kRels}}), "missing part xl/workbook.xml"},
      {"a DTD", Zip({{"xl/_rels/workbook.xml.rels", kRels},
                     {"xl/workbook.xml", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"b\">]><workbook/>"}}),
       "part xl/workbook.xml declares a DTD"},
      // The strings are read in the background, but their refusal still
      // comes at the opening.
      {"a DTD in the strings", Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", Book(false)},
                                    {"xl/sharedStrings.xml", "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a \"b\">]><sst/>"}}),
       "part xl/sharedStrings.xml declares a DTD"},
      {"a bomb", Zip({{"xl/_rels/workbook.xml.rels", kRels}, {"xl/workbook.xml", bomb}}),
       "part xl/workbook.xml unpacks to more than 200 times its packed size"},
  };
  // The upload's copy goes with the refusal: the readers spool into a
  // temporary folder of this test's own.
  testpeer::TempDir tmp("xlsx-refused");
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  for (const auto& c : cases) {
    StringReader in(c.bytes);
    try {
      Workbook::Open(in);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.name << ": the upload's copy was left";
  }
  if (was) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}


// A workbook of one sheet, "t".
std::string OneSheetBook(const std::string& sheet) {
  return Zip({{"xl/_rels/workbook.xml.rels",
               R"(<?xml version="1.0"?><Relationships xmlns="x"><Relationship Id="rId1" )"
               R"(Type="http://x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
              {"xl/workbook.xml", R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets>)"
                                  R"(<sheet name="t" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
              {"xl/worksheets/sheet1.xml", sheet}});
}

// Records the batches of a workbook import.
class BatchRecorder : public ImportProvider {
 public:
  explicit BatchRecorder(DBType type) : type_(type) {}
  void BatchExecSqlAsync(const Context&, std::vector<std::string>, bool, const ErrorFunc&, const DoneFunc& done) override {
    done();
  }
  void Close() override {}
  void ExecSql(const Context&, const std::string&) override {}
  DBType GetDBType() override { return type_; }
  std::string GetName() override { return "t"; }
  void Init() override {}
  void Insert(const Context&, const std::vector<TextRow>& rows, bool) override { batches.push_back(rows); }
  void InsertAsync(const Context& ctx, std::vector<TextRow> rows, bool orUpdate, const ErrorFunc&,
                   const DoneFunc& done) override {
    Insert(ctx, rows, orUpdate);
    done();
  }
  std::vector<std::vector<TextRow>> batches;

 private:
  DBType type_;
};

TEST(XlsxImportTest, BatchesStayWithinTheValuesOfOneStatement) {
  // A short first row, then wide ones: the batch size must not be taken
  // from the first row (SQL Server binds at most 2000 values).
  sqlutil::testdialects::RegisterTestMappers();
  std::string sheet = R"(<?xml version="1.0"?><worksheet><sheetData><row r="1"><c r="A1"><v>0</v></c></row>)"
                      R"(<row r="2"><c r="A2"><v>1</v></c></row>)";
  const int wide = 300;
  for (int r = 3; r < 3 + wide; r++) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 10; c++) sheet += "<c r=\"" + xlsxColumn(c) + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::string bytes = OneSheetBook(sheet);
  for (bool async : {false, true}) {
    auto recorder = std::make_shared<BatchRecorder>(DBType::SqlServer);
    std::vector<std::string> errors;
    ImportXlsx(Context::Background(), false, true, async, int64_t(bytes.size()), std::make_shared<StringReader>(bytes),
               [&](const std::vector<std::string>&) { return std::vector<ImportProviderPtr>{recorder}; }, false,
               nullptr, [&](const std::exception& e) { errors.push_back(e.what()); });
    EXPECT_TRUE(errors.empty()) << errors[0];
    size_t rows = 0;
    for (const auto& b : recorder->batches) {
      size_t values = 0;
      for (const auto& r : b) values += r.size();
      EXPECT_LE(values, 2000u) << b.size() << " rows";
      rows += b.size();
    }
    EXPECT_EQ(rows, size_t(1 + wide)) << async;
    ASSERT_FALSE(recorder->batches.empty());
    EXPECT_EQ(recorder->batches[0][0], TextRow{"1"});
    EXPECT_EQ(recorder->batches.back().back()[9], std::to_string(2 + wide));
  }
}
// Notes which batches ran, fails the run or the build of one where asked,
// and holds the first batch's run until the next batch is built.
class OrderRecorder : public ImportProvider {
 public:
  OrderRecorder(int failRun, int failBuild) : failRun_(failRun), failBuild_(failBuild) {}
  void BatchExecSqlAsync(const Context&, std::vector<std::string>, bool, const ErrorFunc&, const DoneFunc& done) override {
    done();
  }
  void Close() override {}
  void ExecSql(const Context&, const std::string&) override {}
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetName() override { return "t"; }
  void Init() override {}
  void Insert(const Context&, const std::vector<TextRow>&, bool) override { ADD_FAILURE() << "not in two steps"; }
  void InsertAsync(const Context&, std::vector<TextRow>, bool, const ErrorFunc&, const DoneFunc& done) override {
    ADD_FAILURE() << "in the background";
    done();
  }
  PreparedInsert PrepareInsert(std::vector<TextRow> rows, bool) override {
    int k;
    {
      std::lock_guard l(mu_);
      k = built_++;
      cv_.notify_all();
    }
    if (k == failBuild_) throw Error("batch " + std::to_string(k) + " cannot be built");
    PreparedInsert p;
    p.sql = std::to_string(k);
    p.rows = std::move(rows);
    return p;
  }
  void RunInsert(const Context&, const PreparedInsert& p, bool) override {
    const int k = std::stoi(p.sql);
    if (k == 0) {
      std::unique_lock l(mu_);
      builtAhead = cv_.wait_for(l, std::chrono::seconds(30), [&] { return built_ > 1; });
    }
    ran.push_back(k);
    if (k == failRun_) throw Error("batch " + std::to_string(k) + " failed");
  }
  std::vector<int> ran;
  bool builtAhead = false;

 private:
  const int failRun_, failBuild_;
  std::mutex mu_;
  std::condition_variable cv_;
  int built_ = 0;
};

TEST(XlsxImportTest, WithoutBackgroundGroupsTheNextBatchIsBuiltWhileOneRuns) {
  // A header and 1,400 rows: batches of 500, 500 and 400, run one after the
  // other; a failure ends the sheet there unless the import goes on.
  std::string sheet = R"(<?xml version="1.0"?><worksheet><sheetData>)";
  for (int r = 1; r <= 1401; r++) sheet += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  sheet += "</sheetData></worksheet>";
  const std::string bytes = OneSheetBook(sheet);
  struct Case {
    std::string name;
    int failRun, failBuild;
    bool goOn;
    std::vector<int> ran;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"whole", -1, -1, false, {0, 1, 2}, {}},
      {"a run fails", 1, -1, false, {0, 1}, {"batch 1 failed"}},
      {"a run fails, going on", 1, -1, true, {0, 1, 2}, {"batch 1 failed"}},
      {"a build fails", -1, 1, false, {0}, {"batch 1 cannot be built"}},
      {"a build fails, going on", -1, 1, true, {0, 2}, {"batch 1 cannot be built"}},
  };
  sqlutil::testdialects::RegisterTestMappers();
  for (const auto& c : cases) {
    auto recorder = std::make_shared<OrderRecorder>(c.failRun, c.failBuild);
    std::vector<std::string> errors;
    ImportXlsx(Context::Background(), false, true, false, int64_t(bytes.size()), std::make_shared<StringReader>(bytes),
               [&](const std::vector<std::string>&) { return std::vector<ImportProviderPtr>{recorder}; }, c.goOn,
               nullptr, [&](const std::exception& e) { errors.push_back(e.what()); });
    EXPECT_EQ(recorder->ran, c.ran) << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_TRUE(recorder->builtAhead) << c.name << ": the second batch was not built while the first ran";
  }
}
}  // namespace
}  // namespace tolvan::imports::xlsx
