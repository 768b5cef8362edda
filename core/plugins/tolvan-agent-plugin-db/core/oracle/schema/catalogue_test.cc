// The schema catalogue, its two caches, the user statements, tablespaces and
// counters over dictionary rows the scripted stand-in server answers with.
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::oracle::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::ScriptedDriver;
using testing::Failing;
using testing::In;
using testing::Names;
using testing::Rule;

// Ex() opens this host and Script() files its rules under it, so the two must stay equal or the
// opened connection finds no rules. It differs from the "db1" in conf_, which only goes into the
// cache identities.
constexpr const char* kHost = "oracle-catalogue.test";

const json kTableCols = Names({"OWNER", "TABLE_NAME", "TABLE_TYPE", "COMMENTS"});
const json kColumnCols = Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "COMMENTS"});
const json kSummaryCols = testing::SummaryCols();

// Builds one row for kSummaryCols by position, so its sixteen values must keep that list's order
// and length. Numbers travel as strings, and "5" comes out as numRows 5. The temporary and lock
// arguments are json rather than strings so that a test can pass nullptr for a database NULL.
json Summary(const std::string& owner, const std::string& name, json temporary, json lock) {
  return {owner, name, "TABLE", nullptr, "USERS", "5", "1", "40", "2024-02-29 13:05:09", "NO", temporary, nullptr,
          nullptr, lock, nullptr, nullptr};
}

