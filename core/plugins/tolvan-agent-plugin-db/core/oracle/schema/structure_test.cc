// A table's indexes, keys, triggers and constraints, its structure and its
// CREATE TABLE text, over dictionary rows the scripted stand-in server
// answers with; every generated text is cut by the Oracle splitter.
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl_alter.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"

namespace tolvan::oracle::schema {
namespace {

using json = nlohmann::json;
using sqlx::scripted::ScriptedDriver;
using testing::Names;
using testing::Rule;

// Ties a script to its connection: Script stores the rules under this host and Ex opens a URL that
// names it, so the two must stay equal.
constexpr const char* kHost = "oracle-structure.test";
const common::Version v19("19.0.0"), v11("11.2.0.4.0");


// Rows are plain arrays matched to these names by position, so the order here must agree with the
// values Ix returns.
const json kIndexCols = Names({"OWNER", "TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "UNIQUENESS",
                               "INDEX_TYPE", "TABLESPACE_NAME", "STATUS", "DESCEND"});
const json kExprCols = Names({"INDEX_OWNER", "INDEX_NAME", "COLUMN_POSITION", "COLUMN_EXPRESSION"});
// Fourteen names in the order of the values Fk returns; adding a column means changing both.
const json kFkCols = Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "POSITION", "R_OWNER",
                            "R_TABLE_NAME", "R_CONSTRAINT_NAME", "R_COLUMN_NAME", "R_POSITION", "DELETE_RULE", "STATUS",
                            "DEFERRABLE", "DEFERRED"});
const json kTriggerCols = Names({"OWNER", "TABLE_NAME", "TRIGGER_NAME", "TRIGGER_TYPE", "TRIGGERING_EVENT", "STATUS",
                                 "TRIGGER_BODY", "WHEN_CLAUSE"});
const json kCheckCols = Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "SEARCH_CONDITION", "STATUS", "DEFERRABLE",
                               "DEFERRED", "VALIDATED", "GENERATED"});
const json kUniqueCols = Names({"OWNER", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME", "POSITION", "STATUS",
                                "DEFERRABLE", "DEFERRED", "VALIDATED", "TABLESPACE_NAME"});
const json kSummaryCols = testing::SummaryCols();
const json kFieldCols = testing::FieldCols();

// One dictionary row for one column of an index; an index of several columns needs one call per
// column, with rising pos. Owner, tablespace and status are fixed, so tests vary only what the
// grouping and the type rules depend on.
json Ix(const std::string& table, const std::string& name, const std::string& column, int pos, const char* unique,
        const char* type, const char* descend = "ASC") {
  return {"HR", table, name, column, std::to_string(pos), unique, type, "USERS", "VALID", descend};
}
// One row for one column of a key on EMP. A null refTable also blanks the referenced owner and
// constraint name, as for a constraint out of sight, while the referenced position still holds
// pos. A reader must therefore recognise such a key by something other than that position.
json Fk(const std::string& name, const std::string& column, int pos, json refTable, json refColumn, json rule) {
  return {"HR", "EMP", name, column, std::to_string(pos), refTable.is_null() ? json(nullptr) : json("HR"), refTable,
          refTable.is_null() ? json(nullptr) : json(name + "_REF"), refColumn, std::to_string(pos), rule, "ENABLED",
          "NOT DEFERRABLE", "IMMEDIATE"};
}

