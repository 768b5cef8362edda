// Views and materialized views over dictionary rows the scripted stand-in
// server answers with, and the scripts that save them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::oracle::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;
using testing::Names;

// Rows in the script are plain arrays matched to these names by position, so a column added or
// moved here must be added or moved in every row too.
const json kViewColumns = Names({"OWNER", "VIEW_NAME", "TEXT", "TYPE_TEXT", "OID_TEXT", "STATUS", "COMMENTS"});
const json kMatViewColumns =
    Names({"OWNER", "MVIEW_NAME", "CONTAINER_NAME", "QUERY", "QUERY_LEN", "UPDATABLE", "UPDATE_LOG",
           "MASTER_ROLLBACK_SEG", "MASTER_LINK", "REWRITE_ENABLED", "REFRESH_MODE", "REFRESH_METHOD", "BUILD_MODE",
           "FAST_REFRESHABLE", "LAST_REFRESH_DATE", "LAST_REFRESH_TYPE", "STALENESS", "AFTER_FAST_REFRESH",
           "COMPILE_STATE", "USE_NO_INDEX", "STALE_SINCE", "TABLESPACE_NAME", "COMMENTS"});

// An Oracle materialized view row: query, updatable, refresh mode and
// method, tablespace, comment.
json MatRow(const std::string& owner, const std::string& name, json query, json updatable, json mode, json method,
            json tablespace, json comment) {
  // Follows kMatViewColumns value by value, 23 in all. The name stands twice because it also
  // serves as CONTAINER_NAME, and the values no test varies are fixed here.
  return {owner, name, name, query, "42", updatable, nullptr, nullptr, nullptr, "N", mode, method, "IMMEDIATE", "YES",
          "2024-02-29 13:05:09", "COMPLETE", "FRESH", "NA", "VALID", "N", nullptr, tablespace, comment};
}

