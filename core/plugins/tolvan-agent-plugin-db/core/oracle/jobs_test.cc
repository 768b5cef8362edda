// The Oracle and DM data movement providers and the tab's job channels: the
// names and texts a copy or a structure sync writes, the data dictionary,
// the whole-schema export over dictionary rows the scripted stand-in server
// answers with, and the channels driven by the page client.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/test_sink.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/structsync/structsync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/tab_testing.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::oracle {
namespace {

using json = nlohmann::json;
using common::DBType;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;

// The version for the providers and DDL calls that the tests make directly. With it the column
// reads are the statements scripted below as kColumns12 and kColumnsIn12, so changing it can mean
// changing those rules too.
const common::Version v19("19.0.0");

// Builds a column whose old and new names agree, so it does not look renamed. The full type is
// just the bare type; a test that needs "NUMBER(10,2)" or a length sets it afterwards.
schema::TableField Field(const std::string& name, const std::string& type, std::optional<int64_t> key = std::nullopt) {
  schema::TableField f;
  f.Name = f.OldName = name;
  f.FieldType = type;
  f.FullType = type;
  // Tests whether a key position was given, not its value. Field("ID", "NUMBER", 1) is not
  // nullable with position 1, while Field("NAME", "VARCHAR2") is nullable and has no position.
  f.Nullable = !key;
  f.PriPosition = key;
  return f;
}

// A table of schema owner: ID key, NAME with an index, a named and a
// server-named check, a unique constraint, a key to T2 and a trigger.
schema::TableStructure Structure(const std::string& owner, const std::string& table) {
  schema::TableStructure s;
  s.Table.Schema = owner;
  s.Table.Name = s.Table.OldName = table;
  auto id = Field("ID", "NUMBER", 1);
  // This flag is what the dialect test turns into GENERATED ALWAYS AS IDENTITY for Oracle and
  // IDENTITY(1, 1) for DM.
  id.Identity = "YES";
  s.Fields = {id, Field("NAME", "VARCHAR2")};
  s.Fields[1].Length = "40";
  // NAME takes order 1, and the sync test gives the column it appends order 2, so the new column
  // follows the existing ones.
  s.Fields[1].Order = 1;
  schema::Index x;
  x.Name = x.OldName = "IX_NAME";
  x.Type = "BTREE";
  x.Fields = {{"NAME", "", 1}};
  s.Indexes = {x};
  schema::CheckConstraint named, generated;
  named.Name = named.OldName = "NAME_NOT_EMPTY";
  named.CheckClause = "NAME <> ' '";
  generated.Name = generated.OldName = "SYS_C0042";
  generated.CheckClause = "ID > 0";
  // Marks SYS_C0042 as a name the server chose. A copy then writes this check without a CONSTRAINT
  // name, while the other check becomes CK_T_copy1_1; the generated one does not use up a number
  // of its own in what the tests expect.
  generated.GeneratedName = true;
  named.Enabled = generated.Enabled = named.Validated = generated.Validated = true;
  s.Constraints = {named, generated};
  schema::UniqueConstraint u;
  u.Name = u.OldName = "NAME_UNIQUE";
  u.Columns = {"NAME"};
  u.Enabled = u.Validated = true;
  s.UniqueConstraints = {u};
  schema::ForeignKey k;
  k.Name = k.OldName = "T_T2_FK";
  // The key stays inside the table's own schema. That lets the tests demand a bare REFERENCES
  // "T2", which resolves in whatever schema the statement runs in.
  k.ReferencedSchema = owner;
  k.ReferencedTable = "T2";
  k.Columns = {"ID"};
  k.ReferencedColumns = {"ID"};
  s.ForeignKeys = {k};
  schema::TriggerItem t;
  t.Name = t.OldName = "T_BI";
  t.Schema = owner;
  t.Table = table;
  t.TriggerType = "BEFORE EACH ROW";
  t.TriggeringEvent = "INSERT";
  t.Enabled = true;
  t.TriggerBody = ":NEW.NAME := TRIM(:NEW.NAME);";
  s.Triggers = {t};
  return s;
}

// A plain, case-sensitive substring search. An empty part is found in any text, so a check with
// one would prove nothing.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OracleProviders : public ::testing::Test {
 protected:
  // The helper is registered once for the suite, ahead of the first test that writes statements.
  static void SetUpTestSuite() { mapper::RegisterOracleDbUtil(); }
};

// A copy into the source's own schema derives every name that lives in the
// schema from the copy's table; into another schema the names are kept.
TEST_F(OracleProviders, ACopyInItsOwnSchemaDerivesItsNamesFromTheCopy) {
  // The flag says that the copy stays in the source's schema, which makes the names derived, and
  // 30 is the length limit for a derived name.
  auto same = datatransfer::CopiedStructure(Structure("A", "T"), "T_copy1", true, 30);
  // The DDL comes in two halves. The main one holds the columns, the key, the checks and the
  // unique constraint; the extra one holds the index, the foreign key and the trigger. An absence
  // is therefore checked on both joined together.
  const std::string main = schema::GetCreateTableMainDDL(false, DBType::Oracle, same, v19);
  const std::string extra = schema::GetCreateTableExtraDDL(false, same, v19, DBType::Oracle);
  EXPECT_TRUE(Has(main, "CREATE TABLE \"T_copy1\"\n(")) << main;
  // The source's owner must not survive into the copy. The statements rely on the connection's
  // current schema instead of a qualified name.
  EXPECT_FALSE(Has(main + extra, "\"A\"")) << main << extra;
  EXPECT_TRUE(Has(main, "CONSTRAINT \"CK_T_copy1_1\" CHECK (NAME <> ' ')")) << main;
  EXPECT_TRUE(Has(main, "CHECK (ID > 0)")) << main;  // the server names it again
  EXPECT_TRUE(Has(main, "CONSTRAINT \"UK_T_copy1_1\" UNIQUE (\"NAME\")")) << main;
  EXPECT_TRUE(Has(main, "T_copy1_pk")) << main;
  EXPECT_TRUE(Has(extra, "CREATE INDEX \"IDX_T_copy1_NAME\" ON \"T_copy1\" (\"NAME\")")) << extra;
  EXPECT_TRUE(
      Has(extra, "ALTER TABLE \"T_copy1\" ADD CONSTRAINT \"FK_T_copy1_1\" FOREIGN KEY (\"ID\") REFERENCES \"T2\""))
      << extra;
  EXPECT_TRUE(Has(extra, "CREATE OR REPLACE TRIGGER \"TRG_T_copy1_1\"\nBEFORE INSERT ON \"T_copy1\"")) << extra;
  // Oracle keeps constraint, index and trigger names unique within a schema, so one old name left
  // in either half would collide with the source table's own object.
  for (const char* kept : {"IX_NAME", "NAME_NOT_EMPTY", "NAME_UNIQUE", "T_T2_FK", "T_BI"})
    EXPECT_FALSE(Has(main + extra, kept)) << kept;

  // With the flag off nothing can collide with the source, so the five names must come through
  // unchanged even though the owner is dropped.
  auto other = datatransfer::CopiedStructure(Structure("A", "T"), "T", false, 30);
  const std::string otherText = schema::GetCreateTableDDL(false, DBType::Oracle, other, v19);
  for (const char* kept : {"\"IX_NAME\"", "\"NAME_NOT_EMPTY\"", "\"NAME_UNIQUE\"", "\"T_T2_FK\"", "\"T_BI\""})
    EXPECT_TRUE(Has(otherText, kept)) << kept << "\n" << otherText;
  EXPECT_FALSE(Has(otherText, "\"A\"")) << otherText;

  // The table part is cut so that the number stays within the limit.
  auto longName = datatransfer::CopiedStructure(Structure("A", "T"), std::string(40, 'L') + "_copy1", true, 30);
  // The prefix, the table part and the number must fit 30 characters: "CK_" takes 3 and "_1" takes
  // 2, which leaves 25 of the 40 L's. The cut also removes "_copy1" from the name.
  EXPECT_EQ(longName.Constraints[0].Name, "CK_" + std::string(25, 'L') + "_1");
  // The prefix "TRG_" is one character longer, so only 24 L's remain: 4 + 24 + 2 = 30.
  EXPECT_EQ(longName.Triggers[0].Name, "TRG_" + std::string(24, 'L') + "_1");
}

// One copied structure is rendered twice with the same version, so the identity clause can differ
// through the dialect argument alone.
TEST_F(OracleProviders, ACopyIsWrittenInTheTargetsDialect) {
  // With a limit of 128 no name in this structure comes near being cut, which keeps shortening out
  // of this test.
  auto s = datatransfer::CopiedStructure(Structure("A", "T"), "T_copy1", true, 128);
  EXPECT_TRUE(Has(schema::GetCreateTableMainDDL(false, DBType::Dameng, s, v19), "\"ID\" NUMBER IDENTITY(1, 1)"));
  EXPECT_TRUE(
      Has(schema::GetCreateTableMainDDL(false, DBType::Oracle, s, v19), "\"ID\" NUMBER GENERATED ALWAYS AS IDENTITY"));
}

