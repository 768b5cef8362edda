// The PostgreSQL family's side of the export engine: the providers of an
// "exportTable" job (the engine's table provider with PostgreSQL hooks) and
// of an "exportSchema" job (each schema's CREATE SCHEMA, its tables, views
// and routines). Every provider answers PostgreSQL as its type, whatever
// member of the family the tab speaks to; the kind and version only switch
// clauses of the generated DDL.
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure_cache.h"

namespace tolvan::postgresql::exports {

using common::DBType;
using common::Version;
using tolvan::exports::ExportProviderPtr;
using Handle = tolvan::exports::Handle;

// The hooks of a PostgreSQL table: its columns, its CREATE TABLE (with its
// sequences and, for a partitioned table, its partitions), its comments,
// indexes, foreign keys and triggers, its own rows (ONLY the table), and its
// data dictionary.
tolvan::exports::TableExportHooks PostgresqlTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType kind,
                                                       const Version& v);

// The data dictionary's eight columns with their sheet widths.
std::vector<tolvan::exports::DictCol> PostgresqlDictCols();
// One row of eight cells per column (each a PostgreSQL TableField), in
// order; "canceled" once the job's context has ended.
void PostgresqlDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                        const tolvan::exports::DictRowFunc& fn, const tolvan::exports::RowProgressFunc& progress,
                        const tolvan::exports::ErrorFunc& errFn);

// The providers of an "exportTable" job: one per table in request order,
// unqualified, table i with where i and select i; the columns of all tables
// read with one statement, the structures in one cache.
std::vector<ExportProviderPtr> NewPostgresqlTableExportProviders(
    const std::string& dbName, const std::string& schema, const std::vector<std::string>& tables, const Handle& db,
    DBType kind, const std::vector<std::string>& wheres, const std::vector<std::vector<std::string>>& selects,
    const Version& v);
// One table's provider with a cache of its own.
ExportProviderPtr NewPostgresqlTableExportProvider(const std::string& dbName, const std::string& schema,
                                                   const std::string& table, const std::string& where,
                                                   const Handle& db, const std::vector<std::string>& selects,
                                                   const sqlutil::Columns& columns, bool schemaMode, DBType kind,
                                                   const Version& v);

// The providers of an "exportSchema" job: the requested schemas' scripts
// (in name order), then per requested schema its tables (qualified),
// views and routines. Any catalogue read's failure is thrown. Materialized
// views are not exported.
std::vector<ExportProviderPtr> NewPostgresqlSchemasFullExportProviders(const std::string& dbName,
                                                                       const std::vector<std::string>& schemas,
                                                                       const Handle& db, DBType kind,
                                                                       const Version& v);

// What the schema, view and routine providers share: an object with DDL
// and nothing else (no rows, no columns, no dictionary).
class PostgresqlObjectExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  PostgresqlObjectExportProvider() : ObjectExportProvider(DBType::PostgreSQL) {}
};

// CREATE SCHEMA with its comment, then "SET search_path TO "s";": the
// objects after it that name nothing are made in that schema.
class PostgresqlSchemaExportProvider : public PostgresqlObjectExportProvider {
 public:
  explicit PostgresqlSchemaExportProvider(schema::Schema s) : schema_(std::move(s)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return schema_.Name; }

 private:
  schema::Schema schema_;
};

// The view's CREATE OR REPLACE VIEW and its comment.
class PostgresqlViewExportProvider : public PostgresqlObjectExportProvider {
 public:
  explicit PostgresqlViewExportProvider(schema::TableView v) : view_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return view_.Schema + "." + view_.Name; }

 private:
  schema::TableView view_;
};

// The routine's DROP ... IF EXISTS by its signature and its definition;
// nothing for a type that is neither FUNCTION nor PROCEDURE.
class PostgresqlRoutineExportProvider : public PostgresqlObjectExportProvider {
 public:
  explicit PostgresqlRoutineExportProvider(schema::Routine r) : routine_(std::move(r)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return routine_.Schema + "." + routine_.Name; }

 private:
  schema::Routine routine_;
};

}  // namespace tolvan::postgresql::exports
