/*
 * Reads stored functions and procedures from the dictionary and writes the scripts that create,
 * call or drop them. GetRoutineList and GetRoutine scan the routine rows first, then let FillText
 * add the source and the CREATE statement rebuilt from it, and attach the parameters read through
 * ReadParams. Source and parameters are optional extras: a failure there is swallowed and the
 * routine is still returned. Both reads end by copying Name to OldName, which GetCreateRoutineSql
 * later uses to tell an existing or renamed routine from a new one. Apart from the drops, the
 * script builders only return text and execute nothing.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"

#include <cctype>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/records_desc.h"

namespace tolvan::oracle::schema {

void to_json(nlohmann::ordered_json& j, const RoutineParameter& p) { j = jsonrecord::ToJson(p); }
void to_json(nlohmann::ordered_json& j, const Routine& r) { j = jsonrecord::ToJson(r); }
void from_json(const nlohmann::ordered_json& j, RoutineParameter& p) {
  jsonrecord::FromJson(j, p, jsonrecord::Record<RoutineParameter>::name);
}
void from_json(const nlohmann::ordered_json& j, Routine& r) {
  jsonrecord::FromJson(j, r, jsonrecord::Record<Routine>::name);
}

namespace {

using Params = std::vector<RoutineParameter>;

// Joins the parts unchanged; the mapping function ignores the index and hands each part back.
std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  return strutil::MapWithJoin(parts, sep, [](size_t, const std::string& s) { return s; });
}

// An absent name and an empty one count the same. The row for a function's return value is such a
// row, which is why the function builders skip unnamed rows.
bool Named(const RoutineParameter& p) { return p.ArgumentName && !p.ArgumentName->empty(); }
// A row without a mode is shown as IN, which is also PL/SQL's default for a parameter.
std::string ModeOf(const RoutineParameter& p) { return p.InOut.value_or("IN"); }
// Compares the optional itself with the text, so a row without a mode matches neither value and is
// treated as input, in line with ModeOf. The spelling "IN/OUT" with a slash is the one the
// dictionary uses.
bool Returns(const RoutineParameter& p) { return p.InOut == "OUT" || p.InOut == "IN/OUT"; }
// The parameter's name, or "P_PARAM<n>" (n counted from 1) for a row without one.
std::string NameOr(const RoutineParameter& p, size_t i) {
  return Named(p) ? *p.ArgumentName : "P_PARAM" + std::to_string(i + 1);
}

// Rows of a parameter statement appended to out as they come: a failure on
// the way leaves what was read.
void ReadParams(sqlx::SqlxExecutor& ex, const char* sql, const std::map<std::string, sqlx::Value>& named,
                const std::function<void(RoutineParameter&&)>& add) {
  // One destination serves the whole result. It holds a single row at a time, which is moved out
  // to the callback and cleared before the next scan, so back() is the row just read.
  auto dest = common::MakeDest<RoutineParameter>();
  auto [text, args] = ex.BindNamed(sql, named);
  auto rows = ex.Query(text, args);
  while (rows->Next()) {
    dest.ScanRow(rows->ColumnTypes(), rows->Values());
    add(std::move(dest.rows.back()));
    dest.rows.clear();
  }
  rows->Close();
}

// Expects Schema, Name and Type to be set already, since the source is looked up by name and type
// and the rebuilt statement names the schema.
void FillText(sqlx::SqlxExecutor& ex, const std::string& owner, Routine& r) {
  try {
    r.Source = GetRoutineSource(ex, owner, r.Name, r.Type);
    r.FullSql = buildFullSql(r.Source, r);
  } catch (const std::exception&) {
    // A routine whose source cannot be read is still listed, without text.
    r.Source.clear();
    // Both texts are cleared together because buildFullSql can throw after Source has been filled,
    // for instance on a name that QuoteName refuses. With both empty and OldName set,
    // GetCreateRoutineSql refuses to write a script.
    r.FullSql.clear();
  }
}

// Bytes from 0x80 up are accepted so that a multi-byte UTF-8 letter is not cut in half; the scan
// goes byte by byte and does not decode.
bool IsNameByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c >= 0x80; }

// The end of one name at pos (an identifier or a double-quoted name), or npos.
size_t NameEnd(const std::string& s, size_t pos) {
  if (pos >= s.size()) return std::string::npos;
  if (s[pos] == '"') {
    size_t close = s.find('"', pos + 1);
    // An unclosed quote and the empty name "" both give npos. For "My F"( starting at 0 the
    // closing quote is at 5 and the result is 6, the position of the parenthesis.
    return close == std::string::npos || close == pos + 1 ? std::string::npos : close + 1;
  }
  auto c = static_cast<unsigned char>(s[pos]);
  // A bare name must start with a letter or a high byte; digits, '_', '$' and '#' count only after
  // that. At least one byte is therefore consumed whenever a position is returned.
  if (!std::isalpha(c) && c < 0x80) return std::string::npos;
  while (pos < s.size() && IsNameByte(static_cast<unsigned char>(s[pos]))) pos++;
  return pos;
}

// May return s.size() when only blanks are left; NameEnd answers npos for that, and HeadEnd tests
// the bound before it looks for a dot.
size_t SkipSpace(const std::string& s, size_t pos) {
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) pos++;
  return pos;
}

// Where the stored head "FUNCTION|PROCEDURE [owner.]name" ends, or npos.
size_t HeadEnd(const std::string& source, size_t at, size_t keyword) {
  // For "FUNCTION hr.calc(p NUMBER)" with at 0 and keyword 8, the first name runs from 9 to 11,
  // the dot is found at 11, the second name runs from 12 to 16, and 16 is returned, so the text
  // from "(" on is kept.
  size_t pos = at + keyword;
  // The keyword must be followed by white space or an opening quote. Without this test a word such
  // as FUNCTIONAL would be read as the keyword with a name behind it.
  if (pos >= source.size() || (!std::isspace(static_cast<unsigned char>(source[pos])) && source[pos] != '"'))
    return std::string::npos;
  size_t end = NameEnd(source, SkipSpace(source, pos));
  if (end == std::string::npos) return end;
  // Blanks after the first name are passed over only to look for a dot. If there is none, end
  // still points right behind the name, so those blanks stay in the text that is kept.
  size_t dot = SkipSpace(source, end);
  if (dot < source.size() && source[dot] == '.') {
    size_t second = NameEnd(source, SkipSpace(source, dot + 1));
    // A dot with no readable name behind it makes the whole head unreadable; cutting after the
    // owner alone would leave ".name" in the rebuilt statement.
    if (second == std::string::npos) return second;
    end = second;
  }
  return end;
}

}  // namespace

// The statement has to yield a row with the number in its first column, as the value is read by
// position.
int64_t GetRoutineCount(sqlx::SqlxExecutor& ex, const std::string& owner) {
  auto [text, args] = ex.BindNamed(statements::kRoutineCount, {{"owner", owner}});
  return (*ex.QueryRowx(text, args))[0].AsInt();
}

std::vector<Routine> GetRoutineList(sqlx::SqlxExecutor& ex, const std::string& owner) {
  auto dest = common::MakeDest<Routine>();
  {
    auto [text, args] = ex.BindNamed(statements::kRoutineList, {{"owner", owner}});
    ex.Select(dest, text, args);
  }
  // The parameters of all the owner's routines come from one query and are grouped by object name
  // here, which saves a query per routine. Rows of one routine keep the order in which the
  // statement returns them.
  std::map<std::string, Params> params;
  try {
    ReadParams(ex, statements::kAllRoutineParams, {{"owner", owner}},
               [&](RoutineParameter&& p) { params[p.ObjectName].push_back(std::move(p)); });
  } catch (const std::exception&) {
    // The routines without a list so far are shown without parameters.
  }
  for (auto& r : dest.rows) {
    // The source, unlike the parameters, costs one query for each routine, so the time for a list
    // grows with the number of routines.
    FillText(ex, owner, r);
    // A routine without parameter rows is not in the map and its Parameters member is left
    // untouched, whereas GetRoutine stores an empty list in that case.
    if (auto it = params.find(r.Name); it != params.end()) r.Parameters = it->second;
    r.OldName = r.Name;
  }
  // The rows are a member of dest, not a local variable, so without std::move the return would
  // copy every routine with its source.
  return std::move(dest.rows);
}

// Unlike the list, a single routine is an error when it is missing. The QuoteTable call below is
// made only for its exception; its result is dropped.
Routine GetRoutine(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, const std::string& type) {
  // The rebuilt text names both: refused before anything is sent.
  QuoteTable(owner, name);
  auto dest = common::MakeDest<Routine>();
  {
    auto [text, args] =
        ex.BindNamed(statements::kRoutine, {{"owner", owner}, {"objectName", name}, {"objectType", type}});
    ex.Get(dest, text, args);
  }
  // Tested before front(), which is undefined on an empty vector.
  if (dest.rows.empty()) throw sqlx::NoRowsError();
  Routine r = std::move(dest.rows.front());
  FillText(ex, owner, r);
  try {
    r.Parameters = GetRoutineParameters(ex, owner, name);
  } catch (const std::exception&) {
    // Leaves the member unset, which stands for "not read" as opposed to an empty list for "no
    // parameters". Rows read before the failure are lost with the local list of
    // GetRoutineParameters.
    r.Parameters.reset();
  }
  // Records the name the database knows, so that a later change of Name can be seen as a rename.
  r.OldName = r.Name;
  return r;
}

// Failures go to the caller here; GetRoutine is the one that decides to go on without parameters.
std::vector<RoutineParameter> GetRoutineParameters(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                   const std::string& objectName) {
  Params out;
  ReadParams(ex, statements::kRoutineParams, {{"owner", owner}, {"objectName", objectName}},
             [&](RoutineParameter&& p) { out.push_back(std::move(p)); });
  return out;
}

// The same grouping as in GetRoutineList, but an error is passed on instead of leaving a shorter
// map.
std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(sqlx::SqlxExecutor& ex,
                                                                             const std::string& owner) {
  std::map<std::string, Params> out;
  ReadParams(ex, statements::kAllRoutineParams, {{"owner", owner}},
             [&](RoutineParameter&& p) { out[p.ObjectName].push_back(std::move(p)); });
  return out;
}

std::string GetRoutineSource(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name,
                             const std::string& type) {
  auto [text, args] = ex.BindNamed(statements::kRoutineSource, {{"owner", owner}, {"name", name}, {"type", type}});
  auto rows = ex.Query(text, args);
  // The rows are joined in the order they arrive with nothing put between them, so line breaks
  // must be part of the row text and the statement must return the lines in order. No rows give an
  // empty string, not an error.
  std::string source;
  while (rows->Next()) {
    const auto& cell = (*rows)[0];
    // A NULL piece fails the whole read, so that no source with a gap is returned. Under FillText
    // this leaves the routine listed without text.
    if (cell.IsNull())
      throw Error("sql: Scan error on column index 0, name \"TEXT\": converting NULL to string is unsupported");
    source += cell.ToString();
  }
  rows->Close();
  return source;
}

// Turns stored source into a runnable CREATE statement. With Schema HR, Name CALC and Type
// FUNCTION, "function calc(p NUMBER) return ..." becomes CREATE OR REPLACE FUNCTION "HR"."CALC"(p
// NUMBER) return ..., with everything after the name unchanged.
std::string buildFullSql(const std::string& source, const Routine& routine) {
  // Empty stays empty, so that GetCreateRoutineSql can still tell that there is no text.
  if (source.empty()) return "";
  size_t lead = source.find_first_not_of(" \t\n\r");
  // Source made of blanks only gives npos, and substr would throw on that; the full size is a
  // valid start and yields an empty probe.
  if (lead == std::string::npos) lead = source.size();
  // The upper-case copy serves only to recognise the first word. The result is always cut from
  // source itself, so the case of literals and quoted names survives.
  std::string probe = strutil::AsciiUpper(std::string_view(source).substr(lead));
  // Text that already starts with CREATE is complete and goes back as it is, leading blanks
  // included, without its name being looked at.
  if (probe.rfind("CREATE", 0) == 0) return source;
  std::string head =
      "CREATE OR REPLACE " + strutil::AsciiUpper(routine.Type) + " " + QuoteTable(routine.Schema, routine.Name);
  // The stored head (keyword and name as the author wrote them) gives way
  // to the schema-qualified one; what follows it (parameters, RETURN, IS)
  // stays as stored.
  for (std::string_view keyword : {"FUNCTION", "PROCEDURE"}) {
    // rfind with position 0 can match only at the start, so a keyword further down in the body is
    // not found.
    if (probe.rfind(keyword, 0) != 0) continue;
    size_t end = HeadEnd(source, lead, keyword.size());
    if (end != std::string::npos) return head + source.substr(end);
  }
  // Reached when the text starts with neither keyword or HeadEnd cannot read the name; nothing is
  // cut then, and the source stands whole below the new head.
  return head + "\n" + source;
}

// Unnamed rows are left out, since the return value arrives as one. The return type is fixed to
// VARCHAR2 in the stub and is not taken from that row.
std::string generateFunctionTemplate(const Routine& routine) {
  std::vector<std::string> params;
  for (const auto& p : routine.Parameters.value_or(Params{}))
    if (Named(p)) params.push_back("    " + *p.ArgumentName + " " + ModeOf(p) + " " + p.DataType);
  return JoinWith({"CREATE OR REPLACE FUNCTION " + routine.Name + "(", JoinWith(params, ",\n"), ") RETURN VARCHAR2",
                   "IS", "    V_RESULT VARCHAR2(4000);", "BEGIN", "    -- Function logic here", "    RETURN V_RESULT;",
                   "END " + routine.Name + ";", "/"},
                  "\n");
}

// Here every row becomes a parameter, because a procedure has no return row; one without a name
// gets a made-up one.
std::string generateProcedureTemplate(const Routine& routine) {
  std::vector<std::string> params;
  const auto rows = routine.Parameters.value_or(Params{});
  // The index counts all rows, named or not, so the number in a made-up name is the row's place:
  // an unnamed row after A becomes P_PARAM2.
  for (size_t i = 0; i < rows.size(); i++)
    params.push_back("    " + NameOr(rows[i], i) + " " + ModeOf(rows[i]) + " " + rows[i].DataType);
  return JoinWith({"CREATE OR REPLACE PROCEDURE " + routine.Name + "(", JoinWith(params, ",\n"), ")", "IS", "BEGIN",
                   "    -- Procedure logic here", "    NULL;", "END " + routine.Name + ";", "/"},
                  "\n");
}

// Picks the text in a fixed order: a ready FullSql, then a statement rebuilt from Source, then a
// template for a new routine. The first that applies wins, so an edited FullSql is used as given
// and Source is ignored.
std::string GetCreateRoutineSql(const Routine& routine) {
  const std::string type = strutil::AsciiUpper(routine.Type);
  const bool routineType = type == "FUNCTION" || type == "PROCEDURE";
  std::vector<std::string> statements;
  if (!routine.FullSql.empty()) {
    statements.push_back(routine.FullSql);
  } else if (!routine.Source.empty()) {
    statements.push_back(buildFullSql(routine.Source, routine));
  } else if (!strutil::IsBlank(routine.OldName)) {
    // An OldName means the routine exists in the database. Falling through to a template would
    // give a CREATE OR REPLACE that overwrites its real body with an empty stub, so the script is
    // refused instead.
    throw Error("the source of routine " + routine.OldName + " could not be read");
  } else if (type == "FUNCTION") {
    statements.push_back(generateFunctionTemplate(routine));
  } else if (type == "PROCEDURE") {
    statements.push_back(generateProcedureTemplate(routine));
  }
  // The slash on a line of its own ends the PL/SQL unit, in which semicolons do not separate
  // statements, so that a DROP behind it is read as a statement of its own.
  std::string script = JoinWith(statements, "\n") + "\n/";
  // A rename drops the old routine only once the new one stands.
  if (routineType && !strutil::IsBlank(routine.OldName) && routine.OldName != routine.Name)
    script += "\nDROP " + type + " " + QuoteTable(routine.Schema, routine.OldName) + ";";
  // With Schema HR, OldName CALC and Name CALC2, a function's script ends in the slash line
  // followed by DROP FUNCTION "HR"."CALC"; and with equal names it stops at the slash.
  return script;
}

// The examples are fixed text with made-up names. A type other than the two, in whatever case,
// gives an empty string instead of the error DeleteRoutine throws.
std::string GetRoutineExampleSql(const std::string& type) {
  std::string t = strutil::AsciiUpper(type);
  if (t == "FUNCTION")
    return JoinWith({"-- Oracle Function Example", "CREATE OR REPLACE FUNCTION FUNCTION_NAME(",
                     "    P_PARAM1 IN VARCHAR2,", "    P_PARAM2 IN NUMBER DEFAULT 0", ") RETURN VARCHAR2", "IS",
                     "    V_RESULT VARCHAR2(4000);", "BEGIN", "    -- Function logic here",
                     "    V_RESULT := 'Result: ' || P_PARAM1 || ' - ' || P_PARAM2;", "    ", "    RETURN V_RESULT;",
                     "EXCEPTION", "    WHEN OTHERS THEN", "        RETURN 'Error: ' || SQLERRM;", "END FUNCTION_NAME;",
                     "/"},
                    "\n");
  if (t == "PROCEDURE")
    return JoinWith({"-- Oracle Procedure Example", "CREATE OR REPLACE PROCEDURE PROCEDURE_NAME(",
                     "    P_PARAM1 IN VARCHAR2,", "    P_PARAM2 IN NUMBER,", "    P_RESULT OUT VARCHAR2", ")", "IS",
                     "    V_TEMP VARCHAR2(4000);", "BEGIN", "    -- Procedure logic here",
                     "    V_TEMP := 'Processing: ' || P_PARAM1 || ' - ' || P_PARAM2;", "    ", "    P_RESULT := V_TEMP;",
                     "    ", "    COMMIT;", "EXCEPTION", "    WHEN OTHERS THEN", "        ROLLBACK;", "        RAISE;",
                     "END PROCEDURE_NAME;", "/"},
                    "\n");
  return "";
}

// Gives a literal or expression that can stand as an argument until the user fills in a real
// value.
std::string generateOracleParameterPlaceholder(const std::string& dataType) {
  std::string t = strutil::AsciiUpper(dataType);
  // Looks for the words anywhere in the type, so lengths and prefixes do not matter: VARCHAR2(20)
  // is found by VARCHAR and PLS_INTEGER by INTEGER. The groups are tried from top to bottom and
  // the first match decides.
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"NUMBER", "INTEGER", "FLOAT", "BINARY_FLOAT", "BINARY_DOUBLE"})) return "0";
  if (has({"VARCHAR", "CHAR", "CLOB", "NCLOB"})) return "''";
  if (has({"DATE"})) return "SYSDATE";
  if (has({"TIMESTAMP"})) return "SYSTIMESTAMP";
  if (has({"BLOB", "RAW"})) return "NULL";
  if (has({"BOOLEAN"})) return "FALSE";
  // Types that match no group, such as an INTERVAL or a REF CURSOR, get NULL.
  return "NULL";
}

std::string generateFunctionCallSql(const std::string& name, const std::vector<RoutineParameter>& params) {
  std::string s = "-- Call function " + name + "\nSELECT " + name + "(";
  // Signed on purpose of the n - 2 below: with one row that is -1 and no comma is written, where
  // an unsigned size would wrap to a huge number.
  const int64_t n = static_cast<int64_t>(params.size());
  int64_t k = 0;
  for (const auto& p : params) {
    // Skipping does not advance k, so k counts the arguments written while n counts all rows. With
    // an unnamed return row, A and B, n is 3: A (k 0) is below 1 and gets the comma, B (k 1) does
    // not.
    if (!Named(p)) continue;
    // The return row is among the rows: every parameter but the last
    // carries the comma.
    s += "\n    " + generateOracleParameterPlaceholder(p.DataType) + (k < n - 2 ? ", -- " : " -- ") + *p.ArgumentName;
    k++;
  }
  // The last argument line ends in a "--" comment, which would swallow the closing parenthesis if
  // it were not moved to a new line.
  if (k > 0) s += "\n";
  return s + ") FROM DUAL;";
}

// Writes an anonymous block: variables for the output parameters are declared, passed in the call
// and then printed.
std::string generateProcedureCallSql(const std::string& name, const std::vector<RoutineParameter>& params) {
  std::string s = "-- Call procedure " + name + "\nDECLARE\n";
  std::vector<std::string> vars;
  // One variable per OUT or IN/OUT row, the same name in its declaration
  // and in the call.
  std::vector<std::string> varOf(params.size());
  for (size_t i = 0; i < params.size(); i++) {
    if (!Returns(params[i])) continue;
    // An unnamed second row gives V_P_PARAM2. Entries of input rows stay empty and are not used,
    // as the call below tests the same Returns condition.
    varOf[i] = "V_" + strutil::AsciiUpper(NameOr(params[i], i));
    s += "    " + varOf[i] + " " + params[i].DataType + ";\n";
    vars.push_back(varOf[i]);
  }
  s += "BEGIN\n    " + name + "(";
  for (size_t i = 0; i < params.size(); i++) {
    const auto& p = params[i];
    // The comma closes the previous value's line. That works because each comment stands on a line
    // above its value, unlike in the function call, where it follows on the same line.
    if (i > 0) s += ",";
    s += "\n        -- " + ModeOf(p) + " " + NameOr(p, i) + " " + p.DataType + "\n        ";
    // An output argument must be something assignable, so it gets its variable and not a literal.
    // For IN/OUT the variable is passed without a value being set first, so it goes in as NULL.
    s += Returns(p) ? varOf[i] : generateOracleParameterPlaceholder(p.DataType);
  }
  if (!params.empty()) s += "\n    ";
  s += ");\n";
  if (!vars.empty()) {
    s += "\n";
    // Prints each output under its variable's name, for example DBMS_OUTPUT.PUT_LINE('V_P_RESULT:
    // ' || V_P_RESULT);
    for (const auto& v : vars) s += "    DBMS_OUTPUT.PUT_LINE('" + v + ": ' || " + v + ");\n";
  }
  return s + "END;\n/";
}

std::string GetCallRoutineSql(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name,
                              const std::string& type) {
  // The routine is read before the type is judged, so a missing routine is reported as such
  // whatever type was asked for. The name used in the call is the one from the row.
  Routine r = GetRoutine(ex, owner, name, type);
  std::string t = strutil::AsciiUpper(type);
  // An unset parameter list is handled like an empty one and gives a call without arguments.
  if (t == "FUNCTION") return generateFunctionCallSql(r.Name, r.Parameters.value_or(Params{}));
  if (t == "PROCEDURE") return generateProcedureCallSql(r.Name, r.Parameters.value_or(Params{}));
  throw Error("unsupported routine type: " + t);
}

void DeleteFunction(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name) {
  // DDL takes no bind variables, so the name has to be part of the text. QuoteTable throws on a
  // name it cannot quote before Exec is reached.
  ex.Exec("DROP FUNCTION " + QuoteTable(owner, name), {});
}

void DeleteProcedure(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name) {
  ex.Exec("DROP PROCEDURE " + QuoteTable(owner, name), {});
}

// Accepts the type in any case and throws on one other than the two before a statement is sent.
void DeleteRoutine(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, const std::string& type) {
  std::string t = strutil::AsciiUpper(type);
  if (t == "FUNCTION") return DeleteFunction(ex, owner, name);
  if (t == "PROCEDURE") return DeleteProcedure(ex, owner, name);
  throw Error("unsupported routine type: " + t);
}

}  // namespace tolvan::oracle::schema
