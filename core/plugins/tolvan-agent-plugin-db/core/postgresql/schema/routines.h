// The PostgreSQL family's routines (functions and procedures): the list and
// one routine with its parameters and definition, the recreate script, a
// call template, the editor's examples, the drop; and the table maintenance
// statement beside them. Servers before 11 have functions only. Rows of
// information_schema are joined to pg_proc by specific name (name_oid), so
// overloads keep their own oid, definition and parameters.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

std::vector<Routine> GetRoutineList(Executor& db, const std::string& dbName, const std::string& schema,
                                    const Version& v);
// "PostgreSQL version 10.5.0 does not support procedures, ..." for a type
// other than FUNCTION before 11; the no-rows error for a missing routine.
Routine GetRoutine(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name,
                   const std::string& type, const Version& v);
std::vector<RoutineParameter> GetRoutineParameters(Executor& db, const std::string& schema, const std::string& name,
                                                   const std::string& type);
// Every parameter of the schema under "<specific name>:<routine type>".
std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(Executor& db, const std::string& schema);

// DROP ... IF EXISTS of the routine by its signature, its definition, its
// comment.
std::string GetCreateRoutineSql(const Routine& r);
std::string GetCreateFunctionSql(const Routine& r);
std::string GetCreateProcedureSql(const Routine& r);

std::string GetCallRoutineSql(Executor& db, const std::string& dbName, const std::string& schema,
                              const std::string& name, const std::string& type, const Version& v);
std::string generateFunctionCallSql(const Routine& r);
std::string generateProcedureCallSql(const Routine& r);
std::string generateParameterPlaceholder(const std::string& dataType);
std::string GetRoutineExampleSql(const std::string& type);

// By name only (the request names no signature): an overloaded name is the
// server's error.
void DeleteRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
void DeleteFunction(Executor& db, const std::string& schema, const std::string& name);
void DeleteProcedure(Executor& db, const std::string& schema, const std::string& name);

// VACUUM FULL of schema.table: the space of deleted rows goes back to the
// system.
void OptimizeTable(Executor& db, const std::string& schema, const std::string& table);

}  // namespace tolvan::postgresql::schema
