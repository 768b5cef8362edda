// Structure sync between two SQLite files through the two providers, driven
// as the sync engine drives them: tables of the source created or rebuilt
// on the target, tables the source lacks dropped.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/structsync/structsync.h"

#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"

namespace tolvan::sqlite::structsync {
namespace {

// Each test gets its own temporary folder. The sqlite3 client builds and inspects the files in it,
// while the providers read the same files through sqlx handles and only return scripts; nothing
// changes on the target until RunScript executes them.
class SqliteStructSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RunScript asks sqlutil for the SQLITE instance to split scripts, so the registration has to
    // come before any test body.
    mapper::RegisterSqliteDbUtil();
    dir_ = std::make_unique<testpeer::TempDir>("sqlite-structsync");
  }
  std::string Sql(const std::string& file, const std::string& sql) {
    static const std::string sqlite3 = testpeer::FindProgram({"sqlite3"});
    return testpeer::Run({sqlite3, "-batch", dir_->path() + "/" + file, sql}, {});
  }
  Handle Open(const std::string& file) {
    auto db = sqlx::DB::Open("sqlite3", "file:" + dir_->path() + "/" + file);
    return db;
  }
  // On one pinned connection, as the sync runs a script.
  static void RunScript(const Handle& db, const std::string& script) {
    sqlx::Conn c = db->Connection(Context());
    for (auto& stmt : sqlutil::GetInstance(DBType::SQLITE)->Split(script)) {
      try {
        c.Exec(Context(), stmt);
      } catch (const sqlx::NoRowsError&) {
        // A statement with no rows is no failure.
      }
    }
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

TEST_F(SqliteStructSyncTest, RebuildsCreatesAndDropsAsTheSourceHasThem) {
  Sql("a.db",
      "create table a(id integer primary key); create table b(id integer primary key, v text, w int default 5);"
      "create index b_v on b(v); create table c(id integer primary key, n int); create index t_i on c(n);");
  // The index name t_i is already taken here by table t. SQLite keeps index names unique within a
  // database, so the source's t_i on c cannot keep its name on this side.
  Sql("b.db",
      "create table a(id integer primary key); create table b(id integer primary key, v text);"
      "create index b_v on b(v); insert into b values (1, 'x'), (2, 'y');"
      "create table d(z); create table t(q); create index t_i on t(q);");
  auto source = NewSqliteStructSyncProvider("main", Open("a.db"), DBType::SQLITE, Version());
  auto targetDb = Open("b.db");
  auto target = NewSqliteStructSyncProvider("main", targetDb, DBType::SQLITE, Version());
  EXPECT_EQ(source->GetTables(), (std::vector<std::string>{"a", "b", "c"}));

  for (auto& name : source->GetTables()) {
    auto wanted = source->GetTable(name);
    if (target->HasTable(name)) {
      // Both diffs are computed against the table as it was before the first script ran, so
      // current is read once and reused after the rebuild.
      auto current = target->GetTable(name);
      RunScript(targetDb, target->DiffTable(*wanted, *current));
      RunScript(targetDb, target->DiffTableExtra(*wanted, *current));
    } else {
      RunScript(targetDb, target->GetCreateTable(*wanted));
      RunScript(targetDb, target->GetCreateTableExtra(*wanted));
    }
  }
  // t is spared although the source lacks it, because dropping it would also drop its index t_i
  // and the name clash could no longer be checked below.
  for (auto& name : target->GetTables())
    if (!source->HasTable(name) && name != "t") RunScript(targetDb, target->GetDeleteTable(name));
  // An empty script means there is nothing to change; a was equal on both sides from the start.
  EXPECT_EQ(target->DiffTable(*source->GetTable("a"), *target->GetTable("a")), "");

  // Both rows predate column w, so the rebuild must have filled in its default of 5.
  EXPECT_EQ(Sql("b.db", "select * from b order by id;"), "1|x|5\n2|y|5\n");
  EXPECT_EQ(Sql("b.db", "select name, \"notnull\", dflt_value from pragma_table_info('c');"), "id|0|\nn|0|\n");
  // The filter hides tables with _bk_ in their name. The source's t_i arrives on c as t_i_1, and t
  // keeps its own.
  EXPECT_EQ(Sql("b.db", "select type, name, tbl_name from sqlite_master where name not like '%_bk_%' order by name;"),
            "table|a|a\ntable|b|b\nindex|b_v|b\ntable|c|c\ntable|t|t\nindex|t_i|t\nindex|t_i_1|c\n");
}

TEST_F(SqliteStructSyncTest, NamesAreExactAndMissingTablesSaySo) {
  Sql("a.db", "create table Users(id integer primary key);");
  auto p = NewSqliteStructSyncProvider("main", Open("a.db"), DBType::SQLITE, Version());
  EXPECT_TRUE(p->HasTable("Users"));
  // SQLite itself treats Users and users as the same table, so the exact match has to come from
  // the provider.
  EXPECT_FALSE(p->HasTable("users"));
  try {
    p->GetTable("nope");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "table nope does not exist");
  }
  // A backtick inside a quoted name is doubled, so it`s is written as it``s.
  EXPECT_EQ(p->GetDeleteTable("it`s"), "DROP TABLE `main`.`it``s`");
  // An unknown schema is refused when the provider is created, not at its first use.
  EXPECT_THROW(NewSqliteStructSyncProvider("nosuch", Open("a.db"), DBType::SQLITE, Version()), std::exception);
}

}  // namespace
}  // namespace tolvan::sqlite::structsync
