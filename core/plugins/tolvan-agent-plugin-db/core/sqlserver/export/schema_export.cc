// The whole-schema export: the schemas' scripts, then each schema's tables,
// views and routines.
#include <set>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/databases.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::exports {

std::string SqlServerSchemaExportProvider::GenDDLSql(bool) {
  return "CREATE SCHEMA " + schema::Quoted(schema_.Name) + ";\r\n";
}

std::string SqlServerViewExportProvider::GenDDLSql(bool) {
  // A script recreates the view under its own name; the old one is not there.
  view_.OldName.clear();
  std::string text(strutil::TrimSpace(schema::GetCreateViewSql(view_)));
  if (text.empty()) return "";
  // The view's body runs to the end of its batch: one GO ends it, never two.
  const bool endsInGo = text.size() >= 2 && (text.compare(text.size() - 2, 2, "GO") == 0 ||
                                             text.compare(text.size() - 2, 2, "go") == 0);
  if (!endsInGo) text += "\r\nGO";
  return text;
}

std::string SqlServerRoutineExportProvider::GenDDLSql(bool) {
  routine_.OldName.clear();
  return schema::GetCreateRoutineSql(routine_);
}

std::vector<ExportProviderPtr> NewSqlServerSchemasFullExportProviders(const std::string& dbName,
                                                                      const std::vector<std::string>& schemas,
                                                                      const Handle& db, DBType dialect,
                                                                      const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  std::vector<ExportProviderPtr> out;
  const std::set<std::string> wanted(schemas.begin(), schemas.end());
  for (auto& s : schema::GetSchemaSummaryList(*exec, dbName, dialect, v))
    if (wanted.count(s.Name)) out.push_back(std::make_shared<SqlServerSchemaExportProvider>(std::move(s)));
  for (const auto& name : schemas) {
    if (auto tables = schema::GetAllTable(*exec, name, dialect, v); tables && !tables->empty()) {
      auto columns = schema::GetColumnsByTables(*exec, name, *tables, dialect, v);
      for (const auto& table : *tables)
        out.push_back(
            NewSqlServerTableExportProvider(dbName, name, table, "", db, {}, columns[table], true, dialect, v));
    }
    for (auto& view : schema::GetTableViewList(*exec, dbName, name))
      out.push_back(std::make_shared<SqlServerViewExportProvider>(std::move(view)));
    // The list carries no definitions: each routine is read whole, as the
    // routine editor reads it, so the script recreates it.
    for (const auto& r : schema::GetRoutineList(*exec, dbName, name))
      out.push_back(std::make_shared<SqlServerRoutineExportProvider>(
          schema::GetRoutine(*exec, dbName, name, r.Name, r.Type)));
  }
  return out;
}

}  // namespace tolvan::sqlserver::exports
