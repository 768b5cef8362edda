// The PostgreSQL family's views and materialized views: catalogue reads, the
// editor's scripts and the drops. The scripts run in the save's transaction
// (views.h's users run them there), so a refused step changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

std::vector<TableView> GetTableViewList(Executor& db, const std::string& dbName, const std::string& schema);
// The no-rows error for a missing view.
TableView GetTableView(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name);
// One CREATE VIEW of the view under name, with its comment when asked. A
// check option follows the definition without the definition's closing
// semicolon, which would end the statement before it.
std::string getCreateViewSql(const std::string& name, bool withComment, const TableView& v);
// A new view: its CREATE. A view saved under its own name: CREATE OR
// REPLACE, which keeps its grants and the views that depend on it. A renamed
// one: created under a temporary name (temp_<ms>), the old one dropped, the
// new one renamed; then the comment. nowMs: the temporary name's number.
std::string GetCreateViewSql(const TableView& v, int64_t nowMs);
std::string GetCreateViewSql(const TableView& v);
void DeleteTableView(Executor& db, const std::string& schema, const std::string& name);

std::vector<MatView> GetMatViewList(Executor& db, const std::string& dbName, const std::string& schema, DBType kind);
MatView GetMatView(Executor& db, const std::string& dbName, const std::string& schema, const std::string& name,
                   DBType kind);
std::string getCreateMatViewSql(const std::string& name, bool withExtras, const MatView& v);
// A new one: its CREATE; an existing one (no OR REPLACE for these): created
// under a temporary name, the old one dropped, the new one renamed; then
// comment and owner.
std::string GetCreateMatViewSql(const MatView& v, int64_t nowMs);
std::string GetCreateMatViewSql(const MatView& v);
// The CREATE INDEX statements of the materialized view's indexes, written
// for the same view under newName (both in schema).
std::vector<std::string> MatViewIndexSql(Executor& db, const std::string& schema, const std::string& name,
                                         const std::string& newName);
void DeleteMatView(Executor& db, const std::string& schema, const std::string& name);

}  // namespace tolvan::postgresql::schema
