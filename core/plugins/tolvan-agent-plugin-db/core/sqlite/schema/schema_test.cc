/*
 * Checks the SQLite schema package on two levels. The first tests need no database: they compare
 * the results of the text helpers, the tokenizer and the column comparison with literal
 * expectations, mostly from case tables. The later ones run on a fixture that opens a real
 * database file, attaches a second one and queries both through one executor, with names chosen to
 * upset quoting and filtering.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/tokens.h"

namespace tolvan::sqlite::schema {
namespace {

TEST(SqliteViewText, TheSelectStartsAfterTheFirstAsOfTheStatement) {
  struct Case {
    std::string sql, select;  // select: "" when there is none
  };
  // Each decoy holds an "as" that must not count: a quoted name, a bracketed column, a comment, or
  // a longer word such as "vas" or "ASselect". For the first case the offset is 16, the length of
  // "CREATE VIEW v AS", so the blank before SELECT stays in the result.
  const Case cases[] = {
      {"CREATE VIEW v AS SELECT 1", " SELECT 1"},
      {"create view lv as\nselect temperature from t", "\nselect temperature from t"},
      {"CREATE VIEW \"as\" AS select 2", " select 2"},
      {"CREATE VIEW `a s`(\"as\", [as]) As select 3", " select 3"},
      {"CREATE VIEW /* AS */ v -- AS\n AS select 'AS'", " select 'AS'"},
      {"CREATE VIEW vas ASselect", ""},
      {"CREATE TABLE t(a)", ""},
  };
  for (auto& c : cases) {
    size_t at = ViewSelectOffset(c.sql);
    // npos is tested first because substr throws when its start lies past the end of the text.
    EXPECT_EQ(at == std::string::npos ? "" : c.sql.substr(at), c.select) << c.sql;
  }
}

TEST(SqliteTokens, QuotedNamesReadAsTheEngineReadsThem) {
  // Doubling escapes the closing character in the first two names and in the string, but not in
  // brackets: [e]]f] ends at its first "]", leaving "]", "f" and "]" as tokens of their own.
  // Neither comment yields a token, not even the one that is never closed.
  auto toks = Tokenize("\"a\"\"b\" `c``d` [e]]f] 'g''h' x'0A' 1.5e-3 || -- c\n/* unterminated");
  std::vector<std::pair<Token::Kind, std::string>> got;
  for (auto& t : toks) got.emplace_back(t.kind, t.Name());
  std::vector<std::pair<Token::Kind, std::string>> want = {
      {Token::QuotedName, "a\"b"}, {Token::QuotedName, "c`d"}, {Token::QuotedName, "e"},
      {Token::Punct, "]"},         {Token::Word, "f"},         {Token::Punct, "]"},        {Token::String, "g'h"},
      {Token::Blob, "x'0A'"},      {Token::Number, "1.5e-3"},  {Token::Punct, "||"}};
  EXPECT_EQ(got, want);
}

TEST(SqliteStatements, QuoteNamesAndFilesAsSqliteReadsThem) {
  EXPECT_EQ(GetAttachDbSql("a b", "/d/o'b.db", ""), "ATTACH DATABASE '/d/o''b.db' AS 'a b'");
  // A password of blanks counts as no password, and a backslash has no special meaning in an
  // SQLite string, so it is written unchanged.
  EXPECT_EQ(GetAttachDbSql("x", "c\\d.db", "   "), "ATTACH DATABASE 'c\\d.db' AS 'x'");
  EXPECT_EQ(GetUpdateDbSql("a", "b", "n.db", ""), "DETACH DATABASE 'a';\nATTACH DATABASE 'n.db' AS 'b';");
  EXPECT_THROW(GetAttachDbSql("e", "e.db", "k"), Error);
  // "?", "#", "%" and the blank are percent-encoded while "/" is kept; mode=rw makes SQLite open
  // the file without creating it.
  EXPECT_EQ(FileUri("/d/a?b#c%d e.db", true), "file:/d/a%3Fb%23c%25d%20e.db?mode=rw");
  EXPECT_EQ(FileUri("rel.db", false), "file:rel.db");

  TableView v;
  v.Schema = "s";
  v.Name = "v`1";
  v.Statement = "select 1";
  EXPECT_EQ(GetCreateViewSql(v), "CREATE  VIEW `s`.`v``1` AS select 1;");
  v.OldName = "old";
  v.Temporary = true;
  // The DROP names the former view and the CREATE the new one; TEMP goes in before the two blanks
  // that follow a plain CREATE.
  EXPECT_EQ(GetCreateViewSql(v), "DROP VIEW IF EXISTS `s`.`old`;\nCREATE TEMP  VIEW `s`.`v``1` AS select 1;");
}

