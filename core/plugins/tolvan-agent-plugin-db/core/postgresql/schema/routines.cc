/*
 * Reads functions and procedures out of the catalogue and turns them into scripts. A listing or a
 * single lookup first selects the routine rows, because the oid found there is needed to fetch the
 * definition and to build the specific name that parameters are matched by. Failures in those two
 * follow-up reads are logged and leave the routine in place, while a failure of the main query
 * reaches the caller. The script builders work on a filled Routine without touching the server,
 * except GetCallRoutineSql, which loads the routine itself. The drops and the table maintenance
 * send one statement each.
 */
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

namespace {

using ddltext::Blank;
using ddltext::Quoted;
using strutil::AsciiLower;
using strutil::AsciiUpper;

// Builds the query for a whole schema ($1) or, with one set, for a single name ($2). From version
// 11 the single form also binds the type as $3; before that the type is fixed in the text, so the
// caller's argument count must follow the same version test. The pg_proc conditions sit in the
// LEFT JOIN, so a routine without a match there is still returned, with no oid.
std::string RoutineSql(const Version& v, bool one) {
  std::string s =
      "SELECT r.routine_schema, r.routine_name, r.routine_type, r.data_type, r.character_maximum_length, "
      "r.character_octet_length, r.numeric_precision, r.numeric_scale, r.datetime_precision, r.type_udt_name, "
      "r.routine_body, r.routine_definition, r.external_name, r.external_language, r.parameter_style, "
      "r.security_type, COALESCE(pg_catalog.obj_description(p.oid, 'pg_proc'), '') AS comment, p.oid, "
      "COALESCE(pg_catalog.pg_get_function_identity_arguments(p.oid), '') AS identity_args FROM "
      "information_schema.routines r LEFT JOIN pg_catalog.pg_proc p ON r.specific_name = p.proname || '_' || p.oid "
      "AND p.pronamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = r.routine_schema)";
  // Version 11 replaced proisagg and proiswindow with prokind, so naming the wrong columns would
  // make the whole query fail on the other side of that line.
  bool v11 = v >= pgV11;
  s += v11 ? " AND CASE WHEN r.routine_type = 'FUNCTION' THEN p.prokind = 'f' WHEN r.routine_type = 'PROCEDURE' THEN "
             "p.prokind = 'p' ELSE FALSE END"
           : " AND NOT p.proisagg AND NOT p.proiswindow";
  s += " WHERE r.routine_schema = $1";
  if (!one) return s + (v11 ? "" : " AND r.routine_type = 'FUNCTION'") + " ORDER BY r.routine_type, r.routine_name, p.oid";
  return s + (v11 ? " AND r.routine_name = $2 AND r.routine_type = $3" : " AND r.routine_name = $2 AND r.routine_type = 'FUNCTION'");
}

// Ends in a space because each caller appends its own WHERE clause. The join to routines supplies
// the routine type, which the parameters view lacks.
const char* kParameterSql =
    "SELECT p.specific_schema, p.specific_name, p.ordinal_position, p.parameter_mode, p.parameter_name, p.data_type, "
    "p.character_maximum_length, p.character_octet_length, p.numeric_precision, p.numeric_scale, "
    "p.datetime_precision, p.udt_schema, p.udt_name, r.routine_type FROM information_schema.parameters p INNER JOIN "
    "information_schema.routines r ON r.specific_schema = p.specific_schema AND r.specific_name = p.specific_name ";

// Turns the no-rows error into an empty vector; any other error goes on to the caller.
template <class R>
std::vector<R> Rows(Executor& db, const std::string& sql, const sqlx::Args& args) {
  try {
    return SelectRecords<R>(db, sql, args);
  } catch (const sqlx::NoRowsError&) {
    return {};
  }
}

// Rebuilds information_schema's specific_name from the row: a routine add with oid 16400 gives
// "add_16400". The oid must have been read already.
std::string SpecificName(const Routine& r) { return r.Name + "_" + std::to_string(r.Oid); }

void FillDefinition(Executor& db, Routine& r) {
  // Without a pg_proc match there is no oid to ask about.
  if (r.Oid <= 0) return;
  try {
    auto row = db.QueryRowx("SELECT pg_get_functiondef($1)", {r.Oid});
    if (!row->Empty()) r.FullSql = (*row)[0].ToString();
  } catch (const std::exception& e) {
    // A definition the server will not print (an aggregate, a routine of
    // another's) leaves the text empty; the routine is still listed.
    log::Info("postgresql: definition of routine {}: {}", r.Oid, e.what());
  }
}

// "(20)", "(10,2)", "(10)" or "".
std::string SizeSuffix(const RoutineParameter& p) {
  // A character length wins over a numeric precision. A scale of 0 is dropped, so precision 10
  // with scale 0 gives "(10)".
  if (p.CharMaxLen && *p.CharMaxLen > 0) return "(" + std::to_string(*p.CharMaxLen) + ")";
  if (p.NumPrecision && *p.NumPrecision > 0) {
    if (p.NumScale && *p.NumScale > 0)
      return "(" + std::to_string(*p.NumPrecision) + "," + std::to_string(*p.NumScale) + ")";
    return "(" + std::to_string(*p.NumPrecision) + ")";
  }
  return "";
}

std::string Header(const Routine& r) {
  std::string s = "-- " + r.Name;
  if (r.Comment && !r.Comment->empty()) s += " " + *r.Comment;
  return s + "\n";
}

// The definition holds no comment: without its own statement the drop
// would lose it.
std::string CreateSql(const char* drop, const char* kind, const Routine& r) {
  // The identity arguments single out one overload, as in "public"."add"(a integer, b integer).
  // The same text serves the drop and the comment, so both address the same routine.
  std::string name = (r.Schema.empty() ? Quoted(r.Name) : Quoted(r.Schema) + "." + Quoted(r.Name)) + "(" +
                     r.IdentityArgs + ")";
  // pg_get_functiondef returns its statement without a closing semicolon, hence the one added
  // here.
  std::string s = std::string(drop) + name + ";\n" + r.FullSql + ";";
  if (r.Comment && !r.Comment->empty())
    s += "\nCOMMENT ON " + std::string(kind) + " " + name + " IS " + ddltext::Literal(*r.Comment) + ";";
  return s;
}

// Identifiers cannot be bound as parameters, so they are quoted into the text. The drop prefix
// must bring its own trailing space.
void Drop(Executor& db, const char* drop, const std::string& schema, const std::string& name) {
  db.Exec(std::string(drop) + Quoted(schema) + "." + Quoted(name), {});
}

}  // namespace

