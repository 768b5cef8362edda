// Package `schema` of the SQLite dialect: what one SQLite connection holds,
// read from its catalogue (sqlite_master and the table-valued PRAGMAs), and
// the statements that attach and detach database files and write views.
//
// A "database" of the page is a schema of the connection: "main" (the file
// the tab opened), "temp", and every attached file. Names in statements are
// quoted as SQLite reads them (the quote character doubled inside); file
// paths and compared names are bound, never written into the text.
// Failures are the access layer's, thrown unchanged.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::sqlite::schema {

using sqlx::SqlxExecutor;

// "name" with the double quote doubled inside; `name`; 'text'.
std::string DoubleQuoted(const std::string& name);
std::string Backticked(const std::string& name);
std::string SingleQuoted(const std::string& text);

// The filter of every catalogue list: the engine's reserved names only
// (sqlite_sequence, sqlite_stat1 ...), not sqlite1x.
inline constexpr const char* kUserObjects = "name not like 'sqlite\\_%' escape '\\'";

// ---- databases ----
std::vector<SchemaSummary> GetSchemaSummaryList(SqlxExecutor& ex);
std::vector<SchemaSummary> GetSchemaSummaryListByNames(SqlxExecutor& ex, const std::vector<std::string>& names);
// Exact, case-sensitive name; sqlx::NoRowsError when there is none.
SchemaSummary GetSchemaSummary(SqlxExecutor& ex, const std::string& name);
// The summary with its numbers of tables and views (0 where a count fails).
SchemaDetail GetSchemaDetail(SqlxExecutor& ex, const std::string& name);
// Every database with its tables and views and their columns as the
// catalogue gives them; on a failing database, what was read so far comes
// back in `partial` before the error is thrown.
std::vector<SchemaShort> GetSchemaShort(SqlxExecutor& ex, std::vector<SchemaShort>* partial = nullptr);
std::vector<std::string> GetAllTable(SqlxExecutor& ex, const std::string& schema);
// A table (not a view) of that name in the schema.
bool IsTableExist(SqlxExecutor& ex, const std::string& schema, const std::string& table);

// Every name of the schema, lower-cased as the engine compares them
// (tables, views, indexes and triggers share one space of names).
std::vector<std::string> TakenNames(SqlxExecutor& ex, const std::string& schema);
// The name itself when taken (lower-cased names) lacks it, else the first
// free one of name_1, name_2 ...
std::string FreeName(const std::string& name, const std::vector<std::string>& taken);
// Index and trigger names are per database: those of st that its schema
// (st.Table.Schema) holds already get a free name there.
void FreeExtraNames(SqlxExecutor& ex, TableStructure& st);

// ---- attached databases ----
// This SQLite library has no page encryption: a key (a password that is
// not blank) is refused before anything reaches the engine, with
// "sqlite: this SQLite library cannot open encrypted databases (database <name>)".
void RefuseKey(const std::string& name, const std::string& password);
// The path as the "file:" URI the engine opens (the main file is opened the
// same way), so that '?', '#' and '%' stay part of the name; with
// existingOnly the file must exist (an attachment never creates it).
std::string FileUri(const std::string& path, bool existingOnly);
// Runs exec with the file's URI; an engine error names the file by its path.
void RunAttach(const std::function<void(const std::string& uri)>& exec, const std::string& file, bool existingOnly);
// "ATTACH DATABASE 'file' AS 'name'" (what is shown; the statement run binds both).
std::string GetAttachDbSql(const std::string& name, const std::string& file, const std::string& password);
// Attaches the file under the name and returns the statement's text.
std::string AttachDb(SqlxExecutor& ex, const std::string& name, const std::string& file, const std::string& password,
                     bool existingOnly = false);
// "DETACH DATABASE 'name'", run with the name bound.
std::string DetachDb(SqlxExecutor& ex, const std::string& name);
// "DETACH DATABASE 'old';\nATTACH DATABASE 'file' AS 'name';"
std::string GetUpdateDbSql(const std::string& oldName, const std::string& name, const std::string& file,
                           const std::string& password);

