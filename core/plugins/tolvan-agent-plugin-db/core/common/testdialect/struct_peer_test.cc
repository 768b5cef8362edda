// Structure sync between two test tabs over MariaDB, through the page
// client: natural order, create and drop, confirmations that exclude
// tables, a retry that runs only what failed, comparison failures and the
// packets and tokens the channel refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testing/export_testing.h"
#include "test/pageclient/pageclient.h"

using namespace std::chrono_literals;

namespace tolvan::testdialect {
namespace {

using testing::Json;
using testpeer::MariaDb;

// The two endings without a reason: code 0 when the sync ran through, code 1 when it stopped after
// reporting an error message of its own.
const Json kClosed0 = {{"code", 0}, {"reason", ""}};
const Json kClosed1 = {{"code", 1}, {"reason", ""}};

// Runs each scenario through the page client and then checks what it recorded in the test's
// directory. The tests share one server, so each uses its own pair of schemas.
class StructMariaDbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ServeTestTab(); }
  // A new directory for each test keeps Seen from reading the records of an earlier one.
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("struct-mariadb"); }

  static Json Record() { return testing::MariaDbRecord(); }
  static std::string Sql(const std::string& sql) { return MariaDb::Shared().Sql(sql); }
  // Drops both schemas first, so remains of an aborted run do no harm. The script is joined with
  // semicolons on both sides and must therefore end without one.
  static void Fresh(const std::string& a, const std::string& b, const std::string& script) {
    Sql("DROP DATABASE IF EXISTS " + a + "; DROP DATABASE IF EXISTS " + b + "; CREATE DATABASE " + a +
        "; CREATE DATABASE " + b + "; " + script + "; GRANT ALL ON *.* TO 'tolvan'@'%'");
  }
  // Builds one sync step with the usual token. Keys in more replace those set here, whole
  // top-level values at a time: passing token copy overrides struct.
  static Json Step(const std::string& name, const std::string& schema, Json property, Json more = Json::object()) {
    Json s = {{"name", name},
              {"kind", "structSync"},
              {"progress", "structSyncProcess"},
              {"token", "struct"},
              {"request", {{"schema", schema}, {"property", std::move(property)}}}};
    s.update(more);
    return s;
  }
  // Both tabs use the same database record, so only the schema tells source from target. Two
  // tokens are registered, struct and copy, the second so that a test can present one of the wrong
  // kind.
  Json Args(const std::string& sourceSchema, Json steps) const {
    return {{"source", Record()},
            {"target", Record()},
            {"dir", dir_->path()},
            {"register", {{{"method", "structSyncSource"}, {"request", {{"schema", sourceSchema}}}, {"as", "struct"}},
                          {{"method", "copyTable"}, {"request", {{"schema", sourceSchema}}}, {"as", "copy"}}}},
            {"steps", std::move(steps)},
            {"afterSchema", sourceSchema}};
  }
  void Run(const std::string& sourceSchema, Json steps) { testing::RunCopy("twoTabs", Args(sourceSchema, steps)); }
  Json Seen(const std::string& name) const { return testing::Seen(dir_->path(), name); }
  // The messages other than progress: method and JSON payload.
  static std::vector<Json> Others(const Json& seen, const std::string& method) {
    std::vector<Json> out;
    // The payload is JSON held as a string inside the record, so it is parsed a second time here.
    for (const auto& m : seen["other"])
      if (m["method"] == method) out.push_back(Json::parse(m["text"].get<std::string>()));
    return out;
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

TEST_F(StructMariaDbPeerTest, IdenticalSchemasInNaturalOrder) {
  // Having both T1 and t1 needs a server with case-sensitive table names; elsewhere the second
  // CREATE would fail.
  Fresh("ss_a", "ss_b", R"(
    CREATE TABLE ss_a.t10 (id INT PRIMARY KEY); CREATE TABLE ss_a.t2 (id INT PRIMARY KEY);
    CREATE TABLE ss_a.T1 (id INT PRIMARY KEY); CREATE TABLE ss_a.t1 (id INT PRIMARY KEY);
    CREATE TABLE ss_b.t10 (id INT PRIMARY KEY); CREATE TABLE ss_b.t2 (id INT PRIMARY KEY);
    CREATE TABLE ss_b.T1 (id INT PRIMARY KEY); CREATE TABLE ss_b.t1 (id INT PRIMARY KEY))");
  Run("ss_a", {Step("same", "ss_b", {{"allTable", true}})});
  auto seen = Seen("same");
  std::vector<std::string> names;
  // Equal tables are reported too, with change type 0 and no SQL. The length is the total of 4 in
  // every message, not a running count.
  for (const auto& p : seen["progress"]) {
    names.push_back(p["name"]);
    EXPECT_EQ(p["changeType"], 0);
    EXPECT_EQ(p["sql"], "");
    EXPECT_EQ(p["length"], 4);
  }
  // Digits compare as numbers, so t2 comes before t10, where plain byte order would give T1, t1,
  // t10, t2.
  EXPECT_EQ(names, (std::vector<std::string>{"t1", "T1", "t2", "t10"}));
  EXPECT_EQ(seen["close"], kClosed0);
}

TEST_F(StructMariaDbPeerTest, CreateDropAndExcludedTables) {
  Fresh("ss_c", "ss_d", R"(
    CREATE TABLE ss_c.only_src (id INT PRIMARY KEY, name VARCHAR(20));
    CREATE TABLE ss_c.n1 (id INT PRIMARY KEY); CREATE TABLE ss_c.n2 (id INT PRIMARY KEY);
    CREATE TABLE ss_d.only_dst (id INT PRIMARY KEY))");
  // Each entry in execs is a confirmation sent once that many progress or result messages have
  // come. The first step excludes nothing; the second excludes both tables, then confirms again
  // after two results with an empty list.
  Run("ss_c", {Step("create", "ss_d", {{"tables", {"only_src", "only_dst"}}},
                    {{"execs", {{{"afterProcess", 2}, {"excludedTables", Json::array()}}}}}),
               Step("exclude", "ss_d", {{"tables", {"n1", "n2"}}},
                    {{"execs", {{{"afterProcess", 2}, {"excludedTables", {"n1", "n2", "nosuch"}}},
                                {{"afterResults", 2}, {"excludedTables", Json::array()}}}}})});
  auto create = Seen("create");
  ASSERT_EQ(create["progress"].size(), 2u);
  // The order is by name across both sides, so the drop (type 3) comes before the create (type 1).
  EXPECT_EQ(create["progress"][0]["name"], "only_dst");
  EXPECT_EQ(create["progress"][0]["changeType"], 3);
  EXPECT_EQ(create["progress"][0]["sql"], "DROP TABLE `only_dst`");
  EXPECT_EQ(create["progress"][1]["changeType"], 1);
  // Only the start is compared, since the rest of the CREATE text is worded by the server.
  EXPECT_EQ(create["progress"][1]["sql"].get<std::string>().rfind("CREATE TABLE `only_src`", 0), 0u);
  auto results = Others(create, "structSyncExecResult");
  EXPECT_EQ(results, (std::vector<Json>{{{"name", "only_dst"}, {"err", ""}, {"excluded", false}},
                                        {{"name", "only_src"}, {"err", ""}, {"excluded", false}}}));
  EXPECT_EQ(create["close"], kClosed0);
  // The target itself shows that both statements ran: only_src is there and only_dst is gone.
  EXPECT_EQ(Sql("SHOW TABLES FROM ss_d LIKE 'only%'"), "only_src\n");

  auto exclude = Seen("exclude");
  // An excluded table still gets a result, marked and without error, and stays open for the next
  // confirmation, which runs it. That makes four results for two tables; nosuch, which is not in
  // the comparison, gets none.
  EXPECT_EQ(Others(exclude, "structSyncExecResult"),
            (std::vector<Json>{{{"name", "n1"}, {"err", ""}, {"excluded", true}},
                               {{"name", "n2"}, {"err", ""}, {"excluded", true}},
                               {{"name", "n1"}, {"err", ""}, {"excluded", false}},
                               {{"name", "n2"}, {"err", ""}, {"excluded", false}}}));
  EXPECT_EQ(exclude["close"], kClosed0);
}

// A failed statement is retried alone: what succeeded does not run again.
TEST_F(StructMariaDbPeerTest, RetryRunsOnlyTheFailedStatements) {
  // Adding x works, but adding y fails: both existing rows would get the same default of 0 in a
  // UNIQUE column.
  Fresh("ss_g", "ss_h", R"(
    CREATE TABLE ss_g.w (id INT PRIMARY KEY, x INT, y INT NOT NULL UNIQUE);
    CREATE TABLE ss_h.w (id INT PRIMARY KEY); INSERT INTO ss_h.w VALUES (1), (2))");
  const std::string dir = dir_->path();
  Json steps = {Step("retry", "ss_h", {{"tables", {"w"}}, {"continueOnError", true}},
                     {{"execs", {{{"afterProcess", 1}}, {{"afterResults", 1}, {"waitFile", "go2"}}}}})};
  // The scenario runs on another thread because this one has to change the data between the first
  // run and the retry.
  auto scenario = std::async(std::launch::async, [&] {
    return pageclient::RunScenario(pageclient::Backend::Shared().Port(), "copy", "twoTabs", Args("ss_g", steps).dump(),
                                   300);
  });
  // Waits until the client is ready to send the second confirmation. The 10 ms wait also paces the
  // loop, and a scenario that ends early fails the test at once instead of after 120 seconds. The
  // get() in the message is evaluated only on failure, so the later get() stays valid.
  for (auto until = std::chrono::steady_clock::now() + 120s; !std::filesystem::exists(dir + "/retry.ready2");) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    ASSERT_NE(scenario.wait_for(10ms), std::future_status::ready) << scenario.get().output;
  }
  // One row is left, so y can now be unique. This must be done before go2 appears, as that file
  // releases the retry.
  Sql("DELETE FROM ss_h.w WHERE id = 2");
  std::ofstream(dir + "/go2").put('\n');
  auto r = scenario.get();
  ASSERT_TRUE(r.ok) << r.output;
  auto seen = Seen("retry");
  auto results = Others(seen, "structSyncExecResult");
  ASSERT_EQ(results.size(), 2u) << seen.dump();
  EXPECT_EQ(results[0]["name"], "w");
  EXPECT_NE(results[0]["err"], "");
  // An empty error proves that x was not added again: a second ADD COLUMN x would fail on the
  // duplicate name.
  EXPECT_EQ(results[1], Json({{"name", "w"}, {"err", ""}, {"excluded", false}}));
  EXPECT_EQ(seen["close"], kClosed0);
  EXPECT_EQ(Sql("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
                "WHERE TABLE_SCHEMA = 'ss_h' AND TABLE_NAME = 'w'"),
            "id,x,y\n");
}

