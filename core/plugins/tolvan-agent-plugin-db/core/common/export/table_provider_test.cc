// The table and query-result providers over SQLite (in process): the
// statements they read with, the INSERT statements they write (run back into
// a fresh database), batching, cancellation, failing rows and batches, and
// the workbook answers.
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"

namespace tolvan::exports {
namespace {

using F = mapper::FieldFormatType;

class Col : public sqlutil::ColumnBase {
 public:
  Col(std::string name, F f, std::string type, int length = 0, int scale = 0)
      : name_(std::move(name)), f_(f), type_(std::move(type)), length_(length), scale_(scale) {}
  std::optional<int> pri;
  bool nullable = true;
  std::vector<std::string> enums;
  std::string comment;

  std::string GetFieldType() const override { return type_; }
  F GetFormatType() const override { return f_; }
  std::string GetComment() const override { return comment; }
  std::optional<std::string> GetDefault() const override { return std::nullopt; }
  std::vector<std::string> GetEnums() const override { return enums; }
  std::string GetFullType() const override { return type_; }
  int GetLength() const override { return length_; }
  std::string GetName() const override { return name_; }
  std::optional<int> GetPriPosition() const override { return pri; }
  int GetScale() const override { return scale_; }
  std::string GetSchema() const override { return "main"; }
  bool IsImmutable() const override { return false; }
  bool IsNullable() const override { return nullable; }
  bool IsPrimaryKey() const override { return pri.has_value(); }
  bool IsUniqueKey() const override { return false; }

 private:
  std::string name_;
  F f_;
  std::string type_;
  int length_, scale_;
};

sqlutil::Columns OrdersColumns() {
  auto id = std::make_shared<Col>("id", F::Integer, "INTEGER");
  id->pri = 1;
  return {id, std::make_shared<Col>("name", F::Text, "TEXT"), std::make_shared<Col>("data", F::Binary, "BLOB")};
}

// What a provider reported and wrote.
struct Out {
  std::mutex mu;
  std::vector<std::string> statements, errors;
  std::vector<std::pair<int64_t, int64_t>> progress;
  StatementFunc fn = [this](const std::string& s) {
    std::lock_guard l(mu);
    statements.push_back(s);
  };
  ErrorFunc err = [this](const std::exception& e) {
    std::lock_guard l(mu);
    errors.push_back(e.what());
  };
  RowProgressFunc prog = [this](int64_t t, int64_t c) { progress.emplace_back(t, c); };
};

class ExportProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sqlite::mapper::RegisterSqliteDbUtil(); }
  void SetUp() override {
    db_ = Open("src.db");
    Exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
  }
  std::shared_ptr<sqlx::DB> Open(const std::string& name) {
    return sqlx::DB::Open("sqlite3", "file:" + dir_.path() + "/" + name);
  }
  void Exec(const std::string& sql, const sqlx::Args& args = {}) { db_->Exec(ctx_, sql, args); }
  // Rows 1..n with the name value, in one statement (one commit).
  void Fill(int n, const std::string& name) {
    Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
         "INSERT INTO orders SELECT i, " + name + ", NULL FROM c",
         {int64_t(n)});
  }
  // The rows of a table as one text, for comparing two databases.
  static std::string Dump(const std::shared_ptr<sqlx::DB>& db, const std::string& table) {
    std::string out;
    auto rows = db->Query(Context(), "SELECT id, quote(name), hex(data) FROM " + table + " ORDER BY id");
    while (rows.Next())
      for (const auto& v : rows.Values()) out += (v.IsNull() ? "NULL" : v.ToString()) + "|";
    return out;
  }
  BaseTableExportProvider Provider(const std::string& filter = "", const std::vector<std::string>& choice = {}) {
    return BaseTableExportProvider(DBType::SQLITE, "main", "orders", filter, db_, false, choice, OrdersColumns(),
                                   TableExportHooks{});
  }

  testpeer::TempDir dir_{"export-provider"};
  std::shared_ptr<sqlx::DB> db_;
  Context ctx_;
};

