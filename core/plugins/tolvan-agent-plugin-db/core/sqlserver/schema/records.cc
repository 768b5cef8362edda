/*
 * Supplies the out-of-line code for the records: a pair of JSON conversion functions for each
 * listed record, passed on to the shared codec through its field description, and identifier
 * quoting, passed on to the shared SQL Server dialect.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"

namespace tolvan::sqlserver::schema {

// The functions are plain overloads in the records' own namespace, because nlohmann finds to_json
// and from_json by argument-dependent lookup. Both signatures must match the ones the header
// declares.
#define TOLVAN_MSSQL_RECORD_JSON(R)                                                        \
  void to_json(nlohmann::ordered_json& j, const R& r) { j = ToJson(r); }                   \
  void from_json(const nlohmann::ordered_json& j, R& r) { FromJson(j, r, Record<R>::name); }
// Expanding the header's list again keeps definitions and declarations in step: a record added
// there gets both, and fails to compile here until it has a field description.
TOLVAN_MSSQL_JSON_RECORDS(TOLVAN_MSSQL_RECORD_JSON)
#undef TOLVAN_MSSQL_RECORD_JSON

std::string sqlServerSchemaUtil::EscapeFieldName(const std::string& name) const {
  // Quoting goes through the shared dialect, so DDL and other users of it escape alike; a name
  // such as a]b becomes [a]]b].
  return sqlutil::GetInstance(common::DBType::SqlServer)->Dialect().EscapeFieldName(name);
}

}  // namespace tolvan::sqlserver::schema