// Runs the functions under test against a scripted server: the rules are set once for the suite,
// while each test gets an empty log, a new database handle and a new executor. The word "views"
// ties these together, as the name of the script, the host in the connection URL and the key under
// which LogOf finds what was sent.
class OracleViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    ScriptedDriver::RegisterOracleAndDm();
    // A rule with args answers only for those values, in the order the bound statement lists them:
    // owner first for kView, name first for kViewDdl. The kView rule without args comes after the
    // specific ones and gives any other name, such as MISSING, an empty result. The kViewDdl error
    // stands likewise for every view except EMPTY_TEXT. Any text that starts with "DROP " is
    // accepted.
    json rules = {
        {{"sql", statements::kViewCount}, {"args", {"EMPTY"}}, {"columns", Names({"COUNT(*)"})}, {"rows", {{"0"}}}},
        {{"sql", statements::kViewCount}, {"args", {"HR"}}, {"columns", Names({"COUNT(*)"})}, {"rows", {{"2"}}}},
        {{"sql", statements::kViewList}, {"args", {"EMPTY"}}, {"columns", kViewColumns}, {"rows", json::array()}},
        {{"sql", statements::kViewList},
         {"args", {"HR"}},
         {"columns", kViewColumns},
         {"rows", {{"HR", "V", " select 1 x from dual ", nullptr, nullptr, "VALID", "it's"},
                   {"HR", "w", "", nullptr, nullptr, "INVALID", nullptr}}}},
        {{"sql", statements::kView},
         {"args", {"HR", "V"}},
         {"columns", kViewColumns},
         {"rows", {{"HR", "V", " select 1 x from dual ", nullptr, nullptr, "VALID", "it's"}}}},
        {{"sql", statements::kView},
         {"args", {"HR", "PLAIN"}},
         {"columns", kViewColumns},
         {"rows", {{"HR", "PLAIN", "select 2 y from dual", nullptr, nullptr, "VALID", nullptr}}}},
        {{"sql", statements::kView},
         {"args", {"HR", "EMPTY_TEXT"}},
         {"columns", kViewColumns},
         {"rows", {{"HR", "EMPTY_TEXT", "  ", nullptr, nullptr, "VALID", nullptr}}}},
        {{"sql", statements::kView},
         {"args", {"HR", "NO_DDL"}},
         {"columns", kViewColumns},
         {"rows", {{"HR", "NO_DDL", nullptr, nullptr, nullptr, "VALID", nullptr}}}},
        {{"sql", statements::kView}, {"columns", kViewColumns}, {"rows", json::array()}},
        {{"sql", statements::kViewDdl},
         {"args", {"EMPTY_TEXT", "HR"}},
         {"columns", Names({"DDL"})},
         {"rows", {{"\n  CREATE OR REPLACE FORCE EDITIONABLE VIEW \"HR\".\"EMPTY_TEXT\" (\"A\") AS \n  SELECT 1 a FROM dual"}}}},
        {{"sql", statements::kViewDdl},
         {"error", {{"message", "ORA-31603: object \"NO_DDL\" of type VIEW not found"}, {"code", 31603}}}},
        {{"prefix", "DROP "}},
        {{"sql", statements::kMatViewCount}, {"args", {"HR"}}, {"columns", Names({"N"})}, {"rows", {{"1"}}}},
        {{"sql", statements::kMatViewCountDm}, {"args", {"HR"}}, {"columns", Names({"N"})}, {"rows", {{"3"}}}},
        {{"sql", statements::kMatView},
         {"args", {"HR", "MV"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "MV", "  select * from emp\n", "N", "DEMAND", "FAST", "USERS", nullptr)}}},
        {{"sql", statements::kMatView},
         {"args", {"HR", "MVC"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "MVC", "select 1 from dual", "Y", "DEMAND", "FAST", "USERS", "o'k")}}},
        {{"sql", statements::kMatViewList},
         {"args", {"HR"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "MVC", "select 1 from dual", "Y", "COMMIT", "COMPLETE", nullptr, nullptr)}}},
        // DM reads by name: another owner's MV of that name comes back too.
        {{"sql", statements::kMatViewDm},
         {"args", {"HR", "TWICE"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "TWICE", "select 1", nullptr, "DEMAND", "COMPLETE", nullptr, nullptr),
                   MatRow("HR", "TWICE", "select 2", nullptr, "DEMAND", "COMPLETE", nullptr, nullptr)}}},
        {{"sql", statements::kMatViewDm},
         {"args", {"HR", "ONCE"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "ONCE", "select 1", nullptr, "DEMAND", "COMPLETE", nullptr, nullptr)}}},
        {{"sql", statements::kMatViewListDm},
         {"args", {"HR"}},
         {"columns", kMatViewColumns},
         {"rows", {MatRow("HR", "ONCE", "select 1", nullptr, "DEMAND", "COMPLETE", nullptr, nullptr)}}},
    };
    ScriptedDriver::SetScript("views", json{{"rules", rules}}.dump());
  }
  void SetUp() override {
    // Without this, statements of an earlier test would be counted by the tests that check the
    // log.
    ScriptedDriver::ClearLog();
    db_ = sqlx::DB::Open("oracle", "oracle://hr:pw@views:1521/S");
    ex_ = sqlx::NewExecutor(db_);
  }
  // Cuts a script the way callers do, which shows that its statements can be told apart; the
  // pieces come back without their ";". It relies on the utility registered in SetUpTestSuite.
  static std::vector<std::string> Split(const std::string& script) {
    return sqlutil::GetInstance(common::DBType::Oracle)->Split(script);
  }
  // Members are destroyed in reverse order, so the executor goes before this test's hold on the
  // database it was made from.
  std::shared_ptr<sqlx::DB> db_;
  std::unique_ptr<sqlx::SqlxExecutor> ex_;
};

