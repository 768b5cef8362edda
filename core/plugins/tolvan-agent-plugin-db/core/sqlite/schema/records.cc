/*
 * Defines the JSON conversions declared for the listed records: both directions go through the
 * common codec, driven by the field descriptions included here, and reading also passes the
 * record's own name.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records_desc.h"

namespace tolvan::sqlite::schema {

#define TOLVAN_SQLITE_RECORD_JSON(R)                                                                   \
  void to_json(nlohmann::ordered_json& j, const R& r) { j = common::ToJson(r); }                       \
  void from_json(const nlohmann::ordered_json& j, R& r) { common::FromJson(j, r, common::Record<R>::name); }
TOLVAN_SQLITE_JSON_RECORDS(TOLVAN_SQLITE_RECORD_JSON)
#undef TOLVAN_SQLITE_RECORD_JSON

}  // namespace tolvan::sqlite::schema