TEST_F(ExportProviderTest, FilterAndColumnChoiceShapeTheStatements) {
  struct Case {
    std::string filter;
    std::vector<std::string> choice;
    std::string count, select;
  };
  const std::vector<Case> cases = {
      {"", {}, R"(select count(*) from "main"."orders" )", R"(select "id","name","data" from "main"."orders" )"},
      {" \r\n\t", {}, R"(select count(*) from "main"."orders" )", R"(select "id","name","data" from "main"."orders" )"},
      // Only the first statement of a filter is a condition.
      {"  id > 1; DELETE FROM orders", {},
       R"(select count(*) from "main"."orders"  where id > 1 )",
       R"(select "id","name","data" from "main"."orders"  where id > 1 )"},
      // Chosen columns are read in table order.
      {"", {"name", "id"}, R"(select count(*) from "main"."orders" )", R"(select "id","name" from "main"."orders" )"},
  };
  for (const auto& c : cases) {
    auto p = Provider(c.filter, c.choice);
    EXPECT_EQ(p.CountSql(), c.count) << c.filter;
    EXPECT_EQ(p.SelectSql(), c.select) << c.filter;
  }
  auto p = Provider("", {"name", "nope", "id"});
  EXPECT_EQ(p.GetCols(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(p.GetName(), "orders");
  EXPECT_EQ(p.GetFormatType("nope"), -1);
  // The missing column is reported when the rows are read, once.
  Out o;
  for (int i = 0; i < 2; i++) p.ForEachData(ctx_, false, [](auto, auto&, auto&) {}, o.prog, o.err);
  EXPECT_EQ(o.errors, std::vector<std::string>{"table orders has no column nope: left out"});
}

// Values that need quoting, escaping, NULL and binary come back the same
// when the statements run in a fresh database, batched or not.
TEST_F(ExportProviderTest, StatementsRebuildTheTable) {
  const std::string binary("\0\1\xff'\\\"", 6);
  Exec("INSERT INTO orders VALUES (1, 'it''s', NULL), (2, NULL, ?), (3, '', X''), (4, '中文 \\ \" ''x''', ?)",
       {sqlx::Value::Binary(binary), sqlx::Value::Binary(std::string(3000, '\x80'))});
  for (bool batch : {false, true}) {
    Out o;
    auto p = Provider();
    p.GenDMLSql(ctx_, batch, false, false, o.fn, o.prog, o.err);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    EXPECT_EQ(o.statements.size(), batch ? 1u : 4u);
    EXPECT_EQ(o.progress, (std::vector<std::pair<int64_t, int64_t>>{{4, 0}, {4, 1}, {4, 2}, {4, 3}}));
    auto copy = Open(batch ? "batched.db" : "single.db");
    copy->Exec(ctx_, "CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, data BLOB)");
    for (const auto& s : o.statements) copy->Exec(ctx_, s);
    EXPECT_EQ(Dump(copy, "orders"), Dump(db_, "orders"));
  }
}

// A batch ends once its estimated text reaches 1 MiB: 10 rows of 100,000
// bytes (plus the id, the NULL blob and the overheads) stay below it, the
// eleventh crosses it.
TEST_F(ExportProviderTest, BatchesEndAtAMebibyteOfText) {
  Fill(25, "printf('%.*c', 100000, 'x')");
  Out o;
  auto p = Provider();
  p.GenDMLSql(ctx_, true, false, false, o.fn, o.prog, o.err);
  ASSERT_EQ(o.statements.size(), 3u);
  auto rowsIn = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("),("); at != std::string::npos; at = s.find("),(", at + 1)) n++;
    return n + 1;
  };
  EXPECT_EQ(rowsIn(o.statements[0]), 11u);
  EXPECT_EQ(rowsIn(o.statements[1]), 11u);
  EXPECT_EQ(rowsIn(o.statements[2]), 3u);
}

