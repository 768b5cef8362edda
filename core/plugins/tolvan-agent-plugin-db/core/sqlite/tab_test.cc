// The SQLite tab driven by the page client through the backend's pipeline,
// on files the sqlite3 client makes and reads back.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/workbook.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/testdata/page_schemas.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlite {
namespace {

// Holds the version last stored by a tab opened on the probe route. It is empty until such a tab
// connects, and readers and writers both take probeMu, since the backend's callback fills it and
// the test body reads it.
std::optional<common::Version>& probedVersion() {
  static std::optional<common::Version> v;
  return v;
}
std::mutex probeMu;

// Tests share one backend but each has its own folder. Usually a test seeds database files with
// the sqlite3 client, lets a page scenario work on them through the websocket route, then reads
// the files back with the client, so the checks do not depend on the code under test.
class SqliteTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    // SetUpTestSuite runs again for the derived SqlitePastePeerTest suite, while the routes may be
    // registered on the shared backend just once per process.
    std::call_once(once, Serve);
  }
  static void Serve() {
    auto& be = pageclient::Backend::Shared();
    be.Register("database", bootstrap::RegisterInProcessRoutes);
    mysql::testing::ServePageSchemas();
    // The tab's own start, with a look at the version it stores.
    be.Register("sqliteprobe", [](const http::RegisterFunc& reg) {
      // The path repeats the one of the ordinary tab; the name sqliteprobe in front makes it
      // /sqliteprobe/sqlite/ws, so both can be served side by side.
      reg("/sqlite/ws", [](http::ResponseWriter& w, http::Request& r) {
        // One attachment holder per request, shared by the two callbacks: the one that creates the
        // pool and the one that runs on connect see the same object, and it lives as long as
        // either of them.
        auto att = std::make_shared<AttachmentsPtr>();
        handfunc::InitRpc(
            w, r, [att](const Context&, common::ConnConf c) { return CreatePool(*att, std::move(c)); },
            [att](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
              // This has to run before the session is read, because the lines below expect the
              // version to be stored by then. The any_cast also requires exactly a common::Version
              // under that key.
              connectCallback(*att, pool, conn);
              std::lock_guard l(probeMu);
              probedVersion() =
                  std::any_cast<common::Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
            });
      });
    });
  }

  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("sqlite-tab"); }

  std::unique_ptr<testpeer::TempDir> dir_;

 public:
  // Path and the methods after it are public because the free functions Catalogue and
  // HoldsEveryClause call into the fixture from outside the class.
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Runs SQL with the sqlite3 client on a file of the test folder; its output.
  std::string Sql(const std::string& file, const std::string& sql) const {
    static const std::string sqlite3 = testpeer::FindProgram({"sqlite3"});
    return testpeer::Run({sqlite3, "-batch", Path(file), sql}, {});
  }
  // Runs one scenario from the named scenario file and passes the test folder along as dir. With
  // no arguments args starts as null, and the assignment turns it into an object. A failed
  // scenario is recorded without stopping the test, so the file checks after it still run.
  void Run(const std::string& scenario, nlohmann::json args = {}, const std::string& file = "sqlite") {
    args["dir"] = dir_->path();
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), file, scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  // The export jobs ({kind, request, name}) on a tab of main.db; each file
  // and what the page saw of it (<name>.json) land in the test folder.
  void Export(const nlohmann::json& jobs, bool together = false) {
    // With together left false the jobs are not asked to overlap, which matters where a later job
    // needs what an earlier one created.
    Run("jobs",
        {{"path", "/database/sqlite/ws"},
         {"record", {{"dbType", 6}, {"host", Path("main.db")}}},
         {"jobs", jobs},
         {"together", together}},
        "export");
  }
  // The two-tab scenario on SQLite tabs: a.db the source, b.db the target
  // (targetExtra: its record's "extra"); each step's messages in <name>.json.
  void TwoTabs(const nlohmann::json& reg, const nlohmann::json& steps, const nlohmann::json& targetExtra = nullptr) {
    nlohmann::json target = {{"dbType", 6}, {"host", Path("b.db")}};
    // The key is added only when a value is given, so an ordinary target record carries no extra
    // at all rather than a null one.
    if (!targetExtra.is_null()) target["extra"] = targetExtra;
    Run("twoTabs",
        {{"sourcePath", "/database/sqlite/ws"},
         {"targetPath", "/database/sqlite/ws"},
         {"source", {{"dbType", 6}, {"host", Path("a.db")}}},
         {"target", target},
         {"register", reg},
         {"steps", steps}},
        "copy");
  }
  // Parsing throws if the scenario did not leave a valid file, so a step that never reported fails
  // the test here.
  nlohmann::json Seen(const std::string& name) const { return nlohmann::json::parse(fileutil::ReadFile(Path(name + ".json"))); }
};