// SRC's table moved into DST: every statement names DST, a key to SRC.T2
// references DST's T2, creations are unqualified, drops name DST.
TEST_F(OracleProviders, StructureSyncStatementsNameTheTargetSchemaOnly) {
  schema::TableSummary t, x;
  t.Schema = x.Schema = "DST";
  t.Name = "T";
  x.Name = "X";
  // The provider gets a null database and a ready table list. The calls below work from that list
  // and the structures passed in, so no server is needed.
  structsync::OracleStructSyncProvider dst(nullptr, "DST", {t, x}, DBType::Oracle, v19);
  EXPECT_EQ(dst.GetTables(), (std::vector<std::string>{"T", "X"}));
  EXPECT_TRUE(dst.HasTable("X"));
  // Membership is answered from the list given at construction; a table outside it counts as
  // absent.
  EXPECT_FALSE(dst.HasTable("T_LATER"));
  EXPECT_EQ(dst.GetDeleteTable("X"), "DROP TABLE \"DST\".\"X\"");
  // The embedded quote would close the quoted identifier early and turn the rest into part of the
  // DROP statement, so the call must throw and return no text.
  EXPECT_THROW(dst.GetDeleteTable("X\" CASCADE CONSTRAINTS --"), Error);
  EXPECT_EQ(dst.GetDBType(), DBType::Oracle);

  auto source = Structure("SRC", "T");
  auto target = Structure("DST", "T");
  // Three real differences are set up: the source gains a column, and the target loses its foreign
  // key and its trigger. The owners differ as well, SRC against DST, and that must not count as a
  // change.
  source.Fields.push_back(Field("EXTRA", "DATE"));
  source.Fields.back().Order = 2;
  target.ForeignKeys.clear();
  target.Triggers.clear();
  // The column change comes from the first call, the key and the trigger from the second or the
  // first; joining them keeps the checks independent of which half carries a statement.
  const std::string diff = dst.DiffTable(source, target) + dst.DiffTableExtra(source, target);
  // Oracle accepts an added column with or without parentheses, so both spellings pass.
  EXPECT_TRUE(Has(diff, "ALTER TABLE \"DST\".\"T\" ADD (\"EXTRA\" DATE)") ||
              Has(diff, "ALTER TABLE \"DST\".\"T\" ADD \"EXTRA\" DATE"))
      << diff;
  // The reference is left unqualified, so it resolves to DST's T2 only when the statement runs
  // with DST as the current schema.
  EXPECT_TRUE(Has(diff, "REFERENCES \"T2\"")) << diff;
  EXPECT_TRUE(Has(diff, "TRIGGER \"DST\".\"T_BI\"")) << diff;
  EXPECT_FALSE(Has(diff, "SRC")) << diff;

  // A creation names neither schema. Unlike the changes above, which spell out DST, it depends
  // entirely on the connection it runs on.
  const std::string created = dst.GetCreateTable(source) + dst.GetCreateTableExtra(source);
  EXPECT_TRUE(Has(created, "CREATE TABLE \"T\"\n(")) << created;
  EXPECT_TRUE(Has(created, "REFERENCES \"T2\"")) << created;
  EXPECT_FALSE(Has(created, "SRC")) << created;
  EXPECT_FALSE(Has(created, "\"DST\"")) << created;
  // Identical tables give nothing to run.
  EXPECT_EQ(dst.DiffTable(target, target) + dst.DiffTableExtra(target, target), "");
}

TEST_F(OracleProviders, TableExportStatementEndsAndTheDataDictionary) {
  // A statement without an end gets one, an ended one is not ended twice, and an empty text stays
  // empty, since a lone ";" would be an empty statement in the script.
  struct Case {
    std::string ddl, want;
  } cases[] = {{"CREATE TABLE \"T\"", "CREATE TABLE \"T\";"},
               {"COMMENT ON TABLE \"T\" IS 'x';", "COMMENT ON TABLE \"T\" IS 'x';"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(exports::Terminated(c.ddl), c.want) << c.ddl;

  std::vector<std::string> names;
  std::vector<double> widths;
  for (auto& c : exports::OracleDictCols()) {
    names.push_back(c.Name);
    widths.push_back(c.Width);
  }
  // This is also the cell order of the rows checked further down, so a column that moves here has
  // to move there too.
  EXPECT_EQ(names, (std::vector<std::string>{"PriKey", "Name", "FullType", "Length", "Scala", "Nullable", "Default",
                                             "Comment"}));
  // The widths are parallel to the names: PriKey has 10, Name has 30 and Comment, the last, has
  // 40.
  EXPECT_EQ(widths, (std::vector<double>{10, 30, 20, 10, 10, 10, 20, 40}));

  // ID has a value for each dictionary column. NAME leaves its key position, length, scale and
  // default unset, to show how absent values are written.
  auto id = std::make_shared<schema::TableField>(Field("ID", "NUMBER", 1));
  id->FullType = "NUMBER(10,2)";
  id->Length = "10";
  id->Scala = 2;
  id->Default = "0";
  id->Comment = "the key";
  auto name = std::make_shared<schema::TableField>(Field("NAME", "VARCHAR2"));
  name->FullType = "VARCHAR2(40)";
  name->Comment = "";
  std::vector<std::vector<std::string>> rows;
  std::vector<int64_t> progress;
  exports::OracleDictRows(
      {id, name}, Context::Background(), false,
      [&](int64_t i, const std::vector<std::string>& row) {
        // The row number counts from zero and is compared before the row is stored, so it has to
        // equal the number of rows received so far.
        EXPECT_EQ(i, static_cast<int64_t>(rows.size()));
        rows.push_back(row);
      },
      [&](int64_t total, int64_t) { progress.push_back(total); },
      [](const std::exception& e) { ADD_FAILURE() << e.what(); });
  // A fatal check, because the next lines index both rows.
  ASSERT_EQ(rows.size(), 2u);
  // Traced for ID: key position 1 becomes "1", scale 2 becomes "2", and not nullable becomes "No".
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "ID", "NUMBER(10,2)", "10", "2", "No", "0", "the key"}));
  // Each unset value becomes an empty cell and the row keeps its eight cells; the nullable column
  // reads "Yes".
  EXPECT_EQ(rows[1], (std::vector<std::string>{"", "NAME", "VARCHAR2(40)", "", "", "Yes", "", ""}));
  EXPECT_EQ(progress, (std::vector<int64_t>{2, 2}));  // the engine's loop counts the rows

  // An ended job stops at once with "canceled".
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context ends before the call, so the row callback may not run even once; it fails the test
  // if it does.
  cancel();
  std::vector<std::string> errors;
  exports::OracleDictRows(
      {id}, ctx, true, [&](int64_t, const std::vector<std::string>&) { ADD_FAILURE() << "row after cancel"; },
      [](int64_t, int64_t) {}, [&](const std::exception& e) { errors.push_back(e.what()); });
  // Comparing the whole list also proves that the cancellation is reported once, not once per row.
  EXPECT_EQ(errors, (std::vector<std::string>{"canceled"}));
}

// Dictionary rows of the stand-in server for the catalogue reads of the
// providers (Oracle 19).
json Names(std::initializer_list<const char*> names) {
  // Starts as an explicit array, so that an empty list of names gives [] and not null. An inner
  // {{"name", n}} becomes an object with one key.
  json c = json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}
// Builds one answer of the scripted server: the statement, its columns and its rows. Without args
// the key is left out altogether, so such a rule does not tie the statement to particular
// arguments.
json Rule(const std::string& sql, const json& columns, const json& rows, json args = nullptr) {
  json r = {{"sql", sql}, {"columns", columns}, {"rows", rows}};
  if (!args.is_null()) r["args"] = args;
  return r;
}
// "%s" replaced by ":from, ..., :from+n-1".
std::string In(const char* sql, size_t n, size_t from) {
  // For n = 2 and from = 2 the marks become ":2, :3". With n = 0 they stay empty and the
  // placeholder simply disappears.
  std::string marks;
  for (size_t i = 0; i < n; i++) marks += (i ? ", :" : ":") + std::to_string(from + i);
  std::string s = sql;
  // The search resumes behind the inserted marks. A statement with several "%s" gets the same
  // numbers in each place, so the same arguments serve all of them.
  for (size_t at = s.find("%s"); at != std::string::npos; at = s.find("%s", at + marks.size())) s.replace(at, 2, marks);
  return s;
}

// Cells belong to columns by position. A column added here needs a cell at the same place in both
// rows of FieldRows, which have 16 cells each.
const json kFieldCols = Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_DEFAULT", "NULLABLE", "DATA_TYPE",
                               "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "CHAR_USED", "COLUMN_ID",
                               "COMMENTS", "VIRTUAL_COLUMN", "DEFAULT_ON_NULL", "IDENTITY_COLUMN"});
