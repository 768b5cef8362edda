// The PostgreSQL family's table DDL: the statements that create a table from
// its TableStructure (sequences, the CREATE TABLE with columns, key and
// checks, then indexes, foreign keys, triggers and comments), and the ALTER
// script that turns a stored table into an edited one, for the table
// designer and the structure sync.
//
// Names are quoted identifiers and comments literals. Defaults, check
// clauses, generation and partition expressions, index predicates and
// trigger actions are SQL and are written as given. Every other word that
// stands unquoted (type names, index methods, sort orders, referential
// actions, trigger timing and level, identity and sequence numbers) is
// checked first: CheckStructure throws "invalid <field>: <value>".
//
// qualify set: the table as "schema"."name" (and index names with the
// schema); clear: the name alone, for a caller that set the search path.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"

namespace tolvan::postgresql::schema {

// ---- create ----

// The main script, an empty line, the extra script (either left out when
// blank).
std::string GetCreateTableDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s);
// The sequences of the table's own nextval defaults (their settings read
// from the source schema, written into the table's schema) and the CREATE
// TABLE statement, as a script.
std::string GetCreateTableMainDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s);
// Comments, indexes, foreign keys and triggers, as a script; reads nothing.
std::string GetCreateTableExtraDDL(Executor& db, bool qualify, const TableStructure& s);
// A table's CREATE text as the server has it, objects written with their schema.
std::string ShowCreateTableSql(Executor& db, const std::string& dbName, const std::string& schema,
                               const std::string& table, DBType kind, const Version& v);

// The builders the ALTER script shares. getFieldSql stores the type's
// format type into f.
std::string getFieldSql(const std::string& nameOverride, bool, DBType kind, const Version& v, TableField& f);
std::string getGeneratedSql(DBType kind, const Version& v, const TableField& f);
// position counts from 0; a nameless check gets "<table>_<position+1>_ck".
std::string getConstraintSql(size_t position, bool, const TableStructure& s, const Constraint& c);
// One statement each, without a final ";".
std::string getIndexSql(bool qualify, const TableStructure& s, const TableIndex& i);
// Gives a nameless key its default name in k.
std::string getForeignKeySql(bool qualify, const TableStructure& s, ForeignKey& k);
// A disabled trigger adds its DISABLE statement after ";\n\n".
std::string getTriggerSql(bool qualify, const TableStructure& s, const Trigger& t);

// The field with its default's nextval sequences named in the table's schema
// (qualified with qualify), as the create text writes them: a structure
// moved into another schema keeps its own sequences there.
TableField RetargetedField(bool qualify, const TableSummary& t, const TableField& f);
// Whether two definitions differ; names and comments are not compared.
bool isIndexChanged(const TableIndex& before, const TableIndex& now);
// Keys that each reference their own table's schema agree across schemas.
bool isForeignKeyChanged(const ForeignKey& before, const ForeignKey& now);
bool isTriggerChanged(const Trigger& before, const Trigger& now);

// The names of nameless objects, from the unquoted table name.
std::string DefaultIndexName(const std::string& table, const TableIndex& i);
std::string DefaultForeignKeyName(const std::string& table, const ForeignKey& k);
std::string DefaultCheckName(const std::string& table, size_t position1);

// Throws "invalid <field>: <value>" for a word that would stand unquoted
// and is not one the server reads as that word only.
void CheckStructure(const TableStructure& s);

// ---- alter ----

// The designer's entry: with Table.OldName the ALTER script against the
// stored table of that name, else the create text (qualify clear).
std::string GetTableDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s);
// Main and extra joined by ";\n"; "" when nothing differs.
std::string GetUpdateTableDDL(bool qualify, DBType kind, const Version& v, const TableStructure& before,
                              const TableStructure& now);
// Columns and primary key: the renames, one ALTER TABLE, the column
// comments, joined by ";\n". Throws for a change the server cannot make in
// place (a generation expression before version 17).
std::string GetUpdateTableMainDDL(bool qualify, bool skipTableOptions, DBType kind, const Version& v,
                                  const TableStructure& before, const TableStructure& now);
// Checks, indexes, foreign keys, triggers, the table comment, and unless
// skipTableOptions the tablespace and owner; joined by ";\n".
std::string GetUpdateTableExtraDDL(bool qualify, bool skipTableOptions, const TableStructure& before,
                                   const TableStructure& now);

}  // namespace tolvan::postgresql::schema