// Each test first scripts the server's answers, then takes an executor and calls the readers, and
// may finally compare the statements that were sent. GoogleTest builds a new fixture object per
// test, so db_ starts empty each time.
class OracleStructure : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the registrations are in place before Ex
  // opens a database or Split asks for the Oracle splitter.
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    ScriptedDriver::RegisterOracleAndDm();
  }
  // Can be called again within a test while db_ stays open, which the structure test uses to
  // change the server's answers midway. Clearing the log makes Sent report only what follows.
  void Script(const std::vector<json>& rules) {
    ScriptedDriver::SetScript(kHost, json{{"rules", json(rules)}}.dump());
    ScriptedDriver::ClearLog();
  }
  // Opens the database on the first call and reuses it later; each call returns a new executor
  // over the same db_.
  std::unique_ptr<sqlx::SqlxExecutor> Ex() {
    if (!db_) db_ = sqlx::DB::Open("oracle", std::string("oracle://hr:pw@") + kHost + ":1521/S");
    return sqlx::NewExecutor(db_);
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Other kinds of log entry are skipped, so the counts in the tests concern statements alone.
    for (auto& e : ScriptedDriver::Log())
      if (e.kind == "query" || e.kind == "exec") out.push_back(e.sql);
    return out;
  }
  std::shared_ptr<sqlx::DB> db_;
};

// The statements the Oracle splitter cuts the text into.
std::vector<std::string> Split(const std::string& text) {
  // A function-local static is initialised at the first call, which comes after SetUpTestSuite. At
  // namespace scope it would be looked up before the registration had run.
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  return util->Split(text);
}

