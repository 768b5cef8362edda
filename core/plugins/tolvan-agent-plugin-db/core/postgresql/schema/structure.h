// The PostgreSQL family's catalogue of a table's indexes, keys, check
// constraints and triggers, the whole structure of a table, and the key test
// of the SQL editor. Catalogue rows are joined by object id, never by name
// alone: a same-named trigger or constraint of another table must not
// change what this table shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

// Indexes of ordinary and partitioned tables, without the primary key's;
// an expression position is named by its own expression.
std::vector<TableIndex> GetTableIndexList(Executor& db, const std::string& schema, const std::string& table,
                                          DBType kind, const Version& v);
std::vector<TableIndexColumn> GetTableIndexColumnList(Executor& db, const std::string& schema, const std::string& table,
                                                      DBType kind, const Version& v);
// The path of servers before 10: plain columns only.
std::vector<TableIndexColumn> GetTableIndexColumnListV9(Executor& db, const std::string& schema,
                                                        const std::string& table);
// "{1,2}", "1 2", "{}" or "": the numbers of a server vector.
std::vector<int64_t> parseIntArray(const std::string& text);
void enrichColumnInfo(Executor& db, TableIndexColumn& column, int64_t tableOid, int64_t attnum, size_t position,
                      const std::vector<int64_t>& options, const std::vector<int64_t>& opclasses,
                      const std::string& method);

std::vector<ForeignKey> GetForeignKeyList(Executor& db, const std::string& schema, const std::string& table);
std::vector<ForeignKeySummary> GetForeignKeySummaryByTable(Executor& db, const std::string& schema,
                                                           const std::string& table);
std::vector<Constraint> GetConstraintList(Executor& db, const std::string& schema, const std::string& table);
// "((a > 0))" -> "(a > 0)"; words after the last ")" fall away.
std::string StripCheckClause(const std::string& clause);
std::vector<Trigger> GetTriggers(Executor& db, const std::string& schema, const std::string& table);

// An empty name gives empty lists and runs nothing.
TableStructure GetTableStructure(Executor& db, const std::string& dbName, const std::string& schema,
                                 const std::string& table, DBType kind, const Version& v);

// Whether the columns (absent: all of them) identify the rows of the table:
// they hold its whole primary key, or, without one, every column of a
// unique index (not partial) of NOT NULL columns. Names compare without
// letter case; any failure answers false.
bool HasFullKey(Executor& db, const std::string& schema, const std::string& table,
                std::optional<std::vector<std::string>> columns, DBType kind, const Version& v);

}  // namespace tolvan::postgresql::schema