const json kKeyCols = Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "POSITION"});
const json kIdentityCols = Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "GENERATION_TYPE", "IDENTITY_OPTIONS"});
// Summary fills these 16 columns by position, so the two have to be changed together.
const json kSummaryCols = Names({"OWNER", "TABLE_NAME", "TABLE_TYPE", "COMMENTS", "TABLESPACE_NAME", "NUM_ROWS",
                                 "BLOCKS", "AVG_ROW_LEN", "LAST_ANALYZED", "PARTITIONED", "TEMPORARY", "DURATION",
                                 "IOT_TYPE", "TABLE_LOCK", "CLUSTER_NAME", "CLUSTER_OWNER"});

// Each table has a key ID NUMBER(10) and a nullable NAME VARCHAR2(40).
json Summary(const std::string& owner, const std::string& table) {
  // The counts are the text "0", not null, and the table is neither partitioned nor temporary,
  // which keeps storage clauses out of the expected DDL.
  return {owner,   table, "TABLE", nullptr, nullptr, "0",       "0",     "0",
          nullptr, "NO",  "N",     nullptr, nullptr, "ENABLED", nullptr, nullptr};
}
// With identity, ID is an identity column.
json FieldRows(const std::string& owner, const std::string& table, bool identity = false) {
  // NULLABLE arrives as "0" or "1" here: ID is not null, NAME is nullable. NUMBER carries
  // precision 10 and scale 0, while NAME carries a length of 40 counted in bytes.
  return {{owner, table, "ID", nullptr, "0", "NUMBER", "22", "10", "0", nullptr, nullptr, "1", nullptr, "NO", "NO",
           identity ? "YES" : "NO"},
          {owner, table, "NAME", nullptr, "1", "VARCHAR2", "40", nullptr, nullptr, "40", "B", "2", nullptr, "NO", "NO",
           "NO"}};
}

// The reads of one table's structure: an index on NAME; a named check
// unless bare; with keyed, a foreign key to the schema's own T2.
std::vector<json> StructureRules(const std::string& owner, const std::string& table, bool bare = false,
                                 bool keyed = false, bool identity = false) {
  // The rules of this set are bound to this owner and table. Several sets can therefore share one
  // script without SRC's T answering for DST's T.
  json on = {owner, table};
  // The start and the increment sit inside one option text. The copy test expects them back as
  // IDENTITY(1, 1) in the DM statement.
  json identities = identity ? json::array({json::array({owner, table, "ID", "BY DEFAULT",
                                                         "START WITH: 1, INCREMENT BY: 1, CACHE_SIZE: 20"})})
                             : json::array();
  // A bare table answers with no check at all. The structure sync compares such a T in DST with a
  // full one in SRC and must add CK_T. "USER NAME" marks the name as chosen by a user, so it is
  // kept.
  json check = bare ? json::array()
                    : json::array({json::array({owner, table, "CK_" + table, "ID > 0", "ENABLED", "NOT DEFERRABLE",
                                                "IMMEDIATE", "VALIDATED", "USER NAME"})});
  // The key is named after both tables, so T gives FK_T_T2. Its referenced owner is the table's
  // own, which is how a key in SRC comes to point at SRC.T2.
  json key = keyed ? json::array({json::array({owner, table, "FK_" + table + "_T2", "ID", "1", owner, "T2", "T2_PK",
                                               "ID", "1", "NO ACTION", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE"})})
                   : json::array();
  // Reads that find nothing, such as those for triggers and unique constraints, get a rule with an
  // empty row list too, so the server answers them with no rows.
  return {
      Rule(schema::statements::kTableSummary, kSummaryCols, json::array({Summary(owner, table)}), on),
      Rule(schema::statements::kColumns12, kFieldCols, FieldRows(owner, table, identity), on),
      Rule(schema::statements::kKeys, kKeyCols, json::array({json::array({owner, table, "ID", "1"})}), on),
      Rule(schema::statements::kIdentity, kIdentityCols, identities, on),
      Rule(schema::statements::kTriggers,
           Names({"OWNER", "TABLE_NAME", "TRIGGER_NAME", "TRIGGER_TYPE", "TRIGGERING_EVENT", "STATUS", "TRIGGER_BODY",
                  "WHEN_CLAUSE"}),
           json::array(), on),
      Rule(schema::statements::kForeignKeys,
           Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "POSITION", "R_OWNER", "R_TABLE_NAME",
                  "R_CONSTRAINT_NAME", "R_COLUMN_NAME", "R_POSITION", "DELETE_RULE", "STATUS", "DEFERRABLE",
                  "DEFERRED"}),
           key, on),
      Rule(schema::statements::kIndexes,
           Names({"OWNER", "TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "UNIQUENESS", "INDEX_TYPE",
                  "TABLESPACE_NAME", "STATUS", "DESCEND"}),
           json::array({json::array(
               {owner, table, "IX_" + table, "NAME", "1", "NONUNIQUE", "NORMAL", nullptr, "VALID", "ASC"})}),
           on),
      Rule(schema::statements::kIndexExpressions,
           Names({"INDEX_OWNER", "INDEX_NAME", "COLUMN_POSITION", "COLUMN_EXPRESSION"}), json::array(), on),
      Rule(schema::statements::kChecks,
           Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "SEARCH_CONDITION", "STATUS", "DEFERRABLE", "DEFERRED",
                  "VALIDATED", "GENERATED"}),
           check, on),
      Rule(schema::statements::kUniques,
           Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "POSITION", "STATUS", "DEFERRABLE",
                  "DEFERRED", "VALIDATED", "TABLESPACE_NAME"}),
           json::array(), on),
  };
}

// The column reads of one schema's tables at once.
std::vector<json> ColumnsRules(const std::string& owner, const std::vector<std::string>& tables) {
  // The owner is the first argument and the tables follow it. This matches the calls of In below,
  // which number the table marks from 2: for A with T the arguments are "A", "T" and the mark is
  // ":2".
  json args = json::array({owner}), rows = json::array(), keys = json::array();
  for (const auto& t : tables) {
    args.push_back(t);
    // The rows of all tables go into one result, as the statement reads them together; the owner
    // and table cells tell them apart.
    for (auto& r : FieldRows(owner, t)) rows.push_back(r);
    keys.push_back(json::array({owner, t, "ID", "1"}));
  }
  // The identity read answers with no rows here, whatever StructureRules says. An identity clause
  // in a test's DDL therefore comes from the single-table read.
  return {Rule(In(schema::statements::kColumnsIn12, tables.size(), 2), kFieldCols, rows, args),
          Rule(In(schema::statements::kKeysIn, tables.size(), 2), kKeyCols, keys, args),
          Rule(In(schema::statements::kIdentityIn, tables.size(), 2), kIdentityCols, json::array(), args)};
}

json RoutineRow(const std::string& owner, const std::string& name) {
  return {owner, name, "PROCEDURE", "VALID", "2024-01-01 00:00:00", "2024-01-01 00:00:00"};
}

// Runs the providers directly against the scripted server, without a tab. It supplies what a tab
// would bring: a session map, a connection record and a context that ends with the test.
class OracleSchemaExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    // The driver has to be registered before Db opens a database under the name "oracle".
    ScriptedDriver::RegisterOracleAndDm();
  }
  void SetUp() override {
    // The folder is made first, because the environment takes its path as the root folder.
    root_ = std::make_unique<testpeer::TempDir>("tolvan-oracle-jobs-");
    env_ = std::make_unique<plugin::ScopedEnvironment>([&](plugin::Environment& e) { e.RootDir = root_->path(); });
  }
  // The caches' background writers end with the test.
  void TearDown() override {
    // The context ends before the environment is taken down, so background work sees its end
    // first. The folder itself goes last: members are destroyed in reverse order and root_ is
    // declared before env_.
    cancel_();
    env_.reset();
  }
  std::shared_ptr<sqlx::DB> Db(const std::string& host) {
    // The host part selects the script: Db("schemas") talks to the rules stored with
    // SetScript("schemas", ...). The user, password and service are the same for all.
    return sqlx::DB::Open("oracle", "oracle://hr:pw@" + host + ":1521/S");
  }
  // The tab's caches with the table lists of the schemas already read.
  schema::CacheScope Scope(const std::map<std::string, std::vector<std::string>>& lists) {
    // Fills the session map under the key the table caches look up, so a provider that accepts a
    // cached list needs no table-list rule. The sync test uses the same helper to plant an
    // outdated list.
    auto session = std::make_shared<schema::SessionMap>();
    for (const auto& [owner, tables] : lists) {
      std::vector<schema::TableSummary> list;
      for (const auto& t : tables) {
        schema::TableSummary s;
        s.Schema = owner;
        s.Name = t;
        list.push_back(s);
      }
      // std::any gives a value back only under its exact type, so the vector has to be stored as
      // the List type and not as a plain shared pointer to it.
      session->Store(schema::TablesCacheKey(owner),
                     std::any(schema::List<schema::TableSummary>(
                         std::make_shared<const std::vector<schema::TableSummary>>(std::move(list)))));
    }
    auto conf = std::make_shared<common::ConnConf>();
    conf->dbType = DBType::Oracle;
    conf->host = "jobs";
    // There is no maker of background executors, so these scopes serve work done in the
    // foreground.
    return schema::CacheScope{session, conf, ctx_, nullptr};
  }

  // The pair has to be declared before the two members taken from it, because members are
  // initialised in declaration order.
  std::pair<Context, CancelFunc> cancellable_ = WithCancel(Context::Background());
  Context ctx_ = cancellable_.first;
  CancelFunc cancel_ = cancellable_.second;
  std::unique_ptr<testpeer::TempDir> root_;
  std::unique_ptr<plugin::ScopedEnvironment> env_;
};