TEST_F(OracleStructure, Indexes) {
  // The bind values separate two tables under the same SQL text: KEYED stands for a table whose
  // indexes were all filtered out by the statement, and EMP has the rows that matter.
  Script({Rule(statements::kIndexes, kIndexCols, json::array(), {"HR", "KEYED"}),
          Rule(statements::kIndexExpressions, kExprCols, json::array(), {"HR", "KEYED"}),
          Rule(statements::kIndexes, kIndexCols,
               {Ix("EMP", "IX_AB", "A", 1, "NONUNIQUE", "FUNCTION-BASED NORMAL"),
                Ix("EMP", "IX_AB", "SYS_NC00005$", 2, "NONUNIQUE", "FUNCTION-BASED NORMAL", "DESC"),
                Ix("EMP", "IX_BM", "DEPT", 1, "NONUNIQUE", "BITMAP"),
                Ix("EMP", "IX_CX", "C", 1, "UNIQUE", "FUNCTION-BASED NORMAL"),
                Ix("EMP", "IX_CX", "SYS_NC00007$", 2, "UNIQUE", "FUNCTION-BASED NORMAL"),
                Ix("EMP", "IX_CX", "SYS_NC00008$", 3, "UNIQUE", "FUNCTION-BASED NORMAL"),
                Ix("EMP", "IX_DOM", "DOC", 1, "NONUNIQUE", "DOMAIN"),
                Ix("EMP", "IX_OTHER", "SYS_NC00009$", 1, "NONUNIQUE", "FUNCTION-BASED NORMAL", "DESC"),
                Ix("EMP", "IX_UP", "SYS_NC00006$", 1, "NONUNIQUE", "FUNCTION-BASED NORMAL")},
               {"HR", "EMP"}),
          Rule(statements::kIndexExpressions, kExprCols,
               {{"HR", "IX_AB", "2", "\"B\""},
                {"HR", "IX_CX", "2", "UPPER(\"NAME\")"},
                {"HR", "IX_CX", "3", "\"A\"+1"},
                {"HR", "IX_UP", "1", "UPPER(\"NAME\")"}},
               {"HR", "EMP"})});
  auto ex = Ex();
  EXPECT_TRUE(GetIndexByTable(*ex, "HR", "KEYED").empty());
  // Nine rows fold into six indexes, because IX_AB has two rows and IX_CX three.
  auto list = GetIndexByTable(*ex, "HR", "EMP");
  ASSERT_EQ(list.size(), 6u);
  // IX_AB is reported as function-based only because its second column is descending. The
  // expression for position 2 is the plain column "B", so B replaces SYS_NC00005$ in the fields,
  // the type becomes BTREE and the expression stays empty.
  EXPECT_EQ(nlohmann::ordered_json(list[0]).dump(),
            R"({"oldName":"IX_AB","name":"IX_AB","isUnique":false,"type":"BTREE","tablespace":"USERS","status":"VALID","fields":[{"name":"A","orderType":"ASC","position":1},{"name":"B","orderType":"DESC","position":2}],"expression":""})");
  EXPECT_EQ(list[1].Type, "BITMAP");
  // IX_CX mixes both kinds: C remains a field, while the expressions at positions 2 and 3 are real
  // ones and are joined in position order into Expression. The hidden column names appear nowhere.
  EXPECT_EQ(list[2].Type, "FUNCTION");
  EXPECT_TRUE(list[2].IsUnique);
  ASSERT_EQ(list[2].Fields.size(), 1u);
  EXPECT_EQ(list[2].Fields[0].Name, "C");
  EXPECT_EQ(list[2].Expression, "UPPER(\"NAME\"), \"A\"+1");
  EXPECT_EQ(list[3].Type, "DOMAIN");
  // Another owner's index: no expressions, the hidden column's name stays.
  EXPECT_EQ(list[4].Type, "BTREE");
  ASSERT_EQ(list[4].Fields.size(), 1u);
  EXPECT_EQ(list[4].Fields[0].Name, "SYS_NC00009$");
  // The direction comes from the DESCEND value of the index row, so it survives even when no
  // expression row is found.
  EXPECT_EQ(list[4].Fields[0].OrderType, "DESC");
  // The only column of IX_UP is a computed one, so the index has an expression and no fields at
  // all.
  EXPECT_EQ(list[5].Type, "FUNCTION");
  EXPECT_TRUE(list[5].Fields.empty());
  EXPECT_EQ(list[5].Expression, "UPPER(\"NAME\")");

  struct TypeCase {
    const char* in;
    const char* want;
  };
  // The BITMAP variant must be told apart before the general function-based case, or it would end
  // as plain FUNCTION. An unlisted type such as IOT - TOP passes through unchanged.
  for (auto c : {TypeCase{"NORMAL", "BTREE"}, TypeCase{"BITMAP", "BITMAP"},
                 TypeCase{"FUNCTION-BASED BITMAP", "FUNCTION BITMAP"}, TypeCase{"FUNCTION-BASED NORMAL", "FUNCTION"},
                 TypeCase{"IOT - TOP", "IOT - TOP"}})
    EXPECT_EQ(normalizeIndexType(c.in), c.want) << c.in;
  struct SimpleCase {
    const char* in;
    bool want;
  };
  // The refused inputs guard the edges. "A"||"B" begins and ends with a quote yet is no single
  // name, a lone quote is both first and last character, and an unquoted B does not count. Blanks
  // around the name are accepted, blanks inside it are not.
  for (auto c : {SimpleCase{"\"B\"", true}, SimpleCase{" \"B\" DESC ", true}, SimpleCase{"\"B\" ASC", true},
                 SimpleCase{"UPPER(\"B\")", false}, SimpleCase{"\"A\"||\"B\"", false}, SimpleCase{"\"A B\"", false},
                 SimpleCase{"\"A\"-1", false}, SimpleCase{"B", false}, SimpleCase{"\"", false}})
    EXPECT_EQ(isSimpleColumnExpression(c.in), c.want) << c.in;
}

