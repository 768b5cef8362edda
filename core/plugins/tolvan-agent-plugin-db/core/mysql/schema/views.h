// Views of the MySQL family: the schema's view list (through the view-list
// cache, cache.h), one view for the editor, its CREATE statement and
// dropping.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::schema {

using common::DBType;

// With each view's algorithm from one joined SHOW CREATE VIEW query.
List<TableView> GetTableViewList(const CacheScope& scope, bool refresh, Executor& db, const std::string& schema,
                                 DBType dialect);
TableView GetTableView(Executor& db, const std::string& schema, const std::string& name, DBType dialect);
// CREATE OR REPLACE … VIEW; a rename creates the new view first, then drops
// the old one, so a failing definition leaves the old view in place. The
// words written unquoted (algorithm, security, check option) are checked.
std::string GetCreateViewSql(const TableView& v);
void DeleteTableView(Executor& db, const std::string& schema, const std::string& name);

}  // namespace tolvan::mysql::schema