TEST(SqliteTableChanges, WhatCountsAsAColumnChange) {
  TableField base;
  base.Name = base.OldName = "price";
  base.Order = 2;
  base.FullType = "DECIMAL(10,2)";
  base.FieldType = "decimal";
  base.Length = 10;
  base.Scala = 2;
  base.Nullable = false;
  base.OnConflict = "ABORT";
  struct Case {
    const char* what;
    void (*edit)(TableField&);
    bool changed;
  };
  // Every edit is applied to a fresh copy of base. For this decimal column, length 10 against 12
  // is no change but scale 2 against 3 is, and nullability is judged by Nullable, not by Notnull.
  const Case cases[] = {
      {"nothing", [](TableField&) {}, false},
      {"precision alone", [](TableField& f) { f.Length = 12; }, false},
      {"scale", [](TableField& f) { f.Scala = 3; }, true},
      {"type in another case", [](TableField& f) { f.FieldType = "DECIMAL"; }, false},
      {"becomes nullable", [](TableField& f) { f.Nullable = true; }, true},
      {"conflict clause", [](TableField& f) { f.OnConflict = "FAIL"; }, true},
      {"name", [](TableField& f) { f.Name = "cost"; }, true},
      {"default", [](TableField& f) { f.Default = "0"; }, true},
      {"Notnull alone", [](TableField& f) { f.Notnull = true; }, false},
  };
  for (auto& c : cases) {
    TableField requested = base;
    c.edit(requested);
    EXPECT_EQ(isFieldChanged(requested, base), c.changed) << c.what;
  }
  // Nullable on both sides: the conflict clause is not compared.
  TableField a = base, b = base;
  a.Nullable = b.Nullable = true;
  a.OnConflict = "FAIL";
  EXPECT_FALSE(isFieldChanged(a, b));
  // A text column's length is compared.
  a = base;
  // FieldType is still "decimal" here, so it is FullType that makes the length count: 20 against
  // 10 is now a change.
  a.FullType = "VARCHAR(10)";
  b = a;
  a.Length = 20;
  EXPECT_TRUE(isFieldChanged(a, b));
}

// Gives each test its own directory with a main file and an attached one. Members are destroyed in
// reverse order, so the executor and the database go before the directory that holds their files;
// keep the declarations in this order.
class SqliteCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testpeer::TempDir>("sqlite-schema");
    db_ = sqlx::DB::Open("sqlite3", "file:" + dir_->path() + "/m.db");
    db_->SetMaxOpenConns(1);  // attachments belong to the connection
    ex_ = sqlx::NewExecutor(db_);
    // AUTOINCREMENT makes the engine add sqlite_sequence, which the lists must hide, while
    // sqliteXdata must stay visible: it would vanish if the "_" of the LIKE pattern were read as a
    // wildcard.
    ex_->Exec(
        "create table t(id integer primary key autoincrement); insert into t default values;"
        "create table sqliteXdata(a); create view tv as select 1;",
        {});
    // The file does not exist yet; existingOnly is left false, so that attaching may create it.
    AttachDb(*ex_, "x'y", dir_->path() + "/q.db", "");
    ex_->Exec("create table \"x'y\".\"a\"\"b\\c\"(z)", {});
  }
  std::unique_ptr<testpeer::TempDir> dir_;
  std::shared_ptr<sqlx::DB> db_;
  std::unique_ptr<SqlxExecutor> ex_;
};

TEST_F(SqliteCatalogueTest, ListsOnlyUserTablesOfEachDatabase) {
  // Sorted before comparing, so the test does not depend on the order in which the tables are
  // listed.
  auto tables = GetAllTable(*ex_, "main");
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"sqliteXdata", "t"}));
  EXPECT_EQ(GetAllTable(*ex_, "x'y"), (std::vector<std::string>{"a\"b\\c"}));
  EXPECT_TRUE(IsTableExist(*ex_, "x'y", "a\"b\\c"));
  EXPECT_FALSE(IsTableExist(*ex_, "main", "tv"));
  // An unknown schema is an error, unlike an unknown table or a view, which answer false.
  EXPECT_THROW(IsTableExist(*ex_, "nosuch", "t"), sqlx::DbError);

  auto detail = GetSchemaDetail(*ex_, "main");
  EXPECT_EQ(std::make_tuple(detail.Name, detail.TableCount, detail.ViewCount), std::make_tuple("main", 2, 1));
  // "MAIN" finds nothing because names are compared exactly, so one of the two requested names
  // comes back and no error is raised.
  auto byName = GetSchemaSummaryListByNames(*ex_, {"x'y", "MAIN"});
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(byName[0].Name, "x'y");
  EXPECT_TRUE(GetSchemaSummaryListByNames(*ex_, {}).empty());
  EXPECT_THROW(GetSchemaSummary(*ex_, "MAIN"), sqlx::NoRowsError);

  auto shortList = GetSchemaShort(*ex_);
  ASSERT_EQ(shortList.size(), 2u);
  std::vector<std::string> names;
  for (auto& t : shortList[0].Tables) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"tv", "t", "sqliteXdata"}));  // by rootpage: views have none
}

TEST_F(SqliteCatalogueTest, FullKeysIdentifyOneRow) {
  ex_->Exec(
      "create table k2(a int, b int, c int, primary key (a, b));"
      "create table nokey(a int not null, b int, c int);"
      "create table uniq(a int not null, b int not null, c int); create unique index uniq_ab on uniq(a, b);"
      "create table nullable(a int, c int); create unique index nullable_a on nullable(a);",
      {});
  using Keys = std::optional<std::vector<std::string>>;
  struct Case {
    std::string table;
    Keys keys;
    bool full;
  };
  // Case, order and extra columns do not matter, but a partial key fails: k2 needs both a and b.
  // An empty list is not the same as no list: the first never identifies a row of t, the second
  // only asks whether t exists. The index on nullable does not help, since SQLite lets a UNIQUE
  // index hold many NULLs.
  const Case cases[] = {
      {"t", Keys({"ID"}), true},           {"k2", Keys({"a"}), false},
      {"k2", Keys({"b", "a", "c"}), true}, {"t", Keys(std::vector<std::string>{}), false},
      {"nokey", Keys({"a", "b"}), false},  {"uniq", Keys({"a"}), false},
      {"uniq", Keys({"a", "b", "c"}), true}, {"nullable", Keys({"a", "c"}), false},
      {"t", std::nullopt, true},           {"gone", std::nullopt, false},
      {"gone", Keys({"a"}), false},
  };
  for (auto& c : cases) EXPECT_EQ(HasFullKey(*ex_, "main", c.table, c.keys), c.full) << c.table;
}

}  // namespace
}  // namespace tolvan::sqlite::schema