// Schemas A and B (B not found by the summary read): A's schema provider,
// then A's table, view and routines, then B's table; the script holds A's
// qualified table DDL without an added ";", the view, then B's table, then
// the constraint blocks; a routine without readable source is reported and
// the rest of the file still comes.
TEST_F(OracleSchemaExport, ProvidersInSchemaOrderAndTheScript) {
  // The order of the rules matters for the routine source. The rule bound to A's P stands before
  // the same statement without arguments, so P is readable and HIDDEN falls through to the error.
  // The user list is asked for A and B but returns A alone.
  std::vector<json> rules = {
      Rule(In(schema::statements::kUsersIn, 2, 1), Names({"USERNAME", "CREATED"}),
           json::array({json::array({"A", "2024-01-01 00:00:00"})}), {"A", "B"}),
      Rule(schema::statements::kViewList,
           Names({"OWNER", "VIEW_NAME", "TEXT", "TYPE_TEXT", "OID_TEXT", "STATUS", "COMMENTS"}),
           json::array({json::array({"A", "V", "SELECT ID FROM T", nullptr, nullptr, "VALID", nullptr})}),
           json::array({"A"})),
      Rule(schema::statements::kViewList,
           Names({"OWNER", "VIEW_NAME", "TEXT", "TYPE_TEXT", "OID_TEXT", "STATUS", "COMMENTS"}), json::array(),
           json::array({"B"})),
      Rule(schema::statements::kRoutineList,
           Names({"OWNER", "OBJECT_NAME", "OBJECT_TYPE", "STATUS", "CREATED", "LAST_DDL_TIME"}),
           json::array({RoutineRow("A", "HIDDEN"), RoutineRow("A", "P")}), json::array({"A"})),
      Rule(schema::statements::kRoutineList,
           Names({"OWNER", "OBJECT_NAME", "OBJECT_TYPE", "STATUS", "CREATED", "LAST_DDL_TIME"}), json::array(),
           json::array({"B"})),
      Rule(schema::statements::kRoutineSource, Names({"TEXT"}),
           json::array({json::array({"PROCEDURE P AS\n"}), json::array({"BEGIN NULL; END;"})}),
           {"A", "P", "PROCEDURE"}),
      {{"sql", schema::statements::kRoutineSource}, {"error", "ORA-01031: insufficient privileges"}},
      {{"sql", schema::statements::kAllRoutineParams}, {"error", "ORA-01031: insufficient privileges"}},
      {{"sql", schema::statements::kTablespaceNames}, {"error", "ORA-00942: table or view does not exist"}},
      {{"sql", schema::statements::kDefaultTablespace}, {"error", "ORA-00942: table or view does not exist"}},
  };
  // Both sets are needed: the providers read the columns of a schema's tables together, and the
  // structure of a table on its own.
  for (auto& r : ColumnsRules("A", {"T"})) rules.push_back(r);
  for (auto& r : ColumnsRules("B", {"U"})) rules.push_back(r);
  for (auto& r : StructureRules("A", "T")) rules.push_back(r);
  for (auto& r : StructureRules("B", "U")) rules.push_back(r);
  ScriptedDriver::SetScript("schemas", json{{"rules", rules}}.dump());
  auto db = Db("schemas");
  auto providers = exports::NewOracleSchemasFullExportProviders(Scope({{"A", {"T"}}, {"B", {"U"}}}), {"A", "B"}, db,
                                                                DBType::Oracle, v19);
  std::vector<std::string> names;
  for (auto& p : providers) {
    names.push_back(p->GetName());
    EXPECT_EQ(p->GetDBType(), DBType::Oracle) << p->GetName();
  }
  // A was found by the summary read and leads with its own provider. B was not, and it has neither
  // views nor routines, so its table is all it adds.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A.T", "A.V", "A.HIDDEN", "A.P", "B.U"}));

  auto out = std::make_shared<tolvan::exports::Sink>();
  tolvan::exports::BaseExportSqlFileProvider file(sqlutil::GetInstance(DBType::Oracle));
  tolvan::exports::ExportSqlOptions options;
  // DDL alone is asked for, so no rule for table rows is needed.
  options.DDL = true;
  std::vector<std::string> errors;
  tolvan::exports::ExportSql(
      ctx_, options, &file, out, providers, true, [](int64_t, int64_t, const std::string&, int64_t, int64_t) {},
      [&](const std::exception& e) { errors.push_back(e.what()); });
  // The denied source read is reported with the routine's name, not with the server's text, and
  // exactly once.
  EXPECT_EQ(errors, (std::vector<std::string>{"the source of routine HIDDEN could not be read"}));
  const std::string& script = out->text;
  // Headings end with "\r\n" while the DDL keeps its own "\n", so the parts spell out both. B's
  // table comes before A's constraints: all tables exist before the first index or key is written.
  std::vector<std::string> order = {"-- A.T DDL\r\nCREATE TABLE \"A\".\"T\"",
                                    "-- A.V DDL\r\nCREATE OR REPLACE VIEW",
                                    "-- A.P DDL\r\nCREATE OR REPLACE PROCEDURE \"A\".\"P\"",
                                    "-- B.U DDL\r\nCREATE TABLE \"B\".\"U\"",
                                    "-- A.T Constraints\r\n",
                                    "CREATE INDEX \"A\".\"IX_T\"",
                                    "-- B.U Constraints\r\n"};
  // Each search starts behind the previous match. A part that occurs only earlier in the file is
  // not found, so the loop proves the order and not just the presence.
  size_t at = 0;
  for (const auto& part : order) {
    size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found + part.size();
  }
  // The schema provider is in the list but writes no DDL section of its own.
  EXPECT_FALSE(Has(script, "-- A DDL")) << script;
  // The failed routine leaves no trace, not even its heading.
  EXPECT_FALSE(Has(script, "HIDDEN")) << script;
  // The closing parenthesis is followed directly by the line end, so no terminator lies between
  // them.
  EXPECT_TRUE(Has(script, "CHECK (ID > 0)\n)\r\n")) << "the whole-schema DDL gets no added \";\"\n" << script;
  EXPECT_TRUE(Has(script, "CONSTRAINT \"CK_T\" CHECK (ID > 0)")) << script;

  // The table export ends the same DDL with ";".
  auto tableProviders = exports::NewOracleTableExportProviders("A", {"T"}, {}, db, {}, DBType::Oracle, v19);
  ASSERT_EQ(tableProviders.size(), 1u);
  EXPECT_EQ(tableProviders[0]->GetName(), "T");
  const std::string ddl = tableProviders[0]->GenDDLSql(false);
  // Has is evaluated first, so back() is not reached when the text is empty.
  EXPECT_TRUE(Has(ddl, "CREATE TABLE \"T\"") && ddl.back() == ';') << ddl;
  const std::string extra = tableProviders[0]->GenDDLExtraSql();
  EXPECT_TRUE(Has(extra, "CREATE INDEX \"IX_T\" ON \"T\" (\"NAME\" ASC)") && extra.back() == ';') << extra;
  // One structure read served both halves.
  size_t reads = 0;
  // The argument count is tested before the second argument is read, and the comparison with "T"
  // leaves out the reads of B's U. Each match adds 1.
  for (auto& e : LogOf("schemas", "query"))
    reads += e.sql == schema::statements::kTableSummary && e.args.size() == 2 && e.args[1].ToString() == "T";
  EXPECT_EQ(reads, 2u);  // once for the schema export's provider, once for the table export's
}

