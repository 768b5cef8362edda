// Routines over ALL_OBJECTS, ALL_SOURCE and ALL_ARGUMENTS rows the scripted
// stand-in server answers with; their rebuilt texts, templates and call
// scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/test_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"

namespace tolvan::oracle::schema {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using sqlx::scripted::LogOf;
using sqlx::scripted::ScriptedDriver;
using testing::Names;

// Checks the routine reads, text rebuilding, templates, call scripts and drops against a scripted
// driver instead of a server. The suite setup registers the driver and loads one table of rules,
// pairing a statement and its arguments with rows or an error; each test then opens a fresh
// connection whose host part, "routines", names that script. Tests that need the catalogue go
// through ex_, while the text builders are called directly on records made by hand. The statement
// log belongs to the driver and outlives a single test, so it is cleared before each one.
const json kObjectColumns = Names({"OWNER", "OBJECT_NAME", "OBJECT_TYPE", "STATUS", "CREATED", "LAST_DDL_TIME"});
// Arg fills its row by position, so these sixteen names and its sixteen values must stay in the
// same order.
const json kArgColumns = Names({"OWNER", "OBJECT_NAME", "PACKAGE_NAME", "OBJECT_ID", "OVERLOAD", "ARGUMENT_NAME",
                                "POSITION", "SEQUENCE", "DATA_LEVEL", "DATA_TYPE", "IN_OUT", "DATA_LENGTH",
                                "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "DEFAULT_VALUE"});

// A catalogue row in the order of kObjectColumns. Status and both dates are fixed, so a test can
// compare them literally.
json Object(const std::string& name, const std::string& type) {
  return {"HR", name, type, "VALID", "2024-01-02 03:04:05", "2024-02-03 04:05:06"};
}
// Numbers travel as strings, as the rules hold them, and the reader must convert them: "77" comes
// back as the integer 77. The sequence is one above the position, so a return value at position 0
// has sequence 1. A null name marks that return row.
json Arg(const std::string& object, json name, int position, const std::string& type, json inOut) {
  return {"HR", object, nullptr, "77", nullptr, name, std::to_string(position), std::to_string(position + 1), "0", type,
          inOut, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Sets just the three fields the text builders are tested on. Position stays 0 in all such
// records, so a number in a generated name has to come from the place in the list.
RoutineParameter Param(std::optional<std::string> name, const std::string& type, std::optional<std::string> mode) {
  RoutineParameter p;
  p.ArgumentName = std::move(name);
  p.DataType = type;
  p.InOut = std::move(mode);
  return p;
}

class OracleRoutines : public ::testing::Test {
 protected:
  // Runs once for the suite and before any SetUp, which needs the registered driver and the script
  // to open its connection. GET_X is the routine where every read succeeds, P has a NULL source
  // line and no parameter rows, and NOSRC fails both its source and its parameter read. A rule
  // without args covers the remaining arguments of its statement with an empty result, which is
  // how MISSING is not found.
  static void SetUpTestSuite() {
    mapper::RegisterOracleDbUtil();
    ScriptedDriver::RegisterOracleAndDm();
    // Each stored line carries its own line break, so the joined source needs no separator.
    json getX = {"function GET_X(p in number) return number is\n", "begin return p; end;\n"};
    json rules = {
        {{"sql", statements::kRoutineCount}, {"args", {"EMPTY"}}, {"columns", Names({"N"})}, {"rows", {{"0"}}}},
        {{"sql", statements::kRoutineCount}, {"args", {"HR"}}, {"columns", Names({"N"})}, {"rows", {{"2"}}}},
        {{"sql", statements::kRoutineList}, {"args", {"EMPTY"}}, {"columns", kObjectColumns}, {"rows", json::array()}},
        {{"sql", statements::kAllRoutineParams}, {"args", {"EMPTY"}}, {"columns", kArgColumns}, {"rows", json::array()}},
        {{"sql", statements::kRoutineList},
         {"args", {"HR"}},
         {"columns", kObjectColumns},
         {"rows", {Object("GET_X", "FUNCTION"), Object("P", "PROCEDURE")}}},
        {{"sql", statements::kAllRoutineParams},
         {"args", {"HR"}},
         {"columns", kArgColumns},
         {"rows", {Arg("GET_X", nullptr, 0, "NUMBER", "OUT"), Arg("GET_X", "P", 1, "NUMBER", "IN")}}},
        {{"sql", statements::kRoutine}, {"args", {"HR", "GET_X", "FUNCTION"}}, {"columns", kObjectColumns},
         {"rows", {Object("GET_X", "FUNCTION")}}},
        {{"sql", statements::kRoutine}, {"args", {"HR", "P", "PROCEDURE"}}, {"columns", kObjectColumns},
         {"rows", {Object("P", "PROCEDURE")}}},
        {{"sql", statements::kRoutine}, {"args", {"HR", "NOSRC", "PROCEDURE"}}, {"columns", kObjectColumns},
         {"rows", {Object("NOSRC", "PROCEDURE")}}},
        {{"sql", statements::kRoutine}, {"args", {"HR", "V", "VIEW"}}, {"columns", kObjectColumns},
         {"rows", {Object("V", "VIEW")}}},
        {{"sql", statements::kRoutine}, {"columns", kObjectColumns}, {"rows", json::array()}},
        {{"sql", statements::kRoutineSource}, {"args", {"HR", "GET_X", "FUNCTION"}}, {"columns", Names({"TEXT"})},
         {"rows", {{getX[0]}, {getX[1]}}}},
        {{"sql", statements::kRoutineSource}, {"args", {"HR", "P", "PROCEDURE"}}, {"columns", Names({"TEXT"})},
         {"rows", {{"PROCEDURE P IS\n"}, {nullptr}}}},
        {{"sql", statements::kRoutineSource}, {"args", {"HR", "NOSRC", "PROCEDURE"}},
         {"error", {{"message", "ORA-00942: table or view does not exist"}, {"code", 942}}}},
        {{"sql", statements::kRoutineSource}, {"columns", Names({"TEXT"})}, {"rows", json::array()}},
        {{"sql", statements::kRoutineParams}, {"args", {"HR", "GET_X"}}, {"columns", kArgColumns},
         {"rows", {Arg("GET_X", nullptr, 0, "NUMBER", "OUT"), Arg("GET_X", "P", 1, "NUMBER", "IN")}}},
        {{"sql", statements::kRoutineParams}, {"args", {"HR", "NOSRC"}},
         {"error", {{"message", "ORA-00942: table or view does not exist"}, {"code", 942}}}},
        {{"sql", statements::kRoutineParams}, {"columns", kArgColumns}, {"rows", json::array()}},
        {{"prefix", "DROP "}},
    };
    ScriptedDriver::SetScript("routines", json{{"rules", rules}}.dump());
  }
  void SetUp() override {
    // Without this the statements of an earlier test would still be in the log, and DropsByType,
    // which counts executions, would depend on the order of the tests.
    ScriptedDriver::ClearLog();
    db_ = sqlx::DB::Open("oracle", "oracle://hr:pw@routines:1521/S");
    ex_ = sqlx::NewExecutor(db_);
  }
  // Gives the message of what fn throws, or "" when it returns normally, so comparing with an
  // expected message also fails if nothing was thrown.
  static std::string ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Declared before ex_, so the executor is destroyed first and the connection it was made from
  // after it.
  std::shared_ptr<sqlx::DB> db_;
  std::unique_ptr<sqlx::SqlxExecutor> ex_;
};

// Sets a complete read beside partial ones: a failed source or parameter read leaves its field
// empty, while a missing routine makes the whole call throw.
TEST_F(OracleRoutines, ReadsGiveSourceRebuiltTextAndParameters) {
  auto r = GetRoutine(*ex_, "HR", "GET_X", "FUNCTION");
  EXPECT_EQ(r.OldName, "GET_X");
  EXPECT_EQ(r.Source, "function GET_X(p in number) return number is\nbegin return p; end;\n");
  EXPECT_EQ(r.FullSql,
            "CREATE OR REPLACE FUNCTION \"HR\".\"GET_X\"(p in number) return number is\nbegin return p; end;\n");
  ASSERT_TRUE(r.Parameters);
  // The return value counts as a row here, so a function with one argument has two entries, and
  // the argument is at index 1.
  EXPECT_EQ(r.Parameters->size(), 2u);
  EXPECT_EQ((*r.Parameters)[1].ArgumentName, "P");
  EXPECT_EQ((*r.Parameters)[1].ObjectId, 77);
  ojson j = r;
  EXPECT_EQ(j["lastDdlTime"], "2024-02-03 04:05:06");
  // The return row keeps its missing name as a JSON null rather than an empty string.
  EXPECT_EQ(j["parameters"][0]["argumentName"], nullptr);
  EXPECT_EQ(j["parameters"][1]["position"], 1);
  // A NULL source line fails the source read: the routine comes without text.
  auto p = GetRoutine(*ex_, "HR", "P", "PROCEDURE");
  EXPECT_EQ(p.Source, "");
  EXPECT_EQ(p.FullSql, "");
  // The direct source read reports the error that GetRoutine turned into an empty text just above.
  EXPECT_EQ(ErrorOf([&] { GetRoutineSource(*ex_, "HR", "P", "PROCEDURE"); }),
            "sql: Scan error on column index 0, name \"TEXT\": converting NULL to string is unsupported");
  // P's parameter read succeeds with no rows, which gives an empty array; NOSRC's read fails,
  // which gives null. Callers can tell "has none" from "not known" by this.
  EXPECT_EQ(ojson(p)["parameters"], json::array());
  auto nosrc = GetRoutine(*ex_, "HR", "NOSRC", "PROCEDURE");
  EXPECT_EQ(ojson(nosrc)["parameters"], nullptr);
  EXPECT_THROW(GetRoutine(*ex_, "HR", "MISSING", "PROCEDURE"), sqlx::NoRowsError);

  auto list = GetRoutineList(*ex_, "HR");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].FullSql, r.FullSql);
  EXPECT_EQ(ojson(list[0])["parameters"].size(), 2u);
  // The list takes parameters from one query over the whole owner. P has no rows in it, so it
  // carries null here, although the single read above gave an empty array for the same routine.
  EXPECT_EQ(ojson(list[1])["parameters"], nullptr);
  EXPECT_EQ(list[1].OldName, "P");
  EXPECT_EQ(GetRoutineCount(*ex_, "HR"), 2);
  EXPECT_EQ(GetRoutineCount(*ex_, "EMPTY"), 0);
  // An owner without routines gives an empty JSON array, not null.
  EXPECT_EQ(ojson(GetRoutineList(*ex_, "EMPTY")).dump(), "[]");
  EXPECT_EQ(GetAllRoutineParameters(*ex_, "HR")["GET_X"].size(), 2u);
}

// The type is given in lower case to show that the rebuilt head spells it in upper case. The name
// in the head comes from the record and not from the source, so a stored "f" or hr.f becomes
// "HR"."F", and what follows the name, line break included, is carried over. Text that already
// creates keeps even its leading blanks. An empty source stays empty, so a routine that could not
// be read does not look as if it had text.
TEST_F(OracleRoutines, TheStoredHeadGivesWayToTheQualifiedOne) {
  Routine r;
  r.Schema = "HR";
  r.Type = "function";
  r.Name = "F";
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"FUNCTION F RETURN NUMBER IS BEGIN RETURN NVL(G(1), 0); END;",
       "CREATE OR REPLACE FUNCTION \"HR\".\"F\" RETURN NUMBER IS BEGIN RETURN NVL(G(1), 0); END;"},
      {"\n\t function \"HR\" . \"f\"(a number) return number is begin return a; end;",
       "CREATE OR REPLACE FUNCTION \"HR\".\"F\"(a number) return number is begin return a; end;"},
      {"Function hr.f\nreturn number is begin return 1; end;",
       "CREATE OR REPLACE FUNCTION \"HR\".\"F\"\nreturn number is begin return 1; end;"},
      {"\n  create or replace function f return number is begin return 1; end;",
       "\n  create or replace function f return number is begin return 1; end;"},
      {"-- note\nFUNCTION F RETURN NUMBER IS BEGIN RETURN 1; END;",
       "CREATE OR REPLACE FUNCTION \"HR\".\"F\"\n-- note\nFUNCTION F RETURN NUMBER IS BEGIN RETURN 1; END;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildFullSql(c.source, r), c.want) << c.source;
}

// One record is changed step by step, so each expectation depends on the assignments before it:
// first a rename, then an unchanged name, then a lost text, then a new routine.
TEST_F(OracleRoutines, SaveScriptsCreateThenDropAndRefuseToTemplateAnExistingRoutine) {
  Routine r;
  r.Schema = "HR";
  r.Type = "function";
  r.OldName = "OLD_F";
  r.Name = "NEW_F";
  r.FullSql = "CREATE OR REPLACE FUNCTION \"HR\".\"NEW_F\" RETURN NUMBER IS BEGIN RETURN 1; END;";
  auto script = GetCreateRoutineSql(r);
  EXPECT_EQ(script, r.FullSql + "\n/\nDROP FUNCTION \"HR\".\"OLD_F\";");
  // Splitting has to give back exactly two statements. The semicolons inside the function body
  // must not cut it, and the "/" line ends the body without becoming part of it.
  EXPECT_EQ(sqlutil::GetInstance(common::DBType::Oracle)->Split(script),
            (std::vector<std::string>{r.FullSql, "DROP FUNCTION \"HR\".\"OLD_F\""}));
  r.OldName = "NEW_F";
  EXPECT_EQ(GetCreateRoutineSql(r), r.FullSql + "\n/");
  r.FullSql.clear();
  // With FullSql cleared and Source never set there is no text left, and the non-blank OldName
  // marks an existing routine, so the call fails instead of falling back to a template.
  EXPECT_EQ(ErrorOf([&] { GetCreateRoutineSql(r); }), "the source of routine NEW_F could not be read");
  // A blank OldName makes the same record a new routine, which may take the template. The unnamed
  // first row is the return value and is left out of the argument list.
  r.OldName = "";
  r.Parameters = std::vector<RoutineParameter>{Param(std::nullopt, "NUMBER", "OUT"), Param("A", "NUMBER", "IN"),
                                               Param("B", "VARCHAR2", "IN/OUT")};
  EXPECT_EQ(GetCreateRoutineSql(r), "CREATE OR REPLACE FUNCTION NEW_F(\n    A IN NUMBER,\n    B IN/OUT VARCHAR2\n"
                                    ") RETURN VARCHAR2\nIS\n    V_RESULT VARCHAR2(4000);\nBEGIN\n    -- Function logic "
                                    "here\n    RETURN V_RESULT;\nEND NEW_F;\n/\n/");
  r.Type = "PROCEDURE";
  r.Name = "P";
  // In a procedure an unnamed row is not a return value, so it stays in the list: it gets the name
  // P_PARAM1 from its place, and its missing mode is written as IN.
  r.Parameters = std::vector<RoutineParameter>{Param(std::nullopt, "DATE", std::nullopt)};
  EXPECT_EQ(GetCreateRoutineSql(r), "CREATE OR REPLACE PROCEDURE P(\n    P_PARAM1 IN DATE\n)\nIS\nBEGIN\n    -- "
                                    "Procedure logic here\n    NULL;\nEND P;\n/\n/");
  r.Parameters.reset();
  EXPECT_EQ(generateProcedureTemplate(r).substr(0, 32), "CREATE OR REPLACE PROCEDURE P(\n\n");
}

// The IN parameter gets a literal of its type, while OUT and IN/OUT ones need a variable the call
// can write to: B becomes V_B, which is declared, passed and printed after the call.
TEST_F(OracleRoutines, CallScriptsAndExamples) {
  std::vector<RoutineParameter> p = {Param("A", "NUMBER", "IN"), Param("B", "VARCHAR2", "OUT"),
                                     Param("C", "DATE", "IN/OUT")};
  EXPECT_EQ(generateProcedureCallSql("P", p),
            "-- Call procedure P\n"
            "DECLARE\n"
            "    V_B VARCHAR2;\n"
            "    V_C DATE;\n"
            "BEGIN\n"
            "    P(\n"
            "        -- IN A NUMBER\n"
            "        0,\n"
            "        -- OUT B VARCHAR2\n"
            "        V_B,\n"
            "        -- IN/OUT C DATE\n"
            "        V_C\n"
            "    );\n"
            "\n"
            "    DBMS_OUTPUT.PUT_LINE('V_B: ' || V_B);\n"
            "    DBMS_OUTPUT.PUT_LINE('V_C: ' || V_C);\n"
            "END;\n"
            "/");
  EXPECT_EQ(generateProcedureCallSql("P", {}), "-- Call procedure P\nDECLARE\nBEGIN\n    P();\nEND;\n/");
  // An unnamed OUT row: one variable name in the declaration and the call.
  auto unnamed = generateProcedureCallSql("Q", {Param("X", "NUMBER", std::nullopt), Param("", "NUMBER", "OUT")});
  // The second parameter has an empty name, so it becomes P_PARAM2 and its variable V_P_PARAM2.
  // The declaration and the argument are checked separately because a mismatch between them would
  // leave the variable undeclared.
  EXPECT_NE(unnamed.find("    V_P_PARAM2 NUMBER;\n"), std::string::npos) << unnamed;
  EXPECT_NE(unnamed.find("        -- OUT P_PARAM2 NUMBER\n        V_P_PARAM2\n"), std::string::npos) << unnamed;
  EXPECT_NE(unnamed.find("-- IN X NUMBER\n        0,"), std::string::npos) << unnamed;

  std::vector<RoutineParameter> f = {Param(std::nullopt, "NUMBER", "OUT"), Param("A", "NUMBER", "IN"),
                                     Param("B", "VARCHAR2", "IN")};
  // The comma comes before the trailing comment, since after "--" it would be part of the comment.
  // The unnamed row is the return value and takes no argument, so with that row alone the call is
  // F().
  EXPECT_EQ(generateFunctionCallSql("F", f), "-- Call function F\nSELECT F(\n    0, -- A\n    '' -- B\n) FROM DUAL;");
  EXPECT_EQ(generateFunctionCallSql("F", {Param(std::nullopt, "NUMBER", "OUT")}),
            "-- Call function F\nSELECT F() FROM DUAL;");

  EXPECT_EQ(GetCallRoutineSql(*ex_, "HR", "GET_X", "FUNCTION"),
            "-- Call function GET_X\nSELECT GET_X(\n    0 -- P\n) FROM DUAL;");
  // The scripted catalogue has a row for V as VIEW, so the lookup succeeds and the type is what
  // fails. With "view" no row matches and the no-rows error comes first, which shows that the
  // routine is looked up before its type is judged.
  EXPECT_EQ(ErrorOf([&] { GetCallRoutineSql(*ex_, "HR", "V", "VIEW"); }), "unsupported routine type: VIEW");
  EXPECT_EQ(ErrorOf([&] { GetCallRoutineSql(*ex_, "HR", "V", "view"); }), "sql: no rows in result set");

  // The cases cover spellings that a loose match could confuse: INTERVAL starts with INT but is no
  // number, LONG RAW is not text, TIMESTAMP carries a precision and a zone, and "date" is in lower
  // case.
  struct Case {
    const char* type;
    const char* want;
  } placeholders[] = {{"NVARCHAR2", "''"},   {"TIMESTAMP(6) WITH TIME ZONE", "SYSTIMESTAMP"},
                      {"LONG RAW", "NULL"},  {"BOOLEAN", "FALSE"},
                      {"BINARY_INTEGER", "0"}, {"INTERVAL DAY TO SECOND", "NULL"},
                      {"date", "SYSDATE"},   {"CLOB", "''"}};
  for (const auto& c : placeholders) EXPECT_EQ(generateOracleParameterPlaceholder(c.type), c.want) << c.type;

  auto fn = GetRoutineExampleSql("function");
  // rfind with start 0 can match only at the beginning, so this tests a prefix. The checks below
  // look at blank-filled lines and the last characters because the examples are fixed texts that
  // must keep their layout.
  EXPECT_EQ(fn.rfind("-- Oracle Function Example\nCREATE OR REPLACE FUNCTION FUNCTION_NAME(\n", 0), 0u);
  EXPECT_NE(fn.find("P_PARAM2;\n    \n    RETURN V_RESULT;"), std::string::npos);
  EXPECT_EQ(fn.substr(fn.size() - 21), "\nEND FUNCTION_NAME;\n/");
  auto pr = GetRoutineExampleSql("Procedure");
  EXPECT_EQ(std::count(pr.begin(), pr.end(), '\n'), 20);
  EXPECT_NE(pr.find("    P_RESULT := V_TEMP;\n    \n    COMMIT;\nEXCEPTION\n"), std::string::npos);
  // An unknown type gives an empty example and no error, unlike the call script and the drop.
  EXPECT_EQ(GetRoutineExampleSql("view"), "");
}

TEST_F(OracleRoutines, DropsByType) {
  DeleteRoutine(*ex_, "HR", "F", "function");
  DeleteRoutine(*ex_, "HR", "P", "PROCEDURE");
  // The refusal happens before anything is sent: three calls leave two statements in the log.
  EXPECT_EQ(ErrorOf([&] { DeleteRoutine(*ex_, "HR", "V", "view"); }), "unsupported routine type: VIEW");
  auto execs = LogOf("routines", "exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0].sql, "DROP FUNCTION \"HR\".\"F\"");
  EXPECT_EQ(execs[1].sql, "DROP PROCEDURE \"HR\".\"P\"");
}

}  // namespace
}  // namespace tolvan::oracle::schema
