#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"

namespace tolvan::postgresql::schema {

using ddltext::Quoted;

void OptimizeTable(Executor& db, const std::string& schema, const std::string& table) {
  db.Exec("vacuum FULL " + Quoted(schema) + "." + Quoted(table), {});
}

}  // namespace tolvan::postgresql::schema
