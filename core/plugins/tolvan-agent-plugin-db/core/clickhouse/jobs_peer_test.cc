// The ClickHouse tab's grid edits, job channels and data movement against
// two real servers (Debian's 18.16): tab 0 on the first over its HTTP port,
// tab 1 on the second over its native port, driven by the page client
// (scenarios/clickhouse.js's jobs, which run mysql-jobs.js's steps).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/clickhouse.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/peer_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::clickhouse {
namespace {

using Json = nlohmann::ordered_json;
using testpeer::ClickHouse;

// The fixture of both servers: database shop with a MergeTree table k, the
// paste source s, tables orders and items and a view daily; an empty
// database logs; database sales.
const char* kFixture =
    "DROP DATABASE IF EXISTS shop; CREATE DATABASE shop;"
    "CREATE TABLE shop.k (id UInt64, v String) ENGINE = MergeTree ORDER BY id;"
    "CREATE TABLE shop.s (id UInt32, d Date, name String) ENGINE = MergeTree PARTITION BY toYYYYMM(d) "
    "ORDER BY (id, name);"
    "CREATE TABLE shop.orders (id UInt64, amount Decimal(10, 2), note Nullable(String)) ENGINE = MergeTree "
    "ORDER BY id;"
    "CREATE TABLE shop.items (id UInt64, tag String, tags Array(String)) ENGINE = Memory;"
    "CREATE VIEW shop.daily AS SELECT id, amount FROM shop.orders;"
    "DROP DATABASE IF EXISTS logs; CREATE DATABASE logs;"
    "DROP DATABASE IF EXISTS sales; CREATE DATABASE sales";

class ClickhouseJobsPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    second_ = new ClickHouse();
    testing::ServeDatabaseRoutes();
  }
  static void TearDownTestSuite() {
    delete second_;
    second_ = nullptr;
  }
  void SetUp() override {
    dir_ = std::make_unique<testpeer::TempDir>("clickhouse-jobs");
    for (auto* s : {&A(), &B()}) s->Sql(kFixture);
  }

  static ClickHouse& A() { return ClickHouse::Shared(); }
  static ClickHouse& B() { return *second_; }
  static Json Record(uint16_t port) {
    return {{"dbType", 7}, {"host", "127.0.0.1"}, {"port", port}, {"user", ClickHouse::kUser},
            {"password", ClickHouse::kPassword}, {"timeout", 10}};
  }
  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return fileutil::ReadFile(Dir() + "/" + name); }
  Json Seen(const std::string& name) const { return Json::parse(File(name + ".json")); }

  // Tab 0: the first server over HTTP; tab 1: the second over its native port.
  void Steps(Json steps) {
    Json all = Json::array({{{"open", 0}, {"record", Record(A().httpPort())}}, {{"open", 1}, {"record", Record(B().port())}}});
    for (auto& s : steps) all.push_back(s);
    Json args = {{"dir", Dir()}, {"steps", all}, {"record", Record(A().httpPort())}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "clickhouse", "jobs", args.dump(), 600);
    ASSERT_TRUE(r.ok) << r.output;
  }
  void Scenario(const std::string& name, const Json& args) {
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "clickhouse", name, args.dump(), 600);
    ASSERT_TRUE(r.ok) << r.output;
  }
  // Each table's rows in TabSeparated, ordered.
  static std::string Rows(ClickHouse& s, const std::string& table) {
    return s.Sql("SELECT * FROM " + table + " ORDER BY tuple(*) FORMAT TabSeparated");
  }
  static Json Request(int tab, const std::string& method, const Json& payload, const std::string& name) {
    return {{"tab", tab}, {"request", method}, {"payload", payload}, {"name", name}};
  }
  static Json Job(int tab, const std::string& kind, const Json& request, const std::string& name) {
    return {{"tab", tab}, {"job", kind}, {"request", request}, {"name", name}};
  }

  static ClickHouse* second_;
  std::unique_ptr<testpeer::TempDir> dir_;
};
ClickHouse* ClickhouseJobsPeerTest::second_ = nullptr;

const Json kClosedOk = {{"code", 0}, {"reason", ""}};