// Each test scripts the answers, calls the catalogue through a CacheScope and then checks both the
// result and the statements that were sent. A read can be answered from three places: the session
// map handed to Scope(), a file under the temporary root, or the scripted server. The tests tell
// these apart by counting statements, so the log has to be cleared at the right moments.
class OracleCatalogue : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because the drivers and the mapper are
  // registered for the whole process and not per connection.
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    ScriptedDriver::RegisterOracleAndDm();
  }
  // The root directory is replaced before any catalogue call, so each test starts with no cache
  // files and leaves none in a real installation. Host, port, type and user are fixed because the
  // tests spell out identities built from them, such as schema-short-db1-1521-5-HR--HR.
  void SetUp() override {
    root_ = std::make_unique<testpeer::TempDir>("tolvan-oracle-cat-");
    env_ = std::make_unique<plugin::ScopedEnvironment>([&](plugin::Environment& e) { e.RootDir = root_->path(); });
    conf_ = std::make_shared<common::ConnConf>();
    conf_->dbType = common::DBType::Oracle;
    conf_->host = "db1";
    conf_->port = 1521;
    conf_->user = "HR";
  }
  // The context is cancelled first and the environment put back next, while the temporary
  // directory still exists; root_ only goes when the fixture object is destroyed.
  void TearDown() override {
    cancel_();
    env_.reset();
  }
  // Replaces the rules and empties the log together, so counts taken afterwards start at zero and
  // cover only statements sent under the new rules.
  void Script(const std::vector<json>& rules) {
    ScriptedDriver::SetScript(kHost, json{{"rules", json(rules)}}.dump());
    ScriptedDriver::ClearLog();
  }
  // The database is opened on first use and then shared by later calls, while each call gets an
  // executor of its own. Scope() passes this method on as a callback, so it can be called long
  // after the test took its own executor.
  std::unique_ptr<sqlx::SqlxExecutor> Ex() {
    if (!db_) db_ = sqlx::DB::Open("oracle", std::string("oracle://hr:pw@") + kHost + ":1521/S");
    return sqlx::NewExecutor(db_);
  }
  // The default argument is evaluated on each call, so Scope() without arguments acts as a new tab
  // with an empty session map, while passing the same map twice acts as the same tab. The lambda
  // captures the fixture, so a scope must not outlive the test.
  CacheScope Scope(std::shared_ptr<SessionMap> session = std::make_shared<SessionMap>()) {
    return CacheScope{session, conf_, ctx_, [this] { return Ex(); }};
  }
  // Keeps the entries of kind query and exec in the order they were sent. Other kinds are dropped
  // so that they don't disturb the exact counts in the tests.
  std::vector<sqlx::scripted::LogEntry> Sent() {
    std::vector<sqlx::scripted::LogEntry> out;
    for (auto& e : ScriptedDriver::Log())
      if (e.kind == "query" || e.kind == "exec") out.push_back(e);
    return out;
  }
  // Compares the whole statement text, so IN lists of different lengths count separately: the text
  // with 1000 names and the one with 500 are two different statements here.
  size_t SentOf(const std::string& sql) {
    size_t n = 0;
    for (auto& e : Sent()) n += e.sql == sql;
    return n;
  }
  // Waits (bounded) until the file of the identity holds a text.
  std::optional<std::string> FileOf(const std::string& identity) {
    // At most 200 tries with 10 ms between them, about two seconds. On a timeout the caller gets
    // nullopt and its check fails, instead of the test hanging on a file that never comes.
    for (int i = 0; i < 200; i++) {
      if (auto t = indexcache::Read(identity)) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Declared first and therefore destroyed last, after the members that may still refer to the
  // directory.
  std::unique_ptr<testpeer::TempDir> root_;
  std::unique_ptr<plugin::ScopedEnvironment> env_;
  std::shared_ptr<common::ConnConf> conf_;
  std::shared_ptr<sqlx::DB> db_;
  // Members are initialised in declaration order, and the next two copy their halves out of this
  // pair, so it has to stay above them.
  std::pair<Context, CancelFunc> tab_ = WithCancel(Context());
  Context ctx_ = tab_.first;
  CancelFunc cancel_ = tab_.second;
};

// Holds answers for two shapes of the same read. Asking for HR uses the IN lists with one name and
// gives EMP and BARE; asking for the whole server finds EMPTY and HR and uses the lists with two
// names, where only EMP has a row. EMPTY never gets a table row, which is what the null check on
// its tables needs.
std::vector<json> IndexRules() {
  return {Rule(statements::kIndexSchema, Names({"OWNER"}), {{"HR"}}, {"HR"}),
          Rule(statements::kIndexSchemas, Names({"OWNER"}), {{"EMPTY"}, {"HR"}}),
          Rule(In(statements::kIndexTables, 1, "p"), kTableCols,
               {{"HR", "EMP", "TABLE", "staff"}, {"HR", "BARE", "TABLE", nullptr}}),
          Rule(In(statements::kIndexTables, 2, "p"), kTableCols, {{"HR", "EMP", "TABLE", "staff"}}),
          Rule(In(statements::kIndexColumns, 1, "p"), kColumnCols,
               {{"HR", "EMP", "ID", "NUMBER", nullptr}, {"HR", "EMP", "NAME", "VARCHAR2", "full \"name\""}}),
          Rule(In(statements::kIndexColumns, 2, "p"), kColumnCols, {{"HR", "EMP", "ID", "NUMBER", nullptr}})};
}

TEST_F(OracleCatalogue, SchemaIndexSessionFileAndRefresh) {
  Script(IndexRules());
  auto session = std::make_shared<SessionMap>();
  auto scope = Scope(session);
  auto ex = Ex();
  auto list = GetSchemaShort(scope, false, "HR", *ex);
  std::string want =
      R"([{"name":"HR","tables":[{"schema":"HR","name":"EMP","type":"TABLE","comment":"staff","columns":[{"name":"ID","type":"NUMBER","comment":null},{"name":"NAME","type":"VARCHAR2","comment":"full \"name\""}]},{"schema":"HR","name":"BARE","type":"TABLE","comment":null,"columns":null}]}])";
  EXPECT_EQ(nlohmann::ordered_json(*list).dump(), want);
  // One statement each for the schema, its tables and its columns. The number doesn't grow with
  // the number of tables, since both tables came from a single read.
  EXPECT_EQ(Sent().size(), 3u);
  // The file: md5 of the connection's identity, private to the user.
  std::string path = indexcache::Dir() + "/7fce113f26113a647d1833efbf1f1f30";
  // The identity joins the kind, host, port, type number (5 for Oracle), user and schema. Changing
  // its format or the hash moves the path, and files already written would no longer be found.
  EXPECT_EQ(indexcache::PathOf("schema-short-db1-1521-5-HR--HR"), path);
  EXPECT_EQ(indexcache::Read("schema-short-db1-1521-5-HR--HR"), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(indexcache::Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Again in the same tab: nothing sent; a new tab of the same settings reads the file.
  ScriptedDriver::ClearLog();
  EXPECT_EQ(GetSchemaShort(scope, false, "HR", *ex), list);
  EXPECT_EQ(nlohmann::ordered_json(*GetSchemaShort(Scope(), false, "HR", *ex)).dump(), want);
  EXPECT_TRUE(Sent().empty());
  // Another SSH route is another file.
  auto viaSsh = std::make_shared<common::ConnConf>(*conf_);
  viaSsh->sshId = "jump";
  GetSchemaShort(CacheScope{std::make_shared<SessionMap>(), viaSsh, ctx_, nullptr}, false, "HR", *ex);
  EXPECT_EQ(Sent().size(), 3u);

  // The whole server: a schema without tables is listed with null.
  auto all = GetSchemaShort(scope, false, "", *ex);
  EXPECT_EQ(nlohmann::ordered_json((*all)[0]).dump(), R"({"name":"EMPTY","tables":null})");
  ASSERT_TRUE(indexcache::Read("schema-short-db1-1521-5-HR--"));
  // A refresh of HR reads again and drops the whole-server entry and file.
  ScriptedDriver::ClearLog();
  // The whole-server list contains HR's tables too. If it survived this refresh, a later read
  // without a schema name would still show the old ones.
  GetSchemaShort(scope, true, "HR", *ex);
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_FALSE(session->Load(SchemaShortKey("")).has_value());
  EXPECT_EQ(indexcache::Read("schema-short-db1-1521-5-HR--"), std::nullopt);
  // A failing dictionary read is the error, and nothing is kept.
  Script({Failing(statements::kIndexSchema, "ORA-00942: table or view does not exist")});
  auto fresh = std::make_shared<SessionMap>();
  // The refresh flag matters here: the previous refresh left a valid file for HR, and without the
  // flag that file would answer and the failing statement would never be reached.
  EXPECT_THROW(GetSchemaShort(Scope(fresh), true, "HR", *ex), std::exception);
  EXPECT_FALSE(fresh->Load(SchemaShortKey("HR")).has_value());
}

TEST_F(OracleCatalogue, SchemaIndexAllowListsAndChunks) {
  auto ex = Ex();
  // Two allowed names: one IN list in name order, the server's rows as they come.
  conf_->allowDbList = {"B", "A"};
  Script({Rule(In(statements::kIndexSchemasIn, 2, ""), Names({"OWNER"}), {{"A"}, {"B"}}, {"A", "B"}),
          Rule(In(statements::kIndexTables, 2, "p"), kTableCols, json::array(), {"A", "B"}),
          Rule(In(statements::kIndexColumns, 2, "p"), kColumnCols, json::array(), {"A", "B"})});
  auto two = GetSchemaShort(Scope(), false, "", *ex);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Name, "A");
  EXPECT_EQ((*two)[1].Name, "B");

  // 2,500 users: the schema list and both statements in IN lists of 1000.
  conf_->allowDbList.clear();
  json users = json::array();
  // Gives U10000 to U12499. All names have five digits, so text order and number order agree and
  // the first name of each chunk can be predicted: U10000, U11000 and U12000.
  for (int i = 0; i < 2500; i++) users.push_back({"U" + std::to_string(10000 + i)});
  // The table and column rules match on the start of the text, so one rule answers every chunk
  // whatever the length of its IN list, and each chunk gets the same single row back.
  Script({Rule(statements::kIndexSchemas, Names({"OWNER"}), users),
          {{"regex", "^SELECT t\\.OWNER"}, {"columns", kTableCols}, {"rows", {{"U10000", "T", "TABLE", nullptr}}}},
          {{"regex", "^SELECT c\\.OWNER"}, {"columns", kColumnCols}, {"rows", {{"U10000", "T", "C", "DATE", nullptr}}}}});
  // Asked as a refresh so that no list kept earlier in this test can answer in place of the 2,500
  // users.
  auto many = GetSchemaShort(Scope(), true, "", *ex);
  EXPECT_EQ(many->size(), 2500u);
  // 2,500 names split into 1000, 1000 and 500, hence two statements with the full list and one
  // with the rest. Oracle refuses more than 1000 expressions in one IN list (ORA-01795), so the
  // chunk size can't simply be raised.
  EXPECT_EQ(SentOf(In(statements::kIndexTables, 1000, "p")), 2u);
  EXPECT_EQ(SentOf(In(statements::kIndexTables, 500, "p")), 1u);
  EXPECT_EQ(SentOf(In(statements::kIndexColumns, 1000, "p")), 2u);
  EXPECT_EQ(SentOf(In(statements::kIndexColumns, 500, "p")), 1u);
  for (auto& e : Sent())
    if (e.sql == In(statements::kIndexTables, 500, "p")) EXPECT_EQ(e.args.front().ToString(), "U12000");
  // Each chunk's rows count once: the table got its column once, not thrice.
  ASSERT_EQ((*many)[0].Tables->size(), 3u);
  EXPECT_EQ((*(*many)[0].Tables)[0].Columns->size(), 3u);

  // An allow list of 2,500: the schema list in three chunks, merged in order.
  std::vector<std::string> allow;
  // Filled from U12499 down to U10000, so the first arguments checked below only fit if the list
  // is sorted before it is cut into chunks.
  for (int i = 2499; i >= 0; i--) allow.push_back("U" + std::to_string(10000 + i));
  conf_->allowDbList = allow;
  Script({{{"regex", "^SELECT USERNAME AS OWNER FROM ALL_USERS WHERE USERNAME IN"},
           {"columns", Names({"OWNER"})},
           {"rows", json::array()}}});
  EXPECT_TRUE(GetSchemaShort(Scope(), true, "", *ex)->empty());
  // Only the three chunks of the schema list are sent. With no schema found there is nothing to
  // put into an IN list, so the table and column statements are skipped.
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[0].args.front().ToString(), "U10000");
  EXPECT_EQ(Sent()[2].args.front().ToString(), "U12000");

  // A list that finds nothing: [] in the session and the file, and a new tab
  // does not take the file's [].
  conf_->allowDbList.clear();
  Script({Rule(statements::kIndexSchema, Names({"OWNER"}), json::array())});
  auto session = std::make_shared<SessionMap>();
  EXPECT_TRUE(GetSchemaShort(Scope(session), false, "GONE", *ex)->empty());
  EXPECT_EQ(Sent().size(), 1u);
  // The count stays at one because the session keeps an empty list as a valid answer. Without
  // that, each look at a missing schema in the same tab would ask the server again.
  EXPECT_TRUE(GetSchemaShort(Scope(session), false, "GONE", *ex)->empty());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(indexcache::Read("schema-short-db1-1521-5-HR--GONE"), "[]");
  // The count rises to two: a new tab treats the file's [] as a miss, so a schema created in the
  // meantime can show up.
  GetSchemaShort(Scope(), false, "GONE", *ex);
  EXPECT_EQ(Sent().size(), 2u);
}

