// The table DDL of the SQL Server dialect: the clauses the CREATE and ALTER
// scripts share (column, index, foreign key, trigger), the names given to
// nameless objects, the change tests, the CREATE TABLE script and the
// alteration script of an edited or synchronised structure.
//
// Names are quoted identifiers; defaults, computed definitions, CHECK
// clauses, index filters and trigger bodies are SQL by design and go in as
// they stand. The words written bare (type names, collations, identity
// seeds, referential actions, the filegroup of the note) are checked first:
// CheckStructure throws "invalid <field>: <value>" and nothing is built.
//
// Scripts are the statements joined as Join writes them; a trigger's
// statement, whose body runs to the end of its batch, is followed by a line
// "GO", so the script splits into the statements it was built from.
//
// A script writes the names it gives nameless indexes, foreign keys, CHECK
// constraints and triggers into the record's lists, so that a later script
// over the same record (the extra half after the main half) uses them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

std::string getFieldTypeSql(const TableField& f);
std::string getFieldDefinition(const TableField& f);
std::string getFieldDefinitionForAlter(const TableField& f);
std::string getCreateIndexSql(const std::string& schema, const std::string& table, const TableIndex& index);
std::string getCreateForeignKeySql(const std::string& schema, const std::string& table, const ForeignKey& key);
std::string getCreateTriggerSql(const std::string& schema, const std::string& table, bool withSchema,
                                const Trigger& trigger);
std::string generateIndexName(const std::string& table, const TableIndex& index);
std::string generateForeignKeyName(const std::string& table, const ForeignKey& key);
// The primary-key column names in key order.
std::vector<std::string> sortPriKeyFields(const std::vector<TableField>& fields);
// A JSON object of names to texts; another text is the one entry
// "ExtendedProperty"; a blank text none.
std::map<std::string, std::string> parseExtendedProperties(const OptText& text);
// Without the parentheses that enclose the whole clause.
std::string normalizeCheckClause(const std::string& clause);

bool isFieldChanged(const TableField& before, const TableField& now);
bool isIndexChanged(const TableIndex& before, const TableIndex& now);
bool isForeignKeyChanged(const ForeignKey& before, const ForeignKey& now);
bool isConstraintChanged(const Constraint& before, const Constraint& now);
bool isTriggerChanged(const Trigger& before, const Trigger& now);

void CheckStructure(const TableStructure& s);

// The CREATE script of the table the server holds, or the reader's error.
std::string ShowCreateTableSql(Executor& ex, const std::string& db, const std::string& schema,
                               const std::string& table, DBType dialect, const Version& version);
std::string GetCreateTableDDL(Executor& ex, bool withSchema, DBType dialect, const Version& version,
                              TableStructure& s);
// CREATE TABLE with its columns and primary key, then the indexes.
std::string GetCreateTableMainDDL(Executor& ex, bool withSchema, DBType dialect, const Version& version,
                                  TableStructure& s);
// Foreign keys, CHECK constraints, triggers, then (with a schema) the
// descriptions and extended properties.
std::string GetCreateTableExtraDDL(Executor& ex, bool withSchema, TableStructure& s);

// Renames, columns, the primary key and indexes. What depends on a column
// that is altered or dropped (its default, the primary key, indexes that
// hold it) is dropped before and created again after, as the server asks.
std::string GetUpdateTableMainDDL(bool withSchema, bool skipIdentityReseed, DBType dialect, const Version& version,
                                  const TableStructure& before, TableStructure& now);
// Index descriptions, foreign keys, CHECK constraints, triggers, the
// descriptions of columns and of the table, extended properties, the
// filegroup note.
std::string GetUpdateTableExtraDDL(bool withSchema, bool skipIdentityReseed, DBType dialect, const Version& version,
                                   const TableStructure& before, TableStructure& now);
std::string GetUpdateTableDDL(bool withSchema, bool skipIdentityReseed, DBType dialect, const Version& version,
                              const TableStructure& before, TableStructure& now);
// The alteration script of an existing table (Table.OldName not blank,
// read from the server), else the CREATE script.
std::string GetTableDDL(Executor& ex, bool skipIdentityReseed, bool withSchema, DBType dialect,
                        const Version& version, TableStructure& s);

}  // namespace tolvan::sqlserver::schema