// Deletes and updates are mutations: the answer comes once the server has
// applied them, so the next page shows the change; a key column cannot be
// updated; the grid has no SQL generation and no transactions here.
TEST_F(ClickhouseJobsPeerTest, GridEditsAreSeenWhenTheReplyComes) {
  A().Sql("INSERT INTO shop.k VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
  const Json page = {{"schema", "shop"}, {"table", "k"}, {"size", 10}, {"page", 1}};
  Steps({Request(0, "deleteTableData", {{"schema", "shop"}, {"table", "k"}, {"fields", {"id"}}, {"values", {{"1"}, {"2"}}}},
                 "deleted"),
         Request(0, "getTableData", page, "afterDelete"),
         Request(0, "updateTableData",
                 {{"schema", "shop"}, {"table", "k"},
                  {"list", {{{"whereFields", {"id"}}, {"whereValues", {"3"}}, {"fields", {"v"}}, {"values", {"z"}}}}}},
                 "updated"),
         Request(0, "getTableData", page, "afterUpdate"),
         Request(0, "updateTableData",
                 {{"schema", "shop"}, {"table", "k"},
                  {"list", {{{"whereFields", {"id"}}, {"whereValues", {"3"}}, {"fields", {"id"}}, {"values", {"9"}}}}}},
                 "keyUpdate"),
         {{"tab", 0}, {"request", "genSql"}, {"payload", Json::object()}, {"name", "genSql"}, {"noReplyMs", 1500}},
         {{"tab", 0}, {"request", "beginTx"}, {"payload", {{"txId", "T"}}}, {"name", "beginTx"}, {"noReplyMs", 1500}}});
  EXPECT_EQ(Seen("deleted")["text"], "2") << Seen("deleted").dump();
  EXPECT_EQ(Rows(A(), "shop.k"), "3\tz\n4\td\n");
  auto afterDelete = Seen("afterDelete").dump();
  EXPECT_EQ(afterDelete.find("\\\"a\\\""), std::string::npos) << afterDelete;
  auto updated = Json::parse(Seen("updated")["text"].get<std::string>());
  EXPECT_EQ(updated["rowsAffected"], 1) << updated.dump();
  EXPECT_EQ(updated["error"], "") << updated.dump();
  EXPECT_NE(Seen("afterUpdate").dump().find("z"), std::string::npos) << Seen("afterUpdate").dump();
  auto key = Json::parse(Seen("keyUpdate")["text"].get<std::string>());
  EXPECT_NE(key["error"].get<std::string>().find("Cannot UPDATE key column"), std::string::npos) << key.dump();
  EXPECT_EQ(Seen("genSql"), Json({{"noReply", true}}));
  EXPECT_EQ(Seen("beginTx"), Json({{"noReply", true}}));
}

// The editor's run selects the request's database first, over HTTP and
// over the native protocol alike; an unknown kind is refused and the next
// channel works; an explain is "EXPLAIN <statement>", which 18.16 does not
// know: each statement answers its syntax error.
TEST_F(ClickhouseJobsPeerTest, EditorRunsInItsDatabaseAndExplainsEachStatement) {
  Steps({Job(0, "sqlExecute", {{"schema", "sales"}, {"sql", "CREATE TABLE t_http (x UInt8) ENGINE = Memory"},
                               {"sessionId", "e0"}}, "runHttp"),
         Job(1, "sqlExecute", {{"schema", "sales"}, {"sql", "CREATE TABLE t_native (x UInt8) ENGINE = Memory"},
                               {"sessionId", "e1"}}, "runNative"),
         Job(0, "exportJson", {{"schema", "sales"}}, "illegal"),
         {{"tab", 0},
          {"job", "sqlExplainExecute"},
          {"request", {{"schema", "sales"}, {"sql", "SELECT 1; SELECT 2"}}},
          {"rawMessages", true},
          {"name", "explain"}}});
  EXPECT_EQ(Seen("runHttp")["close"], kClosedOk) << Seen("runHttp").dump();
  EXPECT_EQ(Seen("runNative")["close"], kClosedOk) << Seen("runNative").dump();
  EXPECT_EQ(A().Sql("EXISTS TABLE sales.t_http"), "1\n");
  EXPECT_EQ(B().Sql("EXISTS TABLE sales.t_native"), "1\n");
  EXPECT_EQ(Seen("illegal")["close"], Json({{"code", 1}, {"reason", "illegal channel"}}));
  auto explain = Seen("explain");
  EXPECT_EQ(explain["close"], kClosedOk) << explain.dump();
  ASSERT_EQ(explain["messages"].size(), 1u) << explain.dump();
  std::string reply = explain["messages"][0]["text"];
  size_t errors = 0;
  for (size_t at = reply.find("Syntax error"); at != std::string::npos; at = reply.find("Syntax error", at + 1)) errors++;
  EXPECT_EQ(errors, 2u) << reply;
  // The assistant's statement: approved, in its database.
  Scenario("assistant", {{"record", Record(A().httpPort())}, {"schema", "sales"}});
}

// Whole databases: both CREATE DATABASE texts first, then shop's tables and
// its view; the script replayed by clickhouse-client into the second
// server gives equal tables. An "importSql" of a table export inserts its
// rows.
TEST_F(ClickhouseJobsPeerTest, SchemaExportReplaysIntoTheOtherServer) {
  A().Sql("INSERT INTO shop.orders VALUES (1, 2.5, 'x\\ty'), (2, 10, NULL)");
  A().Sql("INSERT INTO shop.items VALUES (1, 'b''c', ['a', 'b c'])");
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Steps({Job(0, "exportSchema", {{"schemas", {"shop", "logs"}}, {"property", property}}, "all.sql"),
         Job(0, "exportTable", {{"schema", "shop"}, {"tables", {"orders"}}, {"type", 0}, {"property", property}},
             "orders.sql")});
  std::string script = File("all.sql");
  EXPECT_EQ(Seen("all.sql")["close"], kClosedOk) << Seen("all.sql").dump().substr(2500) << script;
  std::vector<size_t> at;
  for (const std::string name : {"-- shop DDL", "-- logs DDL", "-- shop.k DDL", "-- shop.orders DDL",
                                 "-- shop.items DDL", "-- shop.daily DDL"})
    at.push_back(script.find(name));
  for (size_t i = 0; i < at.size(); i++) ASSERT_NE(at[i], std::string::npos) << i << "\n" << script;
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]);
  EXPECT_LT(at[3], at[5]);
  EXPECT_LT(at[4], at[5]);
  EXPECT_NE(script.find("CREATE DATABASE `shop`;\nuse `shop`;"), std::string::npos) << script;

  B().Sql("DROP DATABASE shop; DROP DATABASE logs");
  testpeer::ProcessOptions o;
  const std::string file = Dir() + "/all.sql";
  o.stdinFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(o.stdinFd, 0);
  testpeer::Run({"/usr/bin/clickhouse-client", "--host", "127.0.0.1", "--port", std::to_string(B().port()), "--user",
                 ClickHouse::kUser, "--password", ClickHouse::kPassword, "--multiquery"},
                o);
  ::close(o.stdinFd);
  for (const std::string t : {"shop.k", "shop.orders", "shop.items", "shop.daily"})
    EXPECT_EQ(Rows(B(), t), Rows(A(), t)) << t;
  EXPECT_EQ(B().Sql("SELECT count() FROM system.databases WHERE name = 'logs'"), "1\n");

  // The table's script into the second server's emptied table.
  B().Sql("TRUNCATE TABLE shop.orders");
  Json jobs = Json::array({{{"kind", "importSql"},
                            {"request", {{"schema", "shop"}, {"continueOnError", false}}},
                            {"name", "imp"},
                            {"files", {Dir() + "/orders.sql"}}}});
  Json args = {{"record", Record(B().port())}, {"path", "/database/clickhouse/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  B().Sql("DROP TABLE shop.orders");
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(Seen("imp")["errors"].size(), 0u) << Seen("imp").dump();
  EXPECT_EQ(Rows(B(), "shop.orders"), Rows(A(), "shop.orders"));
}

// s pasted into each server's shop (where s exists) becomes s_copy1 with
// s's clauses and rows; another dialect's tab is refused as a source.
TEST_F(ClickhouseJobsPeerTest, PasteCopiesTheTableWithItsClauses) {
  A().Sql("INSERT INTO shop.s VALUES (1, '2024-01-02', 'a'), (2, '2024-02-03', 'b')");
  Json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Json paste = {{"schema", "shop"}, {"sourceTables", {"s"}}, {"property", property}};
  const std::string sqlite = Dir() + "/src.db";
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('create table t (id int)'); c.commit()",
                 sqlite},
                {});
  Steps({Request(0, "copyTable", {{"schema", "shop"}}, "token"),
         {{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste}, {"name", "toNative"}},
         {{"tab", 0}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste}, {"name", "toHttp"}},
         {{"open", 2}, {"path", "/database/sqlite/ws"}, {"record", {{"dbType", 6}, {"host", sqlite}}}},
         Request(2, "copyTable", {{"schema", "main"}}, "sqliteToken"),
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "sqliteToken"},
          {"request", {{"schema", "shop"}, {"sourceTables", {"t"}}, {"property", property}}},
          {"name", "refused"}}});
  // The copy writes the key the server has implied as PRIMARY KEY.
  auto engine = [](ClickHouse& s, const std::string& table) {
    std::string e = s.Sql("SELECT engine_full FROM system.tables WHERE database = 'shop' AND name = '" + table + "'");
    if (auto at = e.find(" PRIMARY KEY (id, name)"); at != std::string::npos) e.erase(at, 23);
    return e;
  };
  for (auto* s : {&A(), &B()}) {
    EXPECT_EQ(engine(*s, "s_copy1"), engine(A(), "s"));
    EXPECT_EQ(Rows(*s, "shop.s_copy1"), Rows(A(), "shop.s"));
  }
  for (const char* name : {"toNative", "toHttp"}) EXPECT_EQ(Seen(name)["close"], kClosedOk) << Seen(name).dump();
  EXPECT_EQ(Seen("refused")["close"],
            Json({{"code", 1}, {"reason", "source dialect sqlite is not supported by this tab"}}))
      << Seen("refused").dump();
}