// Dameng lists its schemas with a statement of its own but shares the table and column statements
// with Oracle, so only the first rule differs.
TEST_F(OracleCatalogue, DmSchemaList) {
  conf_->dbType = common::DBType::Dameng;
  Script({Rule(statements::kIndexSchemasDm, Names({"OWNER"}), {{"SYSDBA"}}),
          Rule(In(statements::kIndexTables, 1, "p"), kTableCols, json::array()),
          Rule(In(statements::kIndexColumns, 1, "p"), kColumnCols, json::array())});
  auto ex = Ex();
  auto list = GetSchemaShort(Scope(), false, "", *ex);
  ASSERT_EQ(list->size(), 1u);
  // The type number is part of the identity, 16 here against 5 for Oracle, so two connections that
  // differ only in type never share a cache file.
  EXPECT_EQ(indexcache::PathOf("schema-short-db1-1521-16-HR--"), indexcache::PathOf(CacheIdentity("schema-short", *conf_, "")));
}

TEST_F(OracleCatalogue, TableListAndSummary) {
  // The summary rules for T2 and T3 name their arguments and stand before the one without, which
  // answers other names such as MISSING with no rows. The table list comes back as T10, T2, t1 so
  // that the sorting has something to do.
  Script({Rule(statements::kTableList, kSummaryCols,
               {Summary("HR", "T10", "N", "ENABLED"), Summary("HR", "T2", "Y", "DISABLED"),
                Summary("HR", "t1", "N", nullptr)},
               {"HR"}),
          Rule(statements::kTableSummary, kSummaryCols, json::array({Summary("HR", "T2", "Y", "DISABLED")}), {"HR", "T2"}),
          Rule(statements::kTableSummary, kSummaryCols, json::array({Summary("HR", "T3", "N", nullptr)}), {"HR", "T3"}),
          Rule(statements::kTableSummary, kSummaryCols, json::array()),
          Rule(In(statements::kIndexTables, 1, "p"), kTableCols, json::array()),
          Rule(In(statements::kIndexColumns, 1, "p"), kColumnCols, json::array()),
          Rule(statements::kIndexSchema, Names({"OWNER"}), {{"HR"}}),
          Rule(statements::kSchemaDetail, Names({"USERNAME", "CREATED"}), json::array({json::array({"HR", "2024-01-02 03:04:05"})})),
          Failing(statements::kViewCount, "ORA-00942: table or view does not exist"),
          Rule(statements::kMatViewCount, Names({"N"}), {{"2"}}),
          Rule(statements::kRoutineCount, Names({"N"}), {{"4"}})});
  auto session = std::make_shared<SessionMap>();
  auto ex = Ex();
  auto list = GetTablesOfCache(Scope(session), false, *ex, "HR");
  ASSERT_EQ(list->size(), 3u);
  // The order ignores case and compares digits as numbers: 1, 2, 10. Plain byte order would leave
  // the rows as T10, T2, t1.
  EXPECT_EQ((*list)[0].Name, "t1");
  EXPECT_EQ((*list)[1].Name, "T2");
  EXPECT_EQ((*list)[2].Name, "T10");
  // As read: no flags derived, nothing of the status columns written.
  auto t2 = nlohmann::ordered_json((*list)[1]);
  EXPECT_EQ(t2["tableLock"], nullptr);
  EXPECT_EQ(t2["temporary"], false);
  EXPECT_EQ(t2["numRows"], 5);
  EXPECT_FALSE(t2.contains("TEMPORARY") || t2.contains("temporaryStatus") || t2.contains("oldSchema"));
  // Names come from the list already in the session, so the statement has still run only once
  // after both calls.
  EXPECT_EQ(GetAllTable(Scope(session), *ex, "HR", false), (std::vector<std::string>{"t1", "T2", "T10"}));
  EXPECT_EQ(SentOf(statements::kTableList), 1u);
  // The file is written off the request; a new tab reads it.
  auto file = FileOf(CacheIdentity("tables-cache", *conf_, "HR"));
  ASSERT_TRUE(file);
  ScriptedDriver::ClearLog();
  EXPECT_EQ(GetAllTable(Scope(), *ex, "HR", false), (std::vector<std::string>{"t1", "T2", "T10"}));
  EXPECT_EQ(SentOf(statements::kTableList), 0u);
  // A refresh reads the dictionary and rebuilds the index beside it.
  indexcache::Remove(CacheIdentity("schema-short", *conf_, "HR"));
  indexcache::Remove(CacheIdentity("tables-cache", *conf_, "HR"));
  GetTablesOfCache(Scope(session), true, *ex, "HR");
  EXPECT_EQ(SentOf(statements::kTableList), 1u);
  EXPECT_TRUE(FileOf(CacheIdentity("schema-short", *conf_, "HR")));
  EXPECT_TRUE(FileOf(CacheIdentity("tables-cache", *conf_, "HR")));

  // One table's header with its flags.
  auto t = GetTableSummary(*ex, "HR", "T2");
  EXPECT_EQ(t.OldName, "T2");
  EXPECT_TRUE(t.Temporary);
  EXPECT_EQ(t.TableLock, false);
  EXPECT_EQ(t.OldTableLock, false);
  auto t3 = GetTableSummary(*ex, "HR", "T3");
  EXPECT_FALSE(t3.Temporary);
  EXPECT_EQ(t3.TableLock, true);
  EXPECT_THROW(GetTableSummary(*ex, "HR", "MISSING"), sqlx::NoRowsError);

  // The detail: a count that fails is 0, the rest answer.
  auto d = nlohmann::ordered_json(GetSchemaDetail(Scope(session), *ex, "HR", false, common::DBType::Oracle));
  EXPECT_EQ(d.dump(),
            R"({"name":"HR","created":"2024-01-02 03:04:05","tableCount":3,"viewCount":0,"matviewCount":2,"routineCount":4})");
}

