/*
 * Defines the JSON conversions that records.h declares, by running its record list through a macro
 * whose functions forward to the codec and the field descriptions of records_desc.h.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records_desc.h"

namespace tolvan::postgresql::schema {

// The functions sit in the records' own namespace because the JSON library finds them by
// argument-dependent lookup.
#define TOLVAN_PG_RECORD_JSON(R)                                                           \
  void to_json(nlohmann::ordered_json& j, const R& r) { j = ToJson(r); }                   \
  void from_json(const nlohmann::ordered_json& j, R& r) { FromJson(j, r, Record<R>::name); }
// A record added to the list needs a description in records_desc.h too, or this expansion does not
// compile.
TOLVAN_PG_JSON_RECORDS(TOLVAN_PG_RECORD_JSON)
#undef TOLVAN_PG_RECORD_JSON

}  // namespace tolvan::postgresql::schema