// While it lives, the tabs' servers answer the settings check as a 24.x
// server does (18.16's own settings plus the asynchronous insert ones),
// and each asynchronous INSERT is written down with the settings it
// carries, then run on its native connection without them (18.16 knows
// neither): the job's own path, up to what the older server can take.
class AsyncInsertRecorder {
 public:
  struct Opened {
    std::shared_ptr<sqlx::DB> db;
    std::string database;  // what the connection selects
  };
  struct Sent {
    const sqlx::DB* db;
    std::string sql;
    asyncinsert::Settings settings;
  };

  AsyncInsertRecorder() {
    SetServerSettingsReaderForTesting([this](sqlx::DB& db, const Context& ctx, const std::vector<std::string>& names) {
      auto found = ServerSettings(db, ctx, names);
      for (const std::string added : {"async_insert", "wait_for_async_insert"})
        if (std::find(names.begin(), names.end(), added) != names.end()) found.push_back(added);
      std::string current = db.QueryRow(ctx, "SELECT currentDatabase()")[0].ToString();
      std::lock_guard l(mu_);
      opened_.push_back({db.shared_from_this(), current});
      return found;
    });
    asyncinsert::SetSenderForTesting([this](sqlx::DB& db, const Context& ctx, const std::string& sql,
                                            const sqlx::Args& args, const asyncinsert::Settings& settings) {
      {
        std::lock_guard l(mu_);
        sent_.push_back({&db, sql, settings});
      }
      db.Exec(ctx, sql, args);
    });
  }
  ~AsyncInsertRecorder() {
    SetServerSettingsReaderForTesting(nullptr);
    asyncinsert::SetSenderForTesting(nullptr);
  }
  // What was recorded since the last call.
  std::pair<std::vector<Opened>, std::vector<Sent>> Take() {
    std::lock_guard l(mu_);
    return {std::exchange(opened_, {}), std::exchange(sent_, {})};
  }
  // The job's channel closes just before its connections do: wait (10 s at
  // most) until the handle is closed with no connection left open.
  static bool ClosedSoon(sqlx::DB& db) {
    for (int i = 0; i < 200; i++) {
      if (db.Closed() && db.Stats().openConnections == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Opened> opened_;
  std::vector<Sent> sent_;
};

// A paste asking for asynchronous inserts into a native-protocol server
// that has them: one native connection for the target database, each
// INSERT on it with both settings, the connection closed when the job
// ends; the same after an INSERT the server refuses (no table s in sales
// when no DDL is asked for), whose failure the job reports. Over HTTP no
// native connection is opened.
TEST_F(ClickhouseJobsPeerTest, PasteInsertsAsynchronouslyOverOneNativeConnectionPerJob) {
  A().Sql("INSERT INTO shop.s VALUES (1, '2024-01-02', 'a'), (2, '2024-02-03', 'b'), (3, '2024-02-04', 'c')");
  AsyncInsertRecorder rec;
  Json async = {{"ddl", true}, {"dml", true}, {"batch", true}, {"asyncInsert", true}};
  Json rowsOnly = {{"ddl", false}, {"dml", true}, {"batch", true}, {"asyncInsert", true}};
  auto paste = [](const std::string& schema, const Json& property) {
    return Json{{"schema", schema}, {"sourceTables", {"s"}}, {"property", property}};
  };
  const asyncinsert::Settings settings{{"async_insert", "1"}, {"wait_for_async_insert", "1"}};
  // The engine's batch statement, in the ClickHouse utility's quoting.
  auto insert = [](const std::string& table) {
    return "INSERT INTO \"" + table + "\" (\"id\",\"d\",\"name\") VALUES(?, ?, ?),(?, ?, ?),(?, ?, ?)";
  };

  Steps({Request(0, "copyTable", {{"schema", "shop"}}, "token"),
         {{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste("shop", async)}, {"name", "ok"}}});
  auto [opened, sent] = rec.Take();
  EXPECT_EQ(Seen("ok")["close"], kClosedOk) << Seen("ok").dump();
  EXPECT_EQ(Rows(B(), "shop.s_copy1"), Rows(A(), "shop.s"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].database, "shop");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sql, insert("s_copy1"));
  EXPECT_EQ(sent[0].settings, settings);
  EXPECT_EQ(sent[0].db, opened[0].db.get());
  EXPECT_TRUE(AsyncInsertRecorder::ClosedSoon(*opened[0].db));

  Steps({Request(0, "copyTable", {{"schema", "shop"}}, "token"),
         {{"tab", 1}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste("sales", rowsOnly)},
          {"name", "refused"}},
         {{"tab", 0}, {"job", "pasteTable"}, {"tokenFrom", "token"}, {"request", paste("shop", async)},
          {"name", "http"}}});
  std::tie(opened, sent) = rec.Take();
  const std::string refused = Seen("refused").dump();
  EXPECT_EQ(Seen("refused")["close"]["code"], 1) << refused;
  EXPECT_NE(refused.find("sales.s doesn't exist"), std::string::npos) << refused;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].database, "sales");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sql, insert("s"));
  EXPECT_EQ(sent[0].settings, settings);
  EXPECT_TRUE(AsyncInsertRecorder::ClosedSoon(*opened[0].db));
  // The HTTP tab's paste went through its pool.
  EXPECT_EQ(Seen("http")["close"], kClosedOk) << Seen("http").dump();
  EXPECT_EQ(Rows(A(), "shop.s_copy1"), Rows(A(), "shop.s"));
}

