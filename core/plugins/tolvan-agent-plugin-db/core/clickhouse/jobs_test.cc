// The ClickHouse jobs' pieces that need no server: the data dictionary's
// rows, the asynchronous insert batch and the job's native connection map.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::clickhouse {
namespace {

// The two fields contrast on purpose. c is nullable and has a default and a comment but no length,
// while id has Length, Scala and all three key flags but no default. The rows below therefore show
// how unset flags, unset numbers and missing texts come out.
sqlutil::Columns DictColumns() {
  auto c = std::make_shared<schema::TableField>();
  c->Name = "c";
  c->FullType = "Nullable(String)";
  c->Nullable = true;
  c->IsInSortingkey = true;
  c->DefaultExpression = "'x'";
  c->Comment = "the c";
  auto id = std::make_shared<schema::TableField>();
  id->Name = "id";
  id->FullType = "Decimal(10, 2)";
  id->Length = 10;
  id->Scala = 2;
  id->IsInPrimaryKey = id->IsInSortingkey = id->IsInPartitionKey = true;
  return {c, id};
}

TEST(ClickhouseDictionary, TenColumnsPerField) {
  std::vector<std::string> names;
  for (const auto& c : exports::ClickhouseDictCols()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "PriKey", "SortingKey", "PartitionKey", "FullType", "Length",
                                             "Scala", "Nullable", "Default", "Comment"}));
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
  // The row callback copies each row because v is only a reference for the length of the call.
  // Errors come through the last callback, so a failure would show up in errors and not as an
  // exception.
  exports::ClickhouseDictRows(
      DictColumns(), Context::Background(), false,
      [&](int64_t, const std::vector<std::string>& v) { rows.push_back(v); }, nullptr,
      [&](const std::exception& e) { errors.push_back(e.what()); });
  ASSERT_EQ(rows.size(), 2u);
  // An unset key flag prints as empty text, but Nullable prints "Yes" or "No". An unset Length
  // gives "" and not "0", so a reader can tell "no length" from a length of zero.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"c", "", "Yes", "", "Nullable(String)", "", "", "Yes", "'x'", "the c"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"id", "Yes", "Yes", "Yes", "Decimal(10, 2)", "10", "2", "No", "", ""}));
  EXPECT_TRUE(errors.empty());
}

TEST(ClickhouseDictionary, CancelledBeforeTheFirstColumn) {
  Context ctx = Context::Background();
  auto [child, cancel] = WithCancel(ctx);
  // The child context is cancelled before the call, so the cancel check has to come before the
  // first row is written. The two fields must give no rows and exactly one "canceled" error
  // through the callback.
  cancel();
  int rows = 0;
  std::vector<std::string> errors;
  exports::ClickhouseDictRows(
      DictColumns(), child, true, [&](int64_t, const std::vector<std::string>&) { rows++; }, nullptr,
      [&](const std::exception& e) { errors.push_back(e.what()); });
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(errors, std::vector<std::string>{"canceled"});
}

// Three INSERTs, the second failing: without continue-on-error the third
// is not sent; with it, it is; completion once either way.
TEST(ClickhouseAsyncInsert, BatchStopsAtTheFirstFailureUnlessAskedToGoOn) {
  for (bool goOn : {false, true}) {
    std::vector<std::string> sent, failures;
    int done = 0;
    // The statement is recorded before the throw, so the failing one counts as sent. That gives 2
    // sent when the batch stops at "INSERT 2" and 3 when it goes on.
    asyncinsert::Exec exec = [&](const Context&, const std::string& sql, const sqlx::Args&) {
      sent.push_back(sql);
      if (sql == "INSERT 2") throw Error("Code: 60, table is missing");
    };
    asyncinsert::Batch(exec, Context::Background(), {"INSERT 1", "INSERT 2", "INSERT 3"}, goOn, [&] { done++; },
                       [&](const std::exception& e) { failures.push_back(e.what()); });
    // The driver's message must reach the failure callback unchanged, and once in both modes.
    EXPECT_EQ(failures, std::vector<std::string>{"Code: 60, table is missing"}) << goOn;
    EXPECT_EQ(sent.size(), goOn ? 3u : 2u) << goOn;
    EXPECT_EQ(done, 1) << goOn;
  }
  // With arguments: the failure, then completion.
  std::vector<std::string> order;
  // Both callbacks write to one list so that their order is tested: completion is called even
  // after a failure, and after the error is reported.
  asyncinsert::WithArgs([](const Context&, const std::string&, const sqlx::Args&) { throw Error("refused"); },
                        Context::Background(), "INSERT", {sqlx::Value(1)}, [&] { order.push_back("done"); },
                        [&](const std::exception& e) { order.push_back(e.what()); });
  EXPECT_EQ(order, (std::vector<std::string>{"refused", "done"}));
}

// One connection per target database, opened once, null entries kept, all
// closed when the job ends, also after a failure inside it.
TEST(ClickhouseNativeConnections, OnePerDatabaseClosedWhenTheJobEnds) {
  // opened records every call of the opener, while made keeps only the real handles. Both live
  // outside the try block so they can be checked after the job's map is destroyed.
  std::vector<std::string> opened;
  std::vector<std::shared_ptr<sqlx::DB>> made;
  auto open = [&](const std::string& db) -> std::shared_ptr<sqlx::DB> {
    opened.push_back(db);
    if (db == "http") return nullptr;
    // Never dialled: a handle connects only when a statement needs it.
    made.push_back(sqlx::DB::Open("clickhouse", "clickhouse://u:@127.0.0.1:1/" + db));
    return made.back();
  };
  try {
    // The map is local to the try block, so the throw below destroys it during unwinding, before
    // the checks run.
    NativeConnections natives(open);
    EXPECT_EQ(natives.For("a"), natives.For("a"));
    // A null result is remembered like a real one. The second request for "http" must not call the
    // opener again.
    EXPECT_EQ(natives.For("http"), nullptr);
    EXPECT_EQ(natives.For("http"), nullptr);
    natives.For("b");
    throw Error("the job failed");
  } catch (const Error&) {
    // the map is gone with the job
  }
  // Five calls of For lead to three opens, in order of first use.
  EXPECT_EQ(opened, (std::vector<std::string>{"a", "http", "b"}));
  ASSERT_EQ(made.size(), 2u);
  // made still shares ownership of the handles, so they are not destroyed here. Closed() can be
  // true only because the map closed them explicitly.
  for (auto& db : made) EXPECT_TRUE(db->Closed());
}

// The limit is read from the text parameter max_execution_time in seconds. A missing value and one
// that is not a number, such as "soon", both give 60 seconds.
TEST(ClickhouseMutations, WaitLimitIsTheRecordsExecutionTime) {
  common::ConnConf c;
  EXPECT_EQ(MutationWaitLimit(c), std::chrono::seconds(60));
  c.params["max_execution_time"] = "5";
  EXPECT_EQ(MutationWaitLimit(c), std::chrono::seconds(5));
  c.params["max_execution_time"] = "soon";
  EXPECT_EQ(MutationWaitLimit(c), std::chrono::seconds(60));
}

}  // namespace
}  // namespace tolvan::clickhouse