// Covers each source of the select text: the dictionary, the server's DDL, and neither.
TEST_F(OracleViews, AViewReadBackGivesItsOwnCreationText) {
  auto v = GetTableView(*ex_, "HR", "V");
  EXPECT_EQ(v.OldName, "V");
  // The dictionary text has a space at both ends, which the creation text trims, and the quote in
  // the comment is doubled.
  EXPECT_EQ(v.FullSql,
            "CREATE OR REPLACE VIEW \"HR\".\"V\" AS\nselect 1 x from dual;\nCOMMENT ON TABLE \"HR\".\"V\" IS 'it''s';");
  // A null comment adds no second line, because the single read passes false for clearComment.
  EXPECT_EQ(GetTableView(*ex_, "HR", "PLAIN").FullSql, "CREATE OR REPLACE VIEW \"HR\".\"PLAIN\" AS\nselect 2 y from dual;");
  // An empty TEXT: the select of the server's DDL; no DDL: none.
  auto e = GetTableView(*ex_, "HR", "EMPTY_TEXT");
  // The TEXT of two spaces counts as blank, so the DDL is fetched. There " AS \n" is the one
  // pattern that matches; the cut and the trim leave the select.
  EXPECT_EQ(e.Sql, "SELECT 1 a FROM dual");
  // TEXT is null and the DDL statement fails with ORA-31603. GetTableView swallows that error, so
  // the view is still returned, with only the bare ";" as its text.
  EXPECT_EQ(GetTableView(*ex_, "HR", "NO_DDL").FullSql, ";");
  EXPECT_THROW(GetTableView(*ex_, "HR", "MISSING"), sqlx::NoRowsError);

  nlohmann::ordered_json j = v;
  // Both sides are ordered_json, so the comparison covers the order of the keys as well as their
  // values. It also shows that absent fields are written as null and that "sql" keeps its outer
  // spaces, since only FullSql is trimmed.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({"schema":"HR","oldName":"V","name":"V","sql":" select 1 x from dual ",)"
                                  R"("typeText":null,"oidText":null,"status":"VALID","comment":"it's","fullSql":)" +
                                  json(v.FullSql).dump() + "}")
                          .dump());
}

// The cases follow the branches of the function: an AS before SELECT in capitals and in small
// letters, a WITH query that has a second AS inside, an AS at the end of its line, a bracketed
// select found by the last-resort search, a text without AS that comes back unchanged, and a blank
// one.
TEST_F(OracleViews, SelectTextsAreCutFromTheDdlAtTheirAs) {
  struct Case {
    const char* ddl;
    const char* want;
  } cases[] = {
      {"CREATE OR REPLACE FORCE VIEW \"HR\".\"V\" (\"A\") AS SELECT a FROM t", "SELECT a FROM t"},
      {"create or replace force view \"HR\".\"V\" (\"A\") as select a from t", "select a from t"},
      {"CREATE VIEW V AS\nWITH w AS (SELECT 1 a FROM dual) SELECT a FROM w", "WITH w AS (SELECT 1 a FROM dual) SELECT a FROM w"},
      {"CREATE VIEW V (A) AS \n  SELECT 1 FROM dual", "SELECT 1 FROM dual"},
      {"CREATE VIEW V AS (SELECT 1 FROM dual)", "(SELECT 1 FROM dual)"},
      {"CREATE OR REPLACE VIEW V", "CREATE OR REPLACE VIEW V"},
      {"   ", ""},
  };
  // The streamed DDL tells which case failed, as all of them share this line.
  for (const auto& c : cases) EXPECT_EQ(extractViewSelectFromDDL(c.ddl), c.want) << c.ddl;
}