TEST_F(ExportProviderTest, CancellationAndFailuresStopTheRows) {
  Fill(20, "'n'");
  {
    // Cancelled while rows are read: reported once, no row after it.
    auto [ctx, cancel] = WithCancel(ctx_);
    Out o;
    std::vector<int64_t> seen;
    auto p = Provider();
    p.ForEachData(
        ctx, true,
        [&](int64_t i, auto&, auto&) {
          seen.push_back(i);
          if (i == 4) cancel();
        },
        o.prog, o.err);
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(o.errors, std::vector<std::string>{"canceled"});
  }
  for (bool coe : {false, true}) {
    // A failing row is reported by its number; continueOnError goes on.
    Out o;
    int calls = 0;
    auto p = Provider();
    p.ForEachData(
        ctx_, coe,
        [&](int64_t i, auto&, auto&) {
          calls++;
          if (i == 2) throw Error("bad row");
        },
        o.prog, o.err);
    EXPECT_EQ(o.errors, std::vector<std::string>{"row 3: bad row"});
    EXPECT_EQ(calls, coe ? 20 : 3);
  }
  {
    // A batch that cannot be written ends the reading, whatever
    // continueOnError says, and is reported once with its rows.
    Out o;
    int written = 0;
    auto p = Provider();
    p.GenDMLSql(
        ctx_, false, false, true,
        [&](const std::string&) {
          if (++written == 3) throw Error("io: read/write on closed pipe");
        },
        o.prog, o.err);
    EXPECT_EQ(o.errors, std::vector<std::string>{"row 3: io: read/write on closed pipe"});
    EXPECT_EQ(written, 3);
  }
  {
    // A table the column reader did not know.
    Out o;
    BaseTableExportProvider p(DBType::SQLITE, "main", "gone", "", db_, false, {}, {}, TableExportHooks{});
    p.GenDMLSql(ctx_, true, false, true, o.fn, o.prog, o.err);
    EXPECT_EQ(o.errors, std::vector<std::string>{"table gone has no columns to export"});
    EXPECT_TRUE(o.statements.empty());
  }
}

// The SQLite mapper, but a text "bad" cannot be rendered. Registered for
// another dialect, whose statements hold at most 1,000 rows: a table read
// from SQLite becomes several chunks of rows for the workers.
class PickyMapper : public mapper::MapperApi {
 public:
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& t) const override { return base_.FieldTypeMapper(t); }
  std::optional<std::string> ToStr(const mapper::FieldTypeInfo& type, const std::any& v, bool display) const override {
    Check(v);
    return base_.ToStr(type, v, display);
  }
  bool ToStrInto(const mapper::FieldTypeInfo& type, const std::any& v, bool display, std::string& out) const override {
    Check(v);
    return base_.ToStrInto(type, v, display, out);
  }
  std::any ValueTypeProvider(const sqlx::ColumnType& c) const override { return base_.ValueTypeProvider(c); }

 private:
  static void Check(const std::any& v) {
    if (const auto* value = std::any_cast<sqlx::Value>(&v); value && value->IsText() && value->Str() == "bad")
      throw Error("unreadable");
  }
  sqlite::mapper::SqliteMapperApi base_;
};

// The ids of the rows of the statements, in the order written.
std::vector<int> IdsIn(const std::vector<std::string>& statements) {
  std::vector<int> ids;
  for (const auto& s : statements)
    for (size_t at = s.find(" VALUES ("); at != std::string::npos; at = s.find(",(", at + 1)) {
      size_t digits = s.find_first_of("0123456789", at);
      ids.push_back(std::stoi(s.substr(digits)));
    }
  return ids;
}

