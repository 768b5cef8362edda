// The whole-schema export: the schemas first, then each schema's tables,
// views and routines.
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"

namespace tolvan::oracle::exports {

std::string OracleViewExportProvider::GenDDLSql(bool) {
  // A script recreates the view under its own name: no rename, no drop.
  schema::TableView view = view_;
  view.OldName.clear();
  return schema::GetCreateViewSql(view);
}

std::string OracleRoutineExportProvider::GenDDLSql(bool) {
  // With OldName cleared the generator would write the template of a new
  // routine in place of one whose source could not be read.
  if (routine_.FullSql.empty() && routine_.Source.empty())
    throw Error("the source of routine " + routine_.Name + " could not be read");
  schema::Routine routine = routine_;
  routine.OldName.clear();
  return schema::GetCreateRoutineSql(routine);
}

std::vector<ExportProviderPtr> NewOracleSchemasFullExportProviders(const schema::CacheScope& session,
                                                                   const std::vector<std::string>& schemas,
                                                                   const Handle& db, DBType dialect,
                                                                   const Version& v) {
  auto exec = sqlx::NewExecutor(db, session.ctx);
  std::vector<ExportProviderPtr> out;
  for (auto& s : schema::GetSchemaSummaryListByNames(*exec, schemas, dialect, v))
    out.push_back(std::make_shared<OracleSchemaExportProvider>(std::move(s), dialect, v));
  for (const auto& name : schemas) {
    auto tables = schema::GetAllTable(session, *exec, name, false);
    if (!tables.empty()) {
      auto columns = schema::GetColumnsByTables(*exec, name, tables, dialect, v);
      for (const auto& table : tables)
        out.push_back(NewOracleTableExportProvider(name, table, "", {}, columns[table], db, true, dialect, v));
    }
    for (auto& view : schema::GetTableViewList(*exec, name))
      out.push_back(std::make_shared<OracleViewExportProvider>(std::move(view), dialect, v));
    for (auto& routine : schema::GetRoutineList(*exec, name))
      out.push_back(std::make_shared<OracleRoutineExportProvider>(std::move(routine), dialect, v));
  }
  return out;
}

}  // namespace tolvan::oracle::exports
