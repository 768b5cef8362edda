/*
 * Pins the exact SQL text the DDL generator writes for columns, indexes, keys, triggers and whole
 * tables, and the errors it throws for words it will not write. Expected strings are compared
 * whole, so a changed space, comma or line break fails a test. The alter tests build a wanted
 * structure by editing a copy of a known one and compare the script for the difference. Old and
 * new items are paired by OldName: an empty one marks an addition, one that differs from Name a
 * rename, and an item gone from the wanted list a drop.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"

namespace tolvan::mysql::schema {
namespace {

class MysqlDdl : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the generator takes a type's value
  // class from the registered mapper.
  static void SetUpTestSuite() { mapper::RegisterMySQLMapper(); }

  // Builds a column that already exists: OldName equals Name, so a diff pairs it with its old
  // self. Nullable is set to true here, though the record's own default is false; tests that want
  // NOT NULL must clear it.
  static TableField Field(std::string name, std::string type, int64_t order) {
    TableField f;
    f.Name = f.OldName = std::move(name);
    f.FieldType = std::move(type);
    f.Order = order;
    f.Nullable = true;
    return f;
  }
  // Table t: a INT NOT NULL (primary key), x INT, y INT, c VARCHAR(20) with index kc (c(10)).
  static TableStructure Table() {
    TableStructure s;
    s.Table.Schema = "shop";
    s.Table.Name = s.Table.OldName = "t";
    s.Table.Engine = "InnoDB";
    s.Table.Comment = "";
    auto a = Field("a", "int", 1);
    a.Nullable = false;
    // Membership in the primary key is given by PriPosition alone; Key stays absent in these
    // tables.
    a.PriPosition = 1;
    auto c = Field("c", "varchar", 4);
    c.Length = 20;
    s.Fields = {a, Field("x", "int", 2), Field("y", "int", 3), c};
    Index kc;
    kc.Name = kc.OldName = "kc";
    kc.Type = "BTREE";
    kc.Fields = {IndexField{"c", false, "ASC", "10", std::nullopt}};
    s.Indexes = {kc};
    return s;
  }
  // The old side is a fresh Table() on each call, so the script holds just what the test changed
  // in wanted.
  static std::string Alter(const TableStructure& wanted, bool skip = false) {
    return GetUpdateTableDDL(skip, DBType::MariaDB, Version("10.11.6"), Table(), wanted);
  }
};

TEST_F(MysqlDdl, ColumnTexts) {
  auto id = Field("id", "int", 1);
  id.Length = 11;
  id.Unsigned = true;
  id.Nullable = false;
  id.AutoIncrement = true;
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("8.0.36"), id), "`id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT");
  // Without a length the type is written bare, and the server picks its own display width.
  id.Length.reset();
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("8.0.36"), id), "`id` INT UNSIGNED NOT NULL AUTO_INCREMENT");

  auto name = Field("name", "varchar", 1);
  name.Length = 64;
  name.Charset = "utf8mb4";
  name.Collation = "utf8mb4_bin";
  name.Default = "x";
  name.Comment = "it's \"q\"";
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("8.0.36"), name),
            "`name` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL DEFAULT 'x' Comment 'it''s \"q\"'");

  auto t = Field("t", "datetime", 1);
  t.Length = 3;
  t.Nullable = false;
  t.Default = "CURRENT_TIMESTAMP(3)";
  t.AutoUpdate = true;
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("8.0.36"), t),
            "`t` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3)");
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("5.5.62"), t),
            "`t` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3)");

  // The rows show when a stored length reaches the SQL. TEXT, YEAR and a DOUBLE without scale drop
  // it, and DECIMAL drops a scale of 0. BIT without a length takes 3 from the full type bit(3),
  // while INT ignores the 11 of int(11). Bit literals and parenthesised expressions stay unquoted
  // as defaults; other text becomes one literal with its inner quotes doubled, so a semicolon
  // inside it ends nothing.
  struct Case {
    const char* type;
    std::optional<int64_t> length, scale;
    const char* fullType;
    std::optional<std::string> def;
    const char* want;
  } cases[] = {
      {"text", 65535, {}, "text", {}, "`f` TEXT NULL"},
      {"year", 4, {}, "year(4)", {}, "`f` YEAR NULL"},
      {"decimal", 10, 2, "decimal(10,2)", {}, "`f` DECIMAL(10,2) NULL"},
      {"decimal", 12, 0, "decimal(12,0)", {}, "`f` DECIMAL(12) NULL"},
      {"double", 22, {}, "double", {}, "`f` DOUBLE NULL"},
      {"bit", {}, {}, "bit(3)", "b'101'", "`f` BIT(3) NULL DEFAULT b'101'"},
      {"bit", 5, {}, "bit(5)", {}, "`f` BIT(5) NULL"},
      {"binary", 2, {}, "binary(2)", "ab", "`f` BINARY(2) NULL DEFAULT 'ab'"},
      {"int", {}, {}, "int(11)", "(1 + 1)", "`f` INT NULL DEFAULT (1 + 1)"},
      {"varchar", 10, {}, "varchar(10)", "a'; DROP TABLE t; --", "`f` VARCHAR(10) NULL DEFAULT 'a''; DROP TABLE t; --'"},
  };
  for (auto& c : cases) {
    auto f = Field("f", c.type, 1);
    f.Length = c.length;
    // Scala is the member that GetScale returns, the digits after the decimal point.
    f.Scala = c.scale;
    f.FullType = c.fullType;
    f.Default = c.def;
    // The type labels a failure; decimal and bit have two rows each, so tell those apart by the
    // expected text.
    EXPECT_EQ(getFieldSql("", DBType::MariaDB, Version("10.11.6"), f), c.want) << c.type;
  }

  auto e = Field("e", "enum", 1);
  e.Enums = {"a", "b'c"};
  EXPECT_EQ(getFieldSql("", DBType::MySQL, Version("8.0.36"), e), "`e` ENUM('a','b''c') NULL");
  // A non-empty first argument is written after the field's own name, the old-then-new order that
  // CHANGE COLUMN takes.
  EXPECT_EQ(getFieldSql("n", DBType::MySQL, Version("8.0.36"), e), "`e` `n` ENUM('a','b''c') NULL");
}

TEST_F(MysqlDdl, GeneratedColumnsByServer) {
  auto g = Field("g", "int", 1);
  g.AutoGen = true;
  g.AutoGenType = "VIRTUAL";
  g.AutoGenExp = "`a` + 1";
  // Versions sit on both sides of each limit: MySQL 5.7.5 and 5.7.6, MariaDB 10.1.48 and 10.2.0.
  // Below it the generated clause is left out and a plain column remains. MariaDB's form carries
  // no NULL after VIRTUAL, MySQL's does. OceanBase 4.2.1 gets the MySQL form although its number
  // is below 5.7.6, so MySQL's limit must not be applied to it.
  struct Case {
    DBType dialect;
    const char* version;
    const char* want;
  } cases[] = {
      {DBType::MySQL, "5.7.5", "`g` INT NULL"},
      {DBType::MariaDB, "10.1.48", "`g` INT NULL"},
      {DBType::MySQL, "5.7.6", "`g` INT GENERATED ALWAYS AS (`a` + 1) VIRTUAL NULL"},
      {DBType::MariaDB, "10.2.0", "`g` INT GENERATED ALWAYS AS (`a` + 1) VIRTUAL"},
      {DBType::OceanBase, "4.2.1", "`g` INT GENERATED ALWAYS AS (`a` + 1) VIRTUAL NULL"},
  };
  for (auto& c : cases) EXPECT_EQ(getFieldSql("", c.dialect, Version(c.version), g), c.want) << c.version;
  // MariaDB's expression is SQL as it stands; MySQL 8 reports a quoted text.
  g.AutoGenExp = "concat(`a`,'\\\\','x')";
  // The C++ escapes stand for two backslashes in the expression, and the same two must come out:
  // nothing is unescaped or doubled on the way.
  EXPECT_EQ(getFieldSql("", DBType::MariaDB, Version("10.11.6"), g),
            "`g` INT GENERATED ALWAYS AS (concat(`a`,'\\\\','x')) VIRTUAL");
}

TEST_F(MysqlDdl, IndexAndKeyClauses) {
  Index uk;
  uk.Name = "uk";
  uk.IsUnique = true;
  uk.Type = "BTREE";
  uk.Fields = {IndexField{"a", false, "ASC", "10", {}}, IndexField{"b", false, "DESC", {}, {}}};
  EXPECT_EQ(getIndexSql(uk), "UNIQUE INDEX `uk`(`a` (10) ASC,`b` DESC) USING BTREE");
  // The same index, IsUnique still true, now changes its form: FULLTEXT takes the place of UNIQUE,
  // and the sort orders and the USING clause go. The prefix length (10) stays.
  uk.Type = "FULLTEXT";
  EXPECT_EQ(getIndexSql(uk), "FULLTEXT INDEX `uk`(`a` (10),`b`)");
  // HASH keeps UNIQUE and USING but writes no sort order, unlike BTREE above.
  uk.Type = "HASH";
  uk.Comment = "c'";
  EXPECT_EQ(getIndexSql(uk), "UNIQUE INDEX `uk`(`a` (10),`b`) USING HASH comment 'c'''");

  TableSummary t;
  t.Schema = "shop";
  // Filled by position: the update rule comes before the delete rule in the struct, while the SQL
  // writes ON DELETE first. The two values differ so that a swap would show.
  ForeignKey k{"fk", "fk", "shop", "p", "SET NULL", "CASCADE", {"px", "py"}, {"x", "y"}, 1};
  EXPECT_EQ(getForeignKeySql(k, t),
            "CONSTRAINT `fk` FOREIGN KEY (`px`,`py`) REFERENCES `p` (`x`,`y`) ON DELETE CASCADE ON UPDATE SET NULL");
  // A referenced schema equal to the table's own is left out; only a different one is written
  // before the table name.
  k.ReferencedSchema = "other";
  EXPECT_EQ(getForeignKeySql(k, t),
            "CONSTRAINT `fk` FOREIGN KEY (`px`,`py`) REFERENCES `other`.`p` (`x`,`y`) ON DELETE CASCADE ON UPDATE SET NULL");
}

TEST_F(MysqlDdl, CreateText) {
  auto s = Table();
  s.Table.Charset = std::nullopt;
  s.Table.Collation = "utf8mb4_bin";  // no COLLATE without a character set
  TriggerItem tr;
  tr.Name = "tr";
  tr.Timing = "BEFORE";
  tr.Manipulation = "INSERT";
  // The body has no closing semicolon, so the generator adds one before END.
  tr.Statement = "SET NEW.a = 1";
  s.Triggers = {tr};
  // Columns come first, then indexes, then the primary key, joined by a comma and a line break.
  // The empty table comment writes no COMMENT clause.
  EXPECT_EQ(GetCreateTableDDL(false, DBType::MariaDB, Version("10.11.6"), s),
            "CREATE TABLE `t` (`a` INT NOT NULL,\n`x` INT NULL,\n`y` INT NULL,\n`c` VARCHAR(20) NULL,\n"
            "INDEX `kc`(`c` (10) ASC) USING BTREE,\nPRIMARY KEY (`a`)) ENGINE = InnoDB;\n"
            "CREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN SET NEW.a = 1; END;\n");
  TableStructure empty;
  empty.Table.Name = "e";
  empty.Table.Engine = "InnoDB";
  // With no columns, indexes or keys the bracketed list is left out altogether.
  EXPECT_EQ(GetCreateTableMainDDL(true, DBType::MariaDB, Version("10.11.6"), empty), "CREATE TABLE ``.`e` ENGINE = InnoDB;");
}

TEST_F(MysqlDdl, AlterScripts) {
  // Equal structures must give an empty script, not an ALTER TABLE without clauses.
  EXPECT_EQ(Alter(Table()), "");

  auto s = Table();
  s.Table.Comment = "new";
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n  COMMENT = 'new';");

  s = Table();
  auto n = Field("n", "int", 0);
  // The empty OldName is what makes this a new column. Its place comes from its neighbours in the
  // list: at the front FIRST, at index 2 AFTER `x`, at the end no position at all.
  n.OldName = "";
  s.Fields.insert(s.Fields.begin(), n);
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n ADD COLUMN `n` INT NULL FIRST;");
  s = Table();
  s.Fields.insert(s.Fields.begin() + 2, n);
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n ADD COLUMN `n` INT NULL AFTER `x`;");
  s = Table();
  s.Fields.push_back(n);
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n ADD COLUMN `n` INT NULL;");

  s = Table();
  // OldName stays "y", so this is a rename by CHANGE COLUMN and the data survives; a drop and an
  // add would lose it.
  s.Fields[2].Name = "z";
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n CHANGE COLUMN `y` `z` INT NULL AFTER `x`;");
  s = Table();
  s.Fields.erase(s.Fields.begin() + 1);
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n DROP COLUMN `x`;");

  s = Table();
  std::swap(s.Fields[1], s.Fields[2]);
  EXPECT_EQ(Alter(s), "") << "moved in the list, Order kept";
  // The list is now a, y, x, c. With the Order values exchanged as well, y has 2 and x has 3, both
  // differ from the old table, and each is placed after its neighbour in the new list. The clauses
  // run in list order, so y is in place before x refers to it.
  std::swap(s.Fields[1].Order, s.Fields[2].Order);
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n MODIFY COLUMN `y` INT NULL AFTER `a`,\nMODIFY COLUMN `x` INT NULL AFTER `y`;");

  s = Table();
  s.Fields[1].Nullable = false;
  // A second key column changes the key from (a) to (a, x), which takes a drop and a new key in
  // the same statement. The column's own NOT NULL change is written before them.
  s.Fields[1].PriPosition = 2;
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n MODIFY COLUMN `x` INT NOT NULL AFTER `a`,\nDROP PRIMARY KEY,\n"
                      "ADD PRIMARY KEY (`a`,\n`x`);");

  s = Table();
  // A changed index is dropped and added again, in that order, since both carry the name kc.
  s.Indexes[0].Fields[0].SubPart = "12";
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n DROP INDEX `kc`,\nADD INDEX `kc`(`c` (12) ASC) USING BTREE;");

  s = Table();
  s.Table.NewAutoIncrement = "100";
  EXPECT_EQ(Alter(s), "ALTER TABLE `t` \n  AUTO_INCREMENT = 100;");
  // With skip set, a change of the auto-increment value alone yields no script.
  EXPECT_EQ(Alter(s, true), "");
}

TEST_F(MysqlDdl, KeyAndTriggerChanges) {
  auto old = Table();
  old.ForeignKeys = {ForeignKey{"fk1", "fk1", "shop", "p2", "RESTRICT", "RESTRICT", {"x"}, {"k"}, 1}};
  TriggerItem tr;
  tr.Schema = "shop";
  tr.Name = tr.OldName = "tr";
  tr.Timing = "BEFORE";
  tr.Manipulation = "INSERT";
  tr.Statement = "SET @a = 1;";
  old.Triggers = {tr};
  auto s = old;
  // OldName still says fk1, so the rename becomes a drop of fk1 and an add of fk2.
  s.ForeignKeys[0].Name = "fk2";
  // Only white space differs from the old body, which must not count as a change: the expected
  // script has no trigger statement.
  s.Triggers[0].Statement = "SET  @a\n= 1;";
  auto v = Version("10.11.6");
  EXPECT_EQ(GetUpdateTableDDL(false, DBType::MariaDB, v, old, s),
            "ALTER TABLE `t` \n DROP FOREIGN KEY `fk1`,\nADD CONSTRAINT `fk2` FOREIGN KEY (`x`) REFERENCES `p2` (`k`) "
            "ON DELETE RESTRICT ON UPDATE RESTRICT;");
  s = old;
  // A changed timing takes a drop and a create. The trigger has a schema here, so both names are
  // qualified, and a body that already ends with a semicolon gets no second one.
  s.Triggers[0].Timing = "AFTER";
  EXPECT_EQ(GetUpdateTableDDL(false, DBType::MariaDB, v, old, s),
            "DROP TRIGGER `shop`.`tr`;\nCREATE TRIGGER `shop`.`tr` AFTER INSERT ON `t` FOR EACH ROW BEGIN SET @a = 1; "
            "END;\n");
  s.Triggers.clear();
  // The empty OldName makes fk3 an addition, and fk1, missing from the list, is dropped after it.
  // The trigger drop follows as a statement of its own.
  s.ForeignKeys = {ForeignKey{"", "fk3", "shop", "p2", "CASCADE", "CASCADE", {"y"}, {"k"}, 1}};
  EXPECT_EQ(GetUpdateTableDDL(false, DBType::MariaDB, v, old, s),
            "ALTER TABLE `t` \n ADD CONSTRAINT `fk3` FOREIGN KEY (`y`) REFERENCES `p2` (`k`) ON DELETE CASCADE ON "
            "UPDATE CASCADE,\nDROP FOREIGN KEY `fk1`;\nDROP TRIGGER `shop`.`tr`;\n");
}

TEST_F(MysqlDdl, RefusesWordsThatCannotBeWrittenSafely) {
  // Each row breaks one thing and gives the full message. An expression default must open with a
  // bracket that closes at its very end: "(1) + (2)" fails because the first bracket closes after
  // the 1. Brackets inside quotes do not count, and comments or a bracket left open are refused.
  // Table names end at 64 characters, so 65 fail.
  struct Case {
    std::string want;
    std::function<void(TableStructure&)> edit;
  } cases[] = {
      {"invalid engine: InnoDB; DROP TABLE p", [](auto& s) { s.Table.Engine = "InnoDB; DROP TABLE p"; }},
      {"invalid fieldType: int) ; DROP TABLE p; --", [](auto& s) { s.Fields[1].FieldType = "int) ; DROP TABLE p; --"; }},
      {"invalid charset: utf8 x", [](auto& s) { s.Fields[3].Charset = "utf8 x"; }},
      {"invalid subPart: 1)", [](auto& s) { s.Indexes[0].Fields[0].SubPart = "1)"; }},
      {"invalid orderType: DESC,", [](auto& s) { s.Indexes[0].Fields[0].OrderType = "DESC,"; }},
      {"invalid newAutoIncrement: 1 ENGINE=x", [](auto& s) { s.Table.NewAutoIncrement = "1 ENGINE=x"; }},
      {"invalid field name: ", [](auto& s) { s.Fields[0].Name = ""; }},
      // An expression default is one expression, or nothing is written.
      {"invalid default: (1); DROP TABLE v; SELECT (1)", [](auto& s) { s.Fields[1].Default = "(1); DROP TABLE v; SELECT (1)"; }},
      {"invalid default: (1) + (2)", [](auto& s) { s.Fields[1].Default = "(1) + (2)"; }},
      {"invalid default: (')'); DROP TABLE v; -- ')", [](auto& s) { s.Fields[1].Default = "(')'); DROP TABLE v; -- ')"; }},
      {"invalid default: ('\\'); DROP TABLE v; SELECT ('')", [](auto& s) { s.Fields[1].Default = "('\\'); DROP TABLE v; SELECT ('')"; }},
      {"invalid default: (1 /* x */)", [](auto& s) { s.Fields[1].Default = "(1 /* x */)"; }},
      {"invalid default: (1 -- x\n)", [](auto& s) { s.Fields[1].Default = "(1 -- x\n)"; }},
      {"invalid default: ((1)", [](auto& s) { s.Fields[1].Default = "((1)"; }},
      {"invalid table name: " + std::string(65, 'n'), [](auto& s) { s.Table.Name = std::string(65, 'n'); }},
  };
  for (auto& c : cases) {
    // Starts afresh for each row, so one edit cannot cause the next row's error.
    auto s = Table();
    c.edit(s);
    try {
      CheckStructure(s);
      // Records a failure without leaving the loop, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted: " << c.want;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
  auto s = Table();
  s.Table.Name = std::string(64, 'n') + "é";  // 65 characters
  EXPECT_THROW(CheckStructure(s), Error);
  // A backtick in a name is accepted because quoting doubles it.
  s.Table.Name = "t`x";
  EXPECT_NO_THROW(CheckStructure(s));
  // Semicolons and brackets within quotes are plain text here, as are doubled quotes, and spaces
  // around the outer brackets are allowed. "(1--1)" passes because MySQL starts a comment at two
  // dashes only when white space or a control character follows.
  for (const char* ok : {"(1 + 1)", "(concat('a;)', `b`, \"c\"))", "(1--1)", "('it''s')", " (now()) "}) {
    s.Fields[1].Default = ok;
    EXPECT_NO_THROW(CheckStructure(s)) << ok;
  }
  EXPECT_THROW(CreateDbSql("d", "utf8mb4; DROP DATABASE shop", "utf8mb4_bin"), Error);
  // Character set and collation are written bare, so a bad word is refused above; the name is
  // quoted, so its backtick is doubled instead.
  EXPECT_EQ(CreateDbSql("d`x", "utf8mb4", "utf8mb4_bin"), "CREATE DATABASE `d``x`\nCHARACTER SET utf8mb4\nCOLLATE utf8mb4_bin;");
}

}  // namespace
}  // namespace tolvan::mysql::schema