// Rows rendered by several workers are written in their order; a row that
// cannot be rendered is reported by its number and skipped with
// continueOnError, else the rows before it are written and none after; a
// statement that cannot be written ends the writing there.
TEST_F(ExportProviderTest, RowsKeepTheirOrderAcrossWorkers) {
  sqlutil::RegisterMapper(DBType::SqlServer, [] { return std::make_shared<PickyMapper>(); });
  Fill(3000, "CASE WHEN i IN (1500, 2999) THEN 'bad' ELSE 'n' || i END");
  auto ids = [](int from, int to, std::vector<int> skip) {
    std::vector<int> out;
    for (int i = from; i <= to; i++)
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(i);
    return out;
  };
  struct Case {
    bool batch, coe;
    size_t statements;
    std::vector<int> ids;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {false, true, 2998, ids(1, 3000, {1500, 2999}), {"row 1500: unreadable", "row 2999: unreadable"}},
      {false, false, 1499, ids(1, 1499, {}), {"row 1500: unreadable"}},
      {true, true, 3, ids(1, 3000, {1500, 2999}), {"row 1500: unreadable", "row 2999: unreadable"}},
      {true, false, 2, ids(1, 1499, {}), {"row 1500: unreadable"}},
  };
  for (const auto& c : cases) {
    Out o;
    BaseTableExportProvider p(DBType::SqlServer, "main", "orders", "", db_, false, {}, OrdersColumns(),
                              TableExportHooks{});
    p.GenDMLSql(ctx_, c.batch, false, c.coe, o.fn, o.prog, o.err);
    const std::string name = fmt::format("batch {} continueOnError {}", c.batch, c.coe);
    EXPECT_EQ(o.errors, c.errors) << name;
    EXPECT_EQ(o.statements.size(), c.statements) << name;
    EXPECT_EQ(IdsIn(o.statements), c.ids) << name;
    // Every row read is reported once, in order.
    ASSERT_GE(o.progress.size(), c.coe ? 3000u : 1500u) << name;
    for (size_t i = 0; i < o.progress.size(); i++)
      ASSERT_EQ(o.progress[i], std::make_pair(int64_t(3000), int64_t(i))) << name;
  }
  Out o;
  int written = 0;
  BaseTableExportProvider p(DBType::SqlServer, "main", "orders", "", db_, false, {}, OrdersColumns(),
                            TableExportHooks{});
  p.GenDMLSql(
      ctx_, false, false, true,
      [&](const std::string&) {
        if (++written == 600) throw Error("io: read/write on closed pipe");
      },
      o.prog, o.err);
  EXPECT_EQ(o.errors, std::vector<std::string>{"row 600: io: read/write on closed pipe"});
  EXPECT_EQ(written, 600);

  // A report that throws (the page gone) ends the writing and reaches the
  // caller; no worker is left waiting for its turn.
  Out gone;
  BaseTableExportProvider q(DBType::SqlServer, "main", "orders", "", db_, false, {}, OrdersColumns(),
                            TableExportHooks{});
  EXPECT_THROW(q.GenDMLSql(ctx_, false, false, true, gone.fn, gone.prog,
                           [](const std::exception&) { throw Error("connection closed"); }),
               std::exception);
  EXPECT_EQ(IdsIn(gone.statements), ids(1, 1499, {}));
}

