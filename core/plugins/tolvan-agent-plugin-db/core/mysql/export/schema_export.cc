// The database, view and routine providers and the whole-database export.
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/views.h"

namespace tolvan::mysql::exports {

namespace {

std::string Use(const std::string& name) { return "USE " + sqlutil::QuoteWith(name, '`') + ";"; }

}  // namespace

std::string MysqlSchemaExportProvider::GenDDLSql(bool) {
  return schema::CreateDbSql(schema_.Name, schema_.Charset, schema_.Collation) + "\nuse " +
         sqlutil::QuoteWith(schema_.Name, '`') + ";";
}

std::string MysqlViewExportProvider::GenDDLSql(bool) {
  schema::TableView v = view_;
  // A script recreates the view under its own name; the old one is not there.
  v.OldName.clear();
  return schema::GetCreateViewSql(v);
}

std::string MysqlRoutineExportProvider::GenDDLSql(bool) {
  std::string script = schema::GetCreateRoutineSql(routine_);
  if (script.empty() || routine_.Schema.empty()) return script;
  return Use(routine_.Schema) + "\n" + script;
}

std::vector<ExportProviderPtr> NewMysqlSchemasFullExportProviders(const schema::CacheScope& scope,
                                                                  const std::vector<std::string>& schemas,
                                                                  const Handle& db, const Context& ctx,
                                                                  DBType dialect, const Version& version) {
  auto ex = sqlx::NewExecutor(db, ctx);
  std::vector<ExportProviderPtr> out;
  for (auto& s : schema::GetSchemaSummaryListByNames(*ex, schemas))
    out.push_back(std::make_shared<MysqlSchemaExportProvider>(std::move(s)));
  // One job: the character sets are read once for all its tables.
  auto cache = std::make_shared<ExportCache>(dialect, version);
  for (const auto& name : schemas) {
    // Read again: a table made since the tab listed the database belongs in it.
    auto tables = schema::GetAllTable(scope, *ex, name, true);
    if (!tables.empty()) {
      auto columns = schema::GetColumnsByTables(*ex, name, tables, dialect, version);
      // A statement per kind of catalogue record, not per table.
      cache->Preload(*ex, name, tables);
      for (const auto& t : tables)
        out.push_back(NewMysqlTableExportProvider(name, t, "", {}, columns[t], db, true, dialect, version, cache));
    }
    for (const auto& v : *schema::GetTableViewList(scope, true, *ex, name, dialect))
      out.push_back(std::make_shared<MysqlViewExportProvider>(v));
    for (auto& r : schema::GetRoutineList(*ex, name))
      out.push_back(std::make_shared<MysqlRoutineExportProvider>(std::move(r)));
  }
  return out;
}

}  // namespace tolvan::mysql::exports