// Walks one record through the save variants by changing a field or two at a time, so each
// expectation depends on the values left by the steps before it.
TEST_F(OracleViews, SavingCreatesBeforeItDropsAndClearsACleardComment) {
  TableView v;
  v.Schema = "HR";
  v.OldName = "V1";
  v.Name = "V2";
  v.Sql = "select 1 from dual";
  v.Comment = "new";
  // clearComment keeps its default of true here, as for a real save; the blank comments further
  // down depend on that.
  auto script = GetCreateViewSql(v);
  EXPECT_EQ(Split(script), (std::vector<std::string>{"CREATE OR REPLACE VIEW \"HR\".\"V2\" AS\nselect 1 from dual",
                                                     "COMMENT ON TABLE \"HR\".\"V2\" IS 'new'",
                                                     "DROP VIEW \"HR\".\"V1\""}))
      << script;
  // A rename without a select: nothing replaces V1, so it is not dropped.
  v.Sql = " ";
  // The comment is still written for the new name although nothing is created; only the DROP
  // depends on the select.
  EXPECT_EQ(GetCreateViewSql(v), ";\nCOMMENT ON TABLE \"HR\".\"V2\" IS 'new';");
  v.Sql = "select 1 from dual";
  v.OldName = "V2";
  v.Comment = " ";
  // OldName equals Name, so this is an existing view whose comment was blanked: it gets IS '' and
  // no DROP.
  EXPECT_EQ(GetCreateViewSql(v),
            "CREATE OR REPLACE VIEW \"HR\".\"V2\" AS\nselect 1 from dual;\nCOMMENT ON TABLE \"HR\".\"V2\" IS '';");
  v.OldName = "";
  v.Name = "lower";
  // The same blank comment on a new view writes nothing, because a blank OldName means there is no
  // old comment to clear.
  EXPECT_EQ(GetCreateViewSql(v), "CREATE OR REPLACE VIEW \"HR\".\"lower\" AS\nselect 1 from dual;");
  v.Name = "v\"1";
  EXPECT_THROW(
      {
        try {
          GetCreateViewSql(v);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "invalid name: v\"1");
          // Thrown again so that EXPECT_THROW sees it; the inner catch is there only to check the
          // message.
          throw;
        }
      },
      std::exception);
}

TEST_F(OracleViews, ListsCountsAndDrops) {
  // The scripted count arrives as the text "2", so this also covers its conversion to a number.
  EXPECT_EQ(GetViewCount(*ex_, "HR"), 2);
  EXPECT_EQ(GetViewCount(*ex_, "EMPTY"), 0);
  EXPECT_TRUE(GetTableViewList(*ex_, "EMPTY").empty());
  auto list = GetTableViewList(*ex_, "HR");
  // ASSERT rather than EXPECT, since the lines below index into the list and must not run on a
  // shorter one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Comment, "it's");
  EXPECT_EQ(list[1].OldName, "w");
  // The row for "w" has an empty TEXT, yet no DDL is fetched and no text built: that belongs to
  // the single read alone.
  EXPECT_EQ(list[1].FullSql, "");
  DeleteTableView(*ex_, "HR", "w");
  DeleteMatView(*ex_, "HR", "MV");
  // Counts and lists run as queries and are not logged as "exec", so exactly the two drops are
  // expected, in call order.
  auto execs = LogOf("views", "exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].sql, "DROP VIEW \"HR\".\"w\"");
  EXPECT_EQ(execs[1].sql, "DROP MATERIALIZED VIEW \"HR\".\"MV\"");

  // A name no statement can write: refused, nothing sent.
  ScriptedDriver::ClearLog();
  // The embedded double quote is what makes the name unwritable. The two reads bind the name as a
  // value, so they would get as far as the server if they did not call QuoteTable first.
  for (auto fn : std::vector<std::function<void()>>{
           [&] { GetTableView(*ex_, "HR", "v\"1"); }, [&] { DeleteTableView(*ex_, "HR", "v\"1"); },
           [&] { GetMatView(*ex_, "HR", "v\"1", common::DBType::Dameng); },
           [&] { DeleteMatView(*ex_, "HR", "v\"1"); }}) {
    try {
      fn();
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid name: v\"1");
    }
  }
  // Without a kind LogOf returns the whole log, so this rules out queries as well as executed
  // statements.
  EXPECT_TRUE(LogOf("views").empty());
}

