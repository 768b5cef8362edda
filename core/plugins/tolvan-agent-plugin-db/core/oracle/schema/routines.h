// Stand-alone procedures and functions of one schema on Oracle and DM (the
// same statements on both): counts, lists and single reads with source and
// parameters, the CREATE OR REPLACE text rebuilt from the stored source,
// templates and fixed examples, ready-to-edit call scripts, and drops.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::oracle::schema {

// One top-level row of ALL_ARGUMENTS. A function's rows include the row of
// its return value, which has no ArgumentName.
struct RoutineParameter {
  std::string Schema;                       // "schema", OWNER
  std::string ObjectName;                   // "objectName"
  std::optional<std::string> PackageName;   // "packageName"
  int64_t ObjectId = 0;                     // "objectId"
  std::optional<std::string> Overload;      // "overload"
  std::optional<std::string> ArgumentName;  // "argumentName"
  int64_t Position = 0;                     // "position"
  int64_t Sequence = 0;                     // "sequence"
  int64_t DataLevel = 0;                    // "dataLevel"
  std::string DataType;                     // "dataType"
  std::optional<std::string> InOut;         // "inOut": IN, OUT or IN/OUT (absent: IN)
  std::optional<int64_t> DataLength, DataPrecision, DataScale, CharLength;
  std::optional<std::string> DefaultValue;  // "defaultValue"
};

struct Routine {
  std::string Schema;       // "schema", OWNER
  std::string OldName;      // "oldName": the name it exists under; blank for a new routine
  std::string Name;         // "name", OBJECT_NAME
  std::string Type;         // "type": FUNCTION or PROCEDURE
  std::string Status;       // "status"
  std::string Created;      // "created"
  std::string LastDDLTime;  // "lastDdlTime"
  std::string Source;       // "source": the stored lines joined
  std::string FullSql;      // "fullSql": the CREATE OR REPLACE text
  std::optional<std::vector<RoutineParameter>> Parameters;  // "parameters": null when not read
};

void to_json(nlohmann::ordered_json& j, const RoutineParameter& p);
void to_json(nlohmann::ordered_json& j, const Routine& r);
void from_json(const nlohmann::ordered_json& j, RoutineParameter& p);
void from_json(const nlohmann::ordered_json& j, Routine& r);

int64_t GetRoutineCount(sqlx::SqlxExecutor& ex, const std::string& owner);
// Functions before procedures, each by name, with source, rebuilt text and
// parameters where they could be read (a routine without parameter rows
// carries none).
std::vector<Routine> GetRoutineList(sqlx::SqlxExecutor& ex, const std::string& owner);
// One routine (the type as the catalogue spells it, upper case); the
// empty-result error when there is none; source and parameters as far as
// they could be read.
Routine GetRoutine(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, const std::string& type);
std::vector<RoutineParameter> GetRoutineParameters(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                   const std::string& objectName);
std::map<std::string, std::vector<RoutineParameter>> GetAllRoutineParameters(sqlx::SqlxExecutor& ex,
                                                                             const std::string& owner);
// The stored lines, joined; a NULL line fails as a scan error.
std::string GetRoutineSource(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name,
                             const std::string& type);
// The script that creates the routine: FullSql, else the text rebuilt from
// Source, else (for a new routine, blank OldName) the template of its type;
// then a "/" line; then, for a rename, the DROP of OldName. A catalogue
// routine without any text fails "the source of routine <name> could not
// be read": saving a template over it would replace the working routine.
std::string GetCreateRoutineSql(const Routine& routine);
// The fixed example of "function" or "procedure" (any case), else "".
std::string GetRoutineExampleSql(const std::string& type);
// A call script of the routine, with a placeholder per parameter; fails
// "unsupported routine type: <TYPE>" for another type.
std::string GetCallRoutineSql(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name,
                              const std::string& type);
// DROP FUNCTION or DROP PROCEDURE by type (any case), else "unsupported
// routine type: <TYPE>".
void DeleteRoutine(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name, const std::string& type);
void DeleteFunction(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name);
void DeleteProcedure(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& name);

// Internal steps, exposed for their tests.
// CREATE OR REPLACE <TYPE> "owner"."name" in place of the stored head (the
// keyword and the routine name), the rest as stored; a text that already
// creates is kept.
std::string buildFullSql(const std::string& source, const Routine& routine);
std::string generateFunctionTemplate(const Routine& routine);
std::string generateProcedureTemplate(const Routine& routine);
std::string generateFunctionCallSql(const std::string& name, const std::vector<RoutineParameter>& params);
std::string generateProcedureCallSql(const std::string& name, const std::vector<RoutineParameter>& params);
std::string generateOracleParameterPlaceholder(const std::string& dataType);

}  // namespace tolvan::oracle::schema