// A script of three INSERTs into a native-protocol server with
// asynchronous inserts, the second refused, continue-on-error off: each
// goes out with both settings until the refused one, the third is not
// sent, one failure is reported and the job ends once; one native
// connection, closed at the end.
TEST_F(ClickhouseJobsPeerTest, ImportSqlInsertsAsynchronouslyUntilTheFirstFailure) {
  AsyncInsertRecorder rec;
  const std::vector<std::string> statements{"INSERT INTO k VALUES (1, 'a');", "INSERT INTO nosuch VALUES (2);",
                                            "INSERT INTO k VALUES (3, 'c');"};
  std::string script;
  for (const auto& s : statements) script += s + "\n";
  fileutil::WriteFile(Dir() + "/three.sql", script);
  Json jobs = Json::array({{{"kind", "importSql"},
                            {"request", {{"schema", "shop"}, {"continueOnError", false}, {"asyncInsert", true}}},
                            {"name", "imp"},
                            {"files", {Dir() + "/three.sql"}}}});
  Json args = {{"record", Record(B().port())}, {"path", "/database/clickhouse/ws"}, {"dir", Dir()}, {"jobs", jobs}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 600);
  ASSERT_TRUE(r.ok) << r.output;
  auto [opened, sent] = rec.Take();
  const auto seen = Seen("imp");
  EXPECT_EQ(seen["close"]["code"], 1) << seen.dump();
  ASSERT_EQ(seen["errors"].size(), 1u) << seen.dump();
  // Nothing is undone: the first row stays in, and the failure says so.
  const std::string error = seen["errors"][0];
  EXPECT_NE(error.find("shop.nosuch doesn't exist"), std::string::npos) << error;
  EXPECT_NE(error.find(", group of 3 statements from line 1 to 3 stopped at the failing statement"), std::string::npos)
      << error;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].database, "shop");
  std::vector<std::string> texts;
  for (const auto& s : sent) {
    texts.push_back(s.sql);
    EXPECT_EQ(s.settings, asyncinsert::InsertSettings());
    EXPECT_EQ(s.db, opened[0].db.get());
  }
  EXPECT_EQ(texts, std::vector<std::string>(statements.begin(), statements.begin() + 2));
  EXPECT_EQ(Rows(B(), "shop.k"), "1\ta\n");
  EXPECT_TRUE(AsyncInsertRecorder::ClosedSoon(*opened[0].db));
}

