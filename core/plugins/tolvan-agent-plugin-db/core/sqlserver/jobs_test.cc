// The SQL Server movement adapters' own pieces: the identity wrapping of
// INSERTs, the export's view text and data dictionary, the names a copy
// clears, the structure sync's statements, the two-tab jobs' source check.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/structure_cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/structsync/structsync.h"

namespace tolvan::sqlserver {
namespace {

// SQL Server refuses an explicit value for an identity column unless IDENTITY_INSERT is on for the
// table, and with it on it demands such a value. A wrong answer in either direction therefore
// breaks the insert, which is why the table below holds as many traps for a false yes as for a
// false no.
TEST(SqlServerIdentityInsertTest, WrapsOnlyStatementsThatCarryTheIdentityColumn) {
  struct Case {
    const char* statement;
    const char* column;
    bool names;
  };
  // The third row pairs [ID] with id, so names compare without regard to case, and the fourth
  // shows that a column list without brackets is read too. A doubled ]] inside brackets stands for
  // one ], so [a]]id] is the single column a]id and does not count as id.
  const Case cases[] = {
      {"INSERT INTO [s].[t] ([id],[name]) VALUES (@p1,@p2)", "id", true},
      {"INSERT INTO [s].[t] ([name]) VALUES (@p1)", "id", false},
      {"INSERT INTO [s].[t] ([ID],[name]) VALUES (@p1,@p2)", "id", true},
      {"INSERT INTO [s].[t] (id, name) VALUES (1, 'x')", "id", true},
      // Names inside brackets: ")" and "," are part of a name there.
      {"INSERT INTO [s].[t(] ([a,id],[b)]) VALUES (1, 2)", "id", false},
      {"INSERT INTO [s].[t] ([a]]id],[id]) VALUES (1, 2)", "id", true},
      {"INSERT INTO [s].[t] ([a]]id]) VALUES (1)", "a]id", true},
      // The VALUES list is not the column list.
      {"INSERT INTO [s].[t] VALUES (1, 'id')", "id", false},
      {"INSERT INTO [s].[t] ([id]) VALUES (1)", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(schema::InsertNamesColumn(c.statement, c.column), c.names) << c.statement;
  // The same table is tried three ways: the identity column is listed, it is left out, and the
  // table has none. Only the first may change the statement.
  const std::string with = "INSERT INTO [s].[t] ([id],[name]) VALUES (1, 'a')";
  EXPECT_EQ(schema::WrapIdentityInsert("[s].[t]", "id", with), schema::IdentityInsertBatch("[s].[t]", with));
  const std::string without = "INSERT INTO [s].[t] ([name]) VALUES ('a')";
  EXPECT_EQ(schema::WrapIdentityInsert("[s].[t]", "id", without), without);
  // An empty column name means that no identity column is known. The statement comes back
  // unchanged although it lists [id], so the decision rests on the column passed in and not on the
  // statement alone.
  EXPECT_EQ(schema::WrapIdentityInsert("[s].[t]", "", with), with);
}

// The cache takes the lookup as a callback and runs it only when it holds no answer for the table.
// The counter shows when the callback really ran, which the returned names alone could not tell.
TEST(SqlServerIdentityInsertTest, EachTableIsAskedOnceAndAFailureIsAskedAgain) {
  schema::IdentityCache cache;
  int asked = 0;
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which does not fit a lookup that gives a string.
  auto failing = [&]() -> std::string {
    asked++;
    throw std::runtime_error("denied");
  };
  EXPECT_EQ(cache.Column("dbo.t", failing), "");
  EXPECT_EQ(cache.Column("dbo.t", failing), "");
  // Both calls reached the callback. The exception is turned into an empty name for the caller,
  // but that empty name is not kept as the table's answer.
  EXPECT_EQ(asked, 2);
  // A passing failure does not leave the table's inserts unwrapped for the job.
  EXPECT_EQ(cache.Column("dbo.t", [&] { asked++; return std::string("id"); }), "id");
  // The failing lookup is passed on purpose: a stored answer must come back without the callback
  // being run, so the count stays at 3.
  EXPECT_EQ(cache.Column("dbo.t", failing), "id");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(cache.Column("dbo.u", [&] { asked++; return std::string("id"); }), "id");
  // The second lookup would answer "other"; getting "id" proves that the first answer for dbo.u is
  // the one in use.
  EXPECT_EQ(cache.Column("dbo.u", [&] { asked++; return std::string("other"); }), "id");
  // Two failures and one success for dbo.t and one success for dbo.u make 4. The answer held for
  // dbo.t did not serve dbo.u, so entries are kept by table name.
  EXPECT_EQ(asked, 4);
}

TEST(SqlServerExportTest, ViewTextEndsInOneGo) {
  mapper::RegisterSqlServerMapper();
  // The view's body runs to the end of its batch: the text ends in one GO
  // line, whatever the query ends with.
  for (const char* sql : {"SELECT 1 AS x", "SELECT 1 AS ago", "SELECT 1 AS x\nGo", "SELECT 1 AS x;\r\n\t "}) {
    schema::TableView v;
    v.Schema = "s";
    v.Name = "v";
    v.OldName = "v";
    v.Sql = sql;
    exports::SqlServerViewExportProvider p(v);
    std::string text = p.GenDDLSql(false);
    // This has to be an ASSERT: on a shorter text size() - 3 would wrap round to a huge offset and
    // substr would throw, where the ASSERT leaves the test with a plain failure.
    ASSERT_GE(text.size(), 3u);
    // The query ending in "ago" has the letters of the separator at its end but no separator line,
    // so it must still get its own GO line. The query that ends in a line "Go" shows that a
    // separator may already be there in another case.
    EXPECT_EQ(text.substr(text.size() - 3), "\nGO") << sql << ": " << text;
    EXPECT_EQ(text.find("GO\nGO"), std::string::npos) << text;
    EXPECT_EQ(text.find("GO\r\nGO"), std::string::npos) << text;
    // Position 0 means that nothing, not even a blank line or a USE, comes before CREATE VIEW,
    // which SQL Server wants as the first statement of its batch.
    EXPECT_EQ(text.find("CREATE VIEW [s].[v]"), 0u) << text;
    EXPECT_EQ(p.GetName(), "s.v");
  }
  schema::Schema s;
  // A closing bracket in a name is doubled inside the quoting, so a]b has to come out as [a]]b].
  s.Name = "a]b";
  EXPECT_EQ(exports::SqlServerSchemaExportProvider(s).GenDDLSql(true), "CREATE SCHEMA [a]]b];\r\n");
}

TEST(SqlServerExportTest, DictionaryColumnsAndRows) {
  std::vector<std::string> names;
  // Name and width are joined into one string per column, so a single comparison covers names,
  // widths and order. The cast makes the width print as a whole number.
  for (auto& c : exports::SqlServerDictCols()) names.push_back(c.Name + ":" + std::to_string(int(c.Width)));
  EXPECT_EQ(names, (std::vector<std::string>{"PriKey:10", "Name:30", "FullType:20", "Length:10", "Scala:10",
                                             "Nullable:10", "Default:20", "Comment:40"}));
  auto key = std::make_shared<schema::TableField>();
  key->Name = "id";
  key->FieldType = "decimal";
  // The position in the primary key is what fills the first cell, "1" here. The second field sets
  // none, and its cell stays empty.
  key->PriPosition = 1;
  // Length and scale are set on this field only. The expected rows show "10" and "2" for it and
  // empty cells for the other field, so an unset number is not printed as 0.
  key->Length = 10;
  key->Scala = 2;
  auto plain = std::make_shared<schema::TableField>();
  plain->Name = "note";
  plain->FieldType = "nvarchar";
  plain->Nullable = true;
  plain->Default = "N'x'";
  plain->Comment = "a note";
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> errors;
  exports::SqlServerDictRows(
      {key, plain}, Context(), false, [&](int64_t, const std::vector<std::string>& v) { rows.push_back(v); }, nullptr,
      [&](const std::exception& e) { errors.push_back(e.what()); });
  // Failures arrive through the callback and not as a thrown exception, so they have to be checked
  // apart from the rows.
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1", "id", "decimal", "10", "2", "No", "", ""},
                                                         {"", "note", "nvarchar", "", "", "Yes", "N'x'", "a note"}}));
  // The context is canceled before the call, so the outcome depends on no timing. The run must
  // report exactly one error, "canceled"; the row callback ignores its input, so nothing is
  // claimed about rows.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  errors.clear();
  exports::SqlServerDictRows({key}, ctx, false, [&](int64_t, const std::vector<std::string>&) {}, nullptr,
                             [&](const std::exception& e) { errors.push_back(e.what()); });
  EXPECT_EQ(errors, std::vector<std::string>{"canceled"});
}

// Constraint names are unique within a schema in SQL Server, so a copy beside its source cannot
// reuse them. An emptied name leaves the naming to whatever builds the copy.
TEST(SqlServerCopyTest, NamesACopyBuildsAnew) {
  schema::TableStructure s;
  s.PriKeyName = "PK_src";
  schema::TableIndex plain, unique, primary;
  plain.Name = "IX_a";
  unique.Name = "UQ_b";
  unique.IsUnique = true;
  primary.Name = "PK_idx";
  primary.IsPrimary = true;
  // The order matters to the checks below, which find the plain, the unique and the primary index
  // at 0, 1 and 2.
  s.Indexes = {plain, unique, primary};
  s.ForeignKeys.resize(1);
  s.ForeignKeys[0].Name = "FK_x";
  s.Constraints.resize(1);
  s.Constraints[0].Name = "CK_x";
  s.Triggers.resize(1);
  s.Triggers[0].Name = "TR_x";
  schema::ClearCopiedNames(s);
  EXPECT_EQ(s.PriKeyName, "");
  EXPECT_EQ(s.Indexes[0].Name, "");
  // Only the plain index loses its name. The unique and the primary one keep theirs, even though
  // the key's own name in PriKeyName is cleared.
  EXPECT_EQ(s.Indexes[1].Name, "UQ_b");
  EXPECT_EQ(s.Indexes[2].Name, "PK_idx");
  EXPECT_EQ(s.ForeignKeys[0].Name, "");
  EXPECT_EQ(s.Constraints[0].Name, "");
  EXPECT_EQ(s.Triggers[0].Name, "");
}

// Builds a field whose old and new names agree, so that a comparison sees no rename. A key of 0
// leaves the key position unset instead of storing 0.
schema::TableField Field(const std::string& name, const std::string& type, int key = 0, bool identity = false) {
  schema::TableField f;
  f.Name = f.OldName = name;
  f.FieldType = type;
  if (key) f.PriPosition = key;
  f.IsIdentity = identity;
  return f;
}

TEST(SqlServerStructSyncTest, ScriptsTurnTheTargetIntoTheSource) {
  mapper::RegisterSqlServerMapper();
  schema::TableSummary t, old, upper;
  t.Name = "t";
  old.Name = "old_t";
  // The null first argument shows that these checks need no live connection: the answers come from
  // the table list given here and from the structures passed to the diff calls.
  structsync::SqlServerStructSyncProvider target(nullptr, "shop", "sales", {t, old}, DBType::SqlServer,
                                                 Version::Parse("15.0.2000"));
  EXPECT_EQ(target.GetTables(), (std::vector<std::string>{"t", "old_t"}));
  EXPECT_TRUE(target.HasTable("t"));
  // Table names are matched exactly, case included, whatever the collation of a real database
  // would say.
  EXPECT_FALSE(target.HasTable("T"));
  EXPECT_EQ(target.GetDeleteTable("old_t"), "DROP TABLE [sales].[old_t]");
  // The name a]b is not in the list given to the provider. The statement is built from the name
  // alone, without a lookup, and quotes it under the target's schema.
  EXPECT_EQ(target.GetDeleteTable("a]b"), "DROP TABLE [sales].[a]]b]");
  EXPECT_EQ(target.GetDBType(), DBType::SqlServer);

  // The source's t (in dbo) has another identity value and one more column.
  schema::TableStructure source, current;
  source.Table.Schema = "dbo";
  source.Table.Name = source.Table.OldName = "t";
  source.Fields = {Field("id", "int", 1, true), Field("note", "nvarchar")};
  // The two sides differ in their current identity value, 500 against 3. This must not lead to a
  // reseed in the script, since a structure sync moves no rows.
  source.Fields[0].IdentityCurrentValue = "500";
  source.Fields[1].Length = 50;
  current.Table.Schema = "sales";
  current.Table.Name = current.Table.OldName = "t";
  current.Fields = {Field("id", "int", 1, true)};
  current.Fields[0].IdentityCurrentValue = "3";
  // Both parts are joined before the checks, so an unwanted statement is found whichever of the
  // two calls produced it.
  const std::string script = target.DiffTable(source, current) + target.DiffTableExtra(source, current);
  EXPECT_NE(script.find("ALTER TABLE [sales].[t] ADD [note]"), std::string::npos) << script;
  EXPECT_EQ(script.find("CHECKIDENT"), std::string::npos) << script;
  // The source lives in dbo and the target in sales; a trace of [dbo] would mean a statement aimed
  // at the source's schema.
  EXPECT_EQ(script.find("[dbo]"), std::string::npos) << script;
  // The caller's structure stays in its own schema.
  EXPECT_EQ(source.Table.Schema, "dbo");
}

TEST(SqlServerJobsTest, TwoTabJobsTakeASqlServerSourceOnly) {
  EXPECT_NO_THROW(RequireSqlServerSource(DBType::SqlServer));
  for (DBType other : {DBType::MySQL, DBType::PostgreSQL, DBType::SQLITE}) {
    try {
      RequireSqlServerSource(other);
      // Reached only when the call above did not throw. It records the failure and lets the loop
      // go on to the remaining types.
      ADD_FAILURE() << "accepted " << int(other);
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("is not supported by this tab"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tolvan::sqlserver