TEST_F(OracleCatalogue, UserListsCharsetsAndAnalyze) {
  json names = json::array();
  std::vector<std::string> asked;
  // Gives U5000 down to U4000, one name more than fits into a single IN list and in falling order.
  for (int i = 0; i < 1001; i++) asked.push_back("U" + std::to_string(5000 - i));
  // The nested json::array calls are needed. In nlohmann a braced list whose entries are all pairs
  // starting with a string becomes an object, so one row of two strings in plain braces would turn
  // into a key with a value instead of a row.
  Script({Rule(statements::kUsers, Names({"USERNAME", "CREATED"}), json::array({json::array({"HR", "2024-01-02"})})),
          Rule(statements::kUsersDm, Names({"USERNAME", "CREATED"}), json::array()),
          {{"regex", "^SELECT USERNAME, CREATED\n"},
           {"columns", Names({"USERNAME", "CREATED"})},
           {"rows", json::array({json::array({"U4000", nullptr})})}},
          Rule(statements::kCharsets, Names({"CHARSET", "NLS_CHARSET"}), json::array({json::array({"AL32UTF8", "AL32UTF8"})})),
          {{"prefix", "ANALYZE TABLE "}}});
  auto ex = Ex();
  common::Version v19("19.0.0");
  auto all = GetSchemaSummaryList(*ex, common::DBType::Oracle, v19);
  EXPECT_EQ(nlohmann::ordered_json(all).dump(),
            R"([{"name":"HR","created":"2024-01-02","defaultTablespace":null,"tempTablespace":null,"accountStatus":null}])");
  EXPECT_EQ(nlohmann::ordered_json(GetSchemaSummaryList(*ex, common::DBType::Dameng, v19)).dump(), "[]");
  // An empty list of names returns before any statement, because an empty IN list isn't valid SQL.
  // The two statements counted next are those of the Oracle and Dameng lists above.
  EXPECT_TRUE(GetSchemaSummaryListByNames(*ex, {}, common::DBType::Oracle, v19).empty());
  EXPECT_TRUE(Sent().size() == 2u);
  // 1001 names: two IN lists, the second one name long, rows of both in order.
  EXPECT_EQ(GetSchemaSummaryListByNames(*ex, asked, common::DBType::Oracle, v19).size(), 2u);
  EXPECT_EQ(SentOf(In(statements::kUsersIn, 1000, "")), 1u);
  EXPECT_EQ(SentOf(In(statements::kUsersIn, 1, "")), 1u);
  EXPECT_EQ(Sent().back().args.front().ToString(), "U5000");

  auto cs = GetCharsets(*ex);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json(cs[0]).dump(), R"({"charset":"AL32UTF8","nlsCharset":"AL32UTF8"})");
  // Both names are put in double quotes, so a table name with a space works. A name that itself
  // contains a double quote is refused rather than escaped.
  OptimizeTable(*ex, "HR", "order items");
  EXPECT_EQ(Sent().back().sql, "ANALYZE TABLE \"HR\".\"order items\" COMPUTE STATISTICS");
  EXPECT_THROW(OptimizeTable(*ex, "HR", "x\""), std::exception);
}

