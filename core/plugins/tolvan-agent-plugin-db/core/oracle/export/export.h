// The Oracle and DM side of the export engine: the providers of an
// "exportTable" job (the engine's table provider with Oracle hooks) and of
// an "exportSchema" job (a provider per schema, which writes nothing, then
// per schema its tables, views and routines). The dialect (Oracle or DM)
// reaches the catalogue reads and the DDL generators; the schema, view and
// routine providers answer Oracle as their type in either session.
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/views.h"

namespace tolvan::oracle::exports {

using common::DBType;
using common::Version;
using tolvan::exports::ExportProviderPtr;
using Handle = tolvan::exports::Handle;

// The hooks of an Oracle table: its columns (GetColumnsByTables), its main
// and extra CREATE TABLE halves from the cache, the data dictionary.
// terminate: a non-empty DDL text that does not end with ";" gets one.
tolvan::exports::TableExportHooks OracleTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType dialect,
                                                   const Version& v, bool terminate);

// The table export's statement end: a non-empty text that does not end
// with ";" gets one; others are returned as they are.
std::string Terminated(std::string ddl);

// The data dictionary's eight columns with their sheet widths.
std::vector<tolvan::exports::DictCol> OracleDictCols();
// One row of eight cells per column, in column order: the key position,
// name, full type, length and scale (empty for 0), "Yes"/"No", default and
// comment (empty when absent); "canceled" once the job's context has ended.
void OracleDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                    const tolvan::exports::DictRowFunc& fn, const tolvan::exports::RowProgressFunc& progress,
                    const tolvan::exports::ErrorFunc& errFn);

// The providers of an "exportTable" job: one per table in request order,
// unqualified, table i with filter i and selection i; the columns of all
// tables read at once, the structures in one cache for the job; DDL texts
// ended by ";".
std::vector<ExportProviderPtr> NewOracleTableExportProviders(const std::string& schema,
                                                             const std::vector<std::string>& tables,
                                                             const std::vector<std::string>& wheres, const Handle& db,
                                                             const std::vector<std::vector<std::string>>& selects,
                                                             DBType dialect, const Version& v);
// One table's provider with a cache of its own; its DDL texts as the
// generator wrote them (no ";" added).
ExportProviderPtr NewOracleTableExportProvider(const std::string& schema, const std::string& table,
                                               const std::string& where, const std::vector<std::string>& selects,
                                               const sqlutil::Columns& columns, const Handle& db, bool schemaMode,
                                               DBType dialect, const Version& v);

// The providers of an "exportSchema" job: a schema provider for each
// requested schema the summary read finds (in its order), then per
// requested schema, in request order, its tables (qualified, the cached
// table list), views and routines. Any catalogue read's failure is thrown
// and nothing is built. Materialized views are not exported.
std::vector<ExportProviderPtr> NewOracleSchemasFullExportProviders(const schema::CacheScope& session,
                                                                   const std::vector<std::string>& schemas,
                                                                   const Handle& db, DBType dialect,
                                                                   const Version& v);

// The schema: its name, no text.
class OracleSchemaExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  OracleSchemaExportProvider(schema::SchemaSummary s, DBType dialect, Version v)
      : ObjectExportProvider(DBType::Oracle), schema_(std::move(s)), dialect_(dialect), v_(std::move(v)) {}
  std::string GenDDLSql(bool) override { return ""; }
  std::string GetName() override { return schema_.Name; }

 private:
  schema::SchemaSummary schema_;
  DBType dialect_;
  Version v_;
};

// The view's CREATE OR REPLACE VIEW and its comment.
class OracleViewExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  OracleViewExportProvider(schema::TableView view, DBType dialect, Version v)
      : ObjectExportProvider(DBType::Oracle), view_(std::move(view)), dialect_(dialect), v_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return view_.Schema + "." + view_.Name; }

 private:
  schema::TableView view_;
  DBType dialect_;
  Version v_;
};

// The routine's CREATE OR REPLACE text ended by its "/" line. A routine
// whose source could not be read fails: a template in its place would
// replace the routine when the script is replayed.
class OracleRoutineExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  OracleRoutineExportProvider(schema::Routine routine, DBType dialect, Version v)
      : ObjectExportProvider(DBType::Oracle), routine_(std::move(routine)), dialect_(dialect), v_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return routine_.Schema + "." + routine_.Name; }

 private:
  schema::Routine routine_;
  DBType dialect_;
  Version v_;
};

}  // namespace tolvan::oracle::exports
