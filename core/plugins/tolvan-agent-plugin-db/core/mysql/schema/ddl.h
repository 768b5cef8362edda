// The MySQL family's DDL generator: database statements, the CREATE TABLE
// text with its constraints and triggers, and the ALTER TABLE script that
// turns one table structure into another, for the connected server
// (dialect and version switch a few clauses). Identifiers go between
// backticks with inner backticks doubled; comments, enum values and
// defaults are literals of the MySQL utility. Every word the generator
// writes unquoted (types, engine, character sets, rules, timings...) is
// checked first (CheckStructure, CheckCharsetName): a structure that would
// smuggle a second statement in is refused with "invalid <field>: <value>".
// Bodies and expressions (triggers, generated columns, functional index
// parts) are SQL by design.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql::schema {

using common::DBType;
using common::Version;

// Refuses a character set or collation name that is not [A-Za-z0-9_]+.
void CheckCharsetName(const std::string& field, const std::string& value);
// Refuses what the generator would write unquoted and cannot be written safely.
void CheckStructure(const TableStructure& s);

// "CREATE DATABASE `name`\nCHARACTER SET cs\nCOLLATE coll;" and the ALTER form (checked).
std::string CreateDbSql(const std::string& name, const std::string& charset, const std::string& collation);
std::string UpdateDbSql(const std::string& name, const std::string& charset, const std::string& collation);
// Run the statements; "" on success.
std::string CreateDb(Executor& db, const std::string& name, const std::string& charset, const std::string& collation);
std::string UpdateDb(Executor& db, const std::string& name, const std::string& charset, const std::string& collation);
// Drops the database, then the session's entries and the cache files of it
// (and the whole-server index); returns the DROP statement.
std::string DeleteDb(const CacheScope& scope, Executor& db, const std::string& name);

std::string getFieldSql(const std::string& newName, DBType dialect, const Version& version, const TableField& f);
std::string getIndexSql(const Index& index);
std::string getForeignKeySql(const ForeignKey& key, const TableSummary& table);

// A versioned table's row start or end column: "START" or "END", else "".
std::string PeriodEnd(const TableField& f);

// The script between statements that set the session's sql_mode to mode
// and give the previous one back, as a definition that keeps the mode it
// was created under needs. An empty mode is a mode too (objects made with
// sql_mode = ''): it is set as well, so the object does not take the mode of
// the session that loads the script. A mode other than words and commas is
// refused.
std::string UnderSqlMode(const std::string& mode, const std::string& script);

// serverOptions, when given, stands for the table options the structure
// gives (see ServerTableOptions).
std::string GetCreateTableMainDDL(bool withSchema, DBType dialect, const Version& version, const TableStructure& s,
                                  const std::optional<std::string>& serverOptions = std::nullopt);
std::string GetCreateTableExtraDDL(bool withSchema, const TableStructure& s);
std::string GetCreateTableDDL(bool withSchema, DBType dialect, const Version& version, const TableStructure& s);
std::string GetCreateTableDDLByName(Executor& db, const std::string& schema, const std::string& table,
                                    bool withSchema, DBType dialect, const Version& version);
// What a CREATE TABLE text says after its column list: the table options,
// WITH SYSTEM VERSIONING and the PARTITION BY clause, as written; "" when
// the text has no closed column list.
std::string OptionsOfCreateTable(std::string_view createText);
// Those of the server's own CREATE TABLE text of the table, which a script
// copy needs where the structure holds no field for them (TRANSACTIONAL,
// STATS_PERSISTENT, versioning, partitions); nullopt when it cannot be read.
std::optional<std::string> ServerTableOptions(Executor& db, const std::string& schema, const std::string& table);
// The server's CREATE TABLE text, else the generated one, else ""; never throws.
std::string ShowCreateTableSql(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                               const Version& version);

// The alter script for a structure naming an existing table (table.oldName),
// else its create script.
std::string GetTableDDL(Executor& db, bool skipAutoIncrement, DBType dialect, const Version& version,
                        const TableStructure& wanted);
std::string GetUpdateTableDDL(bool skipAutoIncrement, DBType dialect, const Version& version,
                              const TableStructure& old, const TableStructure& wanted);
std::string GetUpdateTableMainDDL(bool skipAutoIncrement, DBType dialect, const Version& version,
                                  const TableStructure& old, const TableStructure& wanted);
std::string GetUpdateTableExtraDDL(const TableStructure& old, const TableStructure& wanted);

bool isFieldChanged(const std::vector<TableField>& oldFields, const std::vector<TableField>& newFields, bool v8,
                    const TableField& o, const TableField& n);
bool isIndexChanged(const Index& o, const Index& n);
bool isForeignKeyChanged(const ForeignKey& o, const ForeignKey& n);
bool isTriggerChanged(const TriggerItem& o, const TriggerItem& n);

}  // namespace tolvan::mysql::schema
