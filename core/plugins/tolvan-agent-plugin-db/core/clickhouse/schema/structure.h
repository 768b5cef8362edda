// A ClickHouse table's whole structure: the summary from system.tables, the
// columns from system.columns, and what only the server's CREATE text tells
// (data-skipping indexes, constraints, column TTLs and column settings).
// The text is read in the multi-line form of current servers (four-blank
// indented index and constraint lines, backtick-quoted column names); the
// one-line text of old servers (18.16) yields none of those, which such
// servers do not have anyway.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"

namespace tolvan::clickhouse::schema {

// An empty table name gives the template of a new MergeTree table without
// reading anything.
TableStructure GetTableStructure(Executor& db, const Catalog& c, const std::string& database,
                                 const std::string& table);
// The server's "show create table" text.
std::string ShowCreateTableSql(Executor& db, const std::string& database, const std::string& table);

// The parse of a CREATE text into the structure's indexes and constraints
// and the fields' TTLs and settings (the part GetTableStructure takes from
// the text).
void ParseCreateText(const std::string& text, TableStructure& s);

}  // namespace tolvan::clickhouse::schema
