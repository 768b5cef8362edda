// The whole-schema export: the schemas' scripts, then each schema's tables,
// views and routines.
#include <functional>
#include <map>
#include <set>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/views.h"

namespace tolvan::postgresql::exports {

// The drop flag is ignored, so no DROP SCHEMA is written. The name is quoted with inner quotes
// doubled: s"1 becomes "s""1" in the SET statement.
std::string PostgresqlSchemaExportProvider::GenDDLSql(bool) {
  // Quoted as the PostgreSQL utility's EscapeFieldName quotes.
  return schema::GetCreateSchemaSql(schema_) + ";SET search_path TO " + schema::ddltext::Quoted(schema_.Name) + ";\n";
}

std::string PostgresqlViewExportProvider::GenDDLSql(bool) {
  // A script recreates the view under its own name; the old one is not there.
  view_.OldName.clear();
  return schema::GetCreateViewSql(view_);
}

std::string PostgresqlRoutineExportProvider::GenDDLSql(bool) {
  // Cleared for the same reason as the view's old name: the script creates the routine and does
  // not rename one.
  routine_.OldName.clear();
  return schema::GetCreateRoutineSql(routine_);
}

namespace {

// The tables with each after the tables of its schema it inherits from (a
// CREATE TABLE ... INHERITS needs its parents), otherwise in list order.
std::vector<std::string> ParentsFirst(sqlx::SqlxExecutor& exec, const std::string& schemaName,
                                      const std::vector<std::string>& tables) {
  // Child and parent must both lie in the given schema, so a parent in another schema puts no
  // constraint on the order.
  auto rows = exec.Query(
      "SELECT c.relname, p.relname FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
      "JOIN pg_catalog.pg_class p ON p.oid = i.inhparent JOIN pg_catalog.pg_namespace cn ON cn.oid = c.relnamespace "
      "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace WHERE cn.nspname = $1 AND pn.nspname = $1",
      {schemaName});
  // Maps a child to its parents; a table that inherits from several has several entries.
  std::map<std::string, std::vector<std::string>> parents;
  while (rows->Next()) parents[(*rows)[0].ToString()].push_back((*rows)[1].ToString());
  rows->Close();
  std::set<std::string> listed(tables.begin(), tables.end()), done, visiting;
  std::vector<std::string> out;
  // Depth first, with a table appended only after its parents. For the list {child, parent},
  // visiting child first visits parent, so the result is {parent, child}.
  std::function<void(const std::string&)> visit = [&](const std::string& t) {
    // Skips a table already placed, one still being visited, which would otherwise recurse without
    // end, and a parent that is not in the list, so the result holds just the names asked for.
    if (done.count(t) || visiting.count(t) || !listed.count(t)) return;
    visiting.insert(t);
    // Looking up a table without parents inserts an empty entry. The recursion does so while this
    // loop still walks another entry, which is sound because std::map keeps references valid on
    // insertion.
    for (const auto& p : parents[t]) visit(p);
    visiting.erase(t);
    done.insert(t);
    out.push_back(t);
  };
  for (const auto& t : tables) visit(t);
  return out;
}

}  // namespace

std::vector<ExportProviderPtr> NewPostgresqlSchemasFullExportProviders(const std::string& dbName,
                                                                       const std::vector<std::string>& schemas,
                                                                       const Handle& db, DBType kind,
                                                                       const Version& v) {
  auto exec = sqlx::NewExecutor(db);
  std::vector<ExportProviderPtr> out;
  // All schema scripts come before any object, so every requested schema exists by the time the
  // tables are created.
  for (auto& s : schema::GetSchemaSummaryListByNames(*exec, dbName, schemas, kind, v))
    out.push_back(std::make_shared<PostgresqlSchemaExportProvider>(std::move(s)));
  for (const auto& name : schemas) {
    if (auto tables = schema::GetAllTable(*exec, name, kind, v); tables && !tables->empty()) {
      // One read covers all tables of the schema, and each provider below is handed its own share.
      auto columns = schema::GetColumnsByTables(*exec, name, *tables, kind, v);
      for (const auto& table : ParentsFirst(*exec, name, *tables))
        out.push_back(NewPostgresqlTableExportProvider(dbName, name, table, "", db, {}, columns[table], true, kind, v));
    }
    // Views follow the tables because CREATE VIEW needs the relations it selects from to exist.
    for (auto& view : schema::GetTableViewList(*exec, dbName, name))
      out.push_back(std::make_shared<PostgresqlViewExportProvider>(std::move(view)));
    for (auto& routine : schema::GetRoutineList(*exec, dbName, name, v))
      out.push_back(std::make_shared<PostgresqlRoutineExportProvider>(std::move(routine)));
  }
  return out;
}

}  // namespace tolvan::postgresql::exports
