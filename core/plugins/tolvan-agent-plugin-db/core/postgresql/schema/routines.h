// The PostgreSQL family's routines (functions and procedures) and the table
// maintenance statement beside them.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

// VACUUM FULL of schema.table: the space of deleted rows goes back to the
// system.
void OptimizeTable(Executor& db, const std::string& schema, const std::string& table);

}  // namespace tolvan::postgresql::schema