TEST_F(OracleStructure, ForeignKeys) {
  // Six rows describe five keys: FK_B spans two columns, and FK_HIDDEN has no visible referenced
  // table and must be left out.
  Script({Rule(statements::kForeignKeys, kFkCols,
               {Fk("FK_A", "DEPT_ID", 1, "DEPT", "ID", "NO ACTION"), Fk("FK_B", "X", 1, "PAIR", "P", "CASCADE"),
                Fk("FK_B", "Y", 2, "PAIR", "Q", "CASCADE"), Fk("FK_C", "Z", 1, "LOG", "ID", "SET NULL"),
                Fk("FK_HIDDEN", "H", 1, nullptr, nullptr, "NO ACTION"), Fk("FK_N", "W", 1, "LOG", "ID", nullptr)})});
  auto ex = Ex();
  auto keys = GetForeignKeyByTable(*ex, "HR", "EMP");
  ASSERT_EQ(keys.size(), 4u);
  // NO ACTION turns into an empty delete rule, and Order counts from 1.
  EXPECT_EQ(nlohmann::ordered_json(keys[0]).dump(),
            R"({"oldName":"FK_A","name":"FK_A","referencedSchema":"HR","referencedTable":"DEPT","deleteRule":"","deferrable":false,"initiallyDeferred":false,"columns":["DEPT_ID"],"referencedColumns":["ID"],"order":1})");
  EXPECT_EQ(keys[1].Name, "FK_B");
  EXPECT_EQ(keys[1].Order, 2);
  EXPECT_EQ(keys[1].DeleteRule, "CASCADE");
  // The two lists run in parallel: X refers to P and Y to Q. Whoever changes the grouping must
  // keep both in position order.
  EXPECT_EQ(keys[1].Columns, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(keys[1].ReferencedColumns, (std::vector<std::string>{"P", "Q"}));
  EXPECT_EQ(keys[2].DeleteRule, "SET NULL");
  EXPECT_EQ(keys[3].Name, "FK_N");
  // A key that is left out uses up no number: FK_A, FK_B, FK_C and FK_N get 1 to 4. A null delete
  // rule reads as empty, just as NO ACTION does.
  EXPECT_EQ(keys[3].Order, 4);
  EXPECT_EQ(keys[3].DeleteRule, "");
}

TEST_F(OracleStructure, TriggerBodies) {
  struct Case {
    std::string body, want;
  };
  // Keywords match in any case and only as whole words: BEGINNING opens no block, and neither
  // weekend nor backend closes one. A missing final semicolon or a label after END is tolerated. A
  // trailing comment or a nested block keeps the body whole. CALLS merely starts with the letters
  // of CALL, so that block is still unwrapped. Only the outer blanks go; the indent of a second
  // line stays.
  for (auto& c : std::vector<Case>{
           {"begin\n  x := 1;\nend;", "x := 1;"},
           {"\n\n  BEGIN\n  x := 1;\n  y := 2;\n  END;  \n\n", "x := 1;\n  y := 2;"},
           {"Begin x := 1; End trg_emp;", "x := 1;"},
           {"BEGIN x := 1; END", "x := 1;"},
           {"DECLARE v NUMBER; BEGIN v := 1; END;", "DECLARE v NUMBER; BEGIN v := 1; END;"},
           {"CALL hr.audit_emp(:new.id)", "CALL hr.audit_emp(:new.id)"},
           {"BEGINNING := 1;", "BEGINNING := 1;"},
           {"BEGIN x := 1; END; -- done", "BEGIN x := 1; END; -- done"},
           {"BEGIN x := weekend; backend", "BEGIN x := weekend; backend"},
           {"BEGIN BEGIN a; END; b; END;", "BEGIN BEGIN a; END; b; END;"},
           {"BEGIN\n  CALLS := 1;\nEND;", "CALLS := 1;"},
       })
    EXPECT_EQ(UnwrapTriggerBody(c.body), c.want) << c.body;

  // The two trigger statements are scripted side by side, so the database type passed to the
  // reader decides which rows come back.
  Script({Rule(statements::kTriggers, kTriggerCols,
               {{"HR", "EMP", "TRG_A", "BEFORE EACH ROW", "INSERT OR UPDATE", "ENABLED", "BEGIN\n  x := 1;\nEND;",
                 "new.id > 0"},
                {"HR", "EMP", "TRG_B", "AFTER STATEMENT", "DELETE", "DISABLED", "DECLARE v NUMBER; BEGIN v := 1; END;",
                 nullptr}}),
          Rule(statements::kTriggersDm, kTriggerCols,
               {{"HR", "EMP", "TRG_D", "", "INSERT", "ENABLED", "begin null; end;", ""}})});
  auto ex = Ex();
  auto list = GetTriggerByTable(*ex, "HR", "EMP", common::DBType::Oracle);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json(list[0]).dump(),
            R"({"oldName":"TRG_A","schema":"HR","table":"EMP","name":"TRG_A","triggerType":"BEFORE EACH ROW","triggeringEvent":"INSERT OR UPDATE","enabled":true,"triggerBody":"x := 1;","whenClause":"new.id > 0"})");
  // Enabled is derived from the STATUS text; DISABLED gives false and later adds an ALTER TRIGGER
  // statement.
  EXPECT_FALSE(list[1].Enabled);
  TableSummary t;
  t.Schema = "HR";
  t.Name = "EMP";
  // With true the names carry the schema. BEFORE EACH ROW is split into the timing BEFORE and a
  // separate FOR EACH ROW line, and the unwrapped body is put back between BEGIN and END;.
  std::string a = getTriggerSql(true, t, list[0]);
  EXPECT_EQ(a,
            "CREATE OR REPLACE TRIGGER \"HR\".\"TRG_A\"\nBEFORE INSERT OR UPDATE ON \"HR\".\"EMP\"\nFOR EACH ROW\nWHEN "
            "(new.id > 0)\nBEGIN\n  x := 1;\nEND;\n/");
  // A body that starts with DECLARE is already a block and is written untouched. AFTER STATEMENT
  // yields no FOR EACH ROW, and a null condition yields no WHEN.
  std::string b = getTriggerSql(false, t, list[1]);
  EXPECT_EQ(b,
            "CREATE OR REPLACE TRIGGER \"TRG_B\"\nAFTER DELETE ON \"EMP\"\nDECLARE v NUMBER; BEGIN v := 1; END;\n/\n"
            "ALTER TRIGGER \"TRG_B\" DISABLE\n/");
  // The body holds semicolons of its own, so the splitter has to cut at the line with the slash.
  // One statement here and two for the disabled trigger prove that the text can be cut back as
  // intended.
  auto sa = Split(a);
  ASSERT_EQ(sa.size(), 1u) << a;
  EXPECT_EQ(sa[0].rfind("CREATE OR REPLACE TRIGGER", 0), 0u);
  auto sb = Split(b);
  ASSERT_EQ(sb.size(), 2u) << b;
  EXPECT_EQ(sb[0].rfind("CREATE OR REPLACE TRIGGER", 0), 0u);
  EXPECT_EQ(sb[1], "ALTER TRIGGER \"TRG_B\" DISABLE");

  // DM names no trigger type: its triggers read, and cannot be written.
  auto dm = GetTriggerByTable(*ex, "HR", "EMP", common::DBType::Dameng);
  ASSERT_EQ(dm.size(), 1u);
  EXPECT_EQ(dm[0].TriggerBody, "null;");
  // ADD_FAILURE is reached only when no exception comes, so a silently written trigger fails the
  // test. The catch then checks that the message names the trigger.
  try {
    getTriggerSql(false, t, dm[0]);
    ADD_FAILURE() << "written without a type";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "trigger TRG_D has no trigger type");
  }
}

