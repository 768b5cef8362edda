/*
 * Defines the JSON conversions declared for the records in records.h, stamping out one pair per
 * listed type; the work goes to ToJson and FromJson, which follow the field descriptions.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"

namespace tolvan::mysql::schema {

#define TOLVAN_MYSQL_RECORD_JSON(R)                                                        \
  void to_json(nlohmann::ordered_json& j, const R& r) { j = ToJson(r); }                   \
  void from_json(const nlohmann::ordered_json& j, R& r) { FromJson(j, r, Record<R>::name); }
TOLVAN_MYSQL_JSON_RECORDS(TOLVAN_MYSQL_RECORD_JSON)
#undef TOLVAN_MYSQL_RECORD_JSON

}  // namespace tolvan::mysql::schema
