// Stored functions and procedures of the MySQL family: lists with
// parameters and CREATE texts, one routine, the script that re-creates it,
// the example text of a new one, the call template for the SQL editor, and
// dropping. A type is "FUNCTION" or "PROCEDURE".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

using Executor = sqlx::SqlxExecutor;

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

// The script that re-creates the routine in place ("createRoutine"). It
// first refuses a routine the account could drop but not create again: one
// whose definer is another account, when the account holds neither SUPER nor
// SET USER (SET_USER_ID). On MariaDB it is one CREATE OR REPLACE, so a create
// that fails all the same leaves the old routine; elsewhere the DROP script.
std::string GetRecreateRoutineSql(Executor& db, DBType dialect, const Version& version, const Routine& r);

std::string GetCallRoutineSql(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
std::string generateFunctionCallSql(const Routine& r);
std::string generateProcedureCallSql(const Routine& r);
std::string generateParameterPlaceholder(const std::string& dataType);

void DeleteRoutine(Executor& db, const std::string& schema, const std::string& name, const std::string& type);
void DeleteFunction(Executor& db, const std::string& schema, const std::string& name);
void DeleteProcedure(Executor& db, const std::string& schema, const std::string& name);

}  // namespace tolvan::mysql::schema
