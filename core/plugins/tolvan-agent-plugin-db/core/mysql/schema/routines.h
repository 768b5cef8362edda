// Stored functions and procedures of the MySQL family: lists with
// parameters and CREATE texts, one routine, the script that re-creates it,
// the example text of a new one, the call template for the SQL editor, and
// dropping. A type is "FUNCTION" or "PROCEDURE".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

namespace tolvan::mysql::schema {

using Executor = sqlutil::SqlxExecutor;

std::vector<Routine> GetRoutineList(Executor& db, const std::string& schema);
// The no-rows error for a missing routine.
Routine GetRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
std::vector<RoutineParameter> GetRoutineParameters(Executor& db, const std::string& schema, const std::string& name,
                                                   const std::string& type);
// By "name:TYPE", each in position order.
std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(Executor& db, const std::string& schema);

// DROP … IF EXISTS, then the routine's own CREATE text between DELIMITER
// lines; "" for another type. A routine whose CREATE text the server
// withholds fails: re-creating it from nothing would only drop it.
std::string GetCreateRoutineSql(const Routine& r);
std::string GetCreateFunctionSql(const Routine& r);
std::string GetCreateProcedureSql(const Routine& r);
std::string GetRoutineExampleSql(const std::string& type);

std::string GetCallRoutineSql(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
std::string generateFunctionCallSql(const Routine& r);
std::string generateProcedureCallSql(const Routine& r);
std::string generateParameterPlaceholder(const std::string& dataType);

void DeleteRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
void DeleteFunction(Executor& db, const std::string& schema, const std::string& name);
void DeleteProcedure(Executor& db, const std::string& schema, const std::string& name);

}  // namespace tolvan::mysql::schema