// ---- users ----

TEST(OracleUserStatements, Texts) {
  SchemaSummaryExtended s;
  s.Name = "U1";
  s.Password = "p";
  EXPECT_EQ(GetCreateSchemaSql(s),
            "CREATE USER U1 IDENTIFIED BY \"p\" \nDEFAULT TABLESPACE USERS \nTEMPORARY TABLESPACE TEMP ACCOUNT UNLOCK");
  // The profile is left out only for the exact spelling DEFAULT. The lower-case form set next is
  // written into the statement, so the comparison is case-sensitive.
  s.Profile = "DEFAULT";
  EXPECT_EQ(GetCreateSchemaSql(s).find("PROFILE"), std::string::npos);
  s.Profile = "default";
  s.AccountLock = s.PasswordExpire = true;
  EXPECT_EQ(GetCreateSchemaSql(s),
            "CREATE USER U1 IDENTIFIED BY \"p\" \nDEFAULT TABLESPACE USERS \nTEMPORARY TABLESPACE TEMP PROFILE default "
            "ACCOUNT LOCK PASSWORD EXPIRE");
  s.Password.clear();
  s.Profile.clear();
  s.AccountLock = s.PasswordExpire = false;
  s.DefaultTablespace = "DATA";
  // With an empty password the IDENTIFIED BY part is dropped and the user's password stays as it
  // is. This form also has its own line breaks, which is why both variants are spelled out.
  EXPECT_EQ(GetUpdateSchemaSql(s), "ALTER USER U1\nDEFAULT TABLESPACE DATA TEMPORARY TABLESPACE TEMP ACCOUNT UNLOCK");
  s.Password = "q";
  EXPECT_EQ(GetUpdateSchemaSql(s),
            "ALTER USER U1 \n IDENTIFIED BY \"q\" \n DEFAULT TABLESPACE DATA \n TEMPORARY TABLESPACE TEMP ACCOUNT UNLOCK");

  // Names: plain ones bare on create, the existing user exactly as listed.
  s.Name = "a b";
  EXPECT_EQ(GetCreateSchemaSql(s).substr(0, 18), "CREATE USER \"a b\" ");
  // Oracle folds a bare name to upper case, so creating scott bare makes SCOTT. An existing user
  // listed as scott really has a lower-case name, and ALTER must quote it or it would address
  // SCOTT instead.
  s.Name = "scott";
  EXPECT_EQ(GetCreateSchemaSql(s).substr(0, 18), "CREATE USER scott ");
  EXPECT_EQ(GetUpdateSchemaSql(s).substr(0, 19), "ALTER USER \"scott\" ");
  s.Name = "SCOTT";
  s.DefaultTablespace = "my space";
  EXPECT_EQ(GetUpdateSchemaSql(s).substr(0, 18), "ALTER USER SCOTT \n");
  EXPECT_NE(GetUpdateSchemaSql(s).find("DEFAULT TABLESPACE \"my space\""), std::string::npos);
  // Quotes and NUL are refused, in names and passwords alike.
  for (auto bad : {std::string("x\""), std::string("x\0y", 3)}) {
    // Each check works on a fresh copy with one bad field, so the exception can only come from
    // that field.
    SchemaSummaryExtended n = s;
    n.Name = bad;
    EXPECT_THROW(GetCreateSchemaSql(n), std::exception);
    SchemaSummaryExtended p = s;
    p.Password = bad;
    EXPECT_THROW(GetCreateSchemaSql(p), std::exception);
    DamengSchemaSummary d{"U", bad, "", false, false};
    EXPECT_THROW(GetCreateSchemaSqlDameng(d), std::exception);
  }

  // The create text names ACCOUNT only when the user is to be locked, while the alter text writes
  // ACCOUNT UNLOCK as well. An existing user may be locked, and leaving the clause out would keep
  // the lock.
  DamengSchemaSummary d{"U1", "pw", "", false, false};
  EXPECT_EQ(GetCreateSchemaSqlDameng(d), "CREATE USER U1 IDENTIFIED BY \"pw\" \nDEFAULT TABLESPACE MAIN");
  EXPECT_EQ(GetUpdateSchemaSqlDameng(d), "ALTER USER U1 IDENTIFIED BY \"pw\" DEFAULT TABLESPACE MAIN ACCOUNT UNLOCK");
  d.Password.clear();
  d.AccountLock = d.PasswordExpire = true;
  EXPECT_EQ(GetUpdateSchemaSqlDameng(d), "ALTER USER U1\nDEFAULT TABLESPACE MAIN ACCOUNT LOCK PASSWORD EXPIRE");
  d.Password = "pw";
  EXPECT_EQ(GetCreateSchemaSqlDameng(d),
            "CREATE USER U1 IDENTIFIED BY \"pw\" \nDEFAULT TABLESPACE MAIN ACCOUNT LOCK PASSWORD EXPIRE");

  // The page's JSON: password and profile left out when empty.
  SchemaSummaryExtended j;
  // Fields missing from the JSON keep their defaults, so the tablespaces stay empty and
  // passwordExpire stays false. On the way out those are still written, unlike an empty password
  // or profile.
  from_json(nlohmann::ordered_json::parse(R"({"name":"U","password":"x","accountLock":true})"), j);
  EXPECT_EQ(j.Password, "x");
  EXPECT_TRUE(j.AccountLock);
  j.Password.clear();
  EXPECT_EQ(nlohmann::ordered_json(j).dump(),
            R"({"name":"U","defaultTablespace":"","temporaryTablespace":"","accountLock":true,"passwordExpire":false})");
}

