// The copy engine's order of steps, its names and its failure rules, over
// providers that record what they are asked.
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/datatransfer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace tolvan::datatransfer {
namespace {

// Records data and DDL calls under the target table's name, so one list shows both the chosen
// names and the order of the steps. The main DDL adds nothing to tables, so a name chosen earlier
// in the copy collides only through the taken list Transfer passes on.
class FakeTarget : public DataTransferProvider {
 public:
  std::set<std::string> tables;
  std::set<std::string> failDDL;  // source tables whose main DDL fails
  std::vector<std::string> calls;
  // Makes the naming step throw, which happens before any main DDL is asked for.
  bool failExists = false;

  bool ExistTable(const std::string& t) override {
    if (failExists) throw Error("catalogue gone");
    return tables.count(t) > 0;
  }
  ConnConf GetConfig() override { return {}; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetDb() override { return ""; }
  std::string GetSchema() override { return "s2"; }
  // Reports a failure through errFn instead of throwing, as the interface asks. The two progress
  // calls become three reports per table, because Transfer repeats the last pair after the call
  // returns.
  void TransferData(const Context&, bool, bool, bool, DataTransferSourceProvider& s, const RowProgressFunc& progress,
                    const ErrorFunc& errFn) override {
    calls.push_back("data " + s.GetTargetTable());
    progress(3, 0);
    progress(3, 3);
    if (s.GetTable() == "bad") errFn(Error("rows 1-3 of bad: refused"));
  }
  void TransferExtraStruct(const Context&, DataTransferSourceProvider& s) override {
    calls.push_back("extra " + s.GetTargetTable());
  }
  // The call is recorded before the throw, so a refused table still shows in calls. failDDL is
  // looked up by the source name, not by the chosen target name.
  void TransferMainStruct(const Context&, DataTransferSourceProvider& s) override {
    calls.push_back("main " + s.GetTargetTable());
    if (failDDL.count(s.GetTable())) throw Error("ddl of " + s.GetTable() + " refused");
  }
};

// Carries only a name and a target record; it yields no rows, columns or DDL, since these tests
// look at what Transfer asks for and when.
class FakeSource : public DataTransferSourceProvider {
 public:
  explicit FakeSource(std::string t) : table_(std::move(t)) {}
  void ForEachData(const Context&, bool, bool, const RowFunc&, const RowProgressFunc&, const ErrorFunc&) override {}
  sqlutil::Columns GetColumns() override { return {}; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetDDLExtraSql() override { return ""; }
  std::string GetDDLSql() override { return ""; }
  std::string GetDb() override { return ""; }
  std::string GetSchema() override { return ""; }
  std::string GetTable() override { return table_; }
  DataTransferTarget GetTarget() override { return target_; }
  // The record stays empty when ddl is off or when naming failed, and the source's own name then
  // stands in.
  std::string GetTargetTable() override { return target_.Table.empty() ? table_ : target_.Table; }
  void SetTarget(const DataTransferTarget& t) override { target_ = t; }

 private:
  std::string table_;
  DataTransferTarget target_;
};

struct Run {
  std::vector<std::string> progress;
  std::vector<std::string> errors;
};

// Runs one Transfer over new sources, so no target record carries over from an earlier copy, while
// calls in the target keep adding up. Batch is on and asyncInsert off throughout.
Run Copy(FakeTarget& target, const std::vector<std::string>& names, bool ddl, bool dml, bool continueOnError,
         const Context& ctx = Context()) {
  std::vector<SourcePtr> sources;
  for (const auto& n : names) sources.push_back(std::make_shared<FakeSource>(n));
  Run run;
  Transfer(
      ctx, true, false, continueOnError, ddl, dml, target, sources,
      [&](int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
        // Step and step count come first, then the name, then current and total: "3/9 orders Data
        // 0/3" is step 3 of 9 with 0 of 3 rows.
        run.progress.push_back(fmt::format("{}/{} {} {}/{}", index, length, name, current, total));
      },
      [&](const std::exception& e) { run.errors.push_back(e.what()); });
  return run;
}

TEST(GenNewTableNameTest, FirstFreeCopyName) {
  FakeTarget target;
  // x_copy has no digits after the suffix, so the whole name is the base. The 20 digits of the
  // last name overflow int64_t, which also makes the whole name the base, with counting from 1.
  target.tables = {"orders", "orders_copy1", "policy_copy1", "t_copy7", "x_copy", "big_copy99999999999999999999"};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"orders", "orders_copy2"},     {"orders_copy1", "orders_copy2"},
      {"items", "items"},             {"policy_copy1", "policy_copy2"},
      {"t_copy7", "t_copy8"},         {"x_copy", "x_copy_copy1"},
      {"big_copy99999999999999999999", "big_copy99999999999999999999_copy1"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenNewTableName(c.name, target), c.want) << c.name;
  // Names chosen earlier in the same copy count as taken.
  EXPECT_EQ(GenNewTableName("orders", target, {"orders_copy2"}), "orders_copy3");
}

TEST(RowsPerInsertTest, CapsOfTheEngineAndTheDialect) {
  // 15000 / 10 = 1500, below both the 2500 row cap and 65535 / 10 = 6553.
  EXPECT_EQ(RowsPerInsert(10, 10, 65535, 0), 1500);
  // 15000 / 3 = 5000 is cut to the cap of 2500 rows.
  EXPECT_EQ(RowsPerInsert(3, 3, 65535, 0), 2500);
  EXPECT_EQ(RowsPerInsert(3, 3, 2000, 1000), 666);  // bound values cap
  EXPECT_EQ(RowsPerInsert(1, 1, 2000, 1000), 1000);  // VALUES cap
  // 999 / 2 = 499; dividing by all 4 columns would give 249.
  EXPECT_EQ(RowsPerInsert(4, 2, 999, 0), 499);       // written columns count for the bound values
  // 15000 / 20000 is 0 in integer division, and the floor raises it to 1.
  EXPECT_EQ(RowsPerInsert(20000, 20000, 0, 0), 1);
}

TEST(TransferTest, StepsNamesAndOrder) {
  FakeTarget target;
  target.tables = {"orders"};
  auto run = Copy(target, {"orders", "orders", "items"}, true, true, false);
  EXPECT_TRUE(run.errors.empty());
  // All names first, each new one counted: two sources named orders get two names.
  // The extra DDL (triggers among it) comes after the rows.
  EXPECT_EQ(target.calls, (std::vector<std::string>{"main orders_copy1", "main orders_copy2", "main items",
                                                    "data orders_copy1", "data orders_copy2", "data items",
                                                    "extra orders_copy1", "extra orders_copy2", "extra items"}));
  // Two reports per main DDL, three per table's data and two per extra DDL: 6 + 9 + 6 = 21. The
  // step count in the texts is 2 * 3 + 3 = 9.
  ASSERT_EQ(run.progress.size(), 3u * 2 + 3 * 3 + 3 * 2);
  EXPECT_EQ(run.progress[0], "0/9 orders DDL 0/1");
  EXPECT_EQ(run.progress[1], "0/9 orders DDL 1/1");
  EXPECT_EQ(run.progress[6], "3/9 orders Data 0/3");
  EXPECT_EQ(run.progress[8], "3/9 orders Data 3/3");  // the last pair once more
  EXPECT_EQ(run.progress[15], "6/9 orders Constraints 0/1");
  EXPECT_EQ(run.progress.back(), "8/9 items Constraints 1/1");
}

TEST(TransferTest, WithoutDdlRowsGoToTheSourceName) {
  FakeTarget target;
  target.tables = {"orders"};
  // Without ddl no name is chosen, so the existing orders table is itself the destination.
  auto run = Copy(target, {"orders"}, false, true, false);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"data orders"}));
  EXPECT_EQ(run.progress.front(), "0/1 orders Data 0/3");
  target.calls.clear();
  run = Copy(target, {"orders", "b"}, true, false, false);
  // Two main and two extra DDL calls, with no data call between them.
  EXPECT_EQ(target.calls.size(), 4u);
  EXPECT_EQ(run.progress.back(), "3/4 b Constraints 1/1");
}

