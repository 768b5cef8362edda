/*
 * Reads stored functions and procedures from information_schema, adds their parameters and CREATE
 * text, and builds SQL text from the resulting records: re-create scripts, call templates and
 * drops. The reads fill FullSql, Parameters and OldName, and the text builders then work on the
 * record, so a script needs a record whose FullSql was filled first. A CREATE text that cannot be
 * read does not fail the read; it leaves FullSql empty, and the script builders refuse that later.
 * Re-creating on a live server also asks the server whether this account may set the routine's
 * definer before any script is handed out.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/routines.h"

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"

namespace tolvan::mysql::schema {

using ddl::Q;
using ddl::Upper;

namespace {

// Ends inside its WHERE clause so that GetRoutine can append further AND conditions; the schema is
// therefore the first bound argument. The two timestamps are cast to CHAR so that they arrive as
// text.
const std::string kRoutines =
    "SELECT ROUTINE_SCHEMA,ROUTINE_NAME,ROUTINE_TYPE,DATA_TYPE,CHARACTER_MAXIMUM_LENGTH,CHARACTER_OCTET_LENGTH,"
    "NUMERIC_PRECISION,NUMERIC_SCALE,DATETIME_PRECISION,CHARACTER_SET_NAME,COLLATION_NAME,DTD_IDENTIFIER,ROUTINE_BODY,"
    "ROUTINE_DEFINITION,EXTERNAL_NAME,EXTERNAL_LANGUAGE,PARAMETER_STYLE,IS_DETERMINISTIC,SQL_DATA_ACCESS,SQL_PATH,"
    "SECURITY_TYPE,CAST(CREATED AS CHAR) AS CREATED,CAST(LAST_ALTERED AS CHAR) AS LAST_ALTERED,SQL_MODE,"
    "ROUTINE_COMMENT,DEFINER,CHARACTER_SET_CLIENT,COLLATION_CONNECTION,DATABASE_COLLATION FROM "
    "information_schema.routines WHERE ROUTINE_SCHEMA = ?";
// Left open for more conditions or an ORDER BY, like the query above. A function's return value
// also has a row here, with position 0 and a NULL mode and name.
const std::string kParameterList =
    "SELECT SPECIFIC_SCHEMA, SPECIFIC_NAME, ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME, DATA_TYPE, "
    "CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION, "
    "CHARACTER_SET_NAME, COLLATION_NAME, ROUTINE_TYPE FROM information_schema.parameters WHERE SPECIFIC_SCHEMA = ?";

// Changes ASCII letters only, so the bytes of multi-byte characters pass through untouched and no
// locale plays a part.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return s;
}

// The CREATE text of SHOW CREATE FUNCTION/PROCEDURE; "" when it fails or is withheld.
std::string ShowCreate(Executor& db, const Routine& r) {
  // The keyword comes from these literals and not from the record, so the type text itself never
  // enters the statement. An unknown type costs no query.
  const char* what = r.Type == "FUNCTION" ? "FUNCTION" : r.Type == "PROCEDURE" ? "PROCEDURE" : nullptr;
  if (!what) return "";
  try {
    auto rows = db.Queryx(std::string("SHOW CREATE ") + what + " " + Q(r.Schema) + "." + Q(r.Name), {});
    std::string text;
    // The CREATE text is the third column, after the name and the SQL mode. It is NULL when the
    // account may not see the definition.
    if (rows->Next() && rows->Values().size() >= 3 && !(*rows)[2].IsNull()) text = (*rows)[2].ToString();
    // Reads the result to its end so that no rows stay pending on the connection.
    while (rows->Next()) {
    }
    return text;
  } catch (const std::exception&) {
    // One unreadable routine must not fail a whole list, so the error becomes an empty text.
    return "";
  }
}

// Builds the type shown in the template's comment lines. A character length wins over a numeric
// precision: varchar with 255 gives "varchar(255)", decimal with 10 and 2 gives "decimal(10,2)",
// and int with 10 and 0 gives "int(10)". Absent or zero sizes leave the bare name.
std::string TypeText(const RoutineParameter& p) {
  std::string t = Lower(p.DataType);
  if (p.CharMaxLen && *p.CharMaxLen > 0) return t + "(" + std::to_string(*p.CharMaxLen) + ")";
  if (p.NumPrecision && *p.NumPrecision > 0) {
    if (p.NumScale && *p.NumScale > 0)
      return t + "(" + std::to_string(*p.NumPrecision) + "," + std::to_string(*p.NumScale) + ")";
    return t + "(" + std::to_string(*p.NumPrecision) + ")";
  }
  return t;
}

std::string FirstLine(const Routine& r) {
  std::string line = "-- " + r.Name;
  if (r.Comment && !r.Comment->empty()) line += " " + *r.Comment;
  // A line break in the name or comment would end the comment: what
  // follows it would run as part of the template.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line + "\n";
}

// The routine as a call names it: schema-qualified when the schema is known.
std::string QualifiedName(const Routine& r) { return r.Schema.empty() ? Q(r.Name) : Q(r.Schema) + "." + Q(r.Name); }

// The body of a routine holds semicolons, so the client's delimiter is switched to $$ around the
// CREATE text; the DROP comes before the switch and still ends in ";". The check for an empty
// definition comes first, so no script is returned that would merely drop the routine.
std::string RecreateScript(const char* kind, const Routine& r) {
  if (r.FullSql.empty()) throw Error("the definition of routine " + r.Name + " is not visible to this user");
  std::string target = QualifiedName(r);
  return std::string("DROP ") + kind + " IF EXISTS " + target + ";\nDELIMITER $$\n" + r.FullSql + "$$\nDELIMITER ;";
}

}  // namespace

// A function and a procedure may share a name, so the type is part of the filter. The arguments
// follow the order of the placeholders: schema, name, type.
std::vector<RoutineParameter> GetRoutineParameters(Executor& db, const std::string& schema, const std::string& name,
                                                   const std::string& type) {
  return SelectRecords<RoutineParameter>(
      db, kParameterList + " AND SPECIFIC_NAME = ? AND ROUTINE_TYPE = ? ORDER BY ORDINAL_POSITION", {schema, name, type});
}

std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(Executor& db, const std::string& schema) {
  std::map<std::string, std::vector<RoutineParameter>> out;
  // The key holds the type as well, which keeps a function and a procedure of the same name apart.
  // It is built before push_back moves from p.
  for (auto& p : SelectRecords<RoutineParameter>(db, kParameterList + " ORDER BY SPECIFIC_NAME, ORDINAL_POSITION", {schema}))
    out[p.RoutineName + ":" + p.RoutineType].push_back(std::move(p));
  return out;
}

// Parameters come from one query for the whole schema, while each function or procedure needs its
// own SHOW CREATE: 50 routines take 52 statements.
std::vector<Routine> GetRoutineList(Executor& db, const std::string& schema) {
  auto routines = SelectRecords<Routine>(db, kRoutines, {schema});
  std::map<std::string, std::vector<RoutineParameter>> params;
  try {
    params = GetAllRoutineParameters(db, schema);
  } catch (const std::exception&) {
    // Routines without parameters then.
  }
  for (auto& r : routines) {
    r.FullSql = ShowCreate(db, r);
    // The key must be composed exactly as in GetAllRoutineParameters. A routine without an entry
    // keeps an empty list.
    if (auto it = params.find(r.Name + ":" + r.Type); it != params.end()) r.Parameters = it->second;
    r.OldName = r.Name;
  }
  return routines;
}

Routine GetRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type) {
  auto dest = MakeDest<Routine>();
  db.Get(dest, kRoutines + " AND ROUTINE_NAME = ? AND ROUTINE_TYPE = ?", {schema, name, type});
  // Must precede front(), which is undefined on an empty vector.
  if (dest.rows.empty()) throw sqlx::NoRowsError();
  Routine r = std::move(dest.rows.front());
  r.FullSql = ShowCreate(db, r);
  try {
    r.Parameters = GetRoutineParameters(db, schema, name, type);
  } catch (const std::exception&) {
    // Best effort: a routine shows without parameters.
  }
  r.OldName = r.Name;
  return r;
}

std::string GetCreateFunctionSql(const Routine& r) { return RecreateScript("FUNCTION", r); }
std::string GetCreateProcedureSql(const Routine& r) { return RecreateScript("PROCEDURE", r); }

// The type is matched exactly, in upper case: "function" gives "" here, whereas the functions that
// take a type as an argument accept it.
std::string GetCreateRoutineSql(const Routine& r) {
  if (r.Type == "FUNCTION") return GetCreateFunctionSql(r);
  if (r.Type == "PROCEDURE") return GetCreateProcedureSql(r);
  return "";
}

namespace {

// The first column of the first row as text; "" without a row or for NULL.
std::string FirstText(Executor& db, const std::string& sql, const std::vector<sqlx::Value>& args) {
  auto rows = db.Queryx(sql, args);
  std::string text;
  if (rows->Next() && !rows->Values().empty() && !(*rows)[0].IsNull()) text = (*rows)[0].ToString();
  // Later rows are not used, but they are read off the connection.
  while (rows->Next()) {
  }
  return text;
}

// Whether SHOW GRANTS holds a global grant of SUPER, SET USER or ALL
// PRIVILEGES: on MariaDB it lists the enabled roles' grants too, which
// USER_PRIVILEGES shows an account only for the account itself.
bool GrantsSetUser(Executor& db) {
  auto rows = db.Queryx("SHOW GRANTS", {});
  bool found = false;
  while (rows->Next()) {
    // Once a match is found the loop goes on only to read the remaining rows.
    if (found || rows->Values().empty() || (*rows)[0].IsNull()) continue;
    const std::string line = (*rows)[0].ToString();
    // This text marks a global grant. A grant on one schema reads "ON `shop`.*", and the grant of
    // a role has no ON part, so both are skipped.
    const size_t on = line.find(" ON *.* TO ");
    if (line.compare(0, 6, "GRANT ") != 0 || on == std::string::npos) continue;
    // Takes what lies between "GRANT " and " ON": for "GRANT SELECT, SUPER ON *.* TO ..." the
    // marker is at 19, and the 13 characters from 6 are "SELECT, SUPER".
    std::string privs = Upper(line.substr(6, on - 6));
    for (size_t b = 0; b < privs.size() && !found;) {
      size_t e = privs.find(',', b);
      if (e == std::string::npos) e = privs.size();
      std::string p(strutil::TrimBlanks(std::string_view(privs).substr(b, e - b)));
      // Compares whole list items, so a longer privilege name that merely contains one of these
      // words does not count.
      found = p == "SUPER" || p == "SET USER" || p == "ALL PRIVILEGES" || p == "SET_USER_ID";
      // Steps over the comma. After the last item e is the length of the list, so b passes the end
      // and the loop stops.
      b = e + 1;
    }
  }
  return found;
}

// Refuses what the account cannot create under the routine's definer: it
// needs SUPER or SET USER of its own or of an enabled role.
void CheckDefinerSettable(Executor& db, const Routine& r) {
  // The checks run from cheap to broad: no definer recorded, the account is the definer, the
  // account's own global privileges, and last the grants that may come through roles. The first
  // one that holds accepts the routine.
  if (r.Definer.empty()) return;
  const std::string self = FirstText(db, "SELECT CURRENT_USER()", {});
  if (self == r.Definer) return;
  // CURRENT_USER() is user@host; a host never holds "@".
  const size_t at = self.rfind('@');
  if (at != std::string::npos) {
    // GRANTEE stores both parts in single quotes, so app@% is looked up as 'app'@'%'. Splitting at
    // the last "@" keeps a user name that itself contains "@" whole.
    const std::string grantee = "'" + self.substr(0, at) + "'@'" + self.substr(at + 1) + "'";
    const std::string n = FirstText(db,
                                    "SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = ? AND "
                                    "PRIVILEGE_TYPE IN ('SUPER', 'SET USER', 'SET_USER_ID')",
                                    {grantee});
    // A count of zero is not yet a refusal, since a role may still supply the privilege.
    if (!n.empty() && n != "0") return;
  }
  if (GrantsSetUser(db)) return;
  throw Error("cannot re-create routine " + r.Name + ": its definer " + r.Definer +
              " is another account, and this account has neither SUPER nor SET USER");
}

// The CREATE text as CREATE OR REPLACE.
std::string OrReplace(const std::string& create) {
  size_t i = create.find_first_not_of(" \t\r\n");
  // Seven characters are compared so that the blank after the keyword is checked too; leading
  // white space and lower case are accepted.
  if (i == std::string::npos || Upper(create.substr(i, 7)) != "CREATE ") {
    throw Error("unexpected routine definition: " + create.substr(0, 40));
  }
  // Cuts right after the six letters of CREATE. The blank that followed them stays with the tail,
  // so "CREATE FUNCTION f" becomes "CREATE OR REPLACE FUNCTION f".
  return create.substr(0, i + 6) + " OR REPLACE" + create.substr(i + 6);
}

}  // namespace

// Building the DROP script first also validates the record: another type ends here with "", and an
// empty FullSql throws before OrReplace would see it. The definer check covers both forms of the
// script. Nothing is executed here; the caller gets text.
std::string GetRecreateRoutineSql(Executor& db, DBType dialect, const Version& version, const Routine& r) {
  std::string script = GetCreateRoutineSql(r);
  if (script.empty()) return script;
  CheckDefinerSettable(db, r);
  if (dialect == DBType::MariaDB && version >= mariadbV1013) return "DELIMITER $$\n" + OrReplace(r.FullSql) + "$$\nDELIMITER ;";
  return script;
}

std::string GetRoutineExampleSql(const std::string& type) {
  std::string t = Upper(type);
  if (t == "FUNCTION")
    return "-- Create function example\nDELIMITER $$\nCREATE FUNCTION FUNCTION_NAME(\n\tP1 VARCHAR(255)\n) RETURNS "
           "VARCHAR(255)\nDETERMINISTIC READS SQL DATA SQL SECURITY DEFINER\nCOMMENT 'function description'\nBEGIN\n   "
           " DECLARE result VARCHAR(255);\n    -- code\n    RETURN result;\nEND$$\nDELIMITER ;";
  if (t == "PROCEDURE")
    return "-- Create procedure example\nDELIMITER $$\nCREATE PROCEDURE PROCEDURE_NAME(\n\tIN P1 VARCHAR(255),\n\tOUT "
           "RESULT1 INT\n)\nCOMMENT 'PROCEDURE DESCRIPTION'\nBEGIN\n    DECLARE TEMP_VAR INT;\n    -- CODE\n    SET "
           "RESULT1 = TEMP_VAR;\nEND$$\nDELIMITER ;";
  return "";
}

// Looks for words inside the type text, so lengths and modifiers do not matter: "bigint unsigned"
// contains INT and gives 0. The first group that matches decides, which makes the order of the
// tests part of the result.
std::string generateParameterPlaceholder(const std::string& dataType) {
  std::string t = Upper(dataType);
  auto has = [&](std::initializer_list<const char*> words) {
    for (auto w : words)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"INT", "DECIMAL", "NUMERIC", "FLOAT", "DOUBLE", "BIT"})) return "0";
  if (has({"CHAR", "TEXT", "BINARY", "BLOB"})) return "''";
  // Must come before DATE and TIME, which are both contained in these names; otherwise a datetime
  // would get a value without its time.
  if (has({"DATETIME", "TIMESTAMP"})) return "'2024-01-01 12:00:00'";
  if (has({"DATE"})) return "'2024-01-01'";
  if (has({"TIME"})) return "'12:00:00'";
  if (has({"BOOL"})) return "FALSE";
  if (has({"JSON"})) return "'{}'";
  return "NULL";
}

std::string generateFunctionCallSql(const Routine& r) {
  std::string out = FirstLine(r);
  if (r.DataType) out += "-- return " + Lower(*r.DataType) + "\n";
  out += "select " + QualifiedName(r) + "(";
  for (auto& p : r.Parameters) {
    // Also skips the row of the return value, whose mode is not set.
    if (p.ParamMode != "IN") continue;
    // Relies on real parameters being numbered from 1: position 1 gets no comma and each later one
    // gets it in front.
    if (p.OrdinalPos > 1) out += ",";
    std::string name = p.ParamName && !ddl::Blank(*p.ParamName) ? *p.ParamName : "p" + std::to_string(p.OrdinalPos);
    // The value starts a new line because the "--" comment runs to the end of its own.
    out += "\n-- " + name + " " + TypeText(p) + "\n    " + generateParameterPlaceholder(p.DataType);
  }
  if (!r.Parameters.empty()) out += "\n";
  return out + ");";
}

// OUT and INOUT parameters need variables, so the template sets each one to null, passes it in the
// call and selects them all afterwards. For an INOUT parameter p2 that is "set @p2 = null;", "@p2"
// in the call, and "select @p2;". User variables belong to a session, so the statements must run
// on the same connection.
std::string generateProcedureCallSql(const Routine& r) {
  std::string out = FirstLine(r);
  auto nameOf = [](const RoutineParameter& p) {
    return p.ParamName && !p.ParamName->empty() ? *p.ParamName : "p" + std::to_string(p.OrdinalPos);
  };
  std::vector<std::string> vars;
  for (auto& p : r.Parameters)
    if (p.ParamMode == "OUT" || p.ParamMode == "INOUT") {
      out += "set @" + nameOf(p) + " = null;\n";
      vars.push_back("@" + nameOf(p));
    }
  if (!vars.empty()) out += "\n";
  out += "call " + QualifiedName(r) + "(";
  bool first = true;
  for (auto& p : r.Parameters) {
    if (!first) out += ",";
    first = false;
    // A parameter without a mode is written as an input.
    std::string mode = p.ParamMode ? Lower(*p.ParamMode) : "in";
    out += "\n-- " + mode + " " + nameOf(p) + " " + TypeText(p) + "\n    ";
    out += mode == "out" || mode == "inout" ? "@" + nameOf(p) : generateParameterPlaceholder(p.DataType);
  }
  if (!r.Parameters.empty()) out += "\n";
  out += ");";
  if (!vars.empty()) out += "\n\nselect " + ddl::JoinWith(vars, ", ") + ";";
  return out;
}

// The routine is read before the type is examined, so a missing one fails with the no-rows error
// rather than as an unsupported type.
std::string GetCallRoutineSql(Executor& db, const std::string& schema, const std::string& name, const std::string& type) {
  auto r = GetRoutine(db, schema, name, type);
  std::string t = Upper(type);
  if (t == "FUNCTION") return generateFunctionCallSql(r);
  if (t == "PROCEDURE") return generateProcedureCallSql(r);
  throw Error("unsupported routine type: " + type);
}

// Names cannot be bound as arguments, so they are quoted into the text. Without IF EXISTS,
// dropping a missing function is an error from the server.
void DeleteFunction(Executor& db, const std::string& schema, const std::string& name) {
  db.Exec("DROP FUNCTION " + Q(schema) + "." + Q(name), {});
}
void DeleteProcedure(Executor& db, const std::string& schema, const std::string& name) {
  db.Exec("DROP PROCEDURE " + Q(schema) + "." + Q(name), {});
}

// Accepts the type in either case and throws for an unknown one, so a wrong type is not mistaken
// for a completed drop.
void DeleteRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type) {
  std::string t = Upper(type);
  if (t == "FUNCTION") return DeleteFunction(db, schema, name);
  if (t == "PROCEDURE") return DeleteProcedure(db, schema, name);
  throw Error("unsupported routine type: " + type);
}

}  // namespace tolvan::mysql::schema