TEST_F(OracleStructure, ChecksAndUniques) {
  // Four check rows cover the filter. SYS_C0011 is a bare NOT NULL condition and is dropped.
  // SYS_C0013 also begins and ends with such a condition but joins two with OR, so it must stay,
  // and so must the server-named SYS_C0012.
  Script({Rule(statements::kChecks, kCheckCols,
               {{"HR", "EMP", "CK_SAL", "SAL > 0\n", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED", "USER NAME"},
                {"HR", "EMP", "SYS_C0011", "\"NAME\" IS NOT NULL", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE",
                 "VALIDATED", "GENERATED NAME"},
                {"HR", "EMP", "SYS_C0012", "AMOUNT > 0", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED",
                 "GENERATED NAME"},
                {"HR", "EMP", "SYS_C0013", "\"A\" IS NOT NULL OR \"B\" IS NOT NULL", "DISABLED", "DEFERRABLE",
                 "DEFERRED", "NOT VALIDATED", "GENERATED NAME"}}),
          Rule(statements::kUniques, kUniqueCols,
               {{"HR", "EMP", "UK_B", "X", "1", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED", "IDX"},
                {"HR", "EMP", "UK_B", "Y", "2", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED", "IDX"},
                {"HR", "EMP", "UK_C", "Z", "1", "DISABLED", "DEFERRABLE", "DEFERRED", "NOT VALIDATED", nullptr}})});
  auto ex = Ex();
  auto checks = GetCheckConstraintsByTable(*ex, "HR", "EMP");
  ASSERT_EQ(checks.size(), 3u);
  // The line break after the stored condition SAL > 0 is trimmed.
  EXPECT_EQ(nlohmann::ordered_json(checks[0]).dump(),
            R"({"schema":"HR","tableName":"EMP","oldName":"CK_SAL","name":"CK_SAL","checkClause":"SAL > 0","enabled":true,"deferrable":false,"initiallyDeferred":false,"validated":true,"generatedName":false})");
  EXPECT_EQ(checks[1].Name, "SYS_C0012");
  EXPECT_TRUE(checks[1].GeneratedName);
  EXPECT_EQ(getCheckConstraintSql(checks[0]), "CONSTRAINT \"CK_SAL\" CHECK (SAL > 0)");
  // A server-chosen name is not written, so the CONSTRAINT part is missing and the server names
  // the check itself on creation.
  EXPECT_EQ(getCheckConstraintSql(checks[1]), "CHECK (AMOUNT > 0)");
  // Each state other than the default adds its own words: disabled, deferrable, initially deferred
  // and not validated. The first check, with default states, adds none.
  EXPECT_EQ(getCheckConstraintSql(checks[2]),
            "CHECK (\"A\" IS NOT NULL OR \"B\" IS NOT NULL) DISABLE DEFERRABLE INITIALLY DEFERRED NOVALIDATE");

  auto uniques = GetUniqueConstraintsByTable(*ex, "HR", "EMP");
  // The two rows of UK_B fold into one constraint with the columns X and Y.
  ASSERT_EQ(uniques.size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json(uniques[0]).dump(),
            R"({"schema":"HR","tableName":"EMP","oldName":"UK_B","name":"UK_B","columns":["X","Y"],"tablespace":"IDX","enabled":true,"deferrable":false,"initiallyDeferred":false,"validated":true,"order":1})");
  EXPECT_EQ(uniques[1].Order, 2);
  EXPECT_EQ(getUniqueConstraintSql(uniques[0]), "CONSTRAINT \"UK_B\" UNIQUE (\"X\", \"Y\") USING INDEX TABLESPACE IDX");
  // With a null tablespace there is no USING INDEX part.
  EXPECT_EQ(getUniqueConstraintSql(uniques[1]),
            "CONSTRAINT \"UK_C\" UNIQUE (\"Z\") DISABLE DEFERRABLE INITIALLY DEFERRED NOVALIDATE");
  // Naming an index replaces the tablespace clause, although uniques[0] still carries the
  // tablespace IDX.
  EXPECT_EQ(getUniqueConstraintSqlWithIndex("UK_IX", uniques[0]),
            "CONSTRAINT \"UK_B\" UNIQUE (\"X\", \"Y\") USING INDEX \"UK_IX\"");
}

// One NUMBER column row in the order of kFieldCols. The nullable value is "1" for a column that
// accepts nulls and "0" for a NOT NULL one, which the key checks below depend on.
json Field(const std::string& table, const std::string& name, const char* nullable, int id) {
  return {"HR", table, name, nullptr, nullable, "NUMBER", "22", nullptr, nullptr, nullptr, nullptr, std::to_string(id),
          nullptr, "NO", "NO", "NO"};
}

TEST_F(OracleStructure, StructureAndTheUniqueKeyRule) {
  const json keyCols = Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "POSITION"});
  // The table summary has two rules: the one bound to HR and EMP answers for the real table, and
  // the unbound one after it returns no rows for any other name, such as GONE. The key rule
  // returns nothing, so EMP has no primary key and only its unique keys can count.
  Script({Rule(statements::kTableSummary, kSummaryCols,
               {{"HR", "EMP", "TABLE", "staff", "USERS", nullptr, nullptr, nullptr, nullptr, "NO", "N", nullptr,
                 nullptr, "ENABLED", nullptr, nullptr}},
               {"HR", "EMP"}),
          Rule(statements::kTableSummary, kSummaryCols, json::array()),
          Rule(statements::kColumns12, kFieldCols,
               {Field("EMP", "ID", "0", 1), Field("EMP", "CODE", "0", 2), Field("EMP", "NOTE", "1", 3)}),
          Rule(statements::kKeys, keyCols, json::array()),
          Rule(statements::kIdentity, Names({"OWNER"}), json::array()),
          Rule(statements::kTriggers, kTriggerCols, json::array()),
          Rule(statements::kForeignKeys, kFkCols, json::array()),
          Rule(statements::kIndexes, kIndexCols,
               {Ix("EMP", "UX_NOTE", "NOTE", 1, "UNIQUE", "NORMAL"), Ix("EMP", "UX_ID", "ID", 1, "UNIQUE", "NORMAL")}),
          Rule(statements::kIndexExpressions, kExprCols, json::array()),
          Rule(statements::kChecks, kCheckCols, json::array()),
          Rule(statements::kUniques, kUniqueCols,
               {{"HR", "EMP", "UK_CODE_NOTE", "CODE", "1", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED", nullptr},
                {"HR", "EMP", "UK_CODE_NOTE", "NOTE", "2", "ENABLED", "NOT DEFERRABLE", "IMMEDIATE", "VALIDATED", nullptr}}),
          Rule(statements::kTablespaceNames, Names({"TABLESPACE_NAME"}), {{"SYSTEM"}, {"USERS"}}),
          Rule(statements::kDefaultTablespace, Names({"DEFAULT_TABLESPACE"}), {{"USERS"}})});
  auto ex = Ex();
  auto s = GetTableStructure(*ex, "HR", "EMP", common::DBType::Oracle, v19);
  // OldName is filled with the name that was read; GetTableDDL later uses it to find the table to
  // compare with.
  EXPECT_EQ(s.Table.OldName, "EMP");
  EXPECT_EQ(s.Fields.size(), 3u);
  EXPECT_EQ(s.Indexes.size(), 2u);
  EXPECT_EQ(s.UniqueConstraints.size(), 1u);
  EXPECT_EQ(s.DefaultTablespace, "USERS");
  auto j = nlohmann::ordered_json(s);
  // Charsets stays in the JSON as null, whereas an absent default tablespace is left out of it
  // altogether.
  EXPECT_EQ(j["charsets"], nullptr);
  EXPECT_EQ(j["tablespaces"].dump(), R"(["SYSTEM","USERS"])");
  // The page's copy back: the same record, the same text.
  TableStructure back;
  from_json(j, back);
  EXPECT_EQ(nlohmann::ordered_json(back), j);
  EXPECT_EQ(GetCreateTableDDL(true, common::DBType::Oracle, back, v19),
            GetCreateTableDDL(true, common::DBType::Oracle, s, v19));
  // An object where a list is expected must throw rather than read as an empty list. The later
  // steps fill a new record instead of reusing this one.
  EXPECT_THROW(from_json(nlohmann::ordered_json::parse(R"({"fields":{"a":1}})"), back), std::exception);

  // The skeleton of a new table: empty lists and the tablespaces.
  ScriptedDriver::ClearLog();
  auto skeleton = nlohmann::ordered_json(GetTableStructure(*ex, "HR", "", common::DBType::Oracle, v19));
  for (auto* key : {"fields", "indexes", "foreignKeys", "constraints", "uniqueConstraints", "triggers"})
    EXPECT_EQ(skeleton[key].dump(), "[]") << key;
  EXPECT_EQ(skeleton["table"]["schema"], "HR");
  EXPECT_EQ(skeleton["charsets"], nullptr);
  EXPECT_EQ(skeleton["tablespaces"].size(), 2u);
  // Only the tablespace names and the default tablespace are asked for; with an empty table name
  // no summary or column statement is sent.
  EXPECT_EQ(Sent().size(), 2u);
  // A missing table: the summary's error before any column statement.
  ScriptedDriver::ClearLog();
  EXPECT_THROW(GetTableStructure(*ex, "HR", "GONE", common::DBType::Oracle, v19), sqlx::NoRowsError);
  EXPECT_EQ(Sent(), (std::vector<std::string>{statements::kTableSummary}));

  // No primary key: a unique key of NOT NULL columns wholly listed serves;
  // one with a nullable column does not.
  using L = std::optional<std::vector<std::string>>;
  // UX_ID covers only ID, which is NOT NULL, so it serves. The lower-case id still matches, and
  // the extra NOTE does no harm.
  EXPECT_TRUE(HasFullKey(*ex, "HR", "EMP", L({"id", "NOTE"}), common::DBType::Oracle, v19));
  // Both columns of UK_CODE_NOTE are listed, but NOTE accepts nulls, so the key does not count.
  // UX_NOTE fails below for the same reason.
  EXPECT_FALSE(HasFullKey(*ex, "HR", "EMP", L({"CODE", "NOTE"}), common::DBType::Oracle, v19));
  EXPECT_FALSE(HasFullKey(*ex, "HR", "EMP", L({"NOTE"}), common::DBType::Oracle, v19));

  // The designer's text: the table read again under OldName and compared;
  // an untouched copy gives nothing, an edit its statements, a blank OldName
  // the creation text, a table that is gone the read error and no text.
  TableStructure page;
  from_json(j, page);
  EXPECT_EQ(GetTableDDL(*ex, common::DBType::Oracle, v19, page), "");
  auto edited = page;
  // Fields[2] is NOTE. The exact text compared below shows that one changed comment yields that
  // one statement and nothing for the untouched parts.
  edited.Fields[2].Comment = "why";
  EXPECT_EQ(GetTableDDL(*ex, common::DBType::Oracle, v19, edited),
            "COMMENT ON COLUMN \"HR\".\"EMP\".\"NOTE\" IS 'why'\n/");
  // An empty OldName marks the table as new, so the full creation text results, including the
  // edited comment.
  edited.Table.OldName = "";
  EXPECT_EQ(GetTableDDL(*ex, common::DBType::Oracle, v19, edited),
            GetCreateTableDDL(true, common::DBType::Oracle, edited, v19));
  edited.Table.OldName = "GONE";
  EXPECT_THROW(GetTableDDL(*ex, common::DBType::Oracle, v19, edited), sqlx::NoRowsError);

  // Without access to the tablespaces: null, and the structure still reads.
  Script({Rule(statements::kTablespaceNames, Names({"TABLESPACE_NAME"}), json::array()),
          Rule(statements::kDefaultTablespace, Names({"DEFAULT_TABLESPACE"}), json::array())});
  // The new script answers just the two tablespace statements, which is all a skeleton asks for.
  // Empty answers lead to a null list and no defaultTablespace member.
  auto none = nlohmann::ordered_json(GetTableStructure(*ex, "HR", "", common::DBType::Oracle, v19));
  EXPECT_EQ(none["tablespaces"], nullptr);
  EXPECT_FALSE(none.contains("defaultTablespace"));
  // A server error on these two statements has the same effect on the list as an empty answer: it
  // reads as null and does not reach the caller.
  Script({{{"sql", statements::kTablespaceNames}, {"error", "ORA-00942: table or view does not exist"}},
          {{"sql", statements::kDefaultTablespace}, {"error", "ORA-00942: table or view does not exist"}}});
  EXPECT_EQ(nlohmann::ordered_json(GetTableStructure(*ex, "HR", "", common::DBType::Oracle, v19))["tablespaces"],
            nullptr);
}

}  // namespace
}  // namespace tolvan::oracle::schema