// The copy sources of A.T read it once with the source's dialect and write
// both halves for a DM target under the copy's name: DM's identity form,
// the names the copy derives in its own schema.
TEST_F(OracleSchemaExport, CopySourcesWriteForTheTargetsDialect) {
  // The identity flag is set for the structure read only. ColumnsRules still reports no identity
  // column, so the clause checked below proves that the DDL is built from the structure.
  std::vector<json> rules = ColumnsRules("A", {"T"});
  for (auto& r : StructureRules("A", "T", false, false, true)) rules.push_back(r);
  rules.push_back(
      {{"sql", schema::statements::kTablespaceNames}, {"error", "ORA-00942: table or view does not exist"}});
  // Neither tablespace read succeeds in this script, and the DDL must still be written.
  rules.push_back(
      {{"sql", schema::statements::kDefaultTablespace}, {"error", "ORA-00942: table or view does not exist"}});
  ScriptedDriver::SetScript("copies", json{{"rules", rules}}.dump());
  // The log is emptied so that the count at the end covers this test's reads alone.
  ScriptedDriver::ClearLog();
  // The source is Oracle and the target DM, with the version given for each side; the source's
  // dialect governs the reads and the target's the texts.
  auto sources = datatransfer::NewOracleDataTransferSourceProviders("A", {"T"}, Db("copies"), nullptr, DBType::Oracle,
                                                                    DBType::Dameng, v19, v19);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->GetDBType(), DBType::Oracle);
  EXPECT_EQ(sources[0]->GetColumns().size(), 2u);
  // The target has to be set before the DDL is asked for, because its table name goes into both
  // texts. Its schema A equals the source's, so this copy gets derived names.
  sources[0]->SetTarget({common::ConnConf{}, "", "A", "T_copy1"});
  const std::string main = sources[0]->GetDDLSql();
  const std::string extra = sources[0]->GetDDLExtraSql();
  // rfind with position 0 succeeds only at the very start, so the text must begin with the
  // statement.
  EXPECT_TRUE(main.rfind("CREATE TABLE \"T_copy1\"\n(", 0) == 0) << main;
  // The scripted options "START WITH: 1, INCREMENT BY: 1" end up as the two numbers of DM's
  // clause.
  EXPECT_TRUE(Has(main, "\"ID\" NUMBER IDENTITY(1, 1) NOT NULL")) << main;
  EXPECT_TRUE(Has(main, "CONSTRAINT \"CK_T_copy1_1\" CHECK (ID > 0)")) << main;
  // Compared as a whole: the index is the only extra statement, and it carries no ";", unlike the
  // one from the table export.
  EXPECT_EQ(extra, "CREATE INDEX \"IDX_T_copy1_NAME\" ON \"T_copy1\" (\"NAME\" ASC)");
  size_t reads = 0;
  for (auto& e : LogOf("copies", "query")) reads += e.sql == schema::statements::kTableSummary;
  // Asking for both halves must not read the table's structure a second time.
  EXPECT_EQ(reads, 1u);
}