// ---- views ----
// "CREATE  VIEW `s`.`v` AS <statement>;", after "DROP VIEW IF EXISTS
// `s`.`old`;\n" when the view had a former name.
std::string GetCreateViewSql(const TableView& view);
std::vector<TableView> GetTableViewList(SqlxExecutor& ex, const std::string& schema);
TableView GetTableView(SqlxExecutor& ex, const std::string& schema, const std::string& name);
void DeleteTableView(SqlxExecutor& ex, const std::string& schema, const std::string& name);
// The byte offset just after the AS that starts a CREATE VIEW text's
// SELECT (found by tokens: any case, never inside quotes or comments);
// npos when there is none.
size_t ViewSelectOffset(const std::string& sql);
// Whether the text holds more than one statement as the engine reads it: a
// ";" outside quotes and comments with anything but ";" after it.
bool HoldsSeveralStatements(const std::string& sql);

// ---- tables ----
// The tables of a schema, each with its counts of columns, keys and indexes.
std::vector<TableSummary> GetTableSummaryList(SqlxExecutor& ex, const std::string& schema);
// One table with its AUTOINCREMENT counter, WITHOUT ROWID and key facts;
// sqlx::NoRowsError when there is no such table.
TableSummary GetTableSummary(SqlxExecutor& ex, const std::string& schema, const std::string& table);
// The columns in table order: the catalogue's facts, and what only the
// CREATE text says (UNIQUE, CHECK, COLLATE, conflict clause, generated
// expression, AUTOINCREMENT) from each column's own definition.
std::vector<TableField> GetFieldsByTable(SqlxExecutor& ex, const std::string& schema, const std::string& table);
sqlutil::Columns GetColumns(SqlxExecutor& ex, const std::string& schema, const std::string& table);
std::map<std::string, sqlutil::Columns> GetColumnsByTables(SqlxExecutor& ex, const std::string& schema,
                                                           const std::vector<std::string>& tables);
// The indexes that have a CREATE INDEX text (not those of PRIMARY KEY or
// UNIQUE constraints), with their columns' order and collation.
std::vector<Index> GetIndexList(SqlxExecutor& ex, const std::string& schema, const std::string& table);
// The foreign keys, each with its CONSTRAINT name ("" for an unnamed one).
std::vector<ForeignKey> GetForeignKeyList(SqlxExecutor& ex, const std::string& schema, const std::string& table);
std::vector<Trigger> GetTriggerList(SqlxExecutor& ex, const std::string& schema, const std::string& table);
TableStructure GetTableStructure(SqlxExecutor& ex, const std::string& schema, const std::string& table);
// The stored CREATE TABLE text, then the table's indexes and triggers.
std::string ShowCreateTableSql(SqlxExecutor& ex, const std::string& schema, const std::string& table);
// Whether the key columns identify a row: every primary key column listed
// (in any case); a table without a primary key only when a UNIQUE index of
// NOT NULL columns lies within the list. Without a list: whether the table
// exists. Failures answer false.
bool HasFullKey(SqlxExecutor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& keys);

// ---- table DDL ----
// A new table (CREATE TABLE "s"."t" with its indexes and triggers); a
// structure with an old name is a change of that table.
std::string GetTableDDL(SqlxExecutor& ex, const TableStructure& st);
std::string GetCreateTableDDL(bool withSchema, const TableStructure& st);
std::string GetCreateTableMainDDL(bool withSchema, const TableStructure& st);
std::string GetCreateTableExtraDDL(const TableStructure& st);
std::string getFieldSql(size_t keyColumns, const TableField& f);
std::string getForeignKeySql(const ForeignKey& k);
std::string getIndexSql(const std::string& schema, const std::string& table, const Index& idx);
std::string getTriggerSql(const std::string& schema, const std::string& table, const Trigger& t);

// ---- table changes ----
// The script that turns the current structure into the requested one: a
// rebuild in one transaction (settings first, foreignKeys, the session's
// foreign_keys setting, restored last), or only the index and trigger
// changes in one transaction; "" when nothing changes.
std::string GetUpdateTableDDL(SqlxExecutor& ex, const TableStructure& current, const TableStructure& requested,
                              int64_t foreignKeys);
std::string GetUpdateTableMainDDL(SqlxExecutor& ex, const TableStructure& current, const TableStructure& requested,
                                  int64_t foreignKeys);
std::string GetUpdateTableExtraDDL(const TableStructure& current, const TableStructure& requested);
// The local date as the backup and temporary names carry it: "20240301".
std::string BackupDate();
// (requested, current) for columns and keys; (current, requested) for indexes and triggers.
bool isFieldChanged(const TableField& requested, const TableField& current);
bool isForeignKeyChanged(const ForeignKey& requested, const ForeignKey& current);
bool isIndexChanged(const Index& current, const Index& requested);
bool isTriggerChanged(const Trigger& current, const Trigger& requested);

}  // namespace tolvan::sqlite::schema
