// Catalogue reads of the MySQL family for the schema tree, the property
// pages and the table editor: schemas, tables, indexes, foreign keys,
// triggers and a table's whole structure. Table lists come through the
// table-list cache (cache.h). Server and access-layer errors are thrown
// unchanged; a Get without a row throws the access layer's no-rows error.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::schema {

using common::DBType;
using common::Version;

std::vector<SchemaSummary> GetSchemaSummaryList(Executor& db);
std::vector<SchemaSummary> GetSchemaSummaryListByNames(Executor& db, const std::vector<std::string>& names);
// One schema's summary; the no-rows error when it does not exist.
SchemaSummary GetSchemaSummary(Executor& db, const std::string& schema);
// Counts of the schema's tables, views and routines (the last two best effort).
SchemaDetail GetSchemaDetail(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh);

// Base tables, system-versioned tables and system views of the cached list,
// in its natural order.
std::vector<TableSummary> GetTableSummaryList(const CacheScope& scope, bool refresh, Executor& db,
                                              const std::string& schema);
std::vector<std::string> GetAllTable(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh);
// The database's sequences (MariaDB), by the same cached list.
std::vector<std::string> GetAllSequence(const CacheScope& scope, Executor& db, const std::string& schema, bool refresh);
// A base table, system-versioned table or system view (a view is the no-rows
// error).
TableSummary GetTableSummary(Executor& db, const std::string& schema, const std::string& table);
// Tables and views of any type count.
bool IsTableExist(Executor& db, const std::string& schema, const std::string& table);

// Indexes other than the primary key, by name, with their parts in order.
std::vector<Index> GetIndexByTable(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                   const Version& version);
std::vector<ForeignKey> GetForeignKeyByTable(Executor& db, const std::string& schema, const std::string& table);
std::vector<TriggerItem> GetTriggerByTable(Executor& db, const std::string& schema, const std::string& table);
// A trigger body as the editor shows it: trimmed, and without BEGIN and END
// when the body is one such block.
std::string CleanTriggerStatement(std::string statement);

// The structures of many tables of one schema, by name, read with one
// statement per kind of catalogue record rather than per table; a table the
// server does not have gets no entry.
std::map<std::string, TableStructure> GetTableStructures(Executor& db, const std::string& schema,
                                                         const std::vector<std::string>& tables, DBType dialect,
                                                         const Version& version, const std::vector<Charset>& charsets);

// The tables of the schema made with a row format named. The server reports
// one for every table; a script that names the default pins it, and a pinned
// row format changes the table's stored form (and CHECKSUM TABLE).
std::set<std::string> GetExplicitRowFormatTables(Executor& db, const std::string& schema);

// Summary, fields, triggers, foreign keys, indexes and character sets of a
// table; an empty table name gives the template of a new InnoDB table.
TableStructure GetTableStructure(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                 const Version& version);
// The same with the character sets given: a job that reads many tables reads
// them once (an empty list is read from the server).
TableStructure GetTableStructure(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                                 const Version& version, std::vector<Charset> charsets);

}  // namespace tolvan::mysql::schema
