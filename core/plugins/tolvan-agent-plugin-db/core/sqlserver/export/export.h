// The SQL Server side of the export engine: the providers of an
// "exportTable" job (the engine's table provider with SQL Server hooks) and
// of an "exportSchema" job (each schema's CREATE SCHEMA, its tables, views
// and routines).
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/structure_cache.h"

namespace tolvan::sqlserver::exports {

using common::DBType;
using common::Version;
using tolvan::exports::ExportProviderPtr;
using Handle = tolvan::exports::Handle;

// The hooks of a SQL Server table: its columns, its CREATE TABLE with its
// indexes, its keys, checks, triggers and descriptions, the IDENTITY_INSERT
// lines around the rows of a table with an identity column, its data
// dictionary.
tolvan::exports::TableExportHooks SqlServerTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType dialect,
                                                      const Version& v);

// The data dictionary's eight columns with their sheet widths.
std::vector<tolvan::exports::DictCol> SqlServerDictCols();
// One row of eight cells per column (each a SQL Server TableField), in
// order; "canceled" once the job's context has ended.
void SqlServerDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                       const tolvan::exports::DictRowFunc& fn, const tolvan::exports::RowProgressFunc& progress,
                       const tolvan::exports::ErrorFunc& errFn);

// The providers of an "exportTable" job: one per table in request order,
// table i with filter i and column choice i; the columns of all tables read
// with one statement, the structures in one cache.
std::vector<ExportProviderPtr> NewSqlServerTableExportProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, DBType dialect, const std::vector<std::string>& filters,
    const std::vector<std::vector<std::string>>& choices, const Version& v);
// One table's provider with a cache of its own.
ExportProviderPtr NewSqlServerTableExportProvider(const std::string& dbName, const std::string& schemaName,
                                                  const std::string& table, const std::string& filter,
                                                  const Handle& db, const std::vector<std::string>& choice,
                                                  const sqlutil::Columns& columns, bool schemaMode, DBType dialect,
                                                  const Version& v);

// The providers of an "exportSchema" job: the requested schemas that exist,
// in the catalogue's order, then per requested schema (in the request's
// order) its tables, views and routines (each routine with its definition).
// Any catalogue read's failure is thrown; no partial list.
std::vector<ExportProviderPtr> NewSqlServerSchemasFullExportProviders(const std::string& dbName,
                                                                      const std::vector<std::string>& schemas,
                                                                      const Handle& db, DBType dialect,
                                                                      const Version& v);

// "CREATE SCHEMA [s];\r\n".
class SqlServerSchemaExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  explicit SqlServerSchemaExportProvider(schema::Schema s)
      : ObjectExportProvider(DBType::SqlServer), schema_(std::move(s)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return schema_.Name; }

 private:
  schema::Schema schema_;
};

// The view's script, trimmed, ending in one GO line.
class SqlServerViewExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  explicit SqlServerViewExportProvider(schema::TableView v)
      : ObjectExportProvider(DBType::SqlServer), view_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return view_.Schema + "." + view_.Name; }

 private:
  schema::TableView view_;
};

// The routine's script (its drop, GO, its definition); nothing for a
// routine without a definition.
class SqlServerRoutineExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  explicit SqlServerRoutineExportProvider(schema::Routine r)
      : ObjectExportProvider(DBType::SqlServer), routine_(std::move(r)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return routine_.Schema + "." + routine_.Name; }

 private:
  schema::Routine routine_;
};

}  // namespace tolvan::sqlserver::exports
