// ClickHouse views and materialized views (list, read, script, drop),
// databases (counts, create, rename, drop), the status panel's figures and
// OPTIMIZE TABLE.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"

namespace tolvan::clickhouse::schema {

std::vector<TableView> GetTableViewList(Executor& db, const Catalog& c, const std::string& database);
// The no-rows error for a view that does not exist.
TableView GetTableView(Executor& db, const Catalog& c, const std::string& database, const std::string& view);
// A system.tables row as a view: engine clauses from engine_full, DEFINER
// and SQL SECURITY from the CREATE text.
TableView ViewOf(const TableSummary& t);
// CREATE [MATERIALIZED] VIEW; for a changed view (OldName set) the create
// under "temp_<ms>", the drop of the old view and the rename, one line each.
std::string GetCreateViewSql(const TableView& v);
// The statement of the swap that drops the old view.
std::string DropViewSql(const TableView& v);
// A change of a materialized view that keeps its rows in an inner table (no
// TO) is refused: the swap's drop would delete them.
void CheckViewChange(Executor& db, const Catalog& c, const TableView& v);
// DROP VIEW; on servers without it (18.16), DROP TABLE of the same name once
// system.tables shows a view by that name.
void DeleteTableView(Executor& db, const std::string& database, const std::string& view, bool ifExists = false);

DatabaseDetail GetDatabaseDetail(Executor& db, const std::string& database);
void CreateDb(Executor& db, const std::string& database);
void UpdateDb(Executor& db, const std::string& oldName, const std::string& newName);
void DeleteDb(Executor& db, const std::string& database);
void OptimizeTable(Executor& db, const std::string& database, const std::string& table);
// Without system.disks (18.16) free and total space read 0.
RealtimeInfo GetRealtimeInfo(Executor& db);

std::string CreateDbSql(const std::string& database);
std::string UpdateDbSql(const std::string& oldName, const std::string& newName);
std::string DeleteDbSql(const std::string& database);
std::string OptimizeTableSql(const std::string& database, const std::string& table);

}  // namespace tolvan::clickhouse::schema