TEST_F(ExportProviderTest, WorkbookAnswersOfTableColumns) {
  auto dec = std::make_shared<Col>("price", F::Number, "DECIMAL(10,2)", 10, 2);
  auto i20 = std::make_shared<Col>("big", F::Integer, "BIGINT", 20);
  auto i5 = std::make_shared<Col>("small", F::Integer, "INT", 5);
  auto i0 = std::make_shared<Col>("plain", F::Integer, "INT");
  auto text = std::make_shared<Col>("tenletters", F::Text, "VARCHAR(100)", 100);
  text->nullable = false;
  auto flag = std::make_shared<Col>("flag", F::Boolean, "BOOL");
  auto when = std::make_shared<Col>("at", F::DateTime, "DATETIME");
  auto kind = std::make_shared<Col>("kind", F::Enum, "ENUM");
  kind->enums = {"a", "b"};
  auto wide = std::make_shared<Col>("wide", F::Enum, "ENUM");
  wide->enums = std::vector<std::string>(100, "abc");
  wide->pri = 2;
  wide->comment = "c";
  BaseTableExportProvider p(DBType::SQLITE, "main", "t", "", db_, false, {},
                            {dec, i20, i5, i0, text, flag, when, kind, wide}, TableExportHooks{});
  auto format = [&](const std::string& c) {
    CellStyle s;
    s.numFmt = "kept";
    p.SetStyle(c, s);
    return s.numFmt;
  };
  EXPECT_EQ(format("big"), "@");
  EXPECT_EQ(format("small"), "#####");
  EXPECT_EQ(format("plain"), "kept");
  EXPECT_EQ(format("price"), "@");
  EXPECT_EQ(format("at"), "yyyy-MM-DD HH:mm:ss");
  EXPECT_EQ(format("nope"), "kept");

  DataValidation rule;
  EXPECT_ANY_THROW(p.SetDataValidation("price", rule));  // no rule for decimals
  rule = {};
  p.SetDataValidation("flag", rule);
  EXPECT_EQ(rule.type, "list");
  EXPECT_EQ(rule.list, (std::vector<std::string>{"0", "1"}));
  rule = {};
  p.SetDataValidation("tenletters", rule);
  EXPECT_EQ(std::tie(rule.type, rule.op, rule.formula1, rule.allowBlank),
            std::make_tuple(std::string("textLength"), std::string("lessThanOrEqual"), std::string("100"), false));
  rule = {};
  p.SetDataValidation("kind", rule);
  EXPECT_EQ(rule.list, (std::vector<std::string>{"a", "b"}));
  EXPECT_ANY_THROW(p.SetDataValidation("wide", rule));  // 399 characters joined

  EXPECT_DOUBLE_EQ(p.GetColWidth("tenletters"), 50);       // min(50, 2 + 100 x 1.2)
  EXPECT_DOUBLE_EQ(p.GetColWidth("price"), 17.6);          // 2 + (10 + 3) x 1.2
  EXPECT_DOUBLE_EQ(p.GetColWidth("plain"), 5 * 1.2 + 5);  // no length
  auto runs = p.GetCommentFunc("wide");
  ASSERT_EQ(runs.size(), 7u);
  EXPECT_EQ(runs[0].text, "PriKey2\n");
  EXPECT_EQ(runs[4].text, "True\n");
  EXPECT_EQ(runs[4].color, "00CC00");
  EXPECT_TRUE(p.GetCommentFunc("nope").empty());
}

// The editor's text: each query a provider (named by its table, else by its
// position), other statements neither run nor exported but reported.
TEST_F(ExportProviderTest, QueryTextBecomesProvidersOfItsQueries) {
  Fill(250, "'n'");
  auto providers = NewBaseSqlExportProvider(
      DBType::SQLITE, "main", "SELECT * FROM orders; DELETE FROM orders; /* c */ SELECT 1 AS one", db_, ctx_);
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0]->GetName(), "orders");
  EXPECT_EQ(providers[1]->GetName(), "SQL3");
  for (bool batch : {true, false}) {
    Out o;
    providers[0]->GenDMLSql(ctx_, batch, false, false, o.fn, o.prog, o.err);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.statements.size(), batch ? 3u : 250u);
    EXPECT_EQ(o.progress.front(), std::make_pair(int64_t(250), int64_t(0)));
    providers = NewBaseSqlExportProvider(DBType::SQLITE, "main",
                                         "SELECT * FROM orders; DELETE FROM orders; SELECT 1 AS one", db_, ctx_);
  }
  Out o;
  providers[1]->GenDMLSql(ctx_, true, false, false, o.fn, o.prog, o.err);
  EXPECT_EQ(o.errors, std::vector<std::string>{"statement 2 skipped: not a query"});
  EXPECT_EQ(o.statements, std::vector<std::string>{R"(INSERT INTO "SQL3" ("one") VALUES ('1'))"});
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT count(*) FROM orders")[0].AsInt(), 250);
  EXPECT_ANY_THROW(NewBaseSqlExportProvider(DBType::SQLITE, "main", "DELETE FROM orders", db_, ctx_));
}

}  // namespace
}  // namespace tolvan::exports