// A data sync leaves the target's rows equal to the source's (an update, a
// delete and an insert, the first two as mutations); a structure sync adds
// the source's extra column.
TEST_F(ClickhouseJobsPeerTest, SyncsLeaveTheTargetEqual) {
  A().Sql("INSERT INTO shop.k VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  B().Sql("INSERT INTO shop.k VALUES (1, 'a'), (2, 'old'), (4, 'gone')");
  A().Sql("CREATE TABLE shop.w (id UInt64, a String, b Nullable(Int32)) ENGINE = MergeTree ORDER BY id");
  B().Sql("CREATE TABLE shop.w (id UInt64, a String) ENGINE = MergeTree ORDER BY id");
  Steps({Request(0, "dataSyncSource", {{"schema", "shop"}}, "dataToken"),
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "dataToken"},
          {"request", {{"schema", "shop"}, {"property", {{"stream", true}, {"tables", {"k"}}}}}},
          {"name", "data"}},
         Request(0, "structSyncSource", {{"schema", "shop"}}, "structToken"),
         {{"tab", 1},
          {"job", "structSync"},
          {"tokenFrom", "structToken"},
          {"execAfter", 1},
          {"request", {{"schema", "shop"}, {"property", {{"tables", {"w"}}}}}},
          {"name", "struct"}}});
  EXPECT_EQ(Seen("data")["close"], kClosedOk) << Seen("data").dump();
  EXPECT_EQ(Rows(B(), "shop.k"), Rows(A(), "shop.k"));
  EXPECT_EQ(Seen("struct")["close"], kClosedOk) << Seen("struct").dump();
  EXPECT_EQ(B().Sql("SELECT name, type FROM system.columns WHERE database = 'shop' AND table = 'w' ORDER BY name"),
            "a\tString\nb\tNullable(Int32)\nid\tUInt64\n");

  // A name the server has no table of.
  auto [driver, dsn] = BuildConnectionString("shop", [&] {
    common::ConnConf c;
    c.host = "127.0.0.1";
    c.port = B().port();
    c.user = ClickHouse::kUser;
    c.password = ClickHouse::kPassword;
    c.timeout = 10;
    return c;
  }());
  auto db = sqlx::DB::Open(driver, dsn);
  schema::Catalog c{common::Version("18.16.1"), schema::SystemColumns::All()};
  {
    auto ex = sqlx::NewExecutor(db);
    c.system = schema::SystemColumns::Read(*ex);
  }
  auto provider = structsync::NewClickhouseStructSyncProvider("shop", db, c);
  EXPECT_TRUE(provider->HasTable("w"));
  try {
    provider->GetTable("nosuch");
    ADD_FAILURE() << "a missing table was read";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "table nosuch does not exist");
  }
  db->Close();
}

// Every request method once, one reply each, "error" to a payload that is
// not JSON.
TEST_F(ClickhouseJobsPeerTest, MethodTableAnswersOncePerMethod) {
  A().Sql("DROP DATABASE IF EXISTS mt; DROP DATABASE IF EXISTS mt_db; DROP DATABASE IF EXISTS mt_db2; CREATE DATABASE mt;"
          "CREATE TABLE mt.k (id UInt64, v String) ENGINE = MergeTree ORDER BY id");
  A().Sql("INSERT INTO mt.k VALUES (1, 'a')");
  Scenario("methods", {{"record", Record(A().httpPort())}, {"dir", Dir()}});
  auto replies = Json::parse(File("methods.json"));
  EXPECT_EQ(replies["deleteTableData"], "1");
  EXPECT_EQ(replies["existTable"], "");
  EXPECT_EQ(replies["copyTable"].get<std::string>().size(), 36u);
  A().Sql("DROP DATABASE IF EXISTS mt");
}

}  // namespace
}  // namespace tolvan::clickhouse
