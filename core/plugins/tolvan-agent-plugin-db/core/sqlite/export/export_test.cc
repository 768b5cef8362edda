// The SQLite export providers over a file the sqlite3 client makes: the
// order of a schema export, the scripts of an attached table, and the data
// dictionary's rows.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/export/export.h"

#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::exports {
namespace {

// Each test gets a fresh directory holding two database files: main.db, which is opened, and
// aux.db, which is attached to the same handle. Schema names in the tests therefore mean "main"
// and "aux", and both are reachable through db_.
class SqliteExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapper::RegisterSqliteDbUtil();
    dir_ = std::make_unique<testpeer::TempDir>("sqlite-export");
    // Table b covers the harder parts of a CREATE TABLE: a two-column primary key, a foreign key
    // and a separate index. Table a supplies a quoted default and a decimal with length and scale
    // for the dictionary test.
    Sql("main.db",
        "create table a(id integer primary key not null, name text default 'x', amount decimal(10,2));"
        "create table b(k text, a_id int references a(id), primary key (k, a_id));"
        "create index b_a on b(a_id);"
        "create view v as select name from a;");
    Sql("aux.db", "create table t(x int); create index t_x on t(x);");
    db_ = sqlx::DB::Open("sqlite3", "file:" + dir_->path() + "/main.db");
    // One connection that is never replaced: the attachment lives on it.
    db_->SetMaxOpenConns(1);
    db_->SetConnMaxIdleTime(Duration(0));
    db_->Exec(Context(), "ATTACH DATABASE '" + dir_->path() + "/aux.db' AS aux");
  }
  // Runs the sqlite3 client as a process of its own, so the files do not depend on the engine
  // under test. dir_ must be set first; the program is looked up once and kept for later calls.
  void Sql(const std::string& file, const std::string& sql) {
    static const std::string sqlite3 = testpeer::FindProgram({"sqlite3"});
    testpeer::Run({sqlite3, "-batch", dir_->path() + "/" + file, sql}, {});
  }

  // Declared before db_ so that it is destroyed after it: the fixture lets go of its handle while
  // the directory object still exists.
  std::unique_ptr<testpeer::TempDir> dir_;
  std::shared_ptr<sqlx::DB> db_;
};

TEST_F(SqliteExportTest, ASchemaComesFirstThenItsTablesThenItsViews) {
  auto providers = NewSqliteSchemasFullExportProviders({"main"}, db_, DBType::SQLITE, Version());
  std::vector<std::string> names;
  for (auto& p : providers) names.push_back(p->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"main", "main.a", "main.b", "main.v"}));
  // A schema provider takes its place in the order but contributes no statement.
  EXPECT_EQ(providers[0]->GenDDLSql(true), "");
  EXPECT_EQ(providers[3]->GenDDLSql(false), "CREATE  VIEW `main`.`v` AS select name from a;");
  // Neither column of b says NOT NULL, so both print as NULL although they form the primary key.
  // The referenced table stands without a schema, since a SQLite foreign key cannot reach into
  // another one.
  EXPECT_EQ(providers[2]->GenDDLSql(false),
            "CREATE TABLE `main`.`b` (\n`k` TEXT NULL,\n`a_id` INT NULL,\n"
            "FOREIGN KEY (`a_id`) REFERENCES \"a\" (`id`) ON DELETE NO ACTION ON UPDATE NO ACTION,\nPRIMARY KEY (`k`,\n`a_id`)\n);");
  // In SQLite the schema qualifies the index name; the table after ON must stay unqualified.
  EXPECT_EQ(providers[2]->GenDDLExtraSql(), "CREATE INDEX \"main\".\"b_a\" ON \"b\" (`a_id` ASC);");
  // An unknown schema fails while the providers are built, not later when a script is asked for.
  EXPECT_THROW(NewSqliteSchemasFullExportProviders({"nosuch"}, db_, DBType::SQLITE, Version()), std::exception);
}

// A table exported alone replays wherever it is run: its CREATE TABLE and
// its indexes name no schema; its rows are still read from its own schema.
TEST_F(SqliteExportTest, ATableAloneNamesNoSchema) {
  auto providers = NewSqliteTableExportProviders("aux", {"t"}, {}, db_, {}, DBType::SQLITE, Version());
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]->GenDDLSql(false), "CREATE TABLE `t` (\n`x` INT NULL\n);");
  EXPECT_EQ(providers[0]->GenDDLExtraSql(), "CREATE INDEX \"t_x\" ON \"t\" (`x` ASC);");
}

TEST_F(SqliteExportTest, DictionaryRowsAndCancel) {
  auto providers = NewSqliteTableExportProviders("main", {"a"}, {}, db_, {}, DBType::SQLITE, Version());
  auto& p = providers.at(0);
  std::vector<std::string> cols;
  // Name and width are joined into one string so that a single comparison checks text, width and
  // order.
  for (auto& c : p->GetDictCols()) cols.push_back(c.Name + "/" + std::to_string(int(c.Width)));
  EXPECT_EQ(cols, (std::vector<std::string>{"PriKey/10", "Name/30", "Type/20", "Length/10", "Scala/10",
                                            "Nullable/10", "Default/20"}));
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
  auto collect = [&](int64_t, const std::vector<std::string>& values) { rows.push_back(values); };
  auto err = [&](const std::exception& e) { errors.push_back(e.what()); };
  p->ForEachDictData(Context(), false, collect, nullptr, err);
  using Row = std::vector<std::string>;
  // decimal(10,2) is split into type, length 10 and scale 2, while the default keeps its SQL
  // quotes. Only the key column id carries a "1" and is not nullable.
  EXPECT_EQ(rows, (std::vector<Row>{{"1", "id", "integer", "", "", "No", ""},
                                    {"", "name", "text", "", "", "Yes", "'x'"},
                                    {"", "amount", "decimal", "10", "2", "Yes", ""}}));
  EXPECT_TRUE(errors.empty());

  rows.clear();
  // The context is cancelled before the call, so no row arrives even though the export may go on
  // after errors. The cancellation reaches the error callback once and is not thrown.
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  p->ForEachDictData(cancelled, true, collect, nullptr, err);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(errors, (std::vector<std::string>{"canceled"}));

  // A failing row stops the rest unless the export goes on.
  for (bool goOn : {false, true}) {
    errors.clear();
    int64_t seen = 0;
    // Table a has three columns, hence three rows: going on gives 3 calls and 3 errors, stopping
    // gives 1 and 1.
    p->ForEachDictData(Context(), goOn, [&](int64_t, const std::vector<std::string>&) {
      seen++;
      throw Error("sheet full");
    }, nullptr, err);
    EXPECT_EQ(seen, goOn ? 3 : 1);
    EXPECT_EQ(errors.size(), size_t(seen));
  }
}

}  // namespace
}  // namespace tolvan::sqlite::exports