TEST(TransferTest, FailureRules) {
  {
    // A DDL failure ends the copy without continueOnError.
    FakeTarget target;
    target.failDDL = {"a"};
    auto run = Copy(target, {"a", "b"}, true, true, false);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"main a"}));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"ddl of a refused"}));
  }
  {
    // With it, every failure is reported and the rest still runs.
    FakeTarget target;
    target.failDDL = {"a", "b", "c"};
    // Calls are recorded even when refused, so three tables give three main, three data and three
    // extra calls.
    auto run = Copy(target, {"a", "b", "c"}, true, true, true);
    EXPECT_EQ(run.errors.size(), 3u);
    EXPECT_EQ(target.calls.size(), 9u);
  }
  {
    // A data failure ends only its table.
    FakeTarget target;
    // continueOnError is off here, yet the second table is still copied.
    auto run = Copy(target, {"bad", "good"}, false, true, false);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"data bad", "data good"}));
    EXPECT_EQ(run.errors, (std::vector<std::string>{"rows 1-3 of bad: refused"}));
  }
  {
    // A name that cannot be tested ends the copy, or keeps the source's name.
    FakeTarget target;
    target.failExists = true;
    auto run = Copy(target, {"a"}, true, true, false);
    EXPECT_TRUE(target.calls.empty());
    // The earlier copy left calls empty, so the list needs no clearing.
    run = Copy(target, {"a"}, true, true, true);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"main a", "data a", "extra a"}));
  }
}

TEST(TransferTest, CancelledCopyReportsOncePerPhase) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  FakeTarget target;
  auto run = Copy(target, {"a", "b"}, true, true, true, ctx);
  EXPECT_TRUE(target.calls.empty());
  // Each phase checks the context before its first source, reports once and stops, and the next
  // phase still starts: main DDL, data and extra DDL give three errors, not one per source.
  EXPECT_EQ(run.errors, (std::vector<std::string>{"canceled", "canceled", "canceled"}));
}

}  // namespace
}  // namespace tolvan::datatransfer
