// The MySQL family's side of the export engine: the providers of an
// "exportTable" job (the engine's table provider with MySQL hooks) and of
// an "exportSchema" job (each database's CREATE DATABASE, its tables, views
// and routines). Every provider answers MySQL as its type, whatever member
// of the family the tab speaks to; the dialect and version only switch
// clauses of the generated DDL.
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/structure_cache.h"

namespace tolvan::mysql::exports {

using common::DBType;
using common::Version;
using tolvan::exports::ExportProviderPtr;
using Handle = tolvan::exports::Handle;

// The structures of one export job (schema::StructureCache) and the tables
// whose triggers its script holds.
class ExportCache : public schema::StructureCache {
 public:
  using schema::StructureCache::StructureCache;
  // The table's triggers went into the script with its structure (with the
  // schema flag as given); its rows must then come without them.
  void MarkTriggersWritten(const std::string& schema, const std::string& table, bool withSchema);
  std::optional<bool> TriggersWritten(const std::string& schema, const std::string& table);

 private:
  std::mutex marksMu_;
  std::map<std::pair<std::string, std::string>, bool> triggersWritten_;
};

// The hooks of a MySQL table: its columns, its CREATE TABLE (with the
// schema under the provider's schema flag), its foreign keys and triggers,
// and its data dictionary. Triggers are written between DELIMITER lines, as
// a script client needs for a body with ";" in it; a qualified export (the
// schema flag) switches to the table's database before them, since a
// trigger's text names its table bare. When the script holds the triggers,
// the table's rows are framed by dropping them and creating them again, so
// that replaying the rows does not fire them.
tolvan::exports::TableExportHooks MysqlTableHooks(std::shared_ptr<ExportCache> cache, DBType dialect,
                                                  const Version& version);

// The data dictionary's columns with their sheet widths.
std::vector<tolvan::exports::DictCol> MysqlDictCols();
// One row of eleven cells per column (each a MySQL TableField), in order.
void MysqlDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                   const tolvan::exports::DictRowFunc& fn, const tolvan::exports::RowProgressFunc& progress,
                   const tolvan::exports::ErrorFunc& errFn);

// The providers of an "exportTable" job: one per table in request order,
// unqualified, table i with where i and select i; the columns of all tables
// are read with one statement, the structures share one cache.
std::vector<ExportProviderPtr> NewMysqlTableExportProviders(const std::string& schema,
                                                            const std::vector<std::string>& tables,
                                                            const std::vector<std::string>& wheres, const Handle& db,
                                                            const std::vector<std::vector<std::string>>& selects,
                                                            DBType dialect, const Version& version);
// One table's provider; a cache of its own unless one is given.
ExportProviderPtr NewMysqlTableExportProvider(const std::string& schema, const std::string& table,
                                              const std::string& where, const std::vector<std::string>& selects,
                                              const sqlutil::Columns& columns, const Handle& db, bool withSchema,
                                              DBType dialect, const Version& version,
                                              std::shared_ptr<ExportCache> cache = nullptr);

// The providers of an "exportSchema" job: the CREATE DATABASE of every
// database the server knows, in its order, then per requested database its
// sequences, tables (qualified; the list read again from the server),
// routines and views, each view after the views of the database it names.
// Any catalogue read's failure is thrown.
std::vector<ExportProviderPtr> NewMysqlSchemasFullExportProviders(const schema::CacheScope& scope,
                                                                  const std::vector<std::string>& schemas,
                                                                  const Handle& db, const Context& ctx,
                                                                  DBType dialect, const Version& version);

// What the database, view and routine providers share: an object with DDL
// and nothing else, of type MySQL.
class MysqlObjectExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  MysqlObjectExportProvider() : ObjectExportProvider(DBType::MySQL) {}
};

// CREATE DATABASE with its character set and collation, then "use `d`;".
class MysqlSchemaExportProvider : public MysqlObjectExportProvider {
 public:
  explicit MysqlSchemaExportProvider(schema::SchemaSummary s) : schema_(std::move(s)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return schema_.Name; }

 private:
  schema::SchemaSummary schema_;
};

// The view's CREATE OR REPLACE statement, never a DROP VIEW before it.
class MysqlViewExportProvider : public MysqlObjectExportProvider {
 public:
  explicit MysqlViewExportProvider(schema::TableView v) : view_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return view_.Schema + "." + view_.Name; }

 private:
  schema::TableView view_;
};

// An object's script read when the job starts: a sequence's CREATE
// SEQUENCE (qualified) with the SETVAL of its next value, an event's CREATE
// EVENT in its database under its sql_mode and time zone.
class MysqlScriptExportProvider : public MysqlObjectExportProvider {
 public:
  MysqlScriptExportProvider(std::string schema, std::string name, std::string ddl)
      : schema_(std::move(schema)), name_(std::move(name)), ddl_(std::move(ddl)) {}
  std::string GenDDLSql(bool) override { return ddl_; }
  std::string GetName() override { return schema_ + "." + name_; }

 private:
  std::string schema_, name_, ddl_;
};

// "USE `d`;" and the routine's re-create script: its CREATE text names the
// routine bare, so it must run in its own database. A routine whose
// definition the server withholds fails.
class MysqlRoutineExportProvider : public MysqlObjectExportProvider {
 public:
  explicit MysqlRoutineExportProvider(schema::Routine r) : routine_(std::move(r)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return routine_.Schema + "." + routine_.Name; }

 private:
  schema::Routine routine_;
};

}  // namespace tolvan::mysql::exports
