/*
 * Checks the SQL tool's helpers without a database server: limits, output text, the choice of
 * statements that need approval, timeout detection and the reply's JSON. Statements are classified
 * through a test mapper registered for MySQL, and approvals are passed back as statement indexes.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {
namespace {

TEST(ToolSqlTest, LimitsAreClamped) {
  // Zero and negative values take the default of 20000; larger ones are cut to 300000.
  EXPECT_EQ(ClampToolTimeout(0), 20000);
  EXPECT_EQ(ClampToolTimeout(-5), 20000);
  EXPECT_EQ(ClampToolTimeout(1000), 1000);
  EXPECT_EQ(ClampToolTimeout(999999), 300000);
  EXPECT_EQ(ClampToolOutputChars(0), 30000);
  EXPECT_EQ(ClampToolOutputChars(10), 10);
  EXPECT_EQ(ClampToolOutputChars(50000), 30000);
}

TEST(ToolSqlTest, DividerRowsAndApprovals) {
  limitedRuneBuffer b(1000);
  appendStatementDivider(b, 0, "SELECT 1");
  appendStatementDivider(b, 1, "SELECT 2");
  EXPECT_EQ(b.String(), "-- statement 1\nSELECT 1\n\n-- statement 2\nSELECT 2\n");
  // The limit cuts inside the divider itself: 10 characters leave "-- stateme", and none of the
  // statement follows.
  limitedRuneBuffer cut(10);
  appendStatementDivider(cut, 0, "DELETE FROM t");
  EXPECT_EQ(cut.String(), "-- stateme");
  EXPECT_TRUE(cut.Truncated());

  ::proto_model::ResultRow row;
  // The null flag, not the text, decides: of the two empty cells only the flagged one prints NULL,
  // the other leaves two tabs side by side.
  for (auto [text, null] : {std::pair{"a\tb", false}, {"", true}, {"", false}, {"z", false}}) {
    row.add_cols(text);
    row.add_nulls(null);
  }
  EXPECT_EQ(formatToolRow(row), "a\tb\tNULL\t\tz");

  sqlutil::RegisterMapper(common::DBType::MySQL,
                          [] { return std::make_shared<sqlutil::testdialects::TestMapper>(); });
  auto util = sqlutil::GetInstance(common::DBType::MySQL);
  const std::vector<std::string> stmts = {"SELECT 1", "DELETE FROM t", "INSERT INTO t VALUES (1)",
                                          "/* x */ DROP TABLE t", "SELECT SLEEP(9)"};
  // Index 0 is a plain read and is left out. The INSERT and the SLEEP call are listed but not
  // dangerous, and the leading comment does not hide the DROP.
  auto need = dangerousStatementsForTool(*util, stmts, {});
  std::vector<std::tuple<int, bool>> got;
  for (const auto& d : need) got.emplace_back(d.index, d.dangerous);
  EXPECT_EQ(got, (std::vector<std::tuple<int, bool>>{{1, true}, {2, false}, {3, true}, {4, false}}));
  // Approving each listed index leaves nothing to confirm.
  EXPECT_EQ(dangerousStatementsForTool(*util, stmts, {1, 2, 3, 4}).size(), 0u);

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  EXPECT_TRUE(isToolTimeout(DeadlineExceededError(), Context::Background()));
  EXPECT_TRUE(isToolTimeout(Error("query: context canceled"), Context::Background()));
  EXPECT_FALSE(isToolTimeout(Error("syntax error"), Context::Background()));
  // Once the deadline has passed, even an unrelated error counts as a timeout.
  ctx.Wait();
  EXPECT_TRUE(isToolTimeout(Error("connection lost"), ctx));
}

TEST(ToolSqlTest, RepliesCarryOnlyTheKeysThatAreSet) {
  ToolExecuteSqlResp r;
  r.Output = "x";
  // Comparing the dumped text fixes the key order too.
  EXPECT_EQ(r.ToJson().dump(), R"({"output":"x","truncated":false,"timed_out":false,"duration_ms":0,)"
                               R"("statement_count":1,"needs_confirmation":false})");
  r.NeedsConfirmation = true;
  r.DangerousStatements = {{0, "DELETE FROM t", true}};
  r.ConfirmationId = "ab";
  r.Error = "e";
  auto j = r.ToJson();
  EXPECT_EQ(j["dangerous_statements"].dump(), R"([{"index":0,"sql":"DELETE FROM t","dangerous":true}])");
  EXPECT_EQ(j["confirmation_id"], "ab");
  EXPECT_EQ(j["error"], "e");
}

}  // namespace
}  // namespace tolvan::handfunc