TEST_F(OracleViews, MaterializedViewsReadBackWithTheirClauses) {
  auto mv = GetMatView(*ex_, "HR", "MV", common::DBType::Oracle);
  // "N" gives a definite false, unlike the null column of the DM row further down, which leaves
  // the field absent.
  EXPECT_EQ(mv.Updatable, false);
  // No comment follows, so the text ends without ";". USERS is a plain identifier and stands
  // unquoted.
  EXPECT_EQ(mv.FullSql,
            "CREATE MATERIALIZED VIEW \"HR\".\"MV\" TABLESPACE USERS REFRESH FAST ON DEMAND AS\nselect * from emp");
  auto mvc = GetMatView(*ex_, "HR", "MVC", common::DBType::Oracle);
  // "Y" brings in FOR UPDATE, and the comment brings both the ";" after the query and a statement
  // of its own.
  EXPECT_EQ(mvc.FullSql,
            "CREATE MATERIALIZED VIEW \"HR\".\"MVC\" TABLESPACE USERS REFRESH FAST ON DEMAND FOR UPDATE AS\nselect 1 "
            "from dual;\nCOMMENT ON MATERIALIZED VIEW \"HR\".\"MVC\" IS 'o''k';");
  nlohmann::ordered_json j = mvc;
  EXPECT_EQ(j["updatable"], true);
  // The raw flag stays out of the JSON; the page sees only the boolean derived from it.
  EXPECT_FALSE(j.contains("updatableStr"));
  EXPECT_EQ(j["lastRefresh"], "2024-02-29 13:05:09");
  // No dictionary column supplies Prebuilt, so a view read from the server shows null here.
  EXPECT_EQ(j["prebuilt"], nullptr);
  EXPECT_EQ(GetMatViewCount(*ex_, "HR", common::DBType::Oracle), 1);
  auto list = GetMatViewList(*ex_, "HR", common::DBType::Oracle);
  ASSERT_EQ(list.size(), 1u);
  // The list converts the flag too, although it builds no creation text.
  EXPECT_EQ(list[0].Updatable, true);
  EXPECT_EQ(list[0].OldName, "MVC");
  EXPECT_EQ(list[0].FullSql, "");

  // DM: by name only; a name another owner uses too is refused.
  EXPECT_EQ(GetMatViewCount(*ex_, "HR", common::DBType::Dameng), 3);
  // The script gives two rows for TWICE, as when a second owner has a view of that name. Taking
  // the first could show the query of the wrong one, so the read must fail.
  try {
    GetMatView(*ex_, "HR", "TWICE", common::DBType::Dameng);
    ADD_FAILURE() << "two rows taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "materialized view TWICE cannot be told apart from another owner's");
  }
  // One row is accepted. Its null UPDATABLE leaves the field without a value, and an absent value
  // writes no FOR UPDATE.
  auto once = GetMatView(*ex_, "HR", "ONCE", common::DBType::Dameng);
  EXPECT_FALSE(once.Updatable.has_value());
  EXPECT_EQ(once.FullSql, "CREATE MATERIALIZED VIEW \"HR\".\"ONCE\" REFRESH COMPLETE ON DEMAND AS\nselect 1");
  EXPECT_EQ(GetMatViewList(*ex_, "HR", common::DBType::Dameng).size(), 1u);
}

TEST_F(OracleViews, MaterializedViewClausesByRefreshSettings) {
  MatView m;
  m.Schema = "HR";
  m.Sql = " select 1 from dual ";
  struct Case {
    std::optional<std::string> method, mode;
    const char* want;
  } cases[] = {
      {"never", "DEMAND", " NEVER REFRESH AS"},
      {"REFRESH_NEVER", "COMMIT", " NEVER REFRESH AS"},
      {"", "COMMIT", " ON COMMIT AS"},
      {"refresh_force", "REFRESH_ON_DEMAND", " REFRESH FORCE ON DEMAND AS"},
      {"COMPLETE", "NEVER", " REFRESH COMPLETE AS"},
      {"SOMETIMES", std::nullopt, " AS"},
  };
  for (const auto& c : cases) {
    m.RefreshMethod = c.method;
    m.RefreshMode = c.mode;
    EXPECT_EQ(getCreateMatViewSql("M", false, m),
              std::string("CREATE MATERIALIZED VIEW \"HR\".\"M\"") + c.want + "\nselect 1 from dual")
        << c.want;
  }
  // Both settings are cleared so that the last text shows the tablespace and prebuilt clauses
  // alone. The tablespace contains a space, so it is quoted as one name and its second word cannot
  // act as a REFRESH clause. The comment is set but not expected, because the call passes false
  // for it.
  m.RefreshMethod = m.RefreshMode = std::nullopt;
  m.Prebuilt = true;
  m.Tablespace = "USERS REFRESH";
  m.Comment = "c";
  EXPECT_EQ(getCreateMatViewSql("M", false, m),
            "CREATE MATERIALIZED VIEW \"HR\".\"M\" TABLESPACE \"USERS REFRESH\" ON PREBUILT TABLE AS\nselect 1 from dual");
}

