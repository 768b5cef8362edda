// The table DDL as text: clauses, names, change tests, the CREATE script
// and the alteration script.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"

#include <gtest/gtest.h>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"

namespace tolvan::sqlserver::schema {
namespace {

// Gives the record of a column the server already has: OldName equals Name, so a test that later
// edits Name alone describes a rename. Columns are nullable unless the caller passes false, and
// everything else keeps the record's own defaults.
TableField Field(const std::string& name, const std::string& type, OptInt length = std::nullopt,
                 bool nullable = true) {
  TableField f;
  f.Schema = "dbo";
  f.Table = "t";
  f.Name = f.OldName = name;
  f.FieldType = type;
  f.Length = length;
  f.Nullable = nullable;
  return f;
}

TEST(SqlServerDdlTest, TypeTexts) {
  // Works on its own copy of the field and returns it, so a case that needs one more member set
  // still fits in a single initialiser.
  auto with = [](TableField f, auto fn) {
    fn(f);
    return f;
  };
  struct Case {
    TableField f;
    std::string want;
  };
  // A missing length falls back by type: 255 for nvarchar, 50 for varbinary, while a char of
  // length 0 becomes 1. The date types accept a precision of 0 to 7, so 7 is written and 8 or -1
  // leaves the type bare. A scale of 0 is dropped, giving decimal(10). FullType wins over
  // FieldType. For nvarchar the catalogue counts bytes, so Length 20 is written and not
  // CharMaxLength 40.
  const Case cases[] = {
      {Field("a", "NVARCHAR"), "NVARCHAR(255)"},
      {Field("a", "char", 0), "char(1)"},
      {Field("a", "varbinary"), "varbinary(50)"},
      {Field("a", "decimal", 10), "decimal(10)"},
      {with(Field("a", "decimal", 10), [](TableField& f) { f.Scala = 2; }), "decimal(10,2)"},
      {with(Field("a", "decimal", 10), [](TableField& f) { f.Scala = 0; }), "decimal(10)"},
      {Field("a", "decimal"), "decimal"},
      {Field("a", "datetime2", 7), "datetime2(7)"},
      {Field("a", "datetime2", 8), "datetime2"},
      {Field("a", "datetime2", -1), "datetime2"},
      {Field("a", "time", 0), "time(0)"},
      {Field("a", "float", 24), "float(24)"},
      {Field("a", ""), "varchar(255)"},
      {with(Field("a", "int"), [](TableField& f) { f.FullType = "bigint"; }), "bigint"},
      // The catalogue's -1 is MAX, not a default length.
      {with(Field("a", "nvarchar"), [](TableField& f) { f.CharMaxLength = -1; }), "nvarchar(max)"},
      {with(Field("a", "varbinary"), [](TableField& f) { f.CharMaxLength = -1; }), "varbinary(max)"},
      {with(Field("a", "nvarchar", 20), [](TableField& f) { f.CharMaxLength = 40; }), "nvarchar(20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(getFieldTypeSql(c.f), c.want) << c.f.FieldType;
}

TEST(SqlServerDdlTest, ColumnDefinitions) {
  // A computed column takes its type from its expression, so int appears in neither text. With no
  // definition the expression falls back to (0), which keeps the clause complete.
  TableField c = Field("c", "int");
  c.IsComputed = true;
  EXPECT_EQ(getFieldDefinition(c), "[c] AS (0)");
  c.ComputedDefinition = "([a]+[b])";
  c.IsPersisted = true;
  EXPECT_EQ(getFieldDefinition(c), "[c] AS ([a]+[b]) PERSISTED");
  // The closing bracket inside the name is doubled, i]d becoming [i]]d], or the identifier would
  // end early. An identity without seed and increment is written as (1,1).
  TableField id = Field("i]d", "int", std::nullopt, false);
  id.IsIdentity = true;
  id.Default = "((0))";
  EXPECT_EQ(getFieldDefinition(id), "[i]]d] int IDENTITY(1,1) NOT NULL DEFAULT ((0))");
  TableField n = Field("n", "nvarchar", 10);
  n.CollationName = "Latin1_General_BIN";
  n.IsSparse = true;
  n.Default = "N'x'";
  EXPECT_EQ(getFieldDefinition(n), "[n] nvarchar(10) COLLATE Latin1_General_BIN SPARSE NULL DEFAULT N'x'");
  // The ALTER form leaves the default out. SQL Server keeps a default as a constraint of its own
  // and ALTER COLUMN has no clause for it, so the alteration script drops and adds it in separate
  // statements.
  EXPECT_EQ(getFieldDefinitionForAlter(n), "[n] nvarchar(10) COLLATE Latin1_General_BIN SPARSE NULL");
  // COLLATE is valid on character types alone, so a collation left on an int column must not reach
  // the ALTER text.
  TableField i = Field("i", "int");
  i.CollationName = "Latin1_General_BIN";
  EXPECT_EQ(getFieldDefinitionForAlter(i), "[i] int NULL");
}

TEST(SqlServerDdlTest, IndexKeyAndTriggerClauses) {
  TableIndex ix;
  // The included column b takes no part in the generated name, which is built from the key columns
  // a and c. It goes into the INCLUDE list of the CREATE text, and a sort order shows there for
  // DESC but not for a column without one.
  ix.Columns = {{.Name = "a"}, {.Name = "b", .IsIncluded = true}, {.Name = "c", .SortOrder = "DESC"}};
  EXPECT_EQ(generateIndexName("t", ix), "IX_t_a_c");
  ix.IsUnique = true;
  // generateIndexName takes the record as const and just returns the name, so the caller has to
  // store it before the CREATE text is built from the record.
  ix.Name = generateIndexName("t", ix);
  EXPECT_EQ(ix.Name, "UQ_t_a_c");
  // Outer parentheses go, layer by layer, only while one pair encloses the whole filter. The
  // second filter also starts with ( and ends with ), but its first pair closes after a > 1, so
  // stripping would break it. The bare () stays as it is.
  for (auto [filter, want] : std::vector<std::pair<const char*, const char*>>{
           {" ((a > 1)) ", " WHERE a > 1"}, {"(a > 1) AND (b < 2)", " WHERE (a > 1) AND (b < 2)"}, {"()", " WHERE ()"}}) {
    ix.FilterDefinition = filter;
    EXPECT_EQ(getCreateIndexSql("dbo", "t", ix),
              std::string("CREATE UNIQUE NONCLUSTERED INDEX [UQ_t_a_c] ON [dbo].[t] ([a], [c] DESC) INCLUDE ([b])") +
                  want);
  }
  ForeignKey k;
  // An empty schema argument leaves the altered table unqualified, while the referenced table
  // keeps its own schema.
  k.Columns = {"p"};
  k.ForeignSchemaName = "dbo";
  k.ForeignTableName = "p]";
  k.ForeignColumns = {"id"};
  // Rules arrive in the catalogue's spelling with an underscore and are written with a space.
  // NO_ACTION is the server's default and gets no clause, so ON UPDATE is absent from the text
  // below.
  k.DeleteRule = "SET_NULL";
  k.UpdateRule = "NO_ACTION";
  k.Name = generateForeignKeyName("t", k);
  k.IsDisabled = true;
  EXPECT_EQ(getCreateForeignKeySql("", "t", k),
            "ALTER TABLE [t] WITH NOCHECK ADD CONSTRAINT [FK_t_p] FOREIGN KEY ([p]) REFERENCES [dbo].[p]]] ([id]) ON "
            "DELETE SET NULL");
  // With no event flag and no body set, the trigger falls back to AFTER INSERT and a body that
  // just returns, so the statement is still complete.
  Trigger tr;
  tr.Name = "tr";
  EXPECT_EQ(getCreateTriggerSql("dbo", "t", true, tr),
            "CREATE TRIGGER [dbo].[tr]\nON [dbo].[t]\nAFTER INSERT\nAS\nBEGIN\n    RETURN\nEND");
  // Once an event flag is set the INSERT fallback no longer applies, and the set events are listed
  // with a comma. The body loses the white space at both ends, and without withSchema both the
  // trigger and its table are unqualified.
  tr.IsInsteadOf = tr.UpdateTrigger = tr.DeleteTrigger = true;
  tr.Definition = "\n\tUPDATE t SET a = 1;\r\n";
  EXPECT_EQ(getCreateTriggerSql("dbo", "t", false, tr),
            "CREATE TRIGGER [tr]\nON [t]\nINSTEAD OF UPDATE, DELETE\nAS\nUPDATE t SET a = 1;");
  // A definition that is already a whole CREATE or CREATE OR ALTER statement comes back untouched,
  // leading blanks included. It is recognised in any case and across line breaks, and the record's
  // name and event flags are then ignored.
  tr.Definition = "  create   or\n alter TRIGGER x ON t AFTER INSERT AS SELECT 1";
  EXPECT_EQ(getCreateTriggerSql("dbo", "t", true, tr), *tr.Definition);
}

TEST(SqlServerDdlTest, NamesOrderPropertiesAndChangeTests) {
  std::vector<TableField> fields = {Field("a", "int"), Field("b", "int"), Field("c", "int")};
  // Key order follows PriPosition and not the order of the list: c has 1 and a has 2, so the
  // result is c, a. Column b has no position and is left out.
  fields[0].PriPosition = 2;
  fields[2].PriPosition = 1;
  EXPECT_EQ(sortPriKeyFields(fields), (std::vector<std::string>{"c", "a"}));
  // The map sorts by name, so the order of entries in the JSON text does not affect the result.
  EXPECT_EQ(parseExtendedProperties(R"({"b":"2","a":"1"})"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(parseExtendedProperties("not json"), (std::map<std::string, std::string>{{"ExtendedProperty", "not json"}}));
  EXPECT_TRUE(parseExtendedProperties(" ").empty());
  EXPECT_EQ(normalizeCheckClause(" ((x > 0)) "), "x > 0");
  // The text begins and ends with a parenthesis, but they belong to different pairs, so nothing is
  // stripped.
  EXPECT_EQ(normalizeCheckClause("(x > 0) OR (y > 0)"), "(x > 0) OR (y > 0)");

  // Type names compare without regard to case, so a catalogue that spells them differently does
  // not cause an ALTER COLUMN.
  EXPECT_FALSE(isFieldChanged(Field("a", "INT"), Field("a", "int")));
  EXPECT_TRUE(isFieldChanged(Field("a", "int"), Field("a", "bigint")));
  EXPECT_TRUE(isFieldChanged(Field("a", "int", std::nullopt, true), Field("a", "int", std::nullopt, false)));
  // The server stores a CHECK clause inside added parentheses. Both sides are normalised before
  // the comparison, or an untouched constraint would be dropped and created again.
  Constraint a{.Name = "ck", .CheckClause = "([x]>(0))"}, b{.Name = "ck", .CheckClause = "[x]>(0)"};
  EXPECT_FALSE(isConstraintChanged(a, b));
  // Bodies are compared without the white space around them.
  Trigger t1{.Name = "tr", .Definition = " SELECT 1\n"}, t2{.Name = "tr", .Definition = "SELECT 1"};
  EXPECT_FALSE(isTriggerChanged(t1, t2));
  // A differing IsDisabled alone does not count as a change here, so a caller must not rely on
  // this test to notice that a trigger was switched on or off. A new name does count.
  t2.IsDisabled = true;
  EXPECT_FALSE(isTriggerChanged(t1, t2));
  t2.Name = "tr2";
  EXPECT_TRUE(isTriggerChanged(t1, t2));
}

TEST(SqlServerDdlTest, WordsWrittenBareAreChecked) {
  struct Case {
    const char* what;
    std::function<void(TableStructure&)> edit;
    std::string error;
  };
  // The message repeats the rejected value in full, line breaks included. The filegroup matters
  // although it goes into a note: the note is made of -- comment lines, so a line break in the
  // name would end the comment and leave the rest as a statement.
  const Case cases[] = {
      {"type", [](TableStructure& s) { s.Fields[0].FieldType = "int; DROP TABLE x"; }, "invalid fieldType: int; DROP TABLE x"},
      {"full type", [](TableStructure& s) { s.Fields[0].FullType = "int) --"; }, "invalid fullType: int) --"},
      {"collation", [](TableStructure& s) { s.Fields[0].CollationName = "x y"; }, "invalid collationName: x y"},
      {"seed", [](TableStructure& s) { s.Fields[0].IdentitySeed = "1)"; }, "invalid identitySeed: 1)"},
      {"rule", [](TableStructure& s) { s.ForeignKeys[0].DeleteRule = "CASCADE; x"; }, "invalid deleteRule: CASCADE; x"},
      {"filegroup", [](TableStructure& s) { s.Table.FileGroup = "FG\nDROP TABLE x"; }, "invalid fileGroup: FG\nDROP TABLE x"},
  };
  // These values pass although they look unusual: MAX in capitals as a length, a negative seed, a
  // rule with an underscore and a filegroup name with a space. As the base record is accepted, an
  // error in a case below comes from that case's edit.
  TableStructure ok;
  ok.Table.Name = "t";
  ok.Fields = {Field("a", "nvarchar")};
  ok.Fields[0].FullType = "nvarchar(MAX)";
  ok.Fields[0].IdentitySeed = "-5";
  ok.ForeignKeys = {ForeignKey{.Name = "fk", .DeleteRule = "SET_DEFAULT"}};
  ok.Table.FileGroup = "FG 2";
  EXPECT_NO_THROW(CheckStructure(ok));
  for (const auto& c : cases) {
    // A fresh copy for each case, so the edits do not add up and the first bad field does not hide
    // the next.
    TableStructure s = ok;
    c.edit(s);
    try {
      CheckStructure(s);
      // Reached only when nothing was thrown. Without it a check that stopped working would pass
      // unnoticed.
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

// The table of the stored CREATE script.
TableStructure Golden() {
  TableStructure s;
  s.Table.Schema = "dbo";
  s.Table.Name = "t";
  s.Table.Comment = "O'Brien's table";
  s.Table.FileGroup = "FG2";
  // The MS_Description entry competes with Table.Comment, and the comment wins: the expected
  // script adds that property once, with the comment's text. Adding the same name twice would fail
  // on the server.
  s.Table.ExtendedProperties = R"({"MS_Description":"dropped","owner":"ops"})";
  TableField id = Field("id", "int", std::nullopt, false);
  id.IsIdentity = true;
  id.IdentitySeed = "100";
  id.IdentityIncrement = "1";
  id.PriPosition = 1;
  TableField a = Field("a", "nvarchar");
  // The catalogue's -1 turns into nvarchar(max); Length stays unset.
  a.CharMaxLength = -1;
  a.Comment = "O'Brien";
  TableField b = Field("b", "varbinary");
  b.CharMaxLength = -1;
  TableField c = Field("c", "int");
  c.IsComputed = true;
  c.IsPersisted = true;
  c.ComputedDefinition = "([id]*(2))";
  TableField p = Field("p", "int");
  p.Default = "((0))";
  s.Fields = {id, a, b, c, p};
  // Left without a name on purpose, so that the script has to generate UQ_t_a and write it back
  // into the record.
  TableIndex uq;
  uq.IsUnique = true;
  uq.Columns = {{.Name = "a"}};
  uq.Comment = "one a";
  s.Indexes = {uq};
  ForeignKey fk;
  fk.Name = "FK_t_parent";
  fk.Columns = {"b"};
  fk.ForeignSchemaName = "dbo";
  fk.ForeignTableName = "parent";
  fk.ForeignColumns = {"id"};
  fk.DeleteRule = "CASCADE";
  fk.UpdateRule = "NO_ACTION";
  s.ForeignKeys = {fk};
  // Both constraints are nameless and are numbered by their place in the list, CK_t_1 and CK_t_2.
  // The first clause comes with the server's outer parentheses and the second without; CREATE
  // wraps each as it stands, so the first shows a double pair.
  s.Constraints = {Constraint{.CheckClause = "([p]>=(0))"},
                   Constraint{.CheckClause = "[p]<(100)", .IsDisabled = true, .ExtendedProperties = R"({"why":"legacy"})"}};
  // The body holds two statements, which makes it a test of the batch handling: a split at each
  // semicolon would cut the trigger in two.
  s.Triggers = {Trigger{.Name = "tr_t", .IsDisabled = true, .InsertTrigger = true,
                        .Definition = "UPDATE dbo.t SET p = 1;\nUPDATE dbo.t SET p = 2;"}};
  return s;
}

// Compared character by character, final line break included. The order carries meaning: the table
// comes before everything that refers to it, GO closes the trigger's batch before DISABLE TRIGGER,
// and the descriptions come last because the index, column and constraint they name must already
// exist. Quotes inside values are doubled, as in O''Brien.
constexpr const char* kGoldenCreate = R"(CREATE TABLE [dbo].[t] (
    [id] int IDENTITY(100,1) NOT NULL,
    [a] nvarchar(max) NULL,
    [b] varbinary(max) NULL,
    [c] AS ([id]*(2)) PERSISTED,
    [p] int NULL DEFAULT ((0)),
    CONSTRAINT [PK_t] PRIMARY KEY ([id])
) ON [FG2];
CREATE UNIQUE NONCLUSTERED INDEX [UQ_t_a] ON [dbo].[t] ([a]);
ALTER TABLE [dbo].[t] ADD CONSTRAINT [FK_t_parent] FOREIGN KEY ([b]) REFERENCES [dbo].[parent] ([id]) ON DELETE CASCADE;
ALTER TABLE [dbo].[t] ADD CONSTRAINT [CK_t_1] CHECK (([p]>=(0)));
ALTER TABLE [dbo].[t] WITH NOCHECK ADD CONSTRAINT [CK_t_2] CHECK ([p]<(100));
CREATE TRIGGER [dbo].[tr_t]
ON [dbo].[t]
AFTER INSERT
AS
UPDATE dbo.t SET p = 1;
UPDATE dbo.t SET p = 2;
GO
DISABLE TRIGGER [tr_t] ON [dbo].[t];
EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'O''Brien''s table', @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't';
EXEC sp_addextendedproperty @name = N'owner', @value = N'ops', @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't';
EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'O''Brien', @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'COLUMN', @level2name = N'a';
EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'one a', @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'INDEX', @level2name = N'UQ_t_a';
EXEC sp_addextendedproperty @name = N'why', @value = N'legacy', @level0type = N'SCHEMA', @level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'CONSTRAINT', @level2name = N'CK_t_2';
)";

class SqlServerTableScriptTest : public ::testing::Test {
 protected:
  // The create functions take an executor and read nothing: a script
  // without rules answers any statement with an error.
  static void SetUpTestSuite() {
    // The suite set-up runs before the first fixture object is built, and it has to, since the
    // member initialisers below already open the connection. The script is stored under ddl.test,
    // the host the connection string names.
    mapper::RegisterSqlServerMapper();
    sqlx::scripted::ScriptedDriver::RegisterSqlServer();
    sqlx::scripted::ScriptedDriver::SetScript("ddl.test", R"({"rules": []})");
  }
  // Members are initialised in the order they are declared, and the executor is made from db, so
  // db must stay above ex.
  std::shared_ptr<sqlx::DB> db = sqlx::DB::Open("sqlserver", "sqlserver://sa:pw@ddl.test:1433?encrypt=disable");
  std::unique_ptr<Executor> ex = sqlx::NewExecutor(db, Context());
  Version v = Version::Parse("15.0.2000");
  // Takes the record by reference, so the caller can see the names the script wrote into it.
  std::string Create(TableStructure& s, bool withSchema = true) {
    return GetCreateTableDDL(*ex, withSchema, DBType::SqlServer, v, s);
  }
  // Takes the edited record by value, because the generator may write names into it, and the
  // caller's copy stays as it was.
  std::string Update(const TableStructure& before, TableStructure now, bool skipReseed = false) {
    return GetUpdateTableDDL(true, skipReseed, DBType::SqlServer, v, before, now);
  }
};

TEST_F(SqlServerTableScriptTest, GoldenCreateScript) {
  TableStructure s = Golden();
  EXPECT_EQ(Create(s), kGoldenCreate);
  // The generated names are the record's now.
  EXPECT_EQ(s.Indexes[0].Name, "UQ_t_a");
  EXPECT_EQ(s.Constraints[1].Name, "CK_t_2");
  // The script splits into the statements it was built from: the trigger's
  // two statements are one batch.
  auto statements = sqlutil::GetInstance(DBType::SqlServer)->Split(kGoldenCreate);
  // Twelve is the table, the index, the foreign key, two checks, the trigger, its DISABLE and five
  // property calls. GO separates batches and is not counted as a statement.
  ASSERT_EQ(statements.size(), 12u);
  // Position 5 follows the table, the index, the foreign key and the two checks. Finding the
  // second UPDATE in the same element shows that the body was not cut.
  EXPECT_EQ(statements[5].rfind("CREATE TRIGGER [dbo].[tr_t]", 0), 0u);
  EXPECT_NE(statements[5].find("SET p = 2"), std::string::npos);
  EXPECT_EQ(statements[6], "DISABLE TRIGGER [tr_t] ON [dbo].[t]");

  TableStructure bare = Golden();
  std::string noSchema = Create(bare, false);
  EXPECT_EQ(noSchema.rfind("CREATE TABLE [t] (\n", 0), 0u);
  EXPECT_NE(noSchema.find("ALTER TABLE [t] ADD CONSTRAINT [CK_t_1] CHECK"), std::string::npos);
  EXPECT_NE(noSchema.find("CREATE TRIGGER [tr_t]\nON [t]\n"), std::string::npos);
  // The index statement still carries the schema although withSchema is false, unlike the table,
  // the checks and the trigger.
  EXPECT_NE(noSchema.find("CREATE UNIQUE NONCLUSTERED INDEX [UQ_t_a] ON [dbo].[t]"), std::string::npos);
  TableStructure blank = Golden();
  // The property calls name the schema as their level 0 object, so a blank schema leaves them all
  // out, even with withSchema set.
  blank.Table.Schema = "";
  EXPECT_EQ(Create(blank).find("sp_addextendedproperty"), std::string::npos);
}

// Each case: an edit of the server's record, the script it gives.
TEST_F(SqlServerTableScriptTest, Alterations) {
  TableStructure server = Golden();
  (void)Create(server);  // named as the server names them
  // OldName ties an edited item to the one on the server. It is copied after the CREATE call
  // because some names were blank before it. A case that then changes Name alone is a rename, and
  // the old name is the one dropped.
  for (auto& i : server.Indexes) i.OldName = i.Name;
  for (auto& k : server.ForeignKeys) k.OldName = k.Name;
  for (auto& c : server.Constraints) c.OldName = c.Name;
  for (auto& t : server.Triggers) t.OldName = t.Name;
  server.Table.OldName = server.Table.Name;
  server.Table.OldSchema = server.Table.Schema;
  // The alteration script needs the constraint's name to drop the primary key.
  server.PriKeyName = "PK_t";
  // This is the name the expected DROP CONSTRAINT statements use for the default of p. The default
  // is added again without a name, so the server then picks one.
  server.Fields[4].DefaultConstraintName = "DF_c";
  // The text has three slots, filled in order: the action, the property name and the optional
  // value clause.
  const std::string desc = "EXEC sp_%sextendedproperty @name = N'%s'%s, @level0type = N'SCHEMA', @level0name = "
                           "N'dbo', @level1type = N'TABLE', @level1name = N't'";
  auto prop = [&](const char* act, const char* name, const char* value) {
    // A null value leaves @value out altogether, since dropping a property takes none.
    std::string v = value ? std::string(", @value = N'") + value + "'" : "";
    std::string out = desc;
    // Each search finds the first slot still open, so the three replacements must run in this
    // order, and no inserted text may itself contain %s.
    out.replace(out.find("%s"), 2, act);
    out.replace(out.find("%s"), 2, name);
    out.replace(out.find("%s"), 2, v);
    return out + ";\n";
  };
  struct Case {
    const char* what;
    std::function<void(TableStructure&)> edit;
    std::string want;
  };
  // What depends on an altered column goes first and comes back after. With p changed to bigint,
  // DF_c is dropped, the column altered and ((0)) added again. A recreated index gets its
  // description again, since the server drops it along with the index. The current identity value
  // +0100 is written as the number 100. A filegroup change yields comment lines alone.
  const Case cases[] = {
      {"identical", [](TableStructure&) {}, ""},
      {"table and column renamed",
       [](TableStructure& s) {
         // The table is renamed first, so the column's rename must address it by the new name,
         // [dbo].[u].[p].
         s.Table.Name = "u";
         s.Fields[4].Name = "q";
       },
       "EXEC sp_rename '[dbo].[t]', 'u', 'OBJECT';\nEXEC sp_rename '[dbo].[u].[p]', 'q', 'COLUMN';\n"},
      {"default", [](TableStructure& s) { s.Fields[4].Default = "((1))"; },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [DF_c];\nALTER TABLE [dbo].[t] ADD DEFAULT ((1)) FOR [p];\n"},
      {"type under a default", [](TableStructure& s) { s.Fields[4].FieldType = "bigint"; },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [DF_c];\nALTER TABLE [dbo].[t] ALTER COLUMN [p] bigint NULL;\n"
       "ALTER TABLE [dbo].[t] ADD DEFAULT ((0)) FOR [p];\n"},
      {"key widened",
       [](TableStructure& s) {
         // A primary key column cannot be nullable, so p becomes NOT NULL before the wider key is
         // created. The old key is dropped only after that, as its own column id is not altered.
         s.Fields[4].Nullable = false;
         s.Fields[4].PriPosition = 2;
       },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [DF_c];\nALTER TABLE [dbo].[t] ALTER COLUMN [p] int NOT NULL;\n"
       "ALTER TABLE [dbo].[t] ADD DEFAULT ((0)) FOR [p];\nALTER TABLE [dbo].[t] DROP CONSTRAINT [PK_t];\n"
       "ALTER TABLE [dbo].[t] ADD CONSTRAINT [PK_t] PRIMARY KEY ([id], [p]);\n"},
      {"column under the key and an index altered",
       [](TableStructure& s) { s.Fields[0].FieldType = "bigint"; s.Fields[1].FieldType = "nvarchar"; s.Fields[1].CharMaxLength = 40; s.Fields[1].Length = 20; },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [PK_t];\nDROP INDEX [UQ_t_a] ON [dbo].[t];\n"
       "ALTER TABLE [dbo].[t] ALTER COLUMN [id] bigint NOT NULL;\nALTER TABLE [dbo].[t] ALTER COLUMN [a] nvarchar(20) NULL;\n"
       "ALTER TABLE [dbo].[t] ADD CONSTRAINT [PK_t] PRIMARY KEY ([id]);\n"
       "CREATE UNIQUE NONCLUSTERED INDEX [UQ_t_a] ON [dbo].[t] ([a]);\n"
       "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'one a', @level0type = N'SCHEMA', "
       "@level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'INDEX', @level2name = "
       "N'UQ_t_a';\n"},
      {"column dropped and a key", [](TableStructure& s) { s.Fields.erase(s.Fields.begin() + 4); s.ForeignKeys.clear(); },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [DF_c];\nALTER TABLE [dbo].[t] DROP COLUMN [p];\n"
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [FK_t_parent];\n"},
      {"key column altered",
       [](TableStructure& s) {
         // The foreign key itself is unchanged, but it holds b, so it is dropped before the ALTER
         // and created again after it. CharMaxLength is set as well because Golden left it at -1,
         // which is written as max.
         s.Fields[2].Length = 16;
         s.Fields[2].CharMaxLength = 16;
       },
       "ALTER TABLE [dbo].[t] DROP CONSTRAINT [FK_t_parent];\nALTER TABLE [dbo].[t] ALTER COLUMN [b] varbinary(16) "
       "NULL;\nALTER TABLE [dbo].[t] ADD CONSTRAINT [FK_t_parent] FOREIGN KEY ([b]) REFERENCES [dbo].[parent] ([id]) "
       "ON DELETE CASCADE;\n"},
      {"reseed", [](TableStructure& s) { s.Fields[0].IdentityCurrentValue = "+0100"; },
       "DBCC CHECKIDENT ('[dbo].[t]', RESEED, 100);\n"},
      {"index renamed", [](TableStructure& s) { s.Indexes[0].Name = "ix2"; },
       "DROP INDEX [UQ_t_a] ON [dbo].[t];\nCREATE UNIQUE NONCLUSTERED INDEX [ix2] ON [dbo].[t] ([a]);\n"
       "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N'one a', @level0type = N'SCHEMA', "
       "@level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'INDEX', @level2name = "
       "N'ix2';\n"},
      {"key disabled", [](TableStructure& s) { s.ForeignKeys[0].IsDisabled = true; },
       "ALTER TABLE [dbo].[t] NOCHECK CONSTRAINT [FK_t_parent];\n"},
      {"check as the server writes it", [](TableStructure& s) { s.Constraints[0].CheckClause = "[p]>=(0)"; }, ""},
      {"trigger renamed", [](TableStructure& s) { s.Triggers[0].Name = "tr2"; },
       "DROP TRIGGER [dbo].[tr_t];\nCREATE TRIGGER [dbo].[tr2]\nON [dbo].[t]\nAFTER INSERT\nAS\n"
       "UPDATE dbo.t SET p = 1;\nUPDATE dbo.t SET p = 2;\nGO\nDISABLE TRIGGER [tr2] ON [dbo].[t];\n"},
      {"table properties", [](TableStructure& s) { s.Table.ExtendedProperties = R"({"a":"3","c":"4"})"; },
       ""},
      {"filegroup", [](TableStructure& s) { s.Table.FileGroup = "FG3"; },
       "-- Note: moving a table to another filegroup requires rebuilding its clustered index or the table\n"
       "-- Target filegroup: FG3\n-- Example: CREATE CLUSTERED INDEX [PK_Name] ON [dbo].[t] ([PrimaryKeyColumn]) "
       "WITH (DROP_EXISTING = ON) ON [FG3];\n"},
      {"column comment changed", [](TableStructure& s) { s.Fields[1].Comment = "new"; s.Fields[2].Comment = "b"; s.Fields[1].Comment = "new"; },
       "EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N'new', @level0type = N'SCHEMA', "
       "@level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'COLUMN', @level2name = "
       "N'a';\nEXEC sp_addextendedproperty @name = N'MS_Description', @value = N'b', @level0type = N'SCHEMA', "
       "@level0name = N'dbo', @level1type = N'TABLE', @level1name = N't', @level2type = N'COLUMN', @level2name = "
       "N'b';\n"},
      {"column comment cleared", [](TableStructure& s) { s.Fields[1].Comment = std::nullopt; },
       "EXEC sp_dropextendedproperty @name = N'MS_Description', @level0type = N'SCHEMA', @level0name = N'dbo', "
       "@level1type = N'TABLE', @level1name = N't', @level2type = N'COLUMN', @level2name = N'a';\n"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the server's record, so the difference between the two is
    // that one edit.
    TableStructure now = server;
    c.edit(now);
    std::string want = c.want;
    // This case needs another starting record than the rest, and it is picked out by its label, so
    // the two strings must stay the same.
    if (std::string(c.what) == "table properties") {
      TableStructure before = server;
      // From a=1, b=2 to a=3, c=4: b is gone and is dropped, a differs and is updated, c is new
      // and is added. Drops come before updates and additions.
      before.Table.ExtendedProperties = R"({"a":"1","b":"2"})";
      EXPECT_EQ(Update(before, now),
                prop("drop", "b", nullptr) + prop("update", "a", "3") + prop("add", "c", "4"));
      continue;
    }
    EXPECT_EQ(Update(server, now), want) << c.what;
  }
  // The structure sync reseeds nothing.
  TableStructure now = server;
  // The same kind of edit gives a DBCC CHECKIDENT in the reseed case above; with
  // skipIdentityReseed set, the script stays empty.
  now.Fields[0].IdentityCurrentValue = "100";
  EXPECT_EQ(Update(server, now, true), "");
}

}  // namespace
}  // namespace tolvan::sqlserver::schema