std::vector<Routine> GetRoutineList(Executor& db, const std::string& dbName, const std::string& schema,
                                    const Version& v) {
  auto list = Rows<Routine>(db, RoutineSql(v, false), {schema});
  std::map<std::string, std::vector<RoutineParameter>> params;
  try {
    params = GetAllRoutineParameters(db, schema);
  } catch (const std::exception& e) {
    // The routines are listed without their parameters rather than not at all.
    log::Info("postgresql: parameters of schema {}: {}", schema, e.what());
  }
  // One extra query per routine fetches its definition, whereas the parameters of the whole schema
  // came in a single read above.
  for (auto& r : list) {
    FillDefinition(db, r);
    // The key must be composed exactly as GetAllRoutineParameters does it. A routine without an
    // entry keeps Parameters as it was read, while GetRoutine stores an empty list in that case.
    if (auto it = params.find(SpecificName(r) + ":" + r.Type.value_or("")); it != params.end()) r.Parameters = it->second;
    r.OldName = r.Name;
    r.Db = dbName;
  }
  return list;
}

Routine GetRoutine(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name,
                   const std::string& type, const Version& v) {
  bool v11 = v >= pgV11;
  if (!v11 && AsciiUpper(type) != "FUNCTION") {
    // Pads the version to three numbers for the message: segments 9 and 6 become "9.6.0".
    auto parts = v.Segments();
    while (parts.size() < 3) parts.push_back(0);
    std::string text;
    for (auto n : parts) text += (text.empty() ? "" : ".") + std::to_string(n);
    throw Error("PostgreSQL version " + text + " does not support procedures, only functions are available");
  }
  sqlx::Args args = {schema, name};
  // The type is bound only where RoutineSql has a $3. It is compared as given with routine_type,
  // which the server spells in capitals.
  if (v11) args.push_back(type);
  auto r = GetRecord<Routine>(db, RoutineSql(v, true), args);
  FillDefinition(db, r);
  try {
    // By specific name: an overload's parameters are its own.
    r.Parameters = Rows<RoutineParameter>(
        db, std::string(kParameterSql) + "WHERE r.routine_schema = $1 AND r.specific_name = $2 ORDER BY p.ordinal_position",
        {schema, SpecificName(r)});
  } catch (const std::exception& e) {
    // The routine is answered without its parameters rather than not at all.
    log::Info("postgresql: parameters of routine {}: {}", SpecificName(r), e.what());
  }
  r.OldName = r.Name;
  r.Db = dbName;
  return r;
}