TEST_F(OracleCatalogue, RunsMaskTheirPassword) {
  Script({{{"prefix", "CREATE USER "}}, {{"prefix", "ALTER USER "}}});
  auto ex = Ex();
  SchemaSummaryExtended s{"U1", "s3cret", "", "", "", false, false};
  // The returned text is meant for showing and carries four asterisks whatever the password's
  // length, while the statement in the log below holds the real one. Replacing the returned text
  // by the sent one would expose the password.
  EXPECT_EQ(CreateSchema(*ex, s),
            "CREATE USER U1 IDENTIFIED BY \"****\" \nDEFAULT TABLESPACE USERS \nTEMPORARY TABLESPACE TEMP ACCOUNT UNLOCK");
  EXPECT_NE(Sent().back().sql.find("\"s3cret\""), std::string::npos);
  EXPECT_EQ(UpdateSchemaDameng(*ex, DamengSchemaSummary{"U1", "s3cret", "", false, false}),
            "ALTER USER U1 IDENTIFIED BY \"****\" DEFAULT TABLESPACE MAIN ACCOUNT UNLOCK");
  EXPECT_EQ(UpdateSchema(*ex, SchemaSummaryExtended{"U1", "", "", "", "", false, false}),
            "ALTER USER U1\nDEFAULT TABLESPACE USERS TEMPORARY TABLESPACE TEMP ACCOUNT UNLOCK");
  // A refused name runs nothing.
  ScriptedDriver::ClearLog();
  // The name is checked while the text is built, before the executor is used, so the log stays
  // empty.
  EXPECT_THROW(CreateSchemaDameng(*ex, DamengSchemaSummary{"x\"", "p", "", false, false}), std::exception);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(OracleCatalogue, DropRemovesTheUsersCaches) {
  // Run for both types because the type number changes the file names, and the drop must find the
  // files of its own connection.
  for (auto type : {common::DBType::Oracle, common::DBType::Dameng}) {
    conf_->dbType = type;
    const bool dm = type == common::DBType::Dameng;
    // The hashed names are written out rather than computed through CacheIdentity, so a change in
    // the identity format shows up here. The Oracle one is the same file as in the first test.
    std::string index = dm ? "93be2b6a0c5364e7231e94996f881f05" : "7fce113f26113a647d1833efbf1f1f30";
    std::string tables = dm ? "9cfa17c5a0b0923cb3e49003223f2e56" : "500201b366e784aca45a61166c64466e";
    auto session = std::make_shared<SessionMap>();
    auto fill = [&] {
      // Four of the six keys belong to HR. The last two are near misses: one schema name only ends
      // in HR, the other only begins with it, so matching on a mere prefix or suffix would remove
      // too much.
      for (auto* k : {"schema-short-HR", "tables-cache:HR", "tableListCache--HR", "tableListCache-S-HR",
                      "tableListCache-S-XHR", "schema-short-HRX"})
        session->Store(k, std::any(1));
      // Inside a lambda a failed ASSERT leaves only the lambda, not the test; the checks after
      // fill() would then fail on the missing files.
      ASSERT_TRUE(indexcache::Write(CacheIdentity("schema-short", *conf_, "HR"), "[]"));
      ASSERT_TRUE(indexcache::Write(CacheIdentity("tables-cache", *conf_, "HR"), "[]"));
    };
    auto exists = [&](const std::string& name) {
      struct stat st {};
      return ::stat((indexcache::Dir() + "/" + name).c_str(), &st) == 0;
    };
    fill();
    auto scope = Scope(session);
    auto ex = Ex();
    Script({Failing("DROP USER HR CASCADE", "ORA-01940: cannot drop a user that is currently connected")});
    // If the server refuses the drop, the user still exists and the caches are still right, so all
    // six entries and both files must remain. The caches may be cleared only after the statement
    // has succeeded.
    EXPECT_THROW(dm ? DeleteSchemaDameng(scope, *ex, "HR") : DeleteSchema(scope, *ex, "HR"), std::exception);
    EXPECT_EQ(session->Size(), 6u);
    EXPECT_TRUE(exists(index) && exists(tables));
    Script({{{"sql", "DROP USER HR CASCADE"}}, {{"sql", "DROP USER \"scott\" CASCADE"}}});
    EXPECT_EQ(dm ? DeleteSchemaDameng(scope, *ex, "HR") : DeleteSchema(scope, *ex, "HR"), "DROP USER HR CASCADE");
    EXPECT_EQ(session->Size(), 2u);
    EXPECT_TRUE(session->Load("tableListCache-S-XHR").has_value());
    EXPECT_TRUE(session->Load("schema-short-HRX").has_value());
    EXPECT_FALSE(exists(index) || exists(tables));
    EXPECT_EQ(DeleteSchema(scope, *ex, "scott"), "DROP USER \"scott\" CASCADE");
  }
}

TEST_F(OracleCatalogue, UserSettings) {
  const json cols = Names({"DEFAULT_TABLESPACE", "TEMPORARY_TABLESPACE", "PROFILE", "ACCOUNT_STATUS"});
  // The status text decides both flags: "EXPIRED & LOCKED" sets both and "LOCKED" only the lock.
  // "EXPIRED(GRACE)" sets neither, because the old password still works during the grace period,
  // so searching for the word EXPIRED alone would be wrong.
  Script({Rule(statements::kUserSettings, cols, {{"USERS", "TEMP", "DEFAULT", "EXPIRED & LOCKED"}}, {"HR"}),
          Rule(statements::kUserSettings, cols, {{"USERS", "TEMP", "DEFAULT", "LOCKED"}}, {"L"}),
          Rule(statements::kUserSettings, cols, {{"USERS", "TEMP", "DEFAULT", "EXPIRED(GRACE)"}}, {"G"}),
          Rule(statements::kUserSettings, cols, json::array()),
          Failing(statements::kUserSettingsDm, "ORA-00942: table or view does not exist"),
          Rule(statements::kUserSettingsDmSys, Names({"DEFAULT_TABLESPACE", "ACCOUNT_STATUS"}), json::array({json::array({"MAIN", "EXPIRED"})}),
               {"SYSDBA"}),
          Rule(statements::kUserSettingsDmSys, Names({"DEFAULT_TABLESPACE", "ACCOUNT_STATUS"}), json::array())});
  auto ex = Ex();
  common::Version v11("11.2.0.4.0"), v19("19.0.0");
  auto hr = GetSchemaSummaryExtended(*ex, "HR", v19);
  EXPECT_EQ(nlohmann::ordered_json(hr).dump(),
            R"({"name":"HR","defaultTablespace":"USERS","temporaryTablespace":"TEMP","profile":"DEFAULT","accountLock":true,"passwordExpire":true})");
  auto l = GetSchemaSummaryExtended(*ex, "L", v19);
  EXPECT_TRUE(l.AccountLock);
  EXPECT_FALSE(l.PasswordExpire);
  auto g = GetSchemaSummaryExtended(*ex, "G", v19);
  EXPECT_FALSE(g.AccountLock || g.PasswordExpire);
  // The same empty answer is treated by version: on 11.2.0.4.0 the caller gets the name with empty
  // settings, on 19.0.0 a NoRowsError.
  auto missing = GetSchemaSummaryExtended(*ex, "NOBODY", v11);
  EXPECT_EQ(nlohmann::ordered_json(missing).dump(),
            R"({"name":"NOBODY","defaultTablespace":"","temporaryTablespace":"","accountLock":false,"passwordExpire":false})");
  EXPECT_THROW(GetSchemaSummaryExtended(*ex, "NOBODY", v19), sqlx::NoRowsError);

  // The first statement fails, so the settings come from the second one, whose row has just the
  // tablespace and the status. A user missing there too is reported as NoRowsError and not as the
  // failure of the first statement.
  auto dm = GetSchemaSummaryDameng(*ex, "SYSDBA");
  EXPECT_EQ(nlohmann::ordered_json(dm).dump(),
            R"({"name":"SYSDBA","defaultTablespace":"MAIN","accountLock":false,"passwordExpire":true})");
  EXPECT_EQ(SentOf(statements::kUserSettingsDm), 1u);
  EXPECT_THROW(GetSchemaSummaryDameng(*ex, "NOBODY"), sqlx::NoRowsError);
}

// The order must match the fifteen values of the row in the tablespace test, since rows are
// matched to columns by position.
const json kSpaceCols =
    Names({"TABLESPACE_NAME", "STATUS", "CONTENTS", "LOGGING", "EXTENT_MANAGEMENT", "ALLOCATION_TYPE", "PLUGGED_IN",
           "SEGMENT_SPACE_MANAGEMENT", "ENCRYPTED", "COMPRESS_FOR", "BLOCK_SIZE", "INITIAL_EXTENT", "NEXT_EXTENT",
           "MIN_EXTENTS", "MAX_EXTENTS"});
const json kUsageCols = Names({"TABLESPACE_NAME", "TOTAL_MB", "USED_MB", "FREE_MB", "USED_PERCENT"});

TEST_F(OracleCatalogue, Tablespaces) {
  Script({Rule(statements::kTablespaceUsage, kUsageCols,
               {{"SYSTEM", "800", "790.5", "9.5", "98.81"}, {"TEMP", "100", "0", "100", "0"}}),
          Rule(statements::kTablespaces, kSpaceCols,
               {{"SYSTEM", "ONLINE", "PERMANENT", "LOGGING", "LOCAL", "SYSTEM", "NO", "MANUAL", "NO", nullptr, "8192",
                 "65536", nullptr, "1", "2147483645"}}),
          Rule(statements::kTablespaceNames, Names({"TABLESPACE_NAME"}), {{"SYSTEM"}, {"USERS"}})});
  auto ex = Ex();
  // Two reads are joined by tablespace name: the sizes come from the usage statement, status and
  // contents from the tablespace list. TEMP has no row in the second, so it stays in the result
  // with both texts empty.
  auto usage = GetTablespaceUsage(*ex);
  ASSERT_TRUE(usage);
  EXPECT_EQ(nlohmann::ordered_json(*usage).dump(),
            R"([{"name":"SYSTEM","totalMb":800.0,"usedMb":790.5,"freeMb":9.5,"usedPercent":98.81,"status":"ONLINE","contents":"PERMANENT"},{"name":"TEMP","totalMb":100.0,"usedMb":0.0,"freeMb":100.0,"usedPercent":0.0,"status":"","contents":""}])");
  // The temporary half reads the view's own columns; no percentage divides by zero.
  EXPECT_NE(std::string(statements::kTablespaceUsage).find("(TABLESPACE_SIZE - FREE_SPACE)"), std::string::npos);
  EXPECT_EQ(std::string(statements::kTablespaceUsage).find("USED_SPACE"), std::string::npos);
  // NULLIF turns a size of 0 into NULL, and dividing by NULL gives NULL in Oracle, where dividing
  // by 0 would fail the whole statement.
  EXPECT_NE(std::string(statements::kTablespaceUsage).find("NULLIF(TABLESPACE_SIZE, 0)"), std::string::npos);
  EXPECT_NE(std::string(statements::kTablespaceUsage).find("NULLIF(a.bytes, 0)"), std::string::npos);
  auto spaces = GetTablespaces(*ex);
  ASSERT_TRUE(spaces);
  auto sj = nlohmann::ordered_json((*spaces)[0]);
  EXPECT_EQ(sj["blockSize"], 8192);
  EXPECT_EQ(sj["nextExtent"], nullptr);
  EXPECT_EQ(sj["compressFor"], nullptr);
  EXPECT_EQ(GetTablespaceNames(*ex), (std::vector<std::string>{"SYSTEM", "USERS"}));

  // Nothing found: absent lists, not empty ones.
  Script({Rule(statements::kTablespaceUsage, kUsageCols, json::array()),
          Rule(statements::kTablespaces, kSpaceCols, json::array()),
          Rule(statements::kTablespaceNames, Names({"TABLESPACE_NAME"}), json::array())});
  // Callers can tell a read without rows, nullopt, from a failed one, which throws.
  EXPECT_EQ(GetTablespaceUsage(*ex), std::nullopt);
  EXPECT_EQ(GetTablespaces(*ex), std::nullopt);
  EXPECT_EQ(GetTablespaceNames(*ex), std::nullopt);
  // Either failing read fails the usage; DM falls back to V$TABLESPACE.
  Script({Rule(statements::kTablespaceUsage, kUsageCols, {{"SYSTEM", "1", "1", "0", "100"}}),
          Failing(statements::kTablespaces, "ORA-00942: table or view does not exist"),
          Failing(statements::kTablespaceNames, "ORA-00942: table or view does not exist"),
          Rule(statements::kTablespaceNamesDm, Names({"TABLESPACE_NAME"}), {{"MAIN"}})});
  EXPECT_THROW(GetTablespaceUsage(*ex), std::exception);
  EXPECT_THROW(GetTablespaceNames(*ex), std::exception);
  // The same failure that makes GetTablespaceNames throw is absorbed here, because the Dameng
  // variant has a second statement to try.
  EXPECT_EQ(GetTablespaceNamesDameng(*ex), (std::vector<std::string>{"MAIN"}));
}

// Makes counter rows in two shapes: with a running number in front for the three Oracle columns,
// or just name and value for Dameng.
json Stats(std::initializer_list<std::pair<const char*, int64_t>> rows, bool withId) {
  json out = json::array();
  int id = 1;
  for (auto& [n, v] : rows) {
    // Two strings in braces could also be taken as a key and its value, so the row without a
    // number is built with json::array; three values leave no such second reading.
    if (withId) out.push_back({std::to_string(id++), n, std::to_string(v)});
    else out.push_back(json::array({n, std::to_string(v)}));
  }
  return out;
}

TEST_F(OracleCatalogue, Counters) {
  Script({Rule(statements::kStats, Names({"STATISTIC#", "NAME", "VALUE"}),
               Stats({{"execute count", 70},
                      {"db block gets", 10},
                      {"consistent gets", 20},
                      {"physical reads", 5},
                      {"physical writes", 3},
                      {"user commits", 99},
                      {"bytes sent via SQL*Net to client", 800},
                      {"bytes received via SQL*Net from client", 900}},
                     true)),
          Rule(statements::kSessionCount, Names({"VALUE"}), {{"12"}}),
          Rule(statements::kSga, Names({"VALUE"}), {{"1048576"}}),
          Rule(statements::kBufferCache, Names({"CACHE_SIZE", "TOTAL_BLOCKS", "FREE_BLOCKS"}), {{"0", "10000", "2500"}})});
  auto ex = Ex();
  // Several figures are derived: reads is 5 + 10 + 20 = 35 from physical reads and both kinds of
  // gets, bufferReads is 10 + 20 = 30, and bufferUse is 10000 total minus 2500 free blocks, 7500.
  // "user commits" is scripted but must not change anything.
  EXPECT_EQ(nlohmann::ordered_json(GetRealtimeInfo(*ex)).dump(),
            R"({"questions":70,"connections":12,"netRx":900,"netTx":800,"diskRead":5,"diskWrite":3,"reads":35,"bufferReads":30,"buffer":10000,"bufferUse":7500,"memory":1048576})");

  // DM: the pool's pages, the session sums for the network, reads from the pool.
  Script({Rule(statements::kSessionCountDm, Names({"VALUE"}), {{"3"}}),
          Rule(statements::kStatsDm, Names({"NAME", "VALUE"}),
               Stats({{"sql executed", 4}, {"session executed sql", 6}, {"bytes received", 77}}, false)),
          Rule(statements::kMemPoolDm, Names({"VALUE"}), {{"4096"}}),
          Rule(statements::kBufferPoolDm, Names({"TOTAL_PAGES", "LOGIC_READS", "PHY_READS"}), {{"1001", "50", "80"}}),
          Rule(statements::kNetDm, Names({"NET_RX", "NET_TX"}), json::array({json::array({"111", "222"})}))});
  // questions adds both execution counters, 4 + 6 = 10. netRx is 111 from the network statement,
  // not the 77 of the "bytes received" counter. bufferUse is 80 percent of 1001 pages, 800.8, cut
  // to 800.
  EXPECT_EQ(nlohmann::ordered_json(GetRealtimeInfoDameng(*ex)).dump(),
            R"({"questions":10,"connections":3,"netRx":111,"netTx":222,"diskRead":80,"diskWrite":0,"reads":50,"bufferReads":0,"buffer":1001,"bufferUse":800,"memory":4096})");

  // Every statement failing: zeros, and no failure.
  Script({{{"error", "ORA-00942: table or view does not exist"}}});
  EXPECT_EQ(nlohmann::ordered_json(GetRealtimeInfo(*ex)), nlohmann::ordered_json(RealtimeInfo{}));
  EXPECT_EQ(nlohmann::ordered_json(GetRealtimeInfoDameng(*ex)), nlohmann::ordered_json(RealtimeInfo{}));
}

}  // namespace
}  // namespace tolvan::oracle::schema
