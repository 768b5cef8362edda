// The ALTER TABLE texts: pairs of structures (old as the reader gives it,
// new as the designer sends it), every text cut by the Oracle splitter and
// compared statement by statement, so that order is checked too.
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl_alter.h"

#include <functional>

#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"

namespace tolvan::oracle::schema {
namespace {

// The main half uses the version only for the length limit of generated index names, so the DM
// test passes this value as well.
const common::Version v19("19.0.0");
constexpr auto kOracle = common::DBType::Oracle;
using Statements = std::vector<std::string>;

// Cutting takes the slash lines away, which is why the expected lists below hold bare statements.
// The closing slash of the main half is checked separately in Check.
std::vector<std::string> Split(const std::string& text) {
  return sqlutil::GetInstance(common::DBType::Oracle)->Split(text);
}

TableField Col(const std::string& name, const std::string& type, std::optional<std::string> length = std::nullopt) {
  TableField f;
  // With OldName equal to Name, the record stands for an existing column. A case that wants a new
  // one must blank OldName afterwards; the same holds for the other builders here.
  f.Name = f.OldName = name;
  f.FieldType = type;
  f.Length = std::move(length);
  f.Nullable = true;
  return f;
}
Index Ix(const std::string& name, std::vector<std::string> columns) {
  Index x;
  x.Name = x.OldName = name;
  x.Type = "BTREE";
  // Ascending order is set explicitly, so ASC appears in each expected CREATE INDEX unless a case
  // alters it.
  for (auto& c : columns) x.Fields.push_back({c, "ASC", 0});
  return x;
}
CheckConstraint Ck(const std::string& name, const std::string& clause) {
  CheckConstraint c;
  c.Name = c.OldName = name;
  c.CheckClause = clause;
  // Enabled and validated, so that the expected constraint text carries no state clause.
  c.Enabled = c.Validated = true;
  return c;
}
UniqueConstraint Uq(const std::string& name, std::vector<std::string> columns) {
  UniqueConstraint u;
  u.Name = u.OldName = name;
  u.Columns = std::move(columns);
  u.Enabled = u.Validated = true;
  return u;
}
ForeignKey Fk(const std::string& name, std::vector<std::string> columns) {
  ForeignKey k;
  k.Name = k.OldName = name;
  // The table's own schema; the expected texts name D without a schema for that reason.
  k.ReferencedSchema = "HR";
  k.ReferencedTable = "D";
  // The key refers to columns of the same names, so each expected text shows one list twice.
  k.Columns = k.ReferencedColumns = std::move(columns);
  return k;
}
TriggerItem Trg(const std::string& name, const std::string& type = "BEFORE EACH ROW") {
  TriggerItem t;
  t.Schema = "HR";
  t.Name = t.OldName = name;
  t.Table = "T";
  t.TriggerType = type;
  t.TriggeringEvent = "INSERT";
  t.Enabled = true;
  // Only the inner statement: the expected texts show BEGIN and END put around it.
  t.TriggerBody = "x := 1;";
  return t;
}

// HR.T: A NUMBER(10) NOT NULL key, B VARCHAR2(20), as the reader gives it.
TableStructure Old() {
  TableStructure s;
  s.Table.Schema = "HR";
  s.Table.Name = s.Table.OldName = "T";
  // The lock is decided by comparing the old record's OldTableLock with the edited TableLock. Both
  // are set, so the untouched pair gives no lock statement.
  s.Table.TableLock = s.Table.OldTableLock = true;
  auto a = Col("A", "NUMBER", "10");
  a.Nullable = false;
  // A is the whole key, so dropping or renaming it in a case also brings the primary key
  // statements.
  a.PriPosition = 1;
  s.Fields = {a, Col("B", "VARCHAR2", "20")};
  return s;
}

using Edit = std::function<void(TableStructure& old, TableStructure& edited)>;
// The edit receives both structures because many cases need objects in the old table that the
// common start lacks. An empty list demands that its half yields no statement, so each case also
// checks the half it is not about.
struct Case {
  const char* what;
  Edit edit;
  Statements main, extra;
};

class OracleAlter : public ::testing::Test {
 protected:
  // Has to happen before any comparison or split, since both ask for the Oracle instance and
  // isFieldChanged keeps the one it gets first.
  static void SetUpTestSuite() { mapper::RegisterOracleDbUtil(); }
  static void Check(const std::vector<Case>& cases) {
    for (auto& c : cases) {
      // Both sides begin equal and are built afresh for each case, so every expected statement
      // stems from the case's own edit.
      auto old = Old(), edited = Old();
      c.edit(old, edited);
      std::string main = GetUpdateTableMainDDL(kOracle, v19, old, edited);
      std::string extra = GetUpdateTableExtraDDL(old, edited);
      EXPECT_EQ(Split(main), c.main) << c.what << "\n" << main;
      EXPECT_EQ(Split(extra), c.extra) << c.what << "\n" << extra;
      if (!main.empty()) EXPECT_TRUE(main.ends_with("\n/")) << c.what;
    }
  }
};

TEST_F(OracleAlter, NothingChangedAndHalvesJoined) {
  auto old = Old();
  old.Indexes = {Ix("I", {"B"})};
  old.Constraints = {Ck("C", "A > 0")};
  old.UniqueConstraints = {Uq("U", {"B"})};
  old.ForeignKeys = {Fk("K", {"B"})};
  old.Triggers = {Trg("TR")};
  // A full copy with one object of each kind. Each comparison must report no change for the result
  // to be empty.
  auto edited = old;
  EXPECT_EQ(GetUpdateTableMainDDL(kOracle, v19, old, edited), "");
  EXPECT_EQ(GetUpdateTableExtraDDL(old, edited), "");
  EXPECT_EQ(GetUpdateTableDDL(kOracle, v19, old, edited), "");

  edited.Fields.push_back(Col("C", "DATE"));
  edited.ForeignKeys.push_back(Fk("K2", {"C"}));
  // Fk fills in OldName, and clearing it makes K2 new. Column C above keeps its OldName, which
  // names no old column, so it is added all the same.
  edited.ForeignKeys.back().OldName = "";
  // The column comes before the key that uses it, because the main half precedes the extra one.
  // The main text ends in a slash line, while an extra half with keys only has none at its end.
  EXPECT_EQ(GetUpdateTableDDL(kOracle, v19, old, edited),
            "ALTER TABLE \"HR\".\"T\" ADD \"C\" DATE\n/\n"
            "ALTER TABLE \"HR\".\"T\" ADD CONSTRAINT \"K2\" FOREIGN KEY (\"C\") REFERENCES \"D\" (\"C\")");
  // The caller's records are left as they were.
  EXPECT_EQ(edited.ForeignKeys.back().OldName, "");
  // A refused name makes no text.
  edited.Fields.back().Name = "C\"";
  // The double quote in the name is refused while the ADD clause is made, so the exception leaves
  // the whole call without partial text.
  EXPECT_THROW(GetUpdateTableDDL(kOracle, v19, old, edited), std::exception);
}

TEST_F(OracleAlter, Columns) {
  const std::string T = "ALTER TABLE \"HR\".\"T\" ";
  Check({
      {"renamed first, then its other changes under the new name",
       [](auto&, auto& n) {
         // Renaming B gives the RENAME. The old field is then compared under the name B2, so only
         // the length, 20 to 30, leads to the MODIFY.
         n.Fields[1].Name = "B2";
         n.Fields[1].Length = "30";
         n.Fields.push_back(Col("C", "DATE"));
         n.Fields.back().OldName = "";
       },
       {T + "RENAME COLUMN \"B\" TO \"B2\"", T + "MODIFY (\n\"B2\" VARCHAR2(30)\n)", T + "ADD \"C\" DATE"},
       {}},
      {"a letter case change is a rename",
       [](auto&, auto& n) { n.Fields[1].Name = "b"; },
       {T + "RENAME COLUMN \"B\" TO \"b\""},
       {}},
      {"an OldName naming no column is added under Name",
       [](auto&, auto& n) {
         n.Fields.push_back(Col("C", "VARCHAR2", "20"));
         // The lookup finds no column GONE, so C is treated as new and no rename from GONE is
         // attempted.
         n.Fields.back().OldName = "GONE";
       },
       {T + "ADD \"C\" VARCHAR2(20)"},
       {}},
      {"two removed: one DROP; the key goes with A",
       [](auto& o, auto& n) {
         // C stands on both sides so that a column is left. The key list goes from (A) to empty,
         // which drops the key without adding one, and that drop must precede the removal of its
         // column.
         o.Fields.push_back(Col("C", "DATE"));
         n.Fields = {Col("C", "DATE")};
       },
       {T + "DROP PRIMARY KEY", T + "DROP (\"A\", \"B\")"},
       {}},
      {"a NUMBER(10,2) column gets the parenthesised ADD; two added joined",
       [](auto&, auto& n) {
         // Two columns are joined with a comma, and NUMBER(10,2) holds one itself; either would
         // bring the parentheses.
         auto c = Col("C", "NUMBER", "10");
         c.Scala = 2;
         c.OldName = "";
         auto d = Col("D", "DATE");
         d.OldName = "";
         n.Fields.push_back(c);
         n.Fields.push_back(d);
       },
       {T + "ADD (\n\"C\" NUMBER(10,2),\n\"D\" DATE\n)"},
       {}},
      {"one NUMBER(10,2) column alone: parenthesised too",
       [](auto&, auto& n) {
         // The comma inside the type is the only one in the text, and it is enough.
         auto c = Col("C", "NUMBER", "10");
         c.Scala = 2;
         c.OldName = "";
         n.Fields.push_back(c);
       },
       {T + "ADD (\n\"C\" NUMBER(10,2)\n)"},
       {}},
      {"two changed: one MODIFY; NOT NULL only when it became so, NULL when it was dropped",
       [](auto&, auto& n) {
         // A is NOT NULL on both sides, so its clause shows only the new length. B goes from
         // nullable to not, so its clause gets the suffix although its type is unchanged.
         n.Fields[0].Length = "12";
         n.Fields[1].Nullable = false;
       },
       {T + "MODIFY (\n\"A\" NUMBER(12),\n\"B\" VARCHAR2(20) NOT NULL\n)"},
       {}},
      {"not null -> nullable",
       [](auto& o, auto& n) {
         // The flag differs in the other direction, and NULL has to be written out to lift the
         // restriction.
         o.Fields[1].Nullable = false;
         n.Fields[1].Nullable = true;
       },
       {T + "MODIFY (\n\"B\" VARCHAR2(20) NULL\n)"},
       {}},
      {"a NOT NULL column widened keeps its NOT NULL unwritten",
       [](auto& o, auto& n) {
         // Nullability is equal on both sides and only the length differs.
         o.Fields[1].Nullable = n.Fields[1].Nullable = false;
         n.Fields[1].Length = "30";
       },
       {T + "MODIFY (\n\"B\" VARCHAR2(30)\n)"},
       {}},
      {"comments: new, changed with a quote, cleared; the table's too",
       [](auto& o, auto& n) {
         // The edited table has no comment at all and A has an empty one; both clear an old text,
         // so both write ''. B had none and gets its text with the quote doubled. No MODIFY
         // appears, because isFieldChanged does not look at comments.
         o.Table.Comment = "old";
         o.Fields[0].Comment = "a";
         n.Fields[0].Comment = "";
         n.Fields[1].Comment = "it's";
       },
       {"COMMENT ON TABLE \"HR\".\"T\" IS ''", "COMMENT ON COLUMN \"HR\".\"T\".\"A\" IS ''",
        "COMMENT ON COLUMN \"HR\".\"T\".\"B\" IS 'it''s'"},
       {}},
      {"tablespace, lock; a blank tablespace or absent lock gives nothing",
       [](auto&, auto& n) {
         n.Table.Tablespace = "USERS";
         // False against the old record's OldTableLock of true, hence DISABLE. The tablespace name
         // needs no quotes and is written plain.
         n.Table.TableLock = false;
       },
       {T + "MOVE TABLESPACE USERS", T + "DISABLE TABLE LOCK"},
       {}},
      {"blank tablespace, absent lock",
       [](auto& o, auto& n) {
         o.Table.Tablespace = "USERS";
         // It does differ from USERS, but a blank gives no target to move to. The missing lock
         // likewise differs from true and gives no statement.
         n.Table.Tablespace = " ";
         n.Table.TableLock.reset();
       },
       {},
       {}},
  });
}

// DM differs only in the column clauses: its identity form.
TEST_F(OracleAlter, DamengColumnClauses) {
  auto old = Old(), edited = Old();
  auto id = Col("ID", "NUMBER");
  id.OldName = "";
  id.Identity = "YES";
  id.IdentityStart = "5";
  edited.Fields.push_back(id);
  // The text is compared whole, without splitting. With a start of 5 and no increment given, DM's
  // form writes 1 as the second number. The comma in IDENTITY(5, 1) brings the parentheses, which
  // the Oracle text, having no comma, does without.
  EXPECT_EQ(GetUpdateTableMainDDL(common::DBType::Dameng, v19, old, edited),
            "ALTER TABLE \"HR\".\"T\" ADD (\n\"ID\" NUMBER IDENTITY(5, 1)\n)\n/");
  EXPECT_EQ(GetUpdateTableMainDDL(kOracle, v19, old, edited),
            "ALTER TABLE \"HR\".\"T\" ADD \"ID\" NUMBER GENERATED ALWAYS AS IDENTITY (START WITH 5)\n/");
}

TEST_F(OracleAlter, FieldComparison) {
  struct C {
    const char* what;
    std::function<void(TableField&, TableField&)> edit;
    bool changed;
  };
  // The false rows matter as much as the true ones: a difference wrongly reported there would send
  // a needless MODIFY to the server. The rows for other types set the type on both sides, so that
  // only the named attribute differs.
  std::vector<C> cases = {
      {"type letter case", [](auto&, auto& n) { n.FieldType = "varchar2"; }, false},
      {"text length", [](auto&, auto& n) { n.Length = "30"; }, true},
      {"default absent -> ''", [](auto&, auto& n) { n.Default = ""; }, true},
      {"comment and order", [](auto&, auto& n) { n.Comment = "x"; n.Order = 5; n.IdentityOrder = "Y"; }, false},
      {"timestamp precision", [](auto& o, auto& n) { o.FieldType = n.FieldType = "TIMESTAMP"; o.Length = "3"; n.Length = "6"; }, true},
      {"raw length", [](auto& o, auto& n) { o.FieldType = n.FieldType = "RAW"; o.Length = "16"; n.Length = "32"; }, true},
      {"number scale", [](auto& o, auto& n) { o.FieldType = n.FieldType = "NUMBER"; n.Scala = 2; }, true},
      {"a JSON length not compared", [](auto& o, auto& n) { o.FieldType = n.FieldType = "JSON"; n.Length = "9"; }, false},
      {"identity", [](auto&, auto& n) { n.IdentityCache = "20"; }, true},
  };
  for (auto& c : cases) {
    // The pair starts out equal, and the edit may touch either side.
    auto o = Col("B", "VARCHAR2", "20"), n = o;
    c.edit(o, n);
    EXPECT_EQ(isFieldChanged(o, n), c.changed) << c.what;
  }
}

TEST_F(OracleAlter, PrimaryKey) {
  const std::string T = "ALTER TABLE \"HR\".\"T\" ";
  Check({
      {"(A) -> (A, B): drop first, add after the columns",
       [](auto&, auto& n) {
         // The key list goes from (A) to (A, B). B must also become NOT NULL, so its MODIFY stands
         // between dropping the old key and adding the new one.
         n.Fields[1].PriPosition = 2;
         n.Fields[1].Nullable = false;
       },
       {T + "DROP PRIMARY KEY", T + "MODIFY (\n\"B\" VARCHAR2(20) NOT NULL\n)", T + "ADD PRIMARY KEY (\"A\",\"B\")"},
       {}},
      {"removed", [](auto&, auto& n) { n.Fields[0].PriPosition.reset(); }, {T + "DROP PRIMARY KEY"}, {}},
      {"a key column renamed",
       [](auto&, auto& n) { n.Fields[0].Name = "A2"; },
       {T + "DROP PRIMARY KEY", T + "RENAME COLUMN \"A\" TO \"A2\"", T + "ADD PRIMARY KEY (\"A2\")"},
       {}},
  });
}

TEST_F(OracleAlter, IndexesAndConstraints) {
  const std::string T = "ALTER TABLE \"HR\".\"T\" ";
  Check({
      {"I removed and J on the same column added: the drop first",
       [](auto& o, auto& n) {
         o.Indexes = {Ix("I", {"A"})};
         n.Indexes = {Ix("J", {"A"})};
         n.Indexes[0].OldName = "";
       },
       {"DROP INDEX \"HR\".\"I\"", "CREATE INDEX \"HR\".\"J\" ON \"HR\".\"T\" (\"A\" ASC)"},
       {}},
      {"I1 renamed I2; only Status changed on I3; an unnamed new one",
       [](auto& o, auto& n) {
         o.Indexes = {Ix("I1", {"A"}), Ix("I3", {"B"})};
         n.Indexes = o.Indexes;
         // A new name counts as a change, so the index is dropped under I1 and created as I2.
         n.Indexes[0].Name = "I2";
         n.Indexes[1].Status = "UNUSABLE";
         // Both names are blank: the index is new, and its name IDX_T_A is generated from the
         // table and the column.
         n.Indexes.push_back(Ix("", {"A"}));
       },
       {"DROP INDEX \"HR\".\"I1\"", "CREATE INDEX \"HR\".\"I2\" ON \"HR\".\"T\" (\"A\" ASC)",
        "CREATE INDEX \"HR\".\"IDX_T_A\" ON \"HR\".\"T\" (\"A\" ASC)"},
       {}},
      {"a changed index of unique constraint U: rebuilt with it, the unique blocks leave U alone",
       [](auto& o, auto& n) {
         o.Indexes = {Ix("U", {"B"})};
         o.Indexes[0].IsUnique = true;
         o.UniqueConstraints = {Uq("U", {"B"})};
         n.Indexes = o.Indexes;
         // The changed sort order makes the index differ, and its name is that of constraint U, so
         // the constraint is dropped in place of the index.
         n.Indexes[0].Fields[0].OrderType = "DESC";
         n.UniqueConstraints = {Uq("U", {"B"})};
         // The constraint differs as well, but U is already in the set of rebuilt ones. The change
         // shows up in the single ADD, and no second drop follows.
         n.UniqueConstraints[0].Deferrable = true;
       },
       {T + "DROP CONSTRAINT \"U\"", "CREATE UNIQUE INDEX \"HR\".\"U\" ON \"HR\".\"T\" (\"B\" DESC)",
        T + "ADD CONSTRAINT \"U\" UNIQUE (\"B\") USING INDEX \"U\" DEFERRABLE"},
       {}},
      {"a removed index of unique constraint U: DROP CONSTRAINT once, on the table as read",
       [](auto& o, auto&) {
         // The old table gets another name to show which record the drop takes its name from. The
         // edited table has neither index nor constraint, and noting U as dropped with its index
         // keeps the unique block from repeating the drop.
         o.Table.Name = "T0";
         o.Indexes = {Ix("U", {"B"})};
         o.UniqueConstraints = {Uq("U", {"B"})};
       },
       {"ALTER TABLE \"HR\".\"T0\" DROP CONSTRAINT \"U\""},
       {}},
      {"the index of a unique constraint still wanted removed: the constraint comes back",
       [](auto& o, auto& n) {
         o.Indexes = {Ix("U", {"B"})};
         // The constraint is the same on both sides and would normally be skipped. Since its
         // index's removal dropped it, it is added again.
         o.UniqueConstraints = n.UniqueConstraints = {Uq("U", {"B"})};
       },
       {T + "DROP CONSTRAINT \"U\"", T + "ADD CONSTRAINT \"U\" UNIQUE (\"B\")"},
       {}},
      {"checks: new -> ADD; changed in blanks, case; renamed; removed",
       [](auto& o, auto& n) {
         o.Constraints = {Ck("C1", "A > 0"), Ck("C2", "B IS NOT NULL"), Ck("C3", "A < 9"), Ck("C4", "A <> 5")};
         // C1 has one more blank and C2 another letter case; both count, as the condition is
         // compared as text. Drops follow the edited order for changed checks, with the removed C4
         // last, while the adds follow the edited order starting with N.
         n.Constraints = {Ck("N", "A > 1"), Ck("C1", "A  > 0"), Ck("C2", "b IS NOT NULL"), Ck("C3b", "A < 9")};
         n.Constraints[0].OldName = "";
         n.Constraints[3].OldName = "C3";
       },
       {T + "DROP CONSTRAINT \"C1\"", T + "DROP CONSTRAINT \"C2\"", T + "DROP CONSTRAINT \"C3\"",
        T + "DROP CONSTRAINT \"C4\"", T + "ADD CONSTRAINT \"N\" CHECK (A > 1)",
        T + "ADD CONSTRAINT \"C1\" CHECK (A  > 0)", T + "ADD CONSTRAINT \"C2\" CHECK (b IS NOT NULL)",
        T + "ADD CONSTRAINT \"C3b\" CHECK (A < 9)"},
       {}},
      {"a generated check matches an old generated one of the same condition",
       [](auto& o, auto& n) {
         o.Constraints = {Ck("SYS_C001", "A > 0")};
         o.Constraints[0].GeneratedName = true;
         // The names differ but the condition is equal and both are marked as generated, so the
         // edited check takes the old name and no difference remains.
         n.Constraints = {Ck("SYS_C999", "A > 0")};
         n.Constraints[0].GeneratedName = true;
       },
       {},
       {}},
      {"unique: reordered columns changed; removed dropped",
       [](auto& o, auto& n) {
         o.UniqueConstraints = {Uq("U1", {"A", "B"}), Uq("U2", {"B"})};
         // U1 holds the same columns in another order, which is a change. U2 has no edited record
         // and is only dropped, after the changed one.
         n.UniqueConstraints = {Uq("U1", {"B", "A"})};
       },
       {T + "DROP CONSTRAINT \"U1\"", T + "DROP CONSTRAINT \"U2\"",
        T + "ADD CONSTRAINT \"U1\" UNIQUE (\"B\", \"A\")"},
       {}},
      {"column B dropped with its index and check: they go first",
       [](auto& o, auto& n) {
         o.Indexes = {Ix("IAB", {"A", "B"})};
         o.Constraints = {Ck("CB", "B <> 'x'")};
         // Only the column goes from the edited side, which never had the index or the check. Both
         // therefore count as removed and stand before the DROP of B that they depend on.
         n.Fields.pop_back();
       },
       {"DROP INDEX \"HR\".\"IAB\"", T + "DROP CONSTRAINT \"CB\"", T + "DROP (\"B\")"},
       {}},
  });
}

TEST_F(OracleAlter, ForeignKeysAndTriggers) {
  const std::string T = "ALTER TABLE \"HR\".\"T\" ";
  // The full text of the common trigger without its closing slash, as the splitter returns it.
  const std::string tr = "CREATE OR REPLACE TRIGGER \"HR\".\"TR\"\nBEFORE INSERT ON \"HR\".\"T\"\nFOR EACH ROW\nBEGIN\n  x := 1;\nEND;";
  Check({
      {"K1 renamed K2; a removed key; Order alone; column order",
       [](auto& o, auto& n) {
         // The renamed old table shows the split between the two names: drops of changed keys
         // address T, the drop of the removed KR addresses T0.
         o.Table.Name = "T0";
         o.ForeignKeys = {Fk("K1", {"A"}), Fk("KR", {"B"}), Fk("KO", {"B"}), Fk("KC", {"A", "B"})};
         n.ForeignKeys = {Fk("K1", {"A"}), Fk("KO", {"B"}), Fk("KC", {"B", "A"})};
         n.ForeignKeys[0].Name = "K2";
         // Order is not compared, so KO appears in neither half.
         n.ForeignKeys[1].Order = 7;
       },
       {T + "DROP CONSTRAINT \"K1\"", T + "DROP CONSTRAINT \"KC\"", "ALTER TABLE \"HR\".\"T0\" DROP CONSTRAINT \"KR\""},
       {T + "ADD CONSTRAINT \"K2\" FOREIGN KEY (\"A\") REFERENCES \"D\" (\"A\")",
        T + "ADD CONSTRAINT \"KC\" FOREIGN KEY (\"B\",\"A\") REFERENCES \"D\" (\"B\",\"A\")"}},
      {"body in blanks only: nothing; in letter case: rebuilt",
       [](auto& o, auto& n) {
         o.Triggers = {Trg("TR"), Trg("TS")};
         n.Triggers = o.Triggers;
         // With tabs, line ends and blanks taken out, this body equals the old one and TR is left
         // alone. The next line changes letter case, which does cause a rebuild.
         n.Triggers[0].TriggerBody = "x\t:=\n 1 ;";
         n.Triggers[1].TriggerBody = "X := 1;";
       },
       {},
       {"DROP TRIGGER \"HR\".\"TS\"",
        "CREATE OR REPLACE TRIGGER \"HR\".\"TS\"\nBEFORE INSERT ON \"HR\".\"T\"\nFOR EACH ROW\nBEGIN\n  X := 1;\nEND;"}},
      {"only Enabled off: drop, create, disable",
       [](auto& o, auto& n) {
         o.Triggers = {Trg("TR")};
         n.Triggers = {Trg("TR")};
         // The flag is not switched in place: the trigger is made again, and the creation text
         // carries the ALTER TRIGGER as a further statement.
         n.Triggers[0].Enabled = false;
       },
       {},
       {"DROP TRIGGER \"HR\".\"TR\"", tr, "ALTER TRIGGER \"HR\".\"TR\" DISABLE"}},
      {"a new AFTER STATEMENT trigger: no row line",
       [](auto&, auto& n) {
         // The type has no EACH ROW, so the text must lack the FOR EACH ROW line that the other
         // triggers show.
         n.Triggers = {Trg("TA", "AFTER STATEMENT")};
         n.Triggers[0].OldName = "";
       },
       {},
       {"CREATE OR REPLACE TRIGGER \"HR\".\"TA\"\nAFTER INSERT ON \"HR\".\"T\"\nBEGIN\n  x := 1;\nEND;"}},
      {"two removed", [](auto& o, auto&) { o.Triggers = {Trg("T1"), Trg("T2")}; }, {},
       {"DROP TRIGGER \"HR\".\"T1\"", "DROP TRIGGER \"HR\".\"T2\""}},
  });
  // Two changed: joined by one line feed, each "/" on a line of its own.
  auto old = Old();
  old.Triggers = {Trg("T1"), Trg("T2")};
  auto edited = old;
  // Changes both triggers, so each gives a drop followed by its creation.
  for (auto& t : edited.Triggers) t.TriggeringEvent = "UPDATE";
  std::string extra = GetUpdateTableExtraDDL(old, edited);
  // Searched in the raw text, because splitting would hide the slashes. One slash line must stand
  // between the end of T1 and the drop of T2; a second would show that the wrong separator was
  // used.
  EXPECT_NE(extra.find("END;\n/\nDROP TRIGGER \"HR\".\"T2\"\n/\n"), std::string::npos) << extra;
  EXPECT_TRUE(extra.ends_with("END;\n/")) << extra;
}

}  // namespace
}  // namespace tolvan::oracle::schema