// The tab's channels, driven by the page client over the scripted server.
class OracleJobsTest : public ::testing::Test {
 protected:
  // Drives the tab through its real channels. A test scripts the server for one host, lets the
  // page client run its steps, and then reads what the client saved in dir_ together with the
  // statement log.
  static void SetUpTestSuite() {
    testing::ServeDatabaseRoutes();
    // The tabs' catalogue cache files go below a data folder of this
    // process, for the rest of it (their writers run in the background).
    static testpeer::TempDir root("tolvan-oracle-jobs-root-");
    // Both objects are function statics, destroyed at exit in reverse order, so the environment
    // goes before the folder it points to.
    static plugin::ScopedEnvironment env([](plugin::Environment& e) { e.RootDir = root.path(); });
  }
  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("tolvan-oracle-jobs-"); }
  // The host is the only part that varies, and it selects the script just as in Db.
  static json Record(const std::string& host) {
    return {{"dbType", 5},  {"host", host},     {"port", 1521},
            {"user", "hr"}, {"password", "pw"}, {"defaultDb", "ORCLPDB1"}};
  }
  // Answers what a tab asks apart from the test's own subject: the probe, the version banner and
  // the session settings. The banner reports 19.0.0.0.0, which fits the catalogue statements
  // scripted elsewhere. The tablespace reads fail, and the jobs have to cope with that.
  static std::vector<json> Base() {
    return {{{"sql", "SELECT 1 FROM DUAL"}, {"columns", {{{"name", "1"}, {"type", "NUMBER"}}}}, {"rows", {{"1"}}}},
            {{"sql", "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1"},
             {"columns", {{{"name", "BANNER"}}}},
             {"rows", {{"Oracle Database 19c Release 19.0.0.0.0"}}}},
            {{"prefix", "ALTER SESSION SET "}},
            {{"sql", schema::statements::kTablespaceNames}, {"error", "ORA-00942: table or view does not exist"}},
            {{"sql", schema::statements::kDefaultTablespace}, {"error", "ORA-00942: table or view does not exist"}}};
  }
  // Runs the client with the steps in order; the path argument points the shared page scenario at
  // the Oracle tab. A failed ASSERT_TRUE leaves only this function, so the calling test goes on to
  // its own checks.
  void Steps(const std::string& host, const json& steps) {
    json args = {{"record", Record(host)}, {"path", "/database/oracle/ws"}, {"dir", dir_->path()}, {"steps", steps}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-jobs", "steps", args.dump(), 300);
    ASSERT_TRUE(r.ok) << r.output;
  }
  // Returns the record of one named step. A record that was not written reads as empty text, on
  // which json::parse throws, so the test fails there and not later.
  json Seen(const std::string& name) const {
    std::ifstream in(dir_->path() + "/" + name + ".json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }
  // Returns a downloaded file as raw text. A file that does not exist gives an empty string, which
  // then fails the Has checks.
  std::string File(const std::string& name) const {
    std::ifstream in(dir_->path() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A job that ended well closes with code 0 and no reason; Failed is its counterpart with code 1
  // and the text shown to the user.
  static json Closed() { return {{"code", 0}, {"reason", ""}}; }
  static json Failed(const std::string& why) { return {{"code", 1}, {"reason", why}}; }

  std::unique_ptr<testpeer::TempDir> dir_;
};

// A.T pasted into A (the copy's own names) and into B (the source's names):
// each CREATE runs on a connection the init hook switched to the target
// schema, unqualified; a SQLite tab's copy is refused before anything is
// made; an unknown token closes "invalid data source".
TEST_F(OracleJobsTest, PasteCopiesIntoTheTargetSchema) {
  std::vector<json> rules = Base();
  for (auto& r : ColumnsRules("A", {"T"})) rules.push_back(r);
  for (auto& r : StructureRules("A", "T")) rules.push_back(r);
  // A already holds a T and B holds nothing. The copy arrives as T_copy1 in the first and as T in
  // the second.
  rules.push_back(
      Rule(schema::statements::kTableList, kSummaryCols, json::array({Summary("A", "T")}), json::array({"A"})));
  rules.push_back(Rule(schema::statements::kTableList, kSummaryCols, json::array(), json::array({"B"})));
  // The table has no rows, so although the paste also asks for data, the CREATE statements are
  // what there is to check.
  rules.push_back(
      {{"regex", "^select count\\(\\*\\) from \"A\"\\.\"T\"$"}, {"columns", {{{"name", "C"}}}}, {"rows", {{"0"}}}});
  rules.push_back(
      {{"regex", "^select \\* from \"A\"\\.\"T\"$"}, {"columns", Names({"ID", "NAME"})}, {"rows", json::array()}});
  // This rule names no statement and so accepts any exec. It comes last, behind the rules that
  // answer something specific.
  rules.push_back({{"kind", "exec"}});
  ScriptedDriver::SetScript("orapaste", json{{"rules", rules}}.dump());
  ScriptedDriver::ClearLog();
  const std::string sqliteFile = dir_->path() + "/other.db";
  json property = {{"ddl", true}, {"dml", true}, {"batch", true}};
  // Tab 0 is the source, tab 1 the target and tab 2 a SQLite tab. A request saves its token under
  // the step's name, and a later job picks it up through tokenFrom, so the token steps have to
  // come first.
  Steps("orapaste",
        {{{"open", 0}},
         {{"open", 1}},
         {{"open", 2}, {"path", "/database/sqlite/ws"}, {"record", {{"dbType", 6}, {"host", sqliteFile}}}},
         {{"tab", 0}, {"request", "copyTable"}, {"payload", {{"schema", "A"}}}, {"name", "token"}},
         {{"tab", 2}, {"request", "copyTable"}, {"payload", {{"schema", "main"}}}, {"name", "sqliteToken"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "A"}, {"sourceTables", {"T"}}, {"property", property}}},
          {"name", "same"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "token"},
          {"request", {{"schema", "B"}, {"sourceTables", {"T"}}, {"property", property}}},
          {"name", "other"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"tokenFrom", "sqliteToken"},
          {"request", {{"schema", "B"}, {"sourceTables", {"t"}}, {"property", property}}},
          {"name", "sqlite"}},
         {{"tab", 1},
          {"job", "pasteTable"},
          {"request", {{"token", "nobody"}, {"schema", "B"}, {"sourceTables", {"T"}}, {"property", property}}},
          {"name", "unknown"}},
         {{"tab", 2}, {"request", "dataSyncSource"}, {"payload", {{"schema", "main"}}}, {"name", "sqliteData"}},
         {{"tab", 2}, {"request", "structSyncSource"}, {"payload", {{"schema", "main"}}}, {"name", "sqliteStruct"}},
         {{"tab", 1},
          {"job", "dataSync"},
          {"tokenFrom", "sqliteData"},
          {"request", {{"schema", "B"}, {"property", {{"allTable", true}}}}},
          {"name", "sqliteSync"}},
         {{"tab", 1},
          {"job", "structSync"},
          {"tokenFrom", "sqliteStruct"},
          {"request", {{"schema", "B"}, {"property", {{"allTable", true}}}}},
          {"name", "sqliteStructSync"}}});
  EXPECT_EQ(Seen("same")["close"], Closed()) << Seen("same").dump();
  EXPECT_EQ(Seen("other")["close"], Closed()) << Seen("other").dump();
  // The token itself is valid; it is the dialect behind it that this tab refuses.
  EXPECT_EQ(Seen("sqlite")["close"], Failed("source dialect sqlite is not supported by this tab"))
      << Seen("sqlite").dump();
  EXPECT_EQ(Seen("unknown")["close"], Failed("invalid data source")) << Seen("unknown").dump();
  // The syncs from the SQLite tab are refused as well.
  EXPECT_EQ(Seen("sqliteSync")["close"]["code"], 1) << Seen("sqliteSync").dump();
  EXPECT_TRUE(Has(Seen("sqliteSync").dump(), "source dialect sqlite is not supported by this tab"))
      << Seen("sqliteSync").dump();
  EXPECT_EQ(Seen("sqliteStructSync")["close"], Failed("source dialect sqlite is not supported by this tab"))
      << Seen("sqliteStructSync").dump();

  // Each CREATE with the schema its connection was switched to.
  std::map<int, std::string> schemaOf;
  std::vector<std::pair<std::string, std::string>> creates;
  for (auto& e : LogOf("orapaste", "exec")) {
    // The prefix is 35 characters long, so substr(35) leaves the schema with its quotes, as in
    // "A". The log is walked in order, so a statement is matched with the latest switch on its
    // connection; a connection without one gives an empty name.
    if (e.sql.rfind("ALTER SESSION SET CURRENT_SCHEMA = ", 0) == 0) schemaOf[e.connection] = e.sql.substr(35);
    if (e.sql.rfind("CREATE", 0) == 0) creates.emplace_back(schemaOf[e.connection], e.sql);
  }
  // Two accepted pastes make a table and an index each. A fifth CREATE would mean that a refused
  // job had already begun to build.
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_EQ(creates[0].first, "\"A\"");
  EXPECT_TRUE(creates[0].second.rfind("CREATE TABLE \"T_copy1\"\n(", 0) == 0) << creates[0].second;
  EXPECT_TRUE(Has(creates[0].second, "CONSTRAINT \"CK_T_copy1_1\" CHECK (ID > 0)")) << creates[0].second;
  EXPECT_EQ(creates[1].first, "\"A\"");
  // The index name is derived from the copy's table and column, since IX_T is taken in schema A.
  EXPECT_EQ(creates[1].second, "CREATE INDEX \"IDX_T_copy1_NAME\" ON \"T_copy1\" (\"NAME\" ASC)");
  EXPECT_EQ(creates[2].first, "\"B\"");
  // In B the source's names are free, so the table, the check and the index below keep theirs.
  EXPECT_TRUE(creates[2].second.rfind("CREATE TABLE \"T\"\n(", 0) == 0) << creates[2].second;
  EXPECT_TRUE(Has(creates[2].second, "CONSTRAINT \"CK_T\" CHECK (ID > 0)")) << creates[2].second;
  EXPECT_EQ(creates[3].second, "CREATE INDEX \"IX_T\" ON \"T\" (\"NAME\" ASC)");
}

// "exportSql" of one query exports one result; a structure sync whose table
// list cannot be read closes with the read's text; a kind without a job is
// still refused.
TEST_F(OracleJobsTest, QueryExportFailingConstructorAndUnknownKinds) {
  std::vector<json> rules = Base();
  rules.push_back({{"kind", "query"},
                   {"sql", "SELECT 1 AS ONE FROM DUAL"},
                   {"columns", {{{"name", "ONE"}, {"type", "NUMBER"}}}},
                   {"rows", {{"1"}}}});
  // The export also counts its rows, by wrapping the query as a derived table. The statement has
  // to match this text exactly.
  rules.push_back({{"sql", "select count(*) from (SELECT 1 AS ONE FROM DUAL) temp"},
                   {"columns", {{{"name", "C"}, {"type", "NUMBER"}}}},
                   {"rows", {{"1"}}}});
  // Without arguments the rule fails the table list for whichever schema is asked.
  rules.push_back({{"sql", schema::statements::kTableList}, {"error", "ORA-00942: table or view does not exist"}});
  ScriptedDriver::SetScript("oraexp", json{{"rules", rules}}.dump());
  // Tab 0 runs the jobs and is the target of the sync; tab 1 just hands out the token for SRC.
  Steps("oraexp", {{{"open", 0}},
                   {{"open", 1}},
                   {{"tab", 0},
                    {"job", "exportSql"},
                    {"request",
                     {{"schema", "A"},
                      {"sql", "SELECT 1 AS ONE FROM DUAL"},
                      {"type", 0},
                      {"property", {{"ddl", false}, {"dml", true}}}}},
                    {"name", "query.sql"}},
                   {{"tab", 1}, {"request", "structSyncSource"}, {"payload", {{"schema", "SRC"}}}, {"name", "token"}},
                   {{"tab", 0},
                    {"job", "structSync"},
                    {"tokenFrom", "token"},
                    {"request", {{"schema", "DST"}, {"property", {{"allTable", true}}}}},
                    {"name", "sync"}},
                   {{"tab", 0}, {"job", "exportJson"}, {"request", {{"schema", "A"}}}, {"name", "json"}}});
  EXPECT_EQ(Seen("query.sql")["close"], Closed()) << Seen("query.sql").dump();
  // With ddl off the file consists of the rows, so an INSERT must be there although the query has
  // no table of its own.
  EXPECT_TRUE(Has(File("query.sql"), "INSERT INTO")) << File("query.sql");
  EXPECT_TRUE(Has(File("query.sql"), "1")) << File("query.sql");
  // The server's text reaches the page unchanged, without a prefix.
  EXPECT_EQ(Seen("sync")["close"], Failed("ORA-00942: table or view does not exist")) << Seen("sync").dump();
  EXPECT_EQ(Seen("json")["close"], Failed("channel type not implemented")) << Seen("json").dump();
}

// The schema export of A and B downloaded: A's qualified table, view and
// routine, B's table, then the constraint blocks; the unreadable routine is
// reported and the file still ends with the rest. The table export ends
// its DDL with ";" and carries the rows. A workbook's sheet T goes into A.T
// on a connection switched to A, its columns read for the sheet's table.
TEST_F(OracleJobsTest, SchemaAndTableExportsAndAWorkbookImport) {
  const json viewCols = Names({"OWNER", "VIEW_NAME", "TEXT", "TYPE_TEXT", "OID_TEXT", "STATUS", "COMMENTS"});
  const json routineCols = Names({"OWNER", "OBJECT_NAME", "OBJECT_TYPE", "STATUS", "CREATED", "LAST_DDL_TIME"});
  std::vector<json> rules = Base();
  // The explicit json::array calls matter. A braced list of pairs that start with a string would
  // become an object, so {{"A", "2024-01-01 00:00:00"}} would turn into one key with a value
  // instead of one row.
  rules.push_back(Rule(In(schema::statements::kUsersIn, 2, 1), Names({"USERNAME", "CREATED"}),
                       json::array({json::array({"A", "2024-01-01 00:00:00"})}), json::array({"A", "B"})));
  rules.push_back(
      Rule(schema::statements::kTableList, kSummaryCols, json::array({Summary("A", "T")}), json::array({"A"})));
  rules.push_back(
      Rule(schema::statements::kTableList, kSummaryCols, json::array({Summary("B", "U")}), json::array({"B"})));
  rules.push_back(Rule(schema::statements::kViewList, viewCols,
                       json::array({json::array({"A", "V", "SELECT ID FROM T", nullptr, nullptr, "VALID", nullptr})}),
                       json::array({"A"})));
  rules.push_back(Rule(schema::statements::kViewList, viewCols, json::array(), json::array({"B"})));
  rules.push_back(Rule(schema::statements::kRoutineList, routineCols,
                       json::array({RoutineRow("A", "HIDDEN"), RoutineRow("A", "P")}), json::array({"A"})));
  rules.push_back(Rule(schema::statements::kRoutineList, routineCols, json::array(), json::array({"B"})));
  rules.push_back(Rule(schema::statements::kRoutineSource, Names({"TEXT"}),
                       json::array({json::array({"PROCEDURE P AS\n"}), json::array({"BEGIN NULL; END;"})}),
                       json::array({"A", "P", "PROCEDURE"})));
  // Stands behind the rule for P's source, so it catches the read for HIDDEN and leaves P
  // readable.
  rules.push_back({{"sql", schema::statements::kRoutineSource}, {"error", "ORA-01031: insufficient privileges"}});
  rules.push_back({{"sql", schema::statements::kAllRoutineParams}, {"error", "ORA-01031: insufficient privileges"}});
  for (auto& r : ColumnsRules("A", {"T"})) rules.push_back(r);
  for (auto& r : ColumnsRules("B", {"U"})) rules.push_back(r);
  for (auto& r : StructureRules("A", "T")) rules.push_back(r);
  for (auto& r : StructureRules("B", "U")) rules.push_back(r);
  // The pattern allows spaces at the end, where a filter would otherwise follow. The count of 1
  // agrees with the single row scripted next.
  rules.push_back(
      {{"regex", "^select count\\(\\*\\) from \"A\"\\.\"T\" *$"}, {"columns", {{{"name", "C"}}}}, {"rows", {{"1"}}}});
  // The table export names its columns, unlike the paste, which selects with a star.
  rules.push_back({{"regex", "^select \"ID\",\"NAME\" from \"A\"\\.\"T\" *$"},
                   {"columns", {{{"name", "ID"}, {"type", "NUMBER"}}, {{"name", "NAME"}, {"type", "VARCHAR2"}}}},
                   {"rows", json::array({json::array({"7", "seven"})})}});
  rules.push_back({{"kind", "exec"}});
  ScriptedDriver::SetScript("oramove", json{{"rules", rules}}.dump());
  ScriptedDriver::ClearLog();
  // The schema export is told to continue on errors, as one of its routines cannot be read. Both
  // downloads run on one tab, one after the other.
  Steps("oramove",
        {{{"open", 0}},
         {{"tab", 0},
          {"job", "exportSchema"},
          {"request", {{"schemas", {"A", "B"}}, {"continueOnError", true}, {"property", {{"ddl", true}}}}},
          {"name", "schemas.sql"}},
         {{"tab", 0},
          {"job", "exportTable"},
          {"request", {{"schema", "A"}, {"tables", {"T"}}, {"type", 0}, {"property", {{"ddl", true}, {"dml", true}}}}},
          {"name", "table.sql"}}});
  auto schemas = Seen("schemas.sql");
  // The failure arrives as a message during the job, among others, so the flag collects over all
  // of them.
  bool reported = false;
  for (auto& m : schemas["messages"])
    reported |=
        m["method"] == "error" && Has(m["text"].get<std::string>(), "the source of routine HIDDEN could not be read");
  EXPECT_TRUE(reported) << schemas.dump();
  // Continuing does not hide the failure: the file is complete and the channel still closes with
  // code 1.
  EXPECT_EQ(schemas["close"]["code"], 1) << schemas.dump();
  const std::string script = File("schemas.sql");
  // The same forward search as in the provider test, here over the file the client downloaded.
  size_t at = 0;
  for (const std::string part :
       {"-- A.T DDL\r\nCREATE TABLE \"A\".\"T\"", "-- A.V DDL\r\nCREATE OR REPLACE VIEW",
        "-- A.P DDL\r\nCREATE OR REPLACE PROCEDURE \"A\".\"P\"", "-- B.U DDL\r\nCREATE TABLE \"B\".\"U\"",
        "-- A.T Constraints\r\n", "-- B.U Constraints\r\n"}) {
    size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found + part.size();
  }
  EXPECT_EQ(Seen("table.sql")["close"], Closed()) << Seen("table.sql").dump();
  const std::string table = File("table.sql");
  // Here the parenthesis is followed by ";", in contrast to the schema export of the same table.
  EXPECT_TRUE(Has(table, "CHECK (ID > 0)\n);\r\n")) << table;
  EXPECT_TRUE(Has(table, "INSERT INTO \"T\"")) << table;
  EXPECT_TRUE(Has(table, "'seven'")) << table;

  const std::string book = dir_->path() + "/book.xlsx";
  // The workbook is made by a Python script with openpyxl. The sheet's title T selects the table,
  // the first row names the columns, and a single data row follows.
  testpeer::Run({"/usr/bin/python3", "-c",
                 "import sys, openpyxl\n"
                 "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'T'\n"
                 "ws.append(['ID', 'NAME']); ws.append([1, 'one'])\n"
                 "wb.save(sys.argv[1])\n",
                 book},
                {});
  // The exports above have logged reads of their own; without clearing, they would mix with those
  // of the import.
  ScriptedDriver::ClearLog();
  json args = {
      {"record", Record("oramove")},
      {"path", "/database/oracle/ws"},
      {"dir", dir_->path()},
      {"jobs", {{{"kind", "importXlsx"}, {"request", {{"schema", "A"}}}, {"name", "book"}, {"files", {book}}}}}};
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "import", "jobs", args.dump(), 300);
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(Seen("book")["close"], Closed()) << Seen("book").dump();
  std::map<int, std::string> schemaOf;
  bool columnsRead = false;
  std::vector<std::string> inserts;
  // The full log is used because switches are execs and the column read is a query, and their
  // relative order decides which schema a read belongs to.
  for (auto& e : ScriptedDriver::Log()) {
    if (e.kind == "exec" && e.sql.rfind("ALTER SESSION SET CURRENT_SCHEMA = ", 0) == 0)
      schemaOf[e.connection] = e.sql.substr(35);
    // With one table and numbering from 2 the statement holds the single mark ":2". The flag is
    // assigned, not accumulated, so the last such read decides.
    if (e.sql == In(schema::statements::kColumnsIn12, 1, 2)) columnsRead = schemaOf[e.connection] == "\"A\"";
    // An insert on a connection not switched to A is left out, so the count below would then be 0.
    if (e.sql.rfind("INSERT", 0) == 0 && schemaOf[e.connection] == "\"A\"") inserts.push_back(e.sql);
  }
  EXPECT_TRUE(columnsRead);
  // One data row gives one insert; the header row must not become a record.
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_TRUE(Has(inserts[0], "\"T\"")) << inserts[0];
}

// SRC (T with a check and a key to SRC.T2, NEW) synchronised into DST (T
// bare, X): T's changes name DST and its key references DST's T2, X is
// dropped, NEW is created unqualified; the statements run on DST's handle
// once the page confirms.
TEST_F(OracleJobsTest, StructureSyncMovesTheSourceIntoTheTargetSchema) {
  std::vector<json> rules = Base();
  rules.push_back(Rule(schema::statements::kTableList, kSummaryCols,
                       json::array({Summary("SRC", "NEW"), Summary("SRC", "T")}), json::array({"SRC"})));
  rules.push_back(Rule(schema::statements::kTableList, kSummaryCols,
                       json::array({Summary("DST", "T"), Summary("DST", "X")}), json::array({"DST"})));
  // SRC's T gets the foreign key and a check, DST's T is bare, so the check and the key are what T
  // lacks. X has no structure rules, as nothing but its name is needed for the drop.
  for (auto& r : StructureRules("SRC", "T", false, true)) rules.push_back(r);
  for (auto& r : StructureRules("SRC", "NEW")) rules.push_back(r);
  for (auto& r : StructureRules("DST", "T", true)) rules.push_back(r);
  rules.push_back({{"kind", "exec"}});
  ScriptedDriver::SetScript("orasync", json{{"rules", rules}}.dump());
  ScriptedDriver::ClearLog();
  // The client confirms after three steps, which is the number expected here: NEW to create, T to
  // change and X to drop.
  Steps("orasync", {{{"open", 0}},
                    {{"open", 1}},
                    {{"tab", 0}, {"request", "structSyncSource"}, {"payload", {{"schema", "SRC"}}}, {"name", "token"}},
                    {{"tab", 1},
                     {"job", "structSync"},
                     {"tokenFrom", "token"},
                     {"execAfter", 3},
                     {"request", {{"schema", "DST"}, {"property", {{"allTable", true}}}}},
                     {"name", "sync"}}});
  auto seen = Seen("sync");
  EXPECT_EQ(seen["close"], Closed()) << seen.dump();
  // Each step's text is itself JSON and is parsed a second time. Keyed by table name, the steps
  // can be checked in whatever order they arrive.
  std::map<std::string, json> steps;
  for (auto& m : seen["messages"])
    if (m["method"] == "structSyncProcess") {
      auto j = json::parse(m["text"].get<std::string>());
      steps[j["name"].get<std::string>()] = j;
    }
  // A fatal check first, because operator[] on the map would otherwise add a null entry for a
  // missing table.
  ASSERT_EQ(steps.size(), 3u) << seen.dump();
  EXPECT_EQ(steps["X"]["sql"], "DROP TABLE \"DST\".\"X\"");
  const std::string created = steps["NEW"]["sql"].get<std::string>();
  EXPECT_TRUE(Has(created, "CREATE TABLE \"NEW\"\n(")) << created;
  const std::string changed = steps["T"]["sql"].get<std::string>();
  EXPECT_TRUE(Has(changed, "ALTER TABLE \"DST\".\"T\" ADD CONSTRAINT \"CK_T\" CHECK (ID > 0)")) << changed;
  EXPECT_TRUE(Has(
      changed, "ALTER TABLE \"DST\".\"T\" ADD CONSTRAINT \"FK_T_T2\" FOREIGN KEY (\"ID\") REFERENCES \"T2\" (\"ID\")"))
      << changed;
  for (auto& [name, step] : steps) EXPECT_FALSE(Has(step["sql"].get<std::string>(), "SRC")) << name;
  std::map<int, std::string> schemaOf;
  // Collects the statements that change something, each behind the schema of its connection.
  // Session settings and selects are left out, and 20 characters are enough to recognise a
  // statement in a failure.
  std::vector<std::string> ran;
  for (auto& e : LogOf("orasync", "exec")) {
    if (e.sql.rfind("ALTER SESSION SET CURRENT_SCHEMA = ", 0) == 0)
      schemaOf[e.connection] = e.sql.substr(35);
    else if (e.sql.rfind("ALTER SESSION", 0) != 0 && e.sql.rfind("SELECT", 0) != 0)
      ran.push_back(schemaOf[e.connection] + " " + e.sql.substr(0, 20));
  }
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(ran.empty());
  // A statement from a connection that was not switched starts with a bare space and fails here.
  for (auto& r : ran) EXPECT_EQ(r.rfind("\"DST\" ", 0), 0u) << r;
}

// SRC.T (rows 1 and 2) synchronised into DST.T (row 1) as a stream: both
// lists read from the server, row 2 inserted into DST.T on a connection of
// DST's handle.
TEST_F(OracleJobsTest, DataSyncWritesTheMissingRowIntoTheTarget) {
  std::vector<json> rules = Base();
  // Both schemas get the same table, so the rows are the only difference the comparison can find.
  for (const std::string owner : {"SRC", "DST"}) {
    rules.push_back(
        Rule(schema::statements::kTableList, kSummaryCols, json::array({Summary(owner, "T")}), json::array({owner})));
    for (auto& r : StructureRules(owner, "T")) rules.push_back(r);
    // Row 1 is identical on both sides and row 2 exists in SRC alone.
    json rows = owner == "SRC" ? json::array({json::array({"1", "one"}), json::array({"2", "two"})})
                               : json::array({json::array({"1", "one"})});
    const json cols = {{{"name", "ID"}, {"type", "NUMBER"}}, {{"name", "NAME"}, {"type", "VARCHAR2"}}};
    // The count is taken from the scripted rows, 2 for SRC and 1 for DST, so it cannot drift from
    // them. The (?i) accepts either case of the keywords; the two patterns below do not.
    rules.push_back({{"regex", "(?i)^SELECT count\\(\\*\\) FROM \"" + owner + "\"\\.\"T\""},
                     {"columns", {{{"name", "C"}, {"type", "NUMBER"}}}},
                     {"rows", json::array({json::array({std::to_string(rows.size())})})}});
    // The ordered read delivers the rows of the list. A read with WHERE directly behind the table
    // matches the next rule instead and finds nothing.
    rules.push_back(
        {{"regex", "^SELECT .* FROM \"" + owner + "\"\\.\"T\" ORDER BY"}, {"columns", cols}, {"rows", rows}});
    rules.push_back(
        {{"regex", "^SELECT .* FROM \"" + owner + "\"\\.\"T\" WHERE"}, {"columns", cols}, {"rows", json::array()}});
  }
  rules.push_back({{"kind", "exec"}});
  ScriptedDriver::SetScript("oradata", json{{"rules", rules}}.dump());
  ScriptedDriver::ClearLog();
  Steps("oradata", {{{"open", 0}},
                    {{"open", 1}},
                    {{"tab", 0}, {"request", "dataSyncSource"}, {"payload", {{"schema", "SRC"}}}, {"name", "token"}},
                    {{"tab", 1},
                     {"job", "dataSync"},
                     {"tokenFrom", "token"},
                     {"request", {{"schema", "DST"}, {"property", {{"allTable", true}, {"stream", true}}}}},
                     {"name", "sync"}}});
  auto seen = Seen("sync");
  EXPECT_EQ(seen["close"], Closed()) << seen.dump();
  // The messages are checked as well as the close code, so an error reported on the way cannot go
  // unnoticed.
  for (auto& m : seen["messages"]) EXPECT_NE(m["method"], "error") << seen.dump();
  std::map<int, std::string> schemaOf;
  std::vector<std::string> inserts;
  size_t lists = 0;
  for (auto& e : ScriptedDriver::Log()) {
    if (e.kind == "exec" && e.sql.rfind("ALTER SESSION SET CURRENT_SCHEMA = ", 0) == 0)
      schemaOf[e.connection] = e.sql.substr(35);
    if (e.sql == schema::statements::kTableList) lists++;
    if (e.sql.rfind("INSERT", 0) == 0) {
      // The values may travel as arguments and not in the statement, so they are appended to the
      // text before it is searched.
      std::string values;
      for (auto& a : e.args) values += " " + a.ToString();
      inserts.push_back(schemaOf[e.connection] + " " + e.sql + values);
    }
  }
  // One list for SRC and one for DST; the lists are read from the server when the sync starts.
  EXPECT_EQ(lists, 2u);
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_TRUE(Has(inserts[0], "\"DST\"")) << inserts[0];
  EXPECT_TRUE(Has(inserts[0], "two")) << inserts[0];
  // Row 1 is equal on both sides and must not be written again.
  EXPECT_FALSE(Has(inserts[0], "one")) << inserts[0];
}

// The structure sync's table list is read once, when it is made, from the
// server (the cached list refreshed); a table gone since reads "table %s
// does not exist". The data sync's lists are read from the server too, and
// each table's columns when its comparison starts.
TEST_F(OracleSchemaExport, SyncProvidersReadTheirListsFromTheServer) {
  // Replaces the whole script and varies just the table list, so the server's tables can change
  // halfway through the test. GONE may be listed, but its summary read returns no row, like a
  // table dropped in between.
  auto script = [](const json& tables) {
    std::vector<json> rules = {
        Rule(schema::statements::kTableList, kSummaryCols, tables, json::array({"DST"})),
        Rule(schema::statements::kTableSummary, kSummaryCols, json::array(), json::array({"DST", "GONE"})),
        Rule(schema::statements::kColumns12, kFieldCols, FieldRows("DST", "T"), json::array({"DST", "T"})),
        Rule(schema::statements::kKeys, kKeyCols, json::array({json::array({"DST", "T", "ID", "1"})}),
             json::array({"DST", "T"})),
        Rule(schema::statements::kIdentity, kIdentityCols, json::array(), json::array({"DST", "T"}))};
    ScriptedDriver::SetScript("syncs", json{{"rules", rules}}.dump());
  };
  // The rows come as T, GONE while the provider is expected to give GONE, T, so its list is
  // sorted.
  script(json::array({Summary("DST", "T"), Summary("DST", "GONE")}));
  ScriptedDriver::ClearLog();
  auto db = Db("syncs");
  // The cached list names STALE, which the server does not know. If it turned up below, the cache
  // would have been used instead of a new read.
  auto scope = Scope({{"DST", {"STALE"}}});
  auto provider = structsync::NewOracleStructSyncProvider(scope, "DST", db, DBType::Oracle, v19);
  EXPECT_EQ(provider->GetTables(), (std::vector<std::string>{"GONE", "T"}));
  // LATER appears on the server after the provider was made. The provider keeps the list it
  // started with and does not see it.
  script(json::array({Summary("DST", "GONE"), Summary("DST", "LATER"), Summary("DST", "T")}));
  EXPECT_FALSE(provider->HasTable("LATER"));
  EXPECT_TRUE(provider->HasTable("T"));
  // The exception is caught by hand because its text matters too; ADD_FAILURE covers the case that
  // nothing is thrown.
  try {
    provider->GetTable("GONE");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "table GONE does not exist");
  }

  // Cleared so that the counts below belong to the data sync alone.
  ScriptedDriver::ClearLog();
  auto sync = datasync::NewOracleDataSyncProvider(scope, "DST", db, DBType::Oracle, v19);
  // The same scope now yields LATER as well, so the list stored by the structure sync was not
  // reused.
  EXPECT_EQ(sync->GetTables(), (std::vector<std::string>{"GONE", "LATER", "T"}));
  // The columns are read here and not at construction, which is why one column read is expected
  // although three tables are listed.
  sync->Init("T");
  size_t lists = 0, columns = 0;
  for (auto& e : LogOf("syncs", "query")) {
    lists += e.sql == schema::statements::kTableList;
    columns += e.sql == schema::statements::kColumns12;
  }
  EXPECT_EQ(lists, 1u);
  EXPECT_EQ(columns, 1u);
  EXPECT_EQ(sync->GetDBType(), DBType::Oracle);
}

}  // namespace
}  // namespace tolvan::oracle
