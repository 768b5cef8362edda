// Routines and views.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/routines.h"

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"

namespace tolvan::sqlserver::schema {

namespace {

// Reads stored routines and views through an Executor and writes the SQL text that recreates,
// calls, alters or drops them. Each read sets OldName to Name, which marks the record as existing;
// CreateViewStatements later compares the two to choose between creating, renaming and altering. A
// routine's script is a guarded drop plus its stored definition, while a view is first cut down to
// its bare query and then rebuilt into statements. Apart from GetCallRoutineSql, which reads the
// routine first, the text builders touch no connection. Routine types are compared
// case-sensitively.
bool IsProcedure(const std::string& type) { return type == "PROCEDURE"; }

// The drop of an existing routine, "GO", the definition.
std::string RoutineScript(const std::string& schema, const std::string& name, const OptText& definition,
                          const char* kind, const char* objectType) {
  // Without a definition there is no script at all, since a drop with nothing to recreate the
  // routine would only lose it.
  if (!definition || definition->empty()) return "";
  std::string target = QuotedName(schema, name);
  // CREATE PROCEDURE and CREATE FUNCTION must open their batch, hence the GO after the drop. For
  // dbo and p the guard reads IF OBJECT_ID(N'[dbo].[p]', 'P') IS NOT NULL DROP PROCEDURE
  // [dbo].[p];
  return "IF OBJECT_ID(" + NLiteral(target) + ", '" + objectType + "') IS NOT NULL DROP " + kind + " " + target +
         ";\nGO\n" + std::string(strutil::TrimSpace(*definition));
}

// Whether the trimmed text begins with CREATE (and holds more than it).
bool BeginsWithCreate(const std::string& sql) {
  std::string u = strutil::AsciiUpper(strutil::TrimSpace(sql));
  return u.size() > 5 && u.compare(0, 6, "CREATE") == 0;
}

// The order matters: OldName must be set and Sql cut to the bare query before FullSql is built.
// GetCreateViewSql then sees an existing view under an unchanged name, so FullSql is an ALTER VIEW
// script, not a CREATE.
void CompleteView(TableView& v, const std::string& db) {
  v.Db = db;
  v.OldName = v.Name;
  v.Sql = extractViewQuery(v.Sql);
  v.FullSql = GetCreateViewSql(v);
}

}  // namespace

// Unlike GetRoutine, this neither reads parameters nor builds FullSql.
std::vector<Routine> GetRoutineList(Executor& ex, const std::string& db, const std::string& schema) {
  auto list = SelectRecords<Routine>(ex, kRoutineListSql, {schema});
  for (auto& r : list) {
    r.Db = db;
    r.OldName = r.Name;
  }
  return list;
}

// The type argument is ignored; the Type in the stored record decides which script is built.
Routine GetRoutine(Executor& ex, const std::string& db, const std::string& schema, const std::string& name,
                   const std::string&) {
  Routine r = GetRecord<Routine>(ex, kRoutineSql, {schema, name});
  r.Db = db;
  r.OldName = r.Name;
  r.Parameters = SelectRecords<RoutineParameter>(ex, kRoutineParametersSql, {schema, name});
  r.FullSql = GetCreateRoutineSql(r);
  return r;
}

std::string GetCreateRoutineSql(const Routine& r) {
  if (IsProcedure(r.Type)) return GetCreateProcedureSql(r.Schema, r.Name, r.Definition);
  return GetCreateFunctionSql(r.Schema, r.Name, r.Definition);
}

std::string GetCreateProcedureSql(const std::string& schema, const std::string& name, const OptText& definition) {
  return RoutineScript(schema, name, definition, "PROCEDURE", "P");
}

std::string GetCreateFunctionSql(const std::string& schema, const std::string& name, const OptText& definition) {
  return RoutineScript(schema, name, definition, "FUNCTION", "FN");
}

// There is no existence guard, so dropping a missing routine is an error from the server. Names
// cannot be bound as parameters in a DROP, so they are written in through Quoted.
void DeleteRoutine(Executor& ex, const std::string& schema, const std::string& name, const std::string& type) {
  ex.Exec(std::string(IsProcedure(type) ? "DROP PROCEDURE " : "DROP FUNCTION ") + Quoted(schema) + "." + Quoted(name),
          {});
}

std::string GetCallRoutineSql(Executor& ex, const std::string& db, const std::string& schema, const std::string& name,
                              const std::string& type) {
  // A missing routine ends the call here with the read's error. From here on the stored type
  // counts, not the one passed in.
  Routine r = GetRoutine(ex, db, schema, name, type);
  const std::string target = Quoted(schema) + "." + Quoted(name);
  std::vector<std::string> items;
  const bool procedure = IsProcedure(r.Type);
  for (const auto& p : r.Parameters.value_or(std::vector<RoutineParameter>{})) {
    if (!p.ParamName) continue;
    if (procedure) {
      items.push_back(*p.ParamName + " = NULL");
    } else if (!p.ParamName->empty()) {
      // A scalar function's return value is a parameter without a name.
      items.push_back("NULL");
    }
  }
  // A procedure without parameters gets no trailing blank, while a function keeps its parentheses
  // even when empty, as in SELECT [dbo].[f](), because T-SQL requires them.
  if (procedure) return items.empty() ? "EXEC " + target : "EXEC " + target + " " + sqlutil::JoinTexts(items, ", ");
  return "SELECT " + target + "(" + sqlutil::JoinTexts(items, ", ") + ")";
}

// Only the schema is filled in; the bracketed object name and the parameters are placeholders to
// be edited.
std::string GetRoutineExampleSql(const std::string& schema, const std::string& type) {
  const std::string s = Quoted(schema);
  if (IsProcedure(type)) {
    return "CREATE PROCEDURE " + s +
           ".[procedure_name]\n    @param1 INT,\n    @param2 NVARCHAR(100) = NULL\nAS\nBEGIN\n    SET NOCOUNT ON;\n"
           "    \n    -- Your code here\n    SELECT @param1, @param2;\nEND;\nGO";
  }
  return "CREATE FUNCTION " + s +
         ".[function_name]\n(\n    @param1 INT,\n    @param2 NVARCHAR(100)\n)\nRETURNS INT\nAS\nBEGIN\n"
         "    DECLARE @result INT;\n    \n    -- Your code here\n    SET @result = @param1 * 2;\n    \n"
         "    RETURN @result;\nEND;\nGO";
}

std::vector<TableView> GetTableViewList(Executor& ex, const std::string& db, const std::string& schema) {
  auto list = SelectRecords<TableView>(ex, kViewListSql, {schema});
  for (auto& v : list) CompleteView(v, db);
  return list;
}

TableView GetTableView(Executor& ex, const std::string& db, const std::string& schema, const std::string& name) {
  TableView v = GetRecord<TableView>(ex, kViewSql, {schema, name});
  CompleteView(v, db);
  return v;
}

void DeleteTableView(Executor& ex, const std::string& schema, const std::string& name) {
  ex.Exec("DROP VIEW " + Quoted(schema) + "." + Quoted(name), {});
}

// The search runs on an upper-case copy and the cut is made in the original, so the two must keep
// the same length. For CREATE VIEW dbo.Tasks AS SELECT 1, the AS inside TASKS is rejected because
// a T precedes it, and the next one yields SELECT 1.
std::string extractViewQuery(const std::string& text) {
  if (text.empty()) return "";
  std::string t(strutil::TrimSpace(text));
  std::string u = strutil::AsciiUpper(t);
  if (u.size() < 6 || u.compare(0, 6, "CREATE") != 0) return t;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = u.find("AS"); at != std::string::npos; at = u.find("AS", at + 1)) {
    if (at == 0 || !blank(u[at - 1])) continue;
    if (at + 2 < u.size() && !blank(u[at + 2])) continue;
    return std::string(strutil::TrimSpace(std::string_view(t).substr(at + 2)));
  }
  // No delimited AS was found, so the whole trimmed text is returned, still beginning with CREATE;
  // CreateViewStatements handles that form separately.
  return t;
}

