/*
 * Turns catalogue records into the scripts and dictionary rows that the shared export engine
 * writes. Table exports plug ClickHouse callbacks into the engine's table provider, while
 * databases and views have small providers that render their own statement. A schema export chains
 * these into one ordered list, since the script must create a database before the qualified tables
 * and views in it.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/export/export.h"

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/views.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::clickhouse::exports {

namespace ex = tolvan::exports;

namespace {

// An absent number gives an empty cell, while a stored 0 is still written as "0".
std::string Number(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : std::string(); }
std::string Yes(bool b) { return b ? "Yes" : ""; }

}  // namespace

ex::TableExportHooks ClickhouseTableHooks(std::shared_ptr<StructureCache> cache, const schema::Catalog& c) {
  ex::TableExportHooks h;
  h.columns = [c](const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db) {
    auto ex = sqlx::NewExecutor(db);
    return schema::GetColumnsByTables(*ex, c, schemaName, tables);
  };
  // The main and the extra DDL are asked for separately but share the cache, so both describe the
  // same reading of the table.
  h.ddl = [cache, c](const Handle& db, bool qualified, const std::string& schemaName, const std::string& table) {
    return schema::GetCreateTableMainDDL(qualified, c.version, cache->Get(db, schemaName, table));
  };
  h.ddlExtra = [cache, c](const Handle& db, bool qualified, const std::string& schemaName, const std::string& table) {
    return schema::GetCreateTableExtraDDL(qualified, c.version, cache->Get(db, schemaName, table));
  };
  h.dictCols = ClickhouseDictCols;
  h.dictRows = ClickhouseDictRows;
  return h;
}

// The order here is a contract with ClickhouseDictRows, which fills its cells by position: a
// column added, removed or moved here needs the same change there.
std::vector<ex::DictCol> ClickhouseDictCols() {
  return {{"Name", 30},     {"PriKey", 10}, {"SortingKey", 20}, {"PartitionKey", 20}, {"FullType", 40},
          {"Length", 10},   {"Scala", 10},  {"Nullable", 10},   {"Default", 30},      {"Comment", 40}};
}

void ClickhouseDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                        const ex::DictRowFunc& fn, const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
  const auto total = static_cast<int64_t>(columns.size());
  for (int64_t i = 0; i < total; i++) {
    // Cancellation is checked before each column, so rows already handed to fn stay written. It
    // ends the run even with continueOnError.
    if (ctx.Done()) {
      if (errFn) errFn(ex::CanceledExport());
      return;
    }
    // The cast gives null both for a null entry and for a column of another engine, hence the
    // second null check while the message is built.
    const auto* f = dynamic_cast<const schema::TableField*>(columns[i].get());
    if (!f) {
      if (errFn)
        errFn(Error("column " + (columns[i] ? columns[i]->GetName() : std::string()) + " is not a ClickHouse column"));
      if (!continueOnError) return;
      continue;
    }
    // Ten cells in the order of ClickhouseDictCols. Key flags are "Yes" or blank, while Nullable
    // spells out "No" as well.
    std::vector<std::string> cells{f->Name,           Yes(f->IsInPrimaryKey), Yes(f->IsInSortingkey),
                                   Yes(f->IsInPartitionKey), f->FullType,     Number(f->Length),
                                   Number(f->Scala),  f->Nullable ? "Yes" : "No", f->DefaultExpression,
                                   f->Comment};
    try {
      fn(i, cells);
    } catch (const std::exception& e) {
      // A failed row is reported and, with continueOnError, the loop goes on to the progress call
      // below, so that row still counts as processed.
      if (errFn) errFn(e);
      if (!continueOnError) return;
    }
    // The index is zero-based: three columns report 0, 1 and 2 with a total of 3.
    if (progress) progress(total, i);
  }
}

std::vector<ExportProviderPtr> NewClickhouseTableExportProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const std::vector<std::string>& filters,
    const std::vector<std::vector<std::string>>& choices, const Handle& db, const schema::Catalog& c) {
  auto cache = std::make_shared<StructureCache>(c);
  return ex::NewBaseTableExportProviders(common::DBType::Clickhouse, schemaName, tables, filters, choices, db,
                                         ClickhouseTableHooks(cache, c));
}

ExportProviderPtr NewClickhouseTableExportProvider(const std::string& schemaName, const std::string& table,
                                                   const std::string& filter, const std::vector<std::string>& choice,
                                                   const sqlutil::Columns& columns, const Handle& db, bool qualified,
                                                   const schema::Catalog& c, std::shared_ptr<StructureCache> cache) {
  // A caller exporting a single table may pass no cache; the provider then gets one of its own, so
  // its two DDL callbacks still share a reading.
  if (!cache) cache = std::make_shared<StructureCache>(c);
  return std::make_shared<ex::BaseTableExportProvider>(common::DBType::Clickhouse, schemaName, table, filter, db,
                                                       qualified, choice, columns, ClickhouseTableHooks(cache, c));
}

std::vector<ExportProviderPtr> NewClickhouseSchemasFullExportProviders(const std::vector<std::string>& names,
                                                                       const Handle& db, const schema::Catalog& c) {
  auto ex = sqlx::NewExecutor(db);
  std::vector<ExportProviderPtr> out;
  // The databases the server has, in the request's order (as their tables follow).
  auto found = schema::GetDatabasesListByNames(*ex, names);
  // The outer loop runs over the request, so its order wins over the server's: for b, a requested
  // and a, b found, b is created first. A name the server does not have adds no CREATE DATABASE.
  for (const auto& name : names)
    for (auto& d : found)
      if (d.Name == name) out.push_back(std::make_shared<ClickhouseSchemaExportProvider>(d));
  auto cache = std::make_shared<StructureCache>(c);
  for (const auto& name : names) {
    auto tables = schema::GetAllTable(*ex, name);
    // With no tables the column statement is skipped; the views are still listed.
    if (!tables.empty()) {
      auto columns = schema::GetColumnsByTables(*ex, c, name, tables);
      for (const auto& t : tables)
        out.push_back(NewClickhouseTableExportProvider(name, t, "", {}, columns[t], db, true, c, cache));
    }
    for (auto& v : schema::GetTableViewList(*ex, c, name))
      out.push_back(std::make_shared<ClickhouseViewExportProvider>(std::move(v)));
  }
  return out;
}

// The drop flag is ignored, so no DROP DATABASE is ever written. The USE makes the new database
// current for whatever follows in the script.
std::string ClickhouseSchemaExportProvider::GenDDLSql(bool) {
  return "CREATE DATABASE " + schema::QuoteName(schema_.Name) + ";\nuse " + schema::QuoteName(schema_.Name) + ";";
}

std::string ClickhouseViewExportProvider::GenDDLSql(bool) {
  schema::TableView v = view_;
  // Cleared on a copy, so view_ keeps its value and a repeated call gives the same text.
  v.OldName.clear();
  // Its own statement in the script: the view's SELECT must not run on into
  // the next one.
  std::string sql = schema::GetCreateViewSql(v);
  while (!sql.empty() && (sql.back() == '\n' || sql.back() == ' ')) sql.pop_back();
  // After the trimming, "SELECT 1 \n" ends as "SELECT 1;" and "SELECT 1;\n" keeps its single
  // semicolon. Empty text stays empty rather than becoming a lone semicolon.
  if (!sql.empty() && sql.back() != ';') sql += ";";
  return sql;
}

}  // namespace tolvan::clickhouse::exports
