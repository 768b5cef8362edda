/*
 * Runs GetCols, QueryStream and QueryToList against a scripted driver instead of a database. A
 * test fills a Script and passes it to Run, which files it under a statement text; the query then
 * reaches ScriptConn, which copies the script into a ScriptRows that plays it back. A fake mapper,
 * registered for one dialect, renders the cells so that its arguments show. The scripts and the
 * count of open results are globals behind one mutex, and after each test the count must be zero.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "table_data.pb.h"

namespace tolvan::sqlresult {
namespace {

using sqlx::ColumnType;
using sqlx::Value;

// A scripted result: its columns, its rows, and the row index at which the
// server reports a failure instead (-1: none).
struct Script {
  std::vector<ColumnType> columns;
  std::vector<std::vector<Value>> rows;
  int failAt = -1;
};

// Guards scripts and openRows. It is not recursive, so no code may construct or close a ScriptRows
// while holding it.
std::mutex mu;
std::map<std::string, Script> scripts;  // by statement text
int openRows = 0;

// Plays back one script. Close may run more than once, by hand and again from the destructor;
// closed_ makes openRows drop just once for each object.
class ScriptRows : public sqlx::DriverRows {
 public:
  explicit ScriptRows(Script s) : s_(std::move(s)) {
    std::lock_guard l(mu);
    ++openRows;
  }
  ~ScriptRows() override { ScriptRows::Close(); }
  const std::vector<ColumnType>& Columns() const override { return s_.columns; }
  bool Next(const Context&, std::vector<Value>& row) override {
    // Tested before the end of the rows, so a failAt equal to the number of rows fails where the
    // result would otherwise end. With 7, rows 0 to 6 are delivered first.
    if (static_cast<int>(next_) == s_.failAt) throw Error("connection lost mid-result");
    if (next_ >= s_.rows.size()) return false;
    row = s_.rows[next_++];
    return true;
  }
  bool NextResultSet(const Context&) override { return false; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard l(mu);
    --openRows;
  }

 private:
  Script s_;
  size_t next_ = 0;
  bool closed_ = false;
};

class ScriptConn : public sqlx::DriverConn {
 public:
  sqlx::Result Exec(const Context&, const std::string&, const sqlx::Args&) override { return {}; }
  std::unique_ptr<sqlx::DriverRows> Query(const Context&, const std::string& sql, const sqlx::Args&) override {
    Script s;
    {
      // The lock must end with this block: the ScriptRows made below takes the same mutex in its
      // constructor. A statement that was not filed makes at() throw std::out_of_range.
      std::lock_guard l(mu);
      s = scripts.at(sql);
    }
    return std::make_unique<ScriptRows>(std::move(s));
  }
  void Ping(const Context&) override {}
  void Begin(const Context&, const sqlx::TxOptions&) override {}
  void Commit(const Context&) override {}
  void Rollback(const Context&) override {}
  bool Healthy() const override { return true; }
};

struct ScriptConnector : sqlx::Connector {
  std::unique_ptr<sqlx::DriverConn> Connect(const Context&) override { return std::make_unique<ScriptConn>(); }
};
struct ScriptDriver : sqlx::Driver {
  std::unique_ptr<sqlx::Connector> OpenConnector(const std::string&) override {
    return std::make_unique<ScriptConnector>();
  }
};

// Types as they are named, INT as an integer; values as their text, the
// row id marked so that its format type shows.
class Mapper : public mapper::MapperApi {
 public:
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& name) const override {
    return {name == "INT" ? mapper::FieldFormatType::Integer : mapper::FieldFormatType::Text, name};
  }
  // The answer reveals the arguments: a wrong display flag gives a text that no test expects, and
  // a row id comes back with its field type in front. The any must hold exactly a Value, or the
  // cast throws std::bad_any_cast.
  std::optional<std::string> ToStr(const mapper::FieldTypeInfo& t, const std::any& v, bool display) const override {
    const auto& value = std::any_cast<const Value&>(v);
    if (value.IsNull()) return std::nullopt;
    if (!display) return "not the display form";
    if (t.GetFormatType() == mapper::FieldFormatType::RowId) return t.GetFieldType() + ":" + value.ToString();
    return value.ToString();
  }
  std::any ValueTypeProvider(const ColumnType&) const override { return Value(); }
};

constexpr auto kDialect = common::DBType::MySQL;

class SqlResultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The driver has to be registered before Open asks for it by name; the opened DB then serves
    // the whole suite.
    sqlx::RegisterDriver("script", std::make_shared<ScriptDriver>());
    sqlutil::RegisterMapper(kDialect, [] { return std::make_shared<Mapper>(); });
    db_ = sqlx::DB::Open("script", "");
  }
  void TearDown() override {
    // By now the Rows of the test body are destroyed, so a count above zero means a result that
    // something still holds open.
    std::lock_guard l(mu);
    EXPECT_EQ(openRows, 0) << "rows left open";
  }
  // The name doubles as the statement text, so filing a script under a used name replaces the
  // earlier one. Results already running are unaffected, since ScriptConn hands out copies.
  static sqlx::Rows Run(const std::string& name, Script s) {
    {
      std::lock_guard l(mu);
      scripts[name] = std::move(s);
    }
    return db_->Query(Context::Background(), name);
  }
  static ColumnType Col(std::string name, std::string type = "VARCHAR") {
    ColumnType c;
    c.name = std::move(name);
    c.databaseTypeName = std::move(type);
    return c;
  }
  static std::vector<std::vector<Value>> Numbered(int n) {
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < n; i++) rows.push_back({Value(std::to_string(i))});
    return rows;
  }
  static inline std::shared_ptr<sqlx::DB> db_;
};

TEST_F(SqlResultTest, ColumnNamesAreMadeUnique) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // In the second case the repeated a takes a-2 first, so the column really called a-2 must become
  // a-2-2. In the third a-2 is taken from the start, and the second a gets a-2-2 instead.
  for (const auto& c : std::vector<Case>{
           {{"id", "name", "id", "id"}, {"id", "name", "id-2", "id-3"}},
           {{"a", "a", "a-2"}, {"a", "a-2", "a-2-2"}},
           {{"a-2", "a", "a"}, {"a-2", "a", "a-2-2"}},  // a made-up name never repeats an earlier one
           {{"A", "a"}, {"A", "a"}},                    // letter case matters
       }) {
    Script s;
    for (const auto& n : c.in) s.columns.push_back(Col(n));
    auto rows = Run("names", s);
    std::vector<std::string> got;
    for (const auto& col : GetCols(kDialect, false, rows)) got.push_back(col.name());
    EXPECT_EQ(got, c.want);
    rows.Close();
  }
}

TEST_F(SqlResultTest, ColumnsCarryOnlyWhatTheDriverReports) {
  Script s;
  s.columns = {Col("plain", "VARCHAR"), Col("n", "DECIMAL"), Col("id", "INT")};
  s.columns[1].nullable = false;
  s.columns[1].precision = 10;
  s.columns[1].scale = 2;
  s.columns[2].length = 11;
  s.columns[2].precision = 10;  // precision without scale: neither is set
  auto rows = Run("types", s);
  auto cols = GetCols(kDialect, false, rows);
  rows.Close();
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_FALSE(cols[0].has_nullable());
  EXPECT_FALSE(cols[0].has_length());
  EXPECT_TRUE(cols[1].has_nullable());
  EXPECT_FALSE(cols[1].nullable());
  EXPECT_EQ(cols[1].precision(), 10);
  EXPECT_EQ(cols[1].scale(), 2);
  EXPECT_EQ(cols[2].length(), 11);
  EXPECT_FALSE(cols[2].has_precision());
  EXPECT_FALSE(cols[2].has_scale());
  EXPECT_EQ(cols[2].formattype(), 1);
  EXPECT_EQ(cols[2].type(), "INT");
  EXPECT_EQ(cols[2].fulltype(), "INT");
}

TEST_F(SqlResultTest, StreamHandsOverFullBatchesThenTheRest) {
  Script s;
  s.columns = {Col("n")};
  // 5001 is two batches of 2500 and one row over, so three calls are expected. The last must hold
  // just the value 5000, which also shows that the reused list does not keep rows of the batch
  // before.
  s.rows = Numbered(5001);
  auto rows = Run("many", s);
  auto cols = GetCols(kDialect, false, rows);
  std::vector<size_t> sizes;
  const Batch* list = nullptr;
  QueryStream(kDialect, Context::Background(), cols, rows, 2500, [&](Batch& b) {
    if (list) {
      EXPECT_EQ(list, &b) << "the batch list is reused";
    }
    list = &b;
    sizes.push_back(b.size());
    if (sizes.size() == 3) {
      EXPECT_EQ(b[0].cols(0), "5000");
    }
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{2500, 2500, 1}));

  // No rows: no call. Batch size 0 means one row per call.
  s.rows.clear();
  rows = Run("none", s);
  QueryStream(kDialect, Context::Background(), cols, rows, 2500, [&](Batch&) { ADD_FAILURE() << "called"; });
  s.rows = Numbered(3);
  rows = Run("three", s);
  int calls = 0;
  QueryStream(kDialect, Context::Background(), cols, rows, 0, [&](Batch& b) {
    EXPECT_EQ(b.size(), 1u);
    calls++;
  });
  EXPECT_EQ(calls, 3);
}

TEST_F(SqlResultTest, StreamFailuresEndTheReadingAndCloseTheRows) {
  Script s;
  s.columns = {Col("n")};
  s.rows = Numbered(10);
  auto cols = std::vector<::proto_model::ResultCol>(1);

  // The server fails after 7 rows: the unfinished batch arrives, then the error.
  s.failAt = 7;
  auto rows = Run("broken", s);
  std::vector<size_t> sizes;
  try {
    QueryStream(kDialect, Context::Background(), cols, rows, 5, [&](Batch& b) { sizes.push_back(b.size()); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "connection lost mid-result");
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 2}));

  // A callback failure is returned at once; its batch is not handed over again.
  s.failAt = -1;
  rows = Run("refused", s);
  int calls = 0;
  // The ten rows would fill two batches of 4 and leave 2. The first call throws, so a count of 1
  // shows that neither the second batch nor the rest follows.
  EXPECT_THROW(QueryStream(kDialect, Context::Background(), cols, rows, 4,
                           [&](Batch&) {
                             calls++;
                             throw Error("send failed");
                           }),
               Error);
  EXPECT_EQ(calls, 1);

  // Cancelled while rows are still coming: "context canceled" at the next row.
  rows = Run("cancelled", s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  calls = 0;
  try {
    // cancel is a structured binding, which C++17 lambdas cannot capture directly; the init
    // capture binds a reference to it instead. The first batch of 2 cancels, so the check before
    // the third row must stop the reading.
    QueryStream(kDialect, ctx, cols, rows, 2, [&, &cancel = cancel](Batch&) {
      calls++;
      cancel();
    });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(SqlResultTest, ListReadsNullsEmptiesAndRowIds) {
  Script s;
  s.columns = {Col("a"), Col("b")};
  // A NULL and an empty text both arrive as an empty cell; only the nulls flag tells them apart.
  s.rows = {{Value(), Value("")}, {Value("x"), Value("y")}};
  auto rows = Run("plain", s);
  auto w = QueryToList(kDialect, false, rows);
  ASSERT_EQ(w.rows_size(), 2);
  EXPECT_EQ(std::vector<bool>(w.rows(0).nulls().begin(), w.rows(0).nulls().end()), (std::vector<bool>{true, false}));
  EXPECT_EQ(w.rows(0).cols(0), "");
  EXPECT_EQ(w.rows(0).cols(1), "");
  EXPECT_FALSE(w.rows(0).has_rowid());

  s.columns = {Col("rid"), Col("a"), Col("b")};
  // With rowId set the locator leaves the cells, so indexes shift: the script's third value is
  // cols(1) and nulls(1). The rid expected before the colon is the field type given to the mapper:
  // the column's name, not its VARCHAR type.
  s.rows = {{Value("(0,1)"), Value("1"), Value()}, {Value(), Value("2"), Value("z")}};
  rows = Run("rowid", s);
  w = QueryToList(kDialect, true, rows);
  ASSERT_EQ(w.cols_size(), 2);
  EXPECT_EQ(w.cols(0).name(), "a");
  EXPECT_EQ(w.cols(1).name(), "b");
  ASSERT_EQ(w.rows_size(), 2);
  EXPECT_EQ(w.rows(0).rowid(), "rid:(0,1)");  // rendered as a row id, in the display form
  EXPECT_EQ(w.rows(0).cols_size(), 2);
  EXPECT_EQ(w.rows(0).cols(0), "1");
  EXPECT_TRUE(w.rows(0).nulls(1));
  EXPECT_FALSE(w.rows(1).has_rowid());  // a NULL locator stays absent

  s.rows.clear();
  rows = Run("empty", s);
  w = QueryToList(kDialect, false, rows);
  EXPECT_EQ(w.cols_size(), 3);
  EXPECT_EQ(w.rows_size(), 0);

  s.rows = Numbered(3);
  s.columns = {Col("n")};
  // Two rows are read before the failure; the error must still be thrown instead of a shortened
  // list being returned.
  s.failAt = 2;
  rows = Run("listfail", s);
  EXPECT_THROW(QueryToList(kDialect, false, rows), Error);
}

}  // namespace
}  // namespace tolvan::sqlresult