// The assistant's statements: approvals and the query-only form, left again
// after each read.
TEST_F(SqliteTabTest, AssistantStatementsNeedApprovalAndReadsRunQueryOnly) {
  Sql("main.db", "create table t(id integer primary key, v integer); insert into t values (1,10),(2,20),(3,30);");
  nlohmann::ordered_json args = {{"path", "/database/sqlite/ws"},
                                 {"init", {{"dbType", 6}, {"host", Path("main.db")}}},
                                 {"schema", ""},
                                 {"affected", "affected_rows: 1\tlast_insert_id: 0"}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "assistant-sql", "approvals", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
  // Of the rows 1, 2 and 3, row 1 is gone and 9 has been added: just the approved statements took
  // effect.
  EXPECT_EQ(Sql("main.db", "select group_concat(id) from t;"), "2,3,9\n");
}

TEST_F(SqliteTabTest, OpensTheFileWithItsAttachmentsAndListsThem) {
  Sql("main.db", "create table t(id integer primary key, v text);");
  Sql("aux.db", "create table at(id integer primary key, v text);");
  Run("attached");
}

TEST_F(SqliteTabTest, FailedStartsCloseWithTheirErrorAndCreateNoFile) {
  Sql("main.db", "create table t(id integer primary key);");
  Sql("aux.db", "create table a(id integer primary key);");
  Run("refusals");
  // Opening a path read-write makes SQLite create the file by default, so a refused start could
  // easily leave an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(Path("missing.db")));
}

TEST_F(SqliteTabTest, AttachesAndDetachesDatabasesWithViews) {
  Sql("main.db", "create table t(id integer primary key);");
  Sql("viewed.db", "create view fromfile as select 1;");
  // The scenario creates o'b.db itself; the quote in the file name checks that the path is quoted
  // correctly when it is attached.
  Run("databases");
  // The view saved in "a b" lives in its file.
  EXPECT_EQ(Sql("o'b.db", "select name from sqlite_master where type = 'view';"), "v1\n");
  EXPECT_FALSE(std::filesystem::exists(Path("no")));
}

TEST_F(SqliteTabTest, AttachedFilesThatGoAwayLockNothing) {
  Sql("main.db", "create table t(id integer primary key);");
  Run("vanished");
  // A file that has gone away must not come back merely because the tab still has it attached.
  EXPECT_FALSE(std::filesystem::exists(Path("x.db")));
}

TEST_F(SqliteTabTest, SavesViewsInOneStepAndReadsTheirSelect) {
  // The view texts are chosen to mislead a search for the AS that starts the select: a column
  // named as, a comment holding as, a string 'as', a trailing line comment, and a line break
  // straight after the keyword in lv.
  Sql("main.db",
      "create table t(temperature real);\n"
      "create view v as select 1 as a;\n"
      "create view lv as\nselect temperature from t;\n"
      "create view \"quoted\" (\"as\") /* as */ AS select 'as' -- as\n;");
  Run("views");
  // Four views have been reduced to two: v and lv are gone, quoted is still there and w is new.
  EXPECT_EQ(Sql("main.db", "select name from sqlite_master where type = 'view' order by name;"), "quoted\nw\n");
}

TEST_F(SqliteTabTest, SavedViewsRunNothingElse) {
  Sql("main.db", "create table t(a); create table u(b); insert into t values (1); create view v as select a from t;");
  std::string before = Sql("main.db", ".dump");
  Run("viewStatements");
  // The scenario leaves v2 behind as its one legitimate result. Dropping it makes the dumps
  // comparable, and the DROP would throw if the view had not been saved.
  Sql("main.db", "drop view v2;");
  // The dump covers both tables, the row of t and view v, so any extra statement that ran along
  // with a saved view would show up here.
  EXPECT_EQ(Sql("main.db", ".dump"), before);
}

TEST_F(SqliteTabTest, ListsUserTablesAndCachesSummaries) {
  // AUTOINCREMENT makes SQLite add its internal table sqlite_sequence, which is no user table.
  // sqlite1x merely looks similar: the reserved prefix is sqlite_ with the underscore, so this one
  // must be listed.
  Sql("main.db",
      "create table t(id integer primary key autoincrement); insert into t default values;\n"
      "create table sqlite1x(a); create view lv as select 1;");
  // The table is called a"b\c, so its name needs escaping both in SQL and in JSON.
  Sql("q.db", "create table \"a\"\"b\\c\"(x);");
  Run("tables");
}

TEST_F(SqliteTabTest, StoresTheEngineVersion) {
  Sql("main.db", "create table t(a);");
  std::string want = Sql("main.db", "select sqlite_version();");
  // Removes the newline the client prints after the value. The comparison also presumes that the
  // client and the backend use the same SQLite release.
  want.pop_back();
  Run("opens", {{"path", "/sqliteprobe/sqlite/ws"}});
  // The callback may still be inside its own locked section on the backend's side, so the value is
  // read under the same mutex.
  std::lock_guard l(probeMu);
  ASSERT_TRUE(probedVersion().has_value());
  EXPECT_EQ(probedVersion()->String(), want);
}

// One table with as many structure forms as fit: stored and virtual generated columns, column and
// table constraints, named foreign keys, a partial index, a descending index with a collation, and
// a trigger. p needs its unique(a, b) because fk_ab refers to that pair.
constexpr const char* kGrid =
    "create table p(id integer primary key, a int, b int, unique(a, b));\n"
    "create table q(x int primary key);\n"
    "create table grid(\n"
    "  id integer primary key autoincrement,\n"
    "  name text not null on conflict abort unique check (length(name) > 0) collate nocase,\n"
    "  a int, b int, x int, i int references q(x) on delete cascade,\n"
    "  g1 int generated always as (a * 2) stored, g2 text as (upper(name)) virtual,\n"
    "  z int, w int default 7,\n"
    "  constraint fk_x foreign key (x) references p(id) on update cascade,\n"
    "  constraint fk_ab foreign key (a, b) references p(a, b),\n"
    "  constraint fk_z foreign key (z) references q(x) on delete set null,\n"
    "  unique (a, b), check (a <> b or a is null));\n"
    "create index grid_part on grid(name) where a > 0;\n"
    "create index grid_ab on grid(a, b collate nocase desc);\n"
    "create trigger grid_upd after update of a, b on grid for each row when new.a > 10 begin select new.a + 1; end;\n";

// What the catalogue says of a table, to compare a rebuilt one with it.
std::string Catalogue(const SqliteTabTest& t, const std::string& file, const std::string& table) {
  // The name is placed in a SQL literal as it is, so callers must pass names without a single
  // quote.
  std::string q = "'" + table + "'";
  return t.Sql(file,
               "select name, lower(type), \"notnull\", dflt_value, pk, hidden from pragma_table_xinfo(" + q + ");"
               "select il.origin, il.\"unique\", il.partial, ii.seqno, ii.cid, ii.name, ii.\"desc\", ii.coll, ii.key "
               "from pragma_index_list(" + q + ") il, pragma_index_xinfo(il.name) ii "
               "order by il.origin, il.partial, ii.seqno, ii.key, ii.name;"
               "select \"table\", \"from\", \"to\", on_update, on_delete, match, seq from pragma_foreign_key_list(" +
                   q + ") order by \"table\", \"from\";");
}

TEST_F(SqliteTabTest, WritesTheStructureAgainAsItWasRead) {
  Sql("main.db", kGrid);
  // The scenario reads grid and writes its structure to t2.sql under the name t2, which is why the
  // later queries use different table names for the two files.
  Run("structure", {{"out", Path("t2.sql")}});
  std::string ddl = fileutil::ReadFile(Path("t2.sql"));
  Sql("empty.db", ddl);
  EXPECT_EQ(Catalogue(*this, "empty.db", "t2"), Catalogue(*this, "main.db", "grid")) << ddl;
  // The same rows are refused by both; AUTOINCREMENT counts in both.
  const char* inserts[] = {"(name, a, b) values ('x', 1, 2)", "(name, a, b) values ('X', 3, 4)",
                           "(name, a, b) values ('y', 1, 2)", "(name, a, b) values ('', 5, 6)",
                           "(name, a, b) values ('z', 7, 7)", "(name) values (NULL)"};
  for (auto* row : inserts) {
    // Turns the client's exception into a yes or no. Rows accepted earlier stay in the file, so
    // each verdict depends on the ones before it and both files must see the rows in the same
    // order.
    auto accepted = [&](const std::string& file, const std::string& table) {
      try {
        Sql(file, "insert into " + table + " " + row + ";");
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    EXPECT_EQ(accepted("empty.db", "t2"), accepted("main.db", "grid")) << row;
  }
  // sqlite_sequence has a row for a table only if it was declared with AUTOINCREMENT, so equal
  // output also shows that the keyword survived.
  EXPECT_EQ(Sql("empty.db", "select seq from sqlite_sequence where name = 't2';"),
            Sql("main.db", "select seq from sqlite_sequence where name = 'grid';"));
}

constexpr const char* kClauses =
    "create table p(id integer primary key);\n"
    "create table s(\n"
    "  id integer primary key on conflict replace,\n"
    "  a int constraint a_pos check (a > 0) constraint a_small check (a < 10),\n"
    "  u text constraint u_one unique on conflict replace,\n"
    "  pid integer constraint pid_p references p(id) deferrable initially deferred\n"
    ") strict;\n"
    "create table ws(k text primary key, v int) without rowid, strict;\n"
    "insert into p values (1); insert into s values (1, 5, 'x', 1); insert into ws values ('a', 1);\n";

// What the stored text of s says: every clause, and what they do.
void HoldsEveryClause(const SqliteTabTest& t, const std::string& file) {
  // The columns are name, strict and without-rowid: s is strict only, ws is both.
  EXPECT_EQ(t.Sql(file, "select name, strict, wr from pragma_table_list where name in ('s', 'ws') order by name;"),
            "s|1|0\nws|1|1\n");
  // The stored text is lowered before the search, so a rewrite may change the case of keywords.
  // Clauses added to the list must therefore be written in lower case.
  std::string sql = t.Sql(file, "select lower(sql) from sqlite_master where name = 's';");
  for (const char* clause : {"primary key on conflict replace", "check (a > 0)", "check (a < 10)",
                             "unique on conflict replace", "deferrable initially deferred", "a_pos", "u_one", "pid_p"})
    EXPECT_NE(sql.find(clause), std::string::npos) << clause << " in " << sql;
  // u = 'x' already belongs to row 1. With ON CONFLICT REPLACE the insert deletes that row instead
  // of failing, which leaves id 2 alone. These inserts change the file, so this function can run
  // only once on each.
  t.Sql(file, "insert into s(id, a, u, pid) values (2, 6, 'x', 1);");
  EXPECT_EQ(t.Sql(file, "select group_concat(id) from s where u = 'x';"), "2\n");
  // Parent 9 is added after the row that refers to it. That works only if the key is checked at
  // commit; an immediate one would fail on the first insert.
  t.Sql(file, "pragma foreign_keys = on; begin; insert into s(id, a, u, pid) values (3, 7, 'y', 9); "
              "insert into p values (9); commit;");
  // Rows 2 and 3 remain: 1 was replaced and 3 came in with its parent.
  EXPECT_EQ(t.Sql(file, "select count(*) from s;"), "2\n");
  // A STRICT table refuses text that cannot be turned into an integer for an int column.
  EXPECT_THROW(t.Sql(file, "insert into s(id, a, u, pid) values (4, 'text', 'z', 1);"), std::exception);
  // The engine's message names the constraint, as it did before.
  try {
    // 11 passes a_pos (a > 0) and fails a_small (a < 10), so the message must give the second
    // name.
    t.Sql(file, "insert into s(id, a, u, pid) values (4, 11, 'z', 1);");
    ADD_FAILURE() << "a = 11 inserted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("CHECK constraint failed: a_small"), std::string::npos) << e.what();
  }
}

TEST_F(SqliteTabTest, ChangedAndExportedTablesKeepEveryClause) {
  Sql("main.db", kClauses);
  Run("clauses");
  nlohmann::json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // The export has to come before HoldsEveryClause touches main.db, because that adds and replaces
  // rows which would then end up in the script.
  Export({{{"kind", "exportTable"},
           {"request", {{"schema", "main"}, {"tables", {"p", "s", "ws"}}, {"type", 0}, {"property", property}}},
           {"name", "clauses.sql"}}});
  // The client's own .read command replays the script, so the export is judged by SQLite and not
  // by the backend's statement splitter.
  Sql("replay.db", ".read " + Path("clauses.sql"));
  HoldsEveryClause(*this, "main.db");
  HoldsEveryClause(*this, "replay.db");
}

// A paste into an empty file carries the clauses too.
TEST_F(SqliteTabTest, PastedTablesKeepEveryClause) {
  Sql("a.db", kClauses);
  // Leaves b.db a database without any table, so all names are free for the paste.
  Sql("b.db", "pragma user_version = 0;");
  nlohmann::json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // The registration on the source tab is kept under the name a, and the step's token refers to it
  // by that name.
  TwoTabs({{{"method", "copyTable"}, {"request", {{"schema", "main"}}}, {"as", "a"}}},
          {{{"name", "paste"}, {"token", "a"},
            {"request", {{"schema", "main"}, {"sourceTables", {"p", "s", "ws"}}, {"property", property}}}}});
  EXPECT_EQ(Seen("paste")["close"], nlohmann::json({{"code", 0}, {"reason", ""}})) << Seen("paste").dump();
  HoldsEveryClause(*this, "b.db");
}

TEST_F(SqliteTabTest, TableMethodsWorkOnTheSchemaNamed) {
  Sql("main.db", "create table t(a); insert into t values (1);");
  // filler writes 200 blobs of 10000 bytes, about 2 MB, and is then dropped. By default SQLite
  // keeps the freed pages in the file, so aux.db stays large until it is vacuumed. Both files have
  // a table t, so a method that ignores the schema would hit the wrong one.
  Sql("aux.db",
      "create table t(id integer primary key autoincrement, v); insert into t(v) values (1), (2), (3);"
      "create table a(x); create table c(x); create table parent(id integer primary key);"
      "create table child(p references parent(id)); insert into parent values (1); insert into child values (1);"
      "create table filler(b); insert into filler select randomblob(10000) from generate_series(1, 200);"
      "drop table filler;");
  // Taken after the setup and before the scenario, so the sizes still include the pages filler
  // left behind.
  auto mainSize = std::filesystem::file_size(Path("main.db"));
  auto auxSize = std::filesystem::file_size(Path("aux.db"));
  Run("tableMethods");
  EXPECT_EQ(Sql("main.db", "select a from t;"), "1\n");
  // t and a are gone. sqlite_sequence stays even though the one AUTOINCREMENT table was dropped,
  // since SQLite does not remove it.
  EXPECT_EQ(Sql("aux.db", "select name from sqlite_master where type = 'table' order by name;"),
            "c\nchild\nparent\nsqlite_sequence\n");
  // main.db must keep its size while aux.db shrinks to under a quarter, which shows that the
  // vacuum ran on the schema named and on no other.
  EXPECT_EQ(std::filesystem::file_size(Path("main.db")), mainSize);
  EXPECT_LT(std::filesystem::file_size(Path("aux.db")), auxSize / 4);
}

// Row 4 is inserted and deleted again, so the AUTOINCREMENT counter stands at 4 while the highest
// id is 3. The trigger logs rows with n > 0, so log starts as 1, 3, 4; row 2 has n = 0.
constexpr const char* kRebuilt =
    "create table t(id integer primary key autoincrement, a text, b int, n int);\n"
    "create unique index t_ab on t(a, b);\n"
    "create index t_n on t(n);\n"
    "create table log(x);\n"
    "create trigger t_tr after insert on t when new.n > 0 begin insert into log values (new.id); end;\n"
    "create view tv as select id, b from t;\n"
    "create table c(tid int references t(id));\n"
    "insert into t(a, b, n) values ('x', 1, 1), ('y', 2, 0), ('z', 3, 5), ('w', 4, 4);\n"
    "delete from t where id = 4; insert into c values (1), (3);\n";


TEST_F(SqliteTabTest, AFailedChangeChangesNothing) {
  Sql("main.db", kRebuilt);
  std::string before = Sql("main.db", ".dump");
  Run("rebuildFails");
  // The full dump is compared, so a leftover temporary or backup table counts as a change just as
  // a lost row does.
  EXPECT_EQ(Sql("main.db", ".dump"), before);
}

TEST_F(SqliteTabTest, RebuildKeepsRowsReferencesIndexesAndTriggers) {
  Sql("main.db", kRebuilt);
  // The test builds the expected names from this value, so it must equal what the backend gets
  // while it writes the scripts.
  std::string date = schema::BackupDate();
  // Takes the name the rebuild would use for its temporary table, forcing it on to the next free
  // one, with _1 at the end.
  Sql("main.db", "create table t_temp_" + date + "(x);");
  std::string before = Sql("main.db", "select id, a, b, n from t order by id;");
  Run("rebuild", {{"out", Path("scripts.json")}});
  auto scripts = nlohmann::json::parse(fileutil::ReadFile(Path("scripts.json")));
  // Stops the test here if a script is absent, as the next line indexes both.
  ASSERT_EQ(scripts.size(), 2u);
  std::string first = scripts[0], second = scripts[1];
  // The first rebuild finds t_bk_ with the date free; the second meets that backup and has to add
  // _1.
  EXPECT_NE(first.find("RENAME TO \"t_bk_" + date + "\";"), std::string::npos) << first;
  EXPECT_NE(first.find("\"t_temp_" + date + "_1\""), std::string::npos) << first;
  EXPECT_NE(second.find("RENAME TO \"t_bk_" + date + "_1\";"), std::string::npos) << second;
  EXPECT_EQ(first.substr(first.rfind("PRAGMA")), "PRAGMA foreign_keys = OFF;\n");  // the session's setting

  // d and e are the columns added by the two changes, and the rows that existed before carry 9 in
  // both.
  EXPECT_EQ(Sql("main.db", "select id, a, b, n, d, e from t order by id;"),
            "1|x|1|1|9|9\n2|y|2|0|9|9\n3|z|3|5|9|9\n");
  EXPECT_EQ(Sql("main.db", "select id, a, b, n from t_bk_" + date + " order by id;"), before);
  // Index and trigger names are unique in the file, so the backups must have given them up before
  // t could have them again. No other index or trigger may remain.
  EXPECT_EQ(Sql("main.db", "select type, name, tbl_name from sqlite_master where type in ('index', 'trigger') "
                           "order by name;"),
            "index|t_ab|t\nindex|t_n|t\ntrigger|t_tr|t\n");
  // SQLite's RENAME TO can carry references in views and foreign keys over to the new name. This
  // and the next check show that tv and c still mean t and were not moved to the backup.
  EXPECT_EQ(Sql("main.db", "select sql from sqlite_master where name = 'tv';"),
            "CREATE VIEW tv as select id, b from t\n");
  EXPECT_EQ(Sql("main.db", "select \"table\" from pragma_foreign_key_list('c');"), "t\n");
  EXPECT_EQ(Sql("main.db", "pragma foreign_key_check;"), "");
  // The counter is 4, not the highest id 3. Had it been rebuilt from the rows, the id of the
  // deleted row would be handed out again.
  EXPECT_EQ(Sql("main.db", "select seq from sqlite_sequence where name = 't';"), "4\n");
  // The pair ('x', 1) exists already, so the unique index t_ab must refuse it on the rebuilt table
  // too.
  EXPECT_THROW(Sql("main.db", "insert into t(a, b) values ('x', 1);"), std::exception);
  // The trigger still fires, with its WHEN.
  Sql("main.db", "insert into t(a, b, n) values ('v', 9, 1), ('u', 9, 0);");
  // The new rows get ids 5 and 6, and only 5 has n > 0. The single entries for 1 and 3 also show
  // that copying the rows during the rebuilds did not fire the trigger.
  EXPECT_EQ(Sql("main.db", "select x from log order by x;"), "1\n3\n4\n5\n");
}

// Things a change of t can break: a key on its id, a key on its unique name, a view, a trigger on
// another table that updates it, and one on its own id column. Every tenth row of q is null, and r
// has no key and a gap in its rowids (1, 4, 5). The insert into c already marks row 1 of t as
// seen.
constexpr const char* kReferenced =
    "create table t(id integer primary key, name text unique, note text);\n"
    "create table c(tid integer references t(id));\n"
    "create table c3(nm text references t(name));\n"
    "create view v as select id, name from t;\n"
    "create table log(x);\n"
    "create trigger c_ins after insert on c begin update t set note = 'seen' where id = new.tid; end;\n"
    "create trigger t_upd after update of id on t begin insert into log values (new.id); end;\n"
    "create table q(qty integer);\n"
    "create table w(a, b); create view wv as select a, b from w;\n"
    "create table r(a text);\n"
    "insert into t values (1, 'a', null), (2, 'b', null); insert into c values (1); insert into c3 values ('a');\n"
    "insert into q select case when value % 10 = 0 then null else value end from generate_series(1, 200);\n"
    "insert into r(rowid, a) values (1, 'x'), (4, 'y'), (5, 'z');\n";

TEST_F(SqliteTabTest, ChangesThatBreakRowsOrReferencesAreRefused) {
  Sql("main.db", kReferenced);
  std::string before = Sql("main.db", ".dump");
  Run("rebuildRefusals");
  // All the refused changes must leave schema and rows exactly as they were, checked once at the
  // end for the whole scenario.
  EXPECT_EQ(Sql("main.db", ".dump"), before);
}

TEST_F(SqliteTabTest, RenamedColumnsTakeKeysViewsAndTriggersAlong) {
  Sql("main.db", kReferenced);
  Run("rebuildRenames");
  EXPECT_EQ(Sql("main.db", "pragma foreign_key_check;"), "");
  // Enforcement is off by default in the client, so it is switched on for these inserts. They
  // succeed only if both keys point to the renamed parent columns. The insert into c also fires
  // c_ins, which must find the new name of id.
  Sql("main.db", "pragma foreign_keys = on; insert into c values (2); insert into c3 values ('b');");
  EXPECT_EQ(Sql("main.db", "select * from v;"), "1|a\n2|b\n");
  // Row 1 was marked by the insert in the setup, row 2 by the one above, so the trigger worked
  // both before and after the rename.
  EXPECT_EQ(Sql("main.db", "select tid_new, note from t;"), "1|seen\n2|seen\n");
  // This is a new client session with foreign keys off again, so the row of c that still refers to
  // 1 does not block the update.
  Sql("main.db", "update t set tid_new = 7 where tid_new = 1;");
  EXPECT_EQ(Sql("main.db", "select x from log;"), "7\n");
  // The rowids keep their gap even though no column stores them, so the rebuild copied them
  // explicitly or did not renumber them. The last field is the added column b, null in the old
  // rows.
  EXPECT_EQ(Sql("main.db", "select rowid, a, b from r;"), "1|x|\n4|y|\n5|z|\n");
}

TEST_F(SqliteTabTest, RenamesFollowTheTableAndItsColumns) {
  Sql("main.db", kRebuilt);
  Run("renameAll");
  EXPECT_EQ(Sql("main.db", "select id, a2 from t2 order by id;"), "1|x\n2|y\n3|z\n");
  EXPECT_EQ(Sql("main.db", "select \"table\" from pragma_foreign_key_list('c');"), "t2\n");
  std::string view = Sql("main.db", "select sql from sqlite_master where name = 'tv';");
  EXPECT_NE(view.find("t2"), std::string::npos) << view;
  // Table name and text are joined with a colon so that one query shows both: the trigger belongs
  // to t2, and its stored text names t2 as well.
  std::string trigger = Sql("main.db", "select tbl_name || ':' || sql from sqlite_master where name = 't_tr';");
  EXPECT_NE(trigger.find("t2:"), std::string::npos) << trigger;
  EXPECT_NE(trigger.find("on \"t2\""), std::string::npos) << trigger;
}

TEST_F(SqliteTabTest, RebuildingAnAttachedTableChangesOnlyItsFile) {
  Sql("main.db", kRebuilt);
  // Both files have the same content, so a step of the rebuild that went to the wrong schema would
  // find matching names there and succeed unnoticed without the dump comparison.
  Sql("aux.db", kRebuilt);
  std::string mainBefore = Sql("main.db", ".dump");
  Run("rebuildAux");
  EXPECT_EQ(Sql("main.db", ".dump"), mainBefore);
  EXPECT_EQ(Sql("aux.db", "select id, d from t order by id;"), "1|9\n2|9\n3|9\n");
  EXPECT_EQ(Sql("aux.db", "select type, name, tbl_name from sqlite_master where type in ('index', 'trigger') "
                          "order by name;"),
            "index|t_ab|t\nindex|t_n|t\ntrigger|t_tr|t\n");
}

TEST_F(SqliteTabTest, IndexChangesAloneAndCustomScripts) {
  Sql("main.db", kRebuilt);
  Run("indexOnly");
}

TEST_F(SqliteTabTest, GridPagesEditsAndTransactionsOfAnAttachedTable) {
  // main has a t of its own with a single row; edits meant for aux.t that lost their schema would
  // land in it.
  Sql("main.db", "create table t(id integer primary key, name text, n int); insert into t values (1, 'main', 0);");
  // n is three times the id, and null where the id is a multiple of 7. Row 3 gets a name with a
  // quote and a double quote to test escaping, and kv has no rowid, so its rows can be addressed
  // only by their key.
  Sql("aux.db",
      "create table t(id integer primary key, name text, n int);"
      "insert into t select value, 'n' || value, case when value % 7 = 0 then null else value * 3 end "
      "from generate_series(1, 500);"
      "update t set name = 'ü''x\"' where id = 3;"
      "create table kv(k text primary key, v text) without rowid; insert into kv values ('a', '1'), ('b', '2'), ('c', '3');");
  // The client's own listing of the table is handed to the scenario as the expected content.
  Run("grid", {{"want", Sql("aux.db", "select * from t order by rowid;")}});
  EXPECT_EQ(Sql("main.db", "select * from t;"), "1|main|0\n");
  // From 500 rows, 6 and 7 were deleted and 501 was added, which makes 499.
  EXPECT_EQ(Sql("aux.db", "select count(*), sum(id in (6, 7)) from t;"), "499|0\n");
  EXPECT_EQ(Sql("aux.db", "select * from t where id in (1, 5, 501);"), "1|n1|3\n5|five|\n501|o'k ü|\n");
  EXPECT_EQ(Sql("aux.db", "select * from kv;"), "a|1\nb|B\n");
}

TEST_F(SqliteTabTest, LargeBinaryCellsAreDescribedWhole) {
  // A valid small image followed by 3,000,000 filler bytes: the start of the cell is recognisable
  // as PNG while the whole value is far larger than any preview needs.
  std::string png = datautil::testing::MakePng(16, 16) + std::string(3'000'000, '\x5a');
  {
    // The bytes are bound as parameters rather than written into SQL text. The block drops this
    // handle before the scenario opens the file.
    auto db = sqlx::DB::Open("sqlite3", "file:" + Path("main.db"));
    Context ctx;
    db->Exec(ctx, "create table pics(id integer primary key, data blob)");
    db->Exec(ctx, "insert into pics values (1, ?), (2, ?)", {sqlx::Value::Binary(png), sqlx::Value::Binary("hi")});
  }
  // Size and digest are those of the complete value, so a cell cut short on its way would not
  // match.
  Run("blobs", {{"size", png.size()}, {"md5", util::HexEncode(util::Md5Sum(png))}});
}

TEST_F(SqliteTabTest, EditorRunsAndExplainedRunsKeepNothing) {
  Sql("main.db",
      "create table t(id integer primary key, v text); insert into t values (1, 'a'), (2, null), (3, 'it''s');"
      "create table nokey(id int, v text);");
  Run("editor");
  // Row 10 is the one lasting insert; whatever else the scenario ran left no trace in t.
  EXPECT_EQ(Sql("main.db", "select group_concat(id) from t;"), "1,2,3,10\n");
}

// A schema's script, replayed by sqlite3 into an empty file, gives the same
// rows and view; the objects come in the order schema, tables, views.
TEST_F(SqliteTabTest, SchemaExportReplaysIntoAnEmptyFile) {
  // The values cover what a script writer must escape or keep apart: quotes, a backslash,
  // characters outside ASCII, a line break inside a string, nulls and a blob with a zero byte.
  Sql("main.db",
      "create table a(id integer primary key, name text not null, amount real, data blob);"
      "insert into a values (1, 'O''Brien \\ \"q\"', 1.25, x'00ff27'), (2, '客户 🍣', null, null),"
      "(3, 'line\nbreak', -0.5, x'');"
      "create table b(k text, a_id int references a(id), primary key (k, a_id)); create index b_a on b(a_id);"
      "insert into b values ('x', 1), ('y', 2);"
      "create view v as select name from a where amount > 0;");
  nlohmann::json all = {{"ddl", true}, {"dml", true}, {"batch", true}};
  Export({{{"kind", "exportSchema"}, {"request", {{"schemas", {"main"}}, {"property", all}}}, {"name", "schema.sql"}}});
  EXPECT_EQ(Seen("schema.sql")["close"], nlohmann::json({{"code", 0}, {"reason", ""}}));
  std::string script = fileutil::ReadFile(Path("schema.sql"));
  size_t at = 0;
  for (const char* head : {"-- main.a DDL", "-- main.b DDL", "-- main.v DDL"}) {
    size_t found = script.find(head);
    ASSERT_NE(found, std::string::npos) << head << "\n" << script;
    // at starts at 0 and the comparison is strict, so something must stand before the first
    // table's heading, and each heading must follow the one before.
    EXPECT_GT(found, at) << head;
    at = found;
  }
  Sql("replay.db", ".read " + Path("schema.sql"));
  // Blobs are compared through hex, as raw bytes would not print reliably. The index query also
  // returns the automatic index behind b's two-column primary key, not just b_a.
  for (const std::string q : {"select id, name, amount, hex(data) from a order by id;", "select * from b order by k;",
                              "select * from v;", "select name from sqlite_master where type = 'index';"})
    EXPECT_EQ(Sql("replay.db", q), Sql("main.db", q)) << q;
}

// The data dictionary workbook of a table: one row per column, empty cells
// where the column has no key position, length, scale or default.
TEST_F(SqliteTabTest, DataDictionaryOfATable) {
  // decimal(10,2) has to be split into the type name, length 10 and scale 2, while integer and
  // text leave those two cells empty.
  Sql("main.db", "create table a(id integer primary key not null, amount decimal(10,2) default 0, note text);");
  Export({{{"kind", "exportTable"}, {"request", {{"schema", "main"}, {"tables", {"a"}}, {"type", 4}}}, {"name", "a.xlsx"}}});
  EXPECT_EQ(Seen("a.xlsx")["close"], nlohmann::json({{"code", 0}, {"reason", ""}})) << Seen("a.xlsx").dump();
  // The workbook is read back as JSON with one entry per sheet, each holding its rows.
  auto book = nlohmann::json::parse(testpeer::ReadWorkbook(Path("a.xlsx")));
  ASSERT_EQ(book.size(), 1u) << book.dump();
  EXPECT_EQ(book[0]["rows"],
            nlohmann::json::parse(R"([["PriKey", "Name", "Type", "Length", "Scala", "Nullable", "Default"],
                                      ["1", "id", "integer", null, null, "No", null],
                                      [null, "amount", "decimal", "10", "2", "Yes", "0"],
                                      [null, "note", "text", null, null, "Yes", null]])"));
}

TEST_F(SqliteTabTest, TwoTableExportsAtOnce) {
  Sql("main.db", "create table a(id integer primary key, v text); insert into a select value, 'v' || value from "
                 "generate_series(1, 3000);");
  nlohmann::json request = {{"schema", "main"}, {"tables", {"a"}}, {"type", 0},
                            {"property", {{"ddl", true}, {"dml", true}, {"batch", true}}}};
  // Two identical requests go out with together set, so the exports can overlap on one tab. Output
  // that got mixed between them would show up in one of the replayed files.
  Export({{{"kind", "exportTable"}, {"request", request}, {"name", "one.sql"}},
          {{"kind", "exportTable"}, {"request", request}, {"name", "two.sql"}}},
         true);
  for (const char* name : {"one.sql", "two.sql"}) {
    EXPECT_EQ(Seen(name)["close"], nlohmann::json({{"code", 0}, {"reason", ""}})) << name;
    Sql(std::string("replay-") + name + ".db", ".read " + Path(name));
    // Row count and total text length are enough to notice lost, repeated or truncated rows among
    // the 3000.
    EXPECT_EQ(Sql(std::string("replay-") + name + ".db", "select count(*), sum(length(v)) from a;"),
              Sql("main.db", "select count(*), sum(length(v)) from a;"));
  }
}

// Two SQLite tabs: A registers main with copyTable, B pastes t into main,
// which holds a t of its own, then into its attached aux.
TEST_F(SqliteTabTest, PasteCreatesACopyUnderFreeNames) {
  Sql("a.db",
      "create table t(id integer primary key, v text, n int); create index t_v on t(v);"
      "create trigger t_ins after insert on t begin select 1; end;"
      "insert into t select value, 'v' || value, case when value % 5 = 0 then null else value end "
      "from generate_series(1, 300);");
  // b.db already has both a table t and an index t_v, so the paste must find another name for each
  // of them; the trigger name t_ins is free.
  Sql("b.db", "create table t(x); create index t_v on t(x); insert into t values (1);");
  Sql("aux.db", "create table other(y);");
  std::string bBefore = Sql("b.db", "select * from t;");
  nlohmann::json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // The same registration serves both steps. The target tab is opened with aux.db attached, so the
  // second step differs from the first just in its schema.
  TwoTabs({{{"method", "copyTable"}, {"request", {{"schema", "main"}}}, {"as", "a"}}},
          {{{"name", "main"}, {"token", "a"}, {"request", {{"schema", "main"}, {"sourceTables", {"t"}}, {"property", property}}}},
           {{"name", "aux"}, {"token", "a"}, {"request", {{"schema", "aux"}, {"sourceTables", {"t"}}, {"property", property}}}}},
          {{"attachDb", {{{"name", "aux"}, {"file", Path("aux.db")}}}}});
  for (const char* step : {"main", "aux"})
    EXPECT_EQ(Seen(step)["close"], nlohmann::json({{"code", 0}, {"reason", ""}})) << Seen(step).dump();
  std::string rows = Sql("a.db", "select * from t order by id;");
  EXPECT_EQ(Sql("b.db", "select * from t_copy1 order by id;"), rows);
  EXPECT_EQ(Sql("b.db", "select * from t;"), bBefore);
  // The copy's index became t_v_1 because t_v belongs to the existing t, while the trigger kept
  // its name but now sits on t_copy1.
  EXPECT_EQ(Sql("b.db", "select type, name, tbl_name from sqlite_master where type <> 'table' order by name;"),
            "trigger|t_ins|t_copy1\nindex|t_v|t\nindex|t_v_1|t_copy1\n");
  // Into aux: the file of aux alone, under the table's own names.
  EXPECT_EQ(Sql("aux.db", "select * from t order by id;"), rows);
  EXPECT_EQ(Sql("aux.db", "select type, name, tbl_name from sqlite_master order by name;"),
            "table|other|other\ntable|t|t\ntrigger|t_ins|t\nindex|t_v|t\n");
  // The paste into aux must not have left a further table in main.
  EXPECT_EQ(Sql("b.db", "select name from sqlite_master where type = 'table' order by name;"), "t\nt_copy1\n");
}

// Two SQLite tabs: the target misses 10 rows of t and has 5 changed; a
// keyless table is refused with its reason, and the run goes on.
TEST_F(SqliteTabTest, DataSyncMakesTheTargetEqual) {
  const std::string rows =
      "insert into t select value, 'v' || value, value * 2 from generate_series(1, 100);";
  Sql("a.db", "create table t(id integer primary key, v text, n int); create table nokey(a);" + rows);
  // Ids 91 to 100 are missing on this side and five rows hold an outdated v, so the sync has to
  // insert as well as update.
  Sql("b.db", "create table t(id integer primary key, v text, n int); create table nokey(a);" + rows +
                  "delete from t where id > 90; update t set v = 'old' where id in (3, 13, 23, 33, 43);");
  // nokey is listed before t on purpose: t can only end up equal if the run goes on after the
  // first table's error.
  TwoTabs({{{"method", "dataSyncSource"}, {"request", {{"schema", "main"}}}, {"as", "s"}}},
          {{{"name", "sync"}, {"kind", "dataSync"}, {"progress", "dataSyncProcess"}, {"token", "s"},
            {"request",
             {{"schema", "main"},
              {"property", {{"stream", true}, {"continueOnError", true}, {"tables", {"nokey", "t"}}}}}}}});
  auto seen = Seen("sync");
  EXPECT_EQ(seen["close"], nlohmann::json({{"code", 0}, {"reason", ""}}));
  ASSERT_EQ(seen["errors"].size(), 1u) << seen.dump();
  // Each entry in errors is itself JSON text, so it is parsed a second time before the comparison.
  auto err = nlohmann::json::parse(seen["errors"][0].get<std::string>());
  EXPECT_EQ(err, nlohmann::json({{"table", "nokey"}, {"error", "primary key not exist"}}));
  EXPECT_EQ(Sql("b.db", "select * from t order by id;"), Sql("a.db", "select * from t order by id;"));
}

// Two SQLite tabs: the target's b is rebuilt with the source's extra column
// and keeps its rows, c is created, d dropped, once the page confirms.
TEST_F(SqliteTabTest, StructureSyncRebuildsCreatesAndDrops) {
  Sql("a.db",
      "create table a(id integer primary key); create table b(id integer primary key, v text, w int default 5);"
      "create table c(id integer primary key, n int not null);");
  Sql("b.db",
      "create table a(id integer primary key); create table b(id integer primary key, v text);"
      "insert into b values (1, 'x'), (2, 'y'); create table d(z);");
  // The confirmation is sent after the fourth progress message, which matches the four tables a,
  // b, c and d. The number has to follow if tables are added to the setup.
  TwoTabs({{{"method", "structSyncSource"}, {"request", {{"schema", "main"}}}, {"as", "s"}}},
          {{{"name", "sync"}, {"kind", "structSync"}, {"progress", "structSyncProcess"}, {"token", "s"},
            {"request", {{"schema", "main"}, {"property", {{"allTable", true}}}}},
            {"execs", {{{"afterProcess", 4}, {"excludedTables", nlohmann::json::array()}}}}}});
  auto seen = Seen("sync");
  EXPECT_EQ(seen["close"], nlohmann::json({{"code", 0}, {"reason", ""}})) << seen.dump();
  std::map<std::string, int> changes;
  // Keyed by table name, so if a table reports more than once the last report counts.
  for (auto& p : seen["progress"]) changes[p["name"]] = p["changeType"];
  // As the results show, 0 stands for the unchanged a, 1 for the created c, 2 for the rebuilt b
  // and 3 for the dropped d.
  EXPECT_EQ(changes, (std::map<std::string, int>{{"a", 0}, {"b", 2}, {"c", 1}, {"d", 3}})) << seen.dump();
  EXPECT_EQ(Sql("b.db", "select * from b order by id;"), "1|x|5\n2|y|5\n");
  EXPECT_EQ(Sql("b.db", "select name, \"notnull\" from pragma_table_info('c');"), "id|0\nn|1\n");
  // Backups left by the rebuild have _bk_ in their name and are filtered out; d must be gone
  // without a filter.
  EXPECT_EQ(Sql("b.db", "select name from sqlite_master where type = 'table' and name not like '%_bk_%' order by name;"),
            "a\nb\nc\n");
}

// A paste whose source is a MariaDB tab: refused before anything is read
// or created.
class SqlitePastePeerTest : public SqliteTabTest {};

// A script with a trigger and more INSERTs than one group into a new file,
// tables named in several scripts and with quotes; then a workbook whose
// sheets fill the tables of their names; then a script whose second group
// repeats a key: that group alone is undone.
TEST_F(SqliteTabTest, ImportsScriptsAndWorkbooksIntoAFile) {
  // The trigger body contains semicolons, one of them inside a string, so a splitter that cuts at
  // every semicolon would break it apart.
  std::string script =
      "CREATE TABLE \"客户\" (id INTEGER PRIMARY KEY, name TEXT);\n"
      "CREATE TABLE \"o\"\"q'\" (id INTEGER PRIMARY KEY, v TEXT);\n"
      "CREATE TABLE log (id INTEGER, note TEXT);\n"
      "CREATE TRIGGER t_ai AFTER INSERT ON \"客户\" BEGIN\n"
      "  INSERT INTO log VALUES (new.id, 'added; ' || new.name);\n"
      "END;\n";
  for (int i = 1; i <= 250; i++)
    script += "INSERT INTO \"客户\" VALUES (" + std::to_string(i) + ", '名前 O''Brien " + std::to_string(i) + "');\n";
  // Runs after all inserts, and its literal is itself a semicolon. Only row 1 changes; the log
  // keeps the name as it was when the row was inserted.
  script += "UPDATE \"客户\" SET name = name || ';' WHERE id = 1;\n";
  std::string failing = "CREATE TABLE f (id INTEGER PRIMARY KEY);\n";
  for (int i = 1; i <= 250; i++) failing += "INSERT INTO f VALUES (" + std::to_string(i == 150 ? 149 : i) + ");\n";
  fileutil::WriteFile(Path("a.sql"), script);
  fileutil::WriteFile(Path("f.sql"), failing);
  // A workbook as another program writes it: a header row, then the rows.
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sys, openpyxl\n"
                 "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'o\"q\\''\n"
                 "ws.append(['id', 'v'])\n"
                 "for i in range(1, 701): ws.append([i, 'v %d \"\\' 值' % i])\n"
                 "wb.save(sys.argv[1])\n",
                 Path("book.xlsx")},
                {});
  // Makes sure the import really starts without a file, so that new.db comes from the tab.
  ASSERT_FALSE(std::filesystem::exists(Path("new.db")));
  // The order of the jobs matters: the workbook fills a table that the first script creates.
  Run("jobs",
      {{"path", "/database/sqlite/ws"},
       {"record", {{"dbType", 6}, {"host", Path("new.db")}}},
       {"jobs",
        {{{"kind", "importSql"},
          {"request", {{"schema", "main"}, {"asyncInsert", true}}},
          {"name", "script"},
          {"files", {Path("a.sql")}}},
         {{"kind", "importXlsx"}, {"request", {{"schema", "main"}}}, {"name", "book"}, {"files", {Path("book.xlsx")}}},
         {{"kind", "importSql"},
          {"request", {{"schema", "main"}, {"asyncInsert", true}}},
          {"name", "failing"},
          {"files", {Path("f.sql")}}}}}},
      "import");
  const nlohmann::json ok = {{"code", 0}, {"reason", ""}};
  for (const char* name : {"script", "book"}) EXPECT_EQ(Seen(name)["close"], ok) << Seen(name).dump();
  EXPECT_EQ(Sql("new.db", "select count(*), max(id) from \"客户\"; select name from \"客户\" where id = 1;"),
            "250|250\n名前 O'Brien 1;\n");
  EXPECT_EQ(Sql("new.db", "select count(*) from log; select note from log where id = 2;"),
            "250\nadded; 名前 O'Brien 2\n");
  EXPECT_EQ(Sql("new.db", "select name from sqlite_master where type = 'trigger';"), "t_ai\n");
  // The ids 1 to 700 add up to 700 * 701 / 2 = 245350, so none is lost or doubled and the header
  // row was not imported as data.
  EXPECT_EQ(Sql("new.db", "select count(*), sum(id) from \"o\"\"q'\"; select v from \"o\"\"q'\" where id = 7;"),
            "700|245350\nv 7 \"' 值\n");
  auto failed = Seen("failing");
  // The close frame only signals the failure through its code; the reason text is in the errors
  // list.
  EXPECT_EQ(failed["close"], nlohmann::json({{"code", 1}, {"reason", ""}})) << failed.dump();
  ASSERT_FALSE(failed["errors"].empty());
  const std::string err = failed["errors"][0];
  EXPECT_NE(err.find("UNIQUE constraint failed"), std::string::npos) << err;
  EXPECT_NE(err.find(", group of 101 statements from line 103 to 203 rolled back"), std::string::npos) << err;
  // The first group, ids 1 to 101, stays, and nothing of the failed group remains, not even its
  // rows before the repeated key.
  EXPECT_EQ(Sql("new.db", "select count(*) from f where id <= 101; select count(*) from f where id between 102 and 202;"),
            "101\n0\n");
}

TEST_F(SqlitePastePeerTest, AnotherDialectsSourceIsRefused) {
  auto& db = testpeer::MariaDb::Shared();
  // The server is shared, hence IF NOT EXISTS. The table exists and the user may read it, so a
  // refusal cannot be blamed on a missing table or missing rights.
  db.Sql("CREATE DATABASE IF NOT EXISTS paste_src; CREATE TABLE IF NOT EXISTS paste_src.t (id INT PRIMARY KEY);"
         "GRANT ALL ON paste_src.* TO '" + db.user() + "'@'%';");
  Sql("b.db", "create table kept(x);");
  nlohmann::json args = {
      {"sourcePath", "/database/mysql/ws"},
      {"targetPath", "/database/sqlite/ws"},
      {"source", {{"dbType", 0}, {"host", db.host()}, {"port", db.port()}, {"user", db.user()}, {"password", db.password()}}},
      {"target", {{"dbType", 6}, {"host", Path("b.db")}}},
      {"register", {{{"method", "copyTable"}, {"request", {{"schema", "paste_src"}}}, {"as", "m"}}}},
      {"steps",
       {{{"name", "paste"}, {"token", "m"},
         {"request", {{"schema", "main"}, {"sourceTables", {"t"}}, {"property", {{"ddl", true}, {"dml", true}}}}}}}}};
  Run("twoTabs", args, "copy");
  // The source tab registers normally; it is the paste on the SQLite tab that is refused, with the
  // reason in the close frame.
  EXPECT_EQ(Seen("paste")["close"], nlohmann::json({{"code", 1}, {"reason", "the source tab is not a SQLite tab"}}));
  // kept is still the sole object, so nothing was created before the refusal.
  EXPECT_EQ(Sql("b.db", "select name from sqlite_master;"), "kept\n");
}

}  // namespace
}  // namespace tolvan::sqlite