TEST_F(OracleViews, SavingAMaterializedViewChangesOnlyWhatChanged) {
  MatView stored;
  stored.Schema = "HR";
  stored.OldName = stored.Name = "MV";
  stored.Sql = "select 1 from dual";
  stored.RefreshMethod = "FAST";
  stored.RefreshMode = "DEMAND";
  stored.Tablespace = "USERS";
  stored.Updatable = false;
  stored.Comment = "old";
  // The copy shares OldName and Name with the stored record, which makes it an existing view that
  // is not renamed; each step below changes it further.
  MatView edited = stored;
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited), "");
  edited.Comment = "it's new";
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited), "COMMENT ON MATERIALIZED VIEW \"HR\".\"MV\" IS 'it''s new';");
  edited.Comment = std::nullopt;
  // Removing the comment is still a comment-only change: IS '' clears it and the view is not
  // rebuilt.
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited), "COMMENT ON MATERIALIZED VIEW \"HR\".\"MV\" IS '';");

  // Has no FOR UPDATE, as Updatable is false, and includes the closing ";" that the script builder
  // adds.
  const std::string create =
      "CREATE MATERIALIZED VIEW \"HR\".\"MV\" TABLESPACE USERS REFRESH FAST ON DEMAND AS\nselect 2 from dual;";
  edited.Sql = "select 2 from dual";
  edited.Comment = "c";
  // Under an unchanged name the DROP must come first, since the name is still taken when the
  // CREATE runs. The comment is written again because it went with the old view.
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited), "DROP MATERIALIZED VIEW \"HR\".\"MV\";\n\n" + create +
                                                       "\n\nCOMMENT ON MATERIALIZED VIEW \"HR\".\"MV\" IS 'c';");
  // The stored one could not be read: recreated all the same.
  edited.Sql = stored.Sql;
  // rfind with position 0 looks only at the start of the text, so this checks that the script
  // begins with the DROP.
  EXPECT_EQ(GetCreateMatViewSql(nullptr, edited).rfind("DROP MATERIALIZED VIEW \"HR\".\"MV\";\n\n", 0), 0u);

  edited.Sql = "select 2 from dual";
  edited.OldName = "";
  // A blank OldName marks a new view, so there is nothing to drop.
  EXPECT_EQ(GetCreateMatViewSql(nullptr, edited), create + "\n\nCOMMENT ON MATERIALIZED VIEW \"HR\".\"MV\" IS 'c';");
  edited.OldName = "OLD";
  // Without a query the old one is never dropped.
  edited.Sql = std::nullopt;
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited).find("DROP"), std::string::npos);
  edited.OldName = "MV";
  // Here the name is unchanged but the missing query differs from the stored one, so the recreate
  // path is taken; it too must leave out the DROP.
  EXPECT_EQ(GetCreateMatViewSql(&stored, edited).find("DROP"), std::string::npos);
  edited.Sql = "select 2 from dual";
  edited.OldName = "OLD";
  auto renamed = GetCreateMatViewSql(&stored, edited);
  // In a rename the DROP comes last and names the old view, while the CREATE and the comment use
  // the new name. The substr removes the final ";" from create, because Split returns statements
  // without it.
  EXPECT_EQ(Split(renamed),
            (std::vector<std::string>{create.substr(0, create.size() - 1),
                                      "COMMENT ON MATERIALIZED VIEW \"HR\".\"MV\" IS 'c'",
                                      "DROP MATERIALIZED VIEW \"HR\".\"OLD\""}))
      << renamed;
}

}  // namespace
}  // namespace tolvan::oracle::schema
