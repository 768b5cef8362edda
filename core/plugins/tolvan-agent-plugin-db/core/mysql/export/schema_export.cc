// The database, view, routine, sequence and event providers and the
// whole-database export.
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/views.h"

namespace tolvan::mysql::exports {

namespace {

std::string Use(const std::string& name) { return "USE " + sqlutil::QuoteWith(name, '`') + ";"; }

std::string Q(const std::string& name) { return sqlutil::QuoteWith(name, '`'); }

// The sequence's CREATE text with its name qualified, and its next value.
std::string SequenceDdl(schema::Executor& ex, const std::string& schemaName, const std::string& name) {
  const std::string qualified = Q(schemaName) + "." + Q(name);
  std::string create;
  {
    auto rows = ex.Queryx("SHOW CREATE SEQUENCE " + qualified, {});
    if (rows->Next() && rows->Values().size() >= 2) create = rows->Values()[1].ToString();
    while (rows->Next()) {
    }
    rows->Close();
  }
  const std::string bare = "CREATE SEQUENCE " + Q(name);
  if (create.compare(0, bare.size(), bare) != 0) throw Error("sequence " + qualified + ": no CREATE SEQUENCE text");
  create = "CREATE SEQUENCE " + qualified + create.substr(bare.size()) + ";";
  std::string next;
  {
    auto rows = ex.Queryx("SELECT next_not_cached_value FROM " + qualified, {});
    if (rows->Next()) next = rows->Values()[0].ToString();
    while (rows->Next()) {
    }
    rows->Close();
  }
  for (char c : next)
    if (!(c == '-' || (c >= '0' && c <= '9'))) throw Error("sequence " + qualified + ": next value " + next);
  if (next.empty()) return create;
  return create + "\nSELECT SETVAL(" + qualified + ", " + next + ", 0);";
}

// Each event's script, read with SHOW CREATE EVENT: in its database,
// under its sql_mode and time zone, with its definer.
std::vector<ExportProviderPtr> EventProviders(schema::Executor& ex, const std::string& schemaName) {
  std::vector<std::string> names;
  {
    auto rows = ex.Queryx("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? ORDER BY EVENT_NAME",
                          {schemaName});
    while (rows->Next()) names.push_back(rows->Values()[0].ToString());
    rows->Close();
  }
  std::vector<ExportProviderPtr> out;
  for (const auto& name : names) {
    const std::string qualified = Q(schemaName) + "." + Q(name);
    std::string mode, zone, create;
    {
      auto rows = ex.Queryx("SHOW CREATE EVENT " + qualified, {});
      if (rows->Next()) {
        mode = rows->Get("sql_mode").ToString();
        zone = rows->Get("time_zone").ToString();
        create = rows->Get("Create Event").ToString();
      }
      while (rows->Next()) {
      }
      rows->Close();
    }
    if (create.empty()) throw Error("event " + qualified + ": no CREATE EVENT text");
    std::string script = "DELIMITER $$\n" + create + "$$\nDELIMITER ;";
    if (!zone.empty())
      script = "SET @saved_time_zone = @@SESSION.time_zone;\nSET SESSION time_zone = " + schema::ddl::Lit(zone) + ";\n" +
               script + "\nSET SESSION time_zone = @saved_time_zone;";
    out.push_back(std::make_shared<MysqlScriptExportProvider>(
        schemaName, name, Use(schemaName) + "\n" + schema::UnderSqlMode(mode, script)));
  }
  return out;
}

// The views in an order that creates each after those of the database it
// names (the server writes a view's definition with qualified names); a
// cycle, which only a name inside a literal can make, keeps the read order.
std::vector<schema::TableView> InDependencyOrder(std::vector<schema::TableView> views) {
  const size_t n = views.size();
  std::vector<std::vector<size_t>> needs(n);
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++)
      if (i != j && views[i].Sql.find(Q(views[j].Schema) + "." + Q(views[j].Name)) != std::string::npos)
        needs[i].push_back(j);
  std::vector<schema::TableView> out;
  std::vector<bool> done(n, false);
  for (bool progress = true; progress && out.size() < n;) {
    progress = false;
    for (size_t i = 0; i < n; i++) {
      if (done[i]) continue;
      bool ready = true;
      for (size_t j : needs[i]) ready = ready && done[j];
      if (!ready) continue;
      done[i] = progress = true;
      out.push_back(views[i]);
    }
  }
  for (size_t i = 0; i < n; i++)
    if (!done[i]) out.push_back(std::move(views[i]));
  return out;
}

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
  std::string script = schema::UnderSqlMode(routine_.SqlMode, schema::GetCreateRoutineSql(routine_));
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
    // Before the tables, whose defaults may take their values.
    for (const auto& sq : schema::GetAllSequence(scope, *ex, name, false))
      out.push_back(std::make_shared<MysqlScriptExportProvider>(name, sq, SequenceDdl(*ex, name, sq)));
    if (!tables.empty()) {
      auto columns = schema::GetColumnsByTables(*ex, name, tables, dialect, version);
      // A statement per kind of catalogue record, not per table.
      cache->Preload(*ex, name, tables);
      for (const auto& t : tables)
        out.push_back(NewMysqlTableExportProvider(name, t, "", {}, columns[t], db, true, dialect, version, cache));
    }
    // Routines first: a view may call a function, a routine's body is not
    // checked until it runs.
    for (auto& r : schema::GetRoutineList(*ex, name))
      out.push_back(std::make_shared<MysqlRoutineExportProvider>(std::move(r)));
    for (auto& v : InDependencyOrder(*schema::GetTableViewList(scope, true, *ex, name, dialect)))
      out.push_back(std::make_shared<MysqlViewExportProvider>(std::move(v)));
    for (auto& e : EventProviders(*ex, name)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tolvan::mysql::exports