std::vector<std::string> CreateViewStatements(const TableView& v, bool hadComment) {
  std::vector<std::string> out;
  // The rename comes first because the ALTER and the description that follow address the view by
  // its new name.
  const bool existing = !v.OldName.empty();
  // The object is named quoted inside the literal, so a name holding "."
  // or "]" is found; the new name is a plain name.
  if (existing && v.OldName != v.Name)
    out.push_back("EXEC sp_rename " + Literal(Quoted(v.Schema) + "." + Quoted(v.OldName)) + ", " + Literal(v.Name) +
                  ", 'OBJECT'");
  const std::string target = Quoted(v.Schema) + "." + Quoted(v.Name);
  if (!existing) {
    out.push_back(BeginsWithCreate(v.Sql) ? v.Sql : "CREATE VIEW " + target + " AS\n" + v.Sql);
  } else if (!v.Sql.empty()) {
    if (BeginsWithCreate(v.Sql)) {
      // Only the leading keyword is swapped, its 6 characters replaced by ALTER: CREATE VIEW v AS
      // SELECT 1 becomes ALTER VIEW v AS SELECT 1. Leading blanks and the rest of the text stay as
      // written.
      size_t at = v.Sql.find_first_not_of(" \t\r\n\f\v");
      out.push_back(v.Sql.substr(0, at) + "ALTER" + v.Sql.substr(at + 6));
    } else {
      std::string option = v.Schemabinding ? " WITH SCHEMABINDING" : "";
      std::string check = Blank(v.CheckOption) ? "" : "\nWITH CHECK OPTION";
      out.push_back("ALTER VIEW " + target + option + " AS\n" + v.Sql + check);
    }
  }
  if (!Blank(v.Comment)) {
    // The server refuses to add a property that exists and to update one that does not, so the
    // choice must match the view's present state.
    const char* proc = existing && hadComment ? "sp_updateextendedproperty" : "sp_addextendedproperty";
    out.push_back(std::string("EXEC ") + proc + " @name = N'MS_Description', @value = N" + Literal(*v.Comment) +
                  ", @level0type = N'SCHEMA', @level0name = N" + Literal(v.Schema) +
                  ", @level1type = N'VIEW', @level1name = N" + Literal(v.Name));
  }
  return out;
}

// Relies on hadComment being true by default, so an existing view's description is updated; for a
// view without one, call CreateViewStatements with false.
std::string GetCreateViewSql(const TableView& v) { return JoinBatches(CreateViewStatements(v)); }

}  // namespace tolvan::sqlserver::schema
