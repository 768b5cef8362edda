// The SQL script writer over scripted providers: the file's layout, the
// progress steps, cancellation, failing objects and a failing output.
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/test_sink.h"

#include <gtest/gtest.h>

#include <tuple>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::exports {
namespace {

// Runs whole SQL exports through Export over in-memory providers and compares the script text, the
// progress steps, the errors and the close counts with exact expectations. Scripted answers each
// provider call from fixed strings and counts the calls that matter; Job supplies the MySQL begin
// and end texts, a sink and recording callbacks. A test builds its providers, sets their switches
// before the export, runs one Job and then reads the results from the sink, the Job and the
// providers it kept.
class Scripted : public ExportProvider {
 public:
  Scripted(std::string name, std::string ddl, std::string extra, std::vector<std::string> statements)
      : name_(std::move(name)), ddl_(std::move(ddl)), extra_(std::move(extra)), statements_(std::move(statements)) {}
  bool failInit = false;
  std::string before, after;
  int closes = 0, dmlCalls = 0;

  void Close() override { closes++; }
  void ForEachData(const Context&, bool, const RowFunc&, const RowProgressFunc&, const ErrorFunc&) override {}
  void ForEachDictData(const Context&, bool, const DictRowFunc&, const RowProgressFunc&, const ErrorFunc&) override {}
  std::string GenDDLExtraSql() override { return extra_; }
  // The drop text is added only when there is DDL, so an object without any still returns "" and
  // gets no DDL section.
  std::string GenDDLSql(bool drop) override { return drop && !ddl_.empty() ? "DROP " + name_ + ";\n" + ddl_ : ddl_; }
  // Progress goes out before each statement: two statements give (2, 0) and (2, 1), an empty list
  // gives none. When fn throws, the error is reported once and the loop ends, since
  // continueOnError is ignored here.
  void GenDMLSql(const Context&, bool, bool, bool, const StatementFunc& fn, const RowProgressFunc& progress,
                 const ErrorFunc& errFn) override {
    // Counted on entry, so zero proves that the writer never asked for this object's rows.
    dmlCalls++;
    for (size_t i = 0; i < statements_.size(); i++) {
      progress(int64_t(statements_.size()), int64_t(i));
      try {
        fn(statements_[i]);
      } catch (const std::exception& e) {
        errFn(e);
        return;
      }
    }
  }
  std::string GenDMLSqlBeforeOrAfter(bool b) override { return b ? before : after; }
  Cell GetCellText(const std::string&, const std::any&) override { return std::nullopt; }
  double GetColWidth(const std::string&) override { return 0; }
  std::vector<std::string> GetCols() override { return {}; }
  sqlutil::Columns GetColumns() override { return {}; }
  std::vector<CommentRun> GetCommentFunc(const std::string&) override { return {}; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::vector<DictCol> GetDictCols() override { return {}; }
  int GetFormatType(const std::string&) override { return -1; }
  std::string GetName() override { return name_; }
  void Init() override {
    if (failInit) throw Error("init " + name_ + " failed");
  }
  void SetDataValidation(const std::string&, DataValidation&) override {}
  void SetStyle(const std::string&, CellStyle&) override {}

 private:
  std::string name_, ddl_, extra_;
  std::vector<std::string> statements_;
};

using Step = std::tuple<int64_t, int64_t, std::string, int64_t, int64_t>;

// Good for one export: Export closes the sink, and steps and errors only accumulate.
struct Job {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::vector<Step> steps;
  std::vector<std::string> errors;