std::vector<RoutineParameter> GetRoutineParameters(Executor& db, const std::string& schema, const std::string& name,
                                                   const std::string& type) {
  return Rows<RoutineParameter>(db,
                                std::string(kParameterSql) +
                                    "WHERE r.routine_schema = $1 AND r.routine_name = $2 AND r.routine_type = $3 "
                                    "ORDER BY p.ordinal_position",
                                {schema, name, type});
}

std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(Executor& db, const std::string& schema) {
  std::map<std::string, std::vector<RoutineParameter>> out;
  // The ordering by position holds across the schema, so each routine's own list also comes out in
  // position order. The query selects specific_name and no plain routine name, which keeps
  // overloads under separate keys.
  for (auto& p : Rows<RoutineParameter>(db, std::string(kParameterSql) + "WHERE r.routine_schema = $1 ORDER BY p.ordinal_position",
                                        {schema}))
    out[p.RoutineName + ":" + p.RoutineType.value_or("")].push_back(std::move(p));
  return out;
}

std::string GetCreateRoutineSql(const Routine& r) {
  // The comparison is exact and an unset type matches neither, so the answer is then an empty
  // string.
  if (r.Type == "FUNCTION") return GetCreateFunctionSql(r);
  if (r.Type == "PROCEDURE") return GetCreateProcedureSql(r);
  return "";
}
std::string GetCreateFunctionSql(const Routine& r) { return CreateSql("DROP FUNCTION IF EXISTS ", "FUNCTION", r); }
std::string GetCreateProcedureSql(const Routine& r) { return CreateSql("DROP PROCEDURE IF EXISTS ", "PROCEDURE", r); }

std::string GetCallRoutineSql(Executor& db, const std::string& dbName, const std::string& schema,
                              const std::string& name, const std::string& type, const Version& v) {
  auto r = GetRoutine(db, dbName, schema, name, type, v);
  std::string t = AsciiUpper(type);
  // Any type other than PROCEDURE falls to the SELECT form.
  if (t == "PROCEDURE") return generateProcedureCallSql(r);
  return generateFunctionCallSql(r);
}

// Writes each input parameter as a comment line followed by a placeholder. For add(a integer, b
// integer) the body reads "-- a integer", "0,", "-- b integer", "0", each on its own line.
std::string generateFunctionCallSql(const Routine& r) {
  std::string s = Header(r);
  if (r.DataType) s += "-- return " + AsciiLower(*r.DataType) + "\n";
  s += "SELECT " + r.Name + "(";
  bool any = false;
  for (const auto& p : r.Parameters.value_or(std::vector<RoutineParameter>{})) {
    // OUT and TABLE entries describe the result and are not passed in a SELECT call. A parameter
    // with no mode is treated as input.
    if (p.ParamMode && (*p.ParamMode == "OUT" || *p.ParamMode == "TABLE")) continue;
    // The comma is written before the line break, right after the previous placeholder; placed any
    // later it would fall inside the next "--" comment. The flag is used instead of an index
    // because skipped parameters must not produce a comma.
    if (any) s += ",";
    s += "\n";
    // An unnamed parameter is called by its ordinal position, which counts skipped ones too: after
    // one OUT parameter the first shown is p2.
    std::string shown = !Blank(p.ParamName) ? *p.ParamName : "p" + std::to_string(p.OrdinalPos);
    s += "    -- " + shown + " " + AsciiLower(p.DataType) + SizeSuffix(p) + "\n    " +
         generateParameterPlaceholder(p.DataType);
    any = true;
  }
  if (any) s += "\n";
  return s + ");";
}

// Unlike the function form, no parameter is skipped, since CALL expects an argument for OUT
// parameters as well. The index can therefore drive both the commas and the fallback names.
std::string generateProcedureCallSql(const Routine& r) {
  std::string s = Header(r) + "CALL " + r.Name + "(";
  const auto params = r.Parameters.value_or(std::vector<RoutineParameter>{});
  for (size_t i = 0; i < params.size(); i++) {
    const auto& p = params[i];
    if (i) s += ",";
    s += "\n";
    std::string shown = p.ParamName && !p.ParamName->empty() ? *p.ParamName : "p" + std::to_string(i + 1);
    s += "    -- " + (p.ParamMode ? AsciiLower(*p.ParamMode) : std::string("in")) + " " + shown + " " +
         AsciiLower(p.DataType) + SizeSuffix(p) + "\n    " + generateParameterPlaceholder(p.DataType);
  }
  if (!params.empty()) s += "\n";
  return s + ");";
}

