// ClickHouse table scripts: the CREATE TABLE of a structure (with the ALTER
// TABLE statements that add its indexes and constraints) and the ALTER TABLE
// statements that turn a stored table into an edited one. Only text is
// built; the request methods run it.
//
// Words the scripts write bare (types, the engine, setting names, default
// kinds, constraint kinds) are checked first: a type must be a name with an
// optional balanced parameter list, the others plain words; anything else
// fails with "invalid <field>: <value>". Expressions are written as they
// stand: writing them is what the designer is for.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"

namespace tolvan::clickhouse::schema {

// The create script for a new table (Table.OldName blank), else the
// alteration of the stored table (read by Table.Schema and Table.OldName).
std::string GetTableDDL(Executor& db, const Catalog& c, const TableStructure& s);

// ---- CREATE ----
// Main and extra part with the unqualified name, blank parts left out,
// joined by a line end.
std::string GetCreateTableDDL(const Version& v, const TableStructure& s);
// The CREATE TABLE and, with indexes, the ALTER TABLE that adds them. The
// engine keeps the parameters engine_full gives it (ReplacingMergeTree(v));
// ORDER BY and the other storage clauses only for the MergeTree family; the
// comment (23.9 and later) after them. A Replicated engine whose path holds
// no macro is refused: a copy would join the source's replication.
std::string GetCreateTableMainDDL(bool qualified, const Version& v, const TableStructure& s);
// The ALTER TABLE that adds the constraints; empty without.
std::string GetCreateTableExtraDDL(bool qualified, const Version& v, const TableStructure& s);
// One column definition, led by a tab; with the old column the form MODIFY
// COLUMN takes (no comment or settings, TTL only when it changed).
std::string getFieldSql(const TableField* old, const Version& v, const TableField& f);

// ---- ALTER ----
std::string GetUpdateTableDDL(const Version& v, const TableStructure& oldS, const TableStructure& newS);
// One ALTER TABLE for columns, indexes and table clauses; empty when nothing differs.
std::string GetUpdateTableMainDDL(const Version& v, const TableStructure& oldS, const TableStructure& newS);
// One ALTER TABLE for the constraints; empty when nothing differs.
std::string GetUpdateTableExtraDDL(const TableStructure& oldS, const TableStructure& newS);
bool isFieldChanged(const TableField& old, const TableField& f);

// The checks of the words written bare.
void CheckStructure(const TableStructure& s);
// The engine as the script writes it: the head of engine_full when it names
// the same engine, else the engine name.
std::string EngineText(const TableSummary& t);

}  // namespace tolvan::clickhouse::schema