  // The property is taken by value, so filling in Provider leaves the caller's copy alone.
  void Sql(const std::vector<ExportProviderPtr>& providers, ExportSqlProperty p, bool coe = false,
           const Context& ctx = Context()) {
    // Repeated for every job and also during static initialization, so registering has to tolerate
    // repetition.
    sqlutil::testdialects::RegisterTestMappers();
    p.Provider = std::make_shared<BaseExportSqlFileProvider>(sqlutil::GetInstance(DBType::MySQL));
    Export(
        Type::Sql, p, ctx, sink, coe,
        [this](int64_t l, int64_t i, const std::string& n, int64_t t, int64_t c) { steps.emplace_back(l, i, n, t, c); },
        providers, [this](const std::exception& e) { errors.push_back(e.what()); });
  }
};

// The MySQL utility's begin and end text.
const sqlutil::dbUtil& MysqlDialect() {
  sqlutil::testdialects::RegisterTestMappers();
  return sqlutil::GetInstance(DBType::MySQL)->Dialect();
}
// Initialized before any test runs, which is why MysqlDialect registers the mappers itself instead
// of relying on a Job.
const std::string kBegin = MysqlDialect().GetSqlBegin("");
const std::string kEnd = MysqlDialect().GetSqlEnd("");

ExportSqlProperty All() {
  ExportSqlProperty p;
  p.DDL = p.DML = true;
  return p;
}

TEST(ExportSqlTest, LayoutAndProgressOfTwoObjects) {
  auto orders = std::make_shared<Scripted>("orders", "CREATE TABLE orders (id int)", "",
                                           std::vector<std::string>{"INSERT 1", "INSERT 2"});
  orders->before = "BEFORE\r\n";
  // Has constraints but neither DDL nor rows, to show which sections disappear and which steps
  // remain.
  auto empty = std::make_shared<Scripted>("empty", "", "ALTER empty ADD FK", std::vector<std::string>{});
  empty->before = "B2;";
  empty->after = "A2;";
  Job r;
  r.Sql({orders, empty}, All());
  // Only row statements gain ";" here. The before and after texts are copied with nothing added,
  // hence "B2;A2;", and an object without statements gets no DML heading.
  EXPECT_EQ(r.sink->text, kBegin +
                              "-- orders DDL\r\nCREATE TABLE orders (id int)\r\n"
                              "-- empty Constraints\r\nALTER empty ADD FK\r\n"
                              "BEFORE\r\n-- orders DML\r\nINSERT 1;\r\nINSERT 2;\r\n"
                              "B2;A2;" +
                              kEnd);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.sink->closes, 1);
  EXPECT_EQ(orders->closes, 1);
  // Two objects times three passes (DDL, constraints, data) make 6 steps, counted even where
  // nothing is written. Scripted reports only rows 0 and 1 of orders, so the closing (2, 2) and
  // the (0, 0) of empty come from the writer.
  std::vector<Step> want = {
      {6, 0, "orders", 1, 0},  {6, 0, "orders", 1, 1},  {6, 1, "empty", 1, 0},  {6, 1, "empty", 1, 1},
      {6, 2, "orders Constraints", 1, 0}, {6, 2, "orders Constraints", 1, 1},
      {6, 3, "empty Constraints", 1, 0},  {6, 3, "empty Constraints", 1, 1},
      {6, 4, "orders", 2, 0},  {6, 4, "orders", 2, 1},  {6, 4, "orders", 2, 2},  {6, 5, "empty", 0, 0}};
  EXPECT_EQ(r.steps, want);
}

TEST(ExportSqlTest, WhatTheOptionsLeaveOut) {
  // Builds a fresh provider per block, so close counts don't carry over.
  auto t = [] {
    return std::make_shared<Scripted>("t", "CREATE TABLE t", "", std::vector<std::string>{"INSERT t"});
  };
  {
    Job r;  // neither phase: the begin and end texts only
    r.Sql({t()}, ExportSqlProperty{});
    EXPECT_EQ(r.sink->text, kBegin + kEnd);
    EXPECT_TRUE(r.steps.empty());
  }
  {
    Job r;
    auto p = All();
    p.DML = false;
    p.DropTableIfExists = true;
    r.Sql({t()}, p);
    EXPECT_EQ(r.sink->text, kBegin + "-- t DDL\r\nDROP t;\nCREATE TABLE t\r\n" + kEnd);
  }
  {
    Job r;  // cancelled before the first object
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    auto p = t();
    // continueOnError is true here, yet cancellation still ends the job with a single error, and
    // the end text is written.
    r.Sql({p}, All(), true, ctx);
    EXPECT_EQ(r.sink->text, kBegin + kEnd);
    EXPECT_EQ(r.errors, std::vector<std::string>{"canceled"});
    EXPECT_EQ(p->closes, 1);
    EXPECT_EQ(r.sink->closes, 1);
  }
}

TEST(ExportSqlTest, AFailingInitLeavesThatObjectOutOrEndsTheScript) {
  auto make = [] {
    std::vector<std::shared_ptr<Scripted>> v;
    // Each object's only statement is its own name, so the script shows which objects were
    // written.
    for (auto n : {"a", "b", "c"}) v.push_back(std::make_shared<Scripted>(n, "", "", std::vector<std::string>{n}));
    v[1]->failInit = true;
    return v;
  };
  {
    auto v = make();
    Job r;
    r.Sql({v[0], v[1], v[2]}, All(), true);
    EXPECT_EQ(r.sink->text, kBegin + "-- a DML\r\na;\r\n-- c DML\r\nc;\r\n" + kEnd);
    EXPECT_EQ(r.errors, std::vector<std::string>{"init b failed"});
    EXPECT_EQ(v[1]->dmlCalls, 0);
  }
  {
    auto v = make();
    Job r;
    r.Sql({v[0], v[1], v[2]}, All(), false);
    // Even a, whose Init succeeded, is missing: the Inits run before the first object is written.
    EXPECT_EQ(r.sink->text, kBegin + kEnd);
    EXPECT_EQ(r.errors, std::vector<std::string>{"init b failed"});
    // Close reaches every provider, including the one whose Init threw.
    for (auto& p : v) EXPECT_EQ(p->closes, 1);
  }
}

// Once the output refuses a write nothing more can reach the file: the
// failure is reported once and the script ends, also with continueOnError.
TEST(ExportSqlTest, AFailedOutputEndsTheScript) {
  // Each row takes 43 bytes with ";" and CR LF, so one object needs about 860,000 bytes against
  // the sink's 100,000 and the output fails during a.
  std::vector<std::string> rows(20000, std::string(40, 'x'));
  auto a = std::make_shared<Scripted>("a", "", "", rows);
  auto b = std::make_shared<Scripted>("b", "", "", rows);
  Job r;
  r.sink = std::make_shared<Sink>(100000);
  r.Sql({a, b}, All(), true);
  EXPECT_EQ(r.errors, std::vector<std::string>{"io: read/write on closed pipe"});
  EXPECT_EQ(b->dmlCalls, 0);
  EXPECT_EQ(r.sink->closes, 1);
  EXPECT_LE(r.sink->text.size(), 100000u);
}

TEST(ExportSqlTest, PropertyDecoding) {
  // "BATCH" matches in another case, the unknown key is ignored, and the absent keys stay false.
  auto p = DecodeExportSqlProperty(R"({"BATCH":true,"insertOrUpdate":false,"ddl":true,"other":1})");
  EXPECT_TRUE(p.Batch && p.DDL);
  EXPECT_FALSE(p.DML || p.InsertOrUpdate || p.DropTableIfExists);
  // A string is not converted to a bool, and the top level must be a complete JSON object.
  EXPECT_ANY_THROW(DecodeExportSqlProperty(R"({"ddl":"yes"})"));
  EXPECT_ANY_THROW(DecodeExportSqlProperty("[1]"));
  EXPECT_ANY_THROW(DecodeExportSqlProperty("{"));
}

}  // namespace
}  // namespace tolvan::exports