// Picks a literal by searching for fragments of the upper-cased type name; the first match wins,
// so the order of the tests matters. "character varying" gives '', "double precision" gives 0.0,
// and a name that matches nothing, such as USER-DEFINED, gives NULL.
std::string generateParameterPlaceholder(const std::string& dataType) {
  const std::string t = AsciiUpper(dataType);
  auto has = [&t](const char* w) { return t.find(w) != std::string::npos; };
  if (has("INT") || has("SERIAL")) return "0";
  if (has("DECIMAL") || has("NUMERIC") || has("REAL") || has("DOUBLE") || has("FLOAT") || has("MONEY")) return "0.0";
  if (has("CHAR") || has("TEXT")) return "''";
  if (has("BYTEA")) return "'\\x'";
  if (has("DATE")) return "'2024-01-01'";
  // Every timestamp name also contains TIME, so it is excluded here and caught by the next test.
  if (has("TIME") && !has("TIMESTAMP")) return "'12:00:00'";
  if (has("TIMESTAMP")) return "'2024-01-01 12:00:00'";
  if (has("BOOL")) return "FALSE";
  // Must come before JSON, which is a part of this name.
  if (has("JSONB")) return "'{}'::jsonb";
  if (has("JSON")) return "'{}'::json";
  if (has("UUID")) return "'00000000-0000-0000-0000-000000000000'::uuid";
  if (has("ARRAY")) return "ARRAY[]";
  if (has("XML")) return "'<root/>'::xml";
  return "NULL";
}

std::string GetRoutineExampleSql(const std::string& type) {
  static const char* kFunction[] = {"-- Create function example",
                                    "CREATE OR REPLACE FUNCTION function_name(",
                                    "    p1 VARCHAR(255)",
                                    ") RETURNS VARCHAR(255)",
                                    "LANGUAGE plpgsql",
                                    "AS $$",
                                    "DECLARE",
                                    "    result VARCHAR(255);",
                                    "BEGIN",
                                    "    -- code",
                                    "    RETURN result;",
                                    "END;",
                                    "$$;",
                                    "",
                                    "COMMENT ON FUNCTION function_name(VARCHAR) IS 'function description';"};
  static const char* kProcedure[] = {"-- Create procedure example (PostgreSQL 11+)",
                                     "CREATE OR REPLACE PROCEDURE procedure_name(",
                                     "    IN p1 VARCHAR(255),",
                                     "    INOUT result INT",
                                     ")",
                                     "LANGUAGE plpgsql",
                                     "AS $$",
                                     "DECLARE",
                                     "    temp_var INT;",
                                     "BEGIN",
                                     "    -- code",
                                     "    result := temp_var;",
                                     "END;",
                                     "$$;",
                                     "",
                                     "COMMENT ON PROCEDURE procedure_name(VARCHAR, INT) IS 'procedure description';"};
  // Puts line breaks between lines only. An empty entry still yields a blank line, because the
  // text before it is no longer empty.
  auto join = [](const auto& lines) {
    std::string s;
    for (const char* l : lines) s += (s.empty() ? "" : "\n") + std::string(l);
    return s;
  };
  std::string t = AsciiUpper(type);
  if (t == "FUNCTION") return join(kFunction);
  if (t == "PROCEDURE") return join(kProcedure);
  return "";
}

// Here an unknown type is an error, whereas the script builders answer it with an empty string.
void DeleteRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type) {
  std::string t = AsciiUpper(type);
  if (t == "FUNCTION") return DeleteFunction(db, schema, name);
  if (t == "PROCEDURE") return DeleteProcedure(db, schema, name);
  throw Error("unsupported routine type: " + type);
}
void DeleteFunction(Executor& db, const std::string& schema, const std::string& name) {
  Drop(db, "DROP FUNCTION IF EXISTS ", schema, name);
}
void DeleteProcedure(Executor& db, const std::string& schema, const std::string& name) {
  Drop(db, "DROP PROCEDURE IF EXISTS ", schema, name);
}

// VACUUM cannot run inside a transaction block, so the executor must not have one open. The FULL
// form rewrites the table under an exclusive lock, which blocks readers and writers until it ends.
void OptimizeTable(Executor& db, const std::string& schema, const std::string& table) {
  db.Exec("vacuum FULL " + Quoted(schema) + "." + Quoted(table), {});
}

}  // namespace tolvan::postgresql::schema
