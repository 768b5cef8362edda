// A database tab for the job channels' tests, over a MariaDB or PostgreSQL
// peer: the shared session start (InitRpc) and the shared channel handlers,
// bound to a small dialect of its own: columns from information_schema,
// DDL from SHOW CREATE TABLE (MariaDB) or pg_catalog (PostgreSQL), and a
// PostgreSQL value mapper for as long as that dialect has none of its own.
// Test code only; the real dialects bind the handlers in their own tabs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::testdialect {

// Files "/testdb/ws" (register it under the plugin "database", beside the
// plugin's own routes, so that the hand-over URLs reach its blob routes).
// The record's dbType picks the family: 0 (MySQL) or 1 (PostgreSQL).
void RegisterRoutes(const http::RegisterFunc& reg);

// The dialect's catalogue, for tests that check against it.
std::map<std::string, sqlutil::Columns> ReadColumns(common::DBType type, const std::shared_ptr<sqlx::DB>& db,
                                                    const std::string& schema, const std::vector<std::string>& tables);
std::string TableDDL(common::DBType type, const std::shared_ptr<sqlx::DB>& db, const std::string& schema,
                     const std::string& table);

}  // namespace tolvan::testdialect