TEST_F(StructMariaDbPeerTest, FailuresIllegalPacketsAndTokens) {
  Fresh("ss_i", "ss_j", R"(
    CREATE TABLE ss_i.a (id INT); CREATE TABLE ss_i.b (id INT); CREATE TABLE ss_i.h (id INT);
    CREATE TABLE ss_i.i (id INT); CREATE TABLE ss_i.fresh (id INT);
    CREATE TABLE ss_j.a (id INT); CREATE TABLE ss_j.b (id INT); CREATE TABLE ss_j.h (id INT);
    CREATE TABLE ss_j.i (id INT))");
  // The list is compared in natural order: ghost is the third of five.
  Run("ss_i", {Step("ghost", "ss_j", {{"tables", {"a", "b", "ghost", "h", "i"}}}),
               Step("illegal", "ss_j", {{"tables", {"fresh"}}},
                    {{"execs", {{{"afterProcess", 1}, {"method", "structSyncSource"}}}}}),
               Step("copytoken", "ss_j", {{"tables", {"fresh"}}}, {{"token", "copy"}}),
               Step("closed", "ss_j", {{"tables", Json::array()}}, {{"closeSourceBefore", true}, {"untilInvalid", true}})});
  // Only a and b are reported; the comparison stops at ghost, so h and i never appear. The error
  // has the text that GetTable throws in the structure provider.
  auto ghost = Seen("ghost");
  ASSERT_EQ(ghost["progress"].size(), 2u);
  EXPECT_EQ(ghost["progress"][1]["name"], "b");
  EXPECT_EQ(Others(ghost, "structSyncError"),
            (std::vector<Json>{{{"name", "ghost"}, {"error", "table ghost does not exist"}}}));
  EXPECT_EQ(ghost["close"], kClosed1);
  // The step sends structSyncSource where a confirmation is due. The channel closes, and the next
  // check shows that the pending CREATE did not run.
  EXPECT_EQ(Seen("illegal")["close"], Json({{"code", 1}, {"reason", "the packet is illegal"}}));
  EXPECT_EQ(Sql("SHOW TABLES FROM ss_j LIKE 'fresh'"), "");
  // A token registered for copying is refused with the same reason as one whose source has been
  // closed.
  EXPECT_EQ(Seen("copytoken")["close"], Json({{"code", 1}, {"reason", "invalid data source"}}));
  EXPECT_EQ(Seen("closed")["close"], Json({{"code", 1}, {"reason", "invalid data source"}}));
}

}  // namespace
}  // namespace tolvan::testdialect
