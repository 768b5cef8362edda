/*
 * Gives the shared export engine its SQLite parts: object providers for schemas and views, and
 * hooks through which the base table provider gets columns, CREATE scripts and data dictionary
 * rows. A full schema export lists the providers in the order they are to be written, while a
 * table export hands the chosen tables to the engine's own list builder. Both kinds of table
 * provider take their hooks from TableHooks, whose script hooks share one structure cache.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/export/export.h"

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/structure_cache.h"

namespace tolvan::sqlite::exports {

namespace {

namespace ex = ::tolvan::exports;

std::string OrEmpty(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

}  // namespace

// Works on a copy, so the provider's own view keeps its old name and its statement as read.
std::string SqliteViewExportProvider::GenDDLSql(bool) {
  schema::TableView v = view;
  v.OldName.clear();
  v.Statement = std::string(strutil::TrimBlanks(v.Statement));
  return schema::GetCreateViewSql(v);
}

std::vector<ex::DictCol> DictCols() {
  return {{"PriKey", 10}, {"Name", 30},     {"Type", 20},    {"Length", 10},
          {"Scala", 10},  {"Nullable", 10}, {"Default", 20}};
}

// The cells must stay in the order of DictCols. Length and scale exist only on schema::TableField;
// for another column type the cast gives null, those cells stay empty and nullability comes from
// IsNullable. A NOT NULL "id" of type INTEGER at key position 1 without a length gives "1", "id",
// "INTEGER", "", "", "No", "".
std::vector<std::string> DictRow(const sqlutil::ColumnBase& c) {
  const auto* f = dynamic_cast<const schema::TableField*>(&c);
  auto key = c.GetPriPosition();
  return {key ? std::to_string(*key) : "",
          c.GetName(),
          c.GetFieldType(),
          f ? OrEmpty(f->Length) : "",
          f ? OrEmpty(f->Scala) : "",
          (f ? f->Notnull : !c.IsNullable()) ? "No" : "Yes",
          c.GetDefault().value_or("")};
}

ex::TableExportHooks TableHooks(DBType, Version) {
  // The hooks hold the cache by shared_ptr, so the main script and the extra one of a table can
  // use the same structure.
  auto cache = std::make_shared<schema::StructureCache>();
  ex::TableExportHooks h;
  h.columns = [](const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db) {
    return schema::GetColumnsByTables(*sqlx::NewExecutor(db), schemaName, tables);
  };
  h.ddl = [cache](const Handle& db, bool schemaMode, const std::string& schemaName, const std::string& table) {
    return schema::GetCreateTableMainDDL(schemaMode, cache->Get(db, schemaName, table));
  };
  h.ddlExtra = [cache](const Handle& db, bool schemaMode, const std::string& schemaName, const std::string& table) {
    // A copy: clearing the schema below does not reach the cached structure.
    auto st = cache->Get(db, schemaName, table);
    // Indexes and triggers name the schema where the table does: a script
    // of a table alone replays into whatever database it is run in.
    if (!schemaMode) st.Table.Schema.clear();
    return schema::GetCreateTableExtraDDL(st);
  };
  h.dictCols = DictCols;
  h.dictRows = [](const sqlutil::Columns& columns, const Context& ctx, bool continueOnError, const ex::DictRowFunc& fn,
                  const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
    const auto n = static_cast<int64_t>(columns.size());
    for (int64_t i = 0; i < n; i++) {
      // Checked before each row, so a cancelled export reports the cancellation once and writes no
      // further rows.
      if (ctx.Done()) return errFn(ex::CanceledExport());
      try {
        fn(i, DictRow(*columns[size_t(i)]));
      } catch (const std::exception& e) {
        // With continueOnError the failed row still counts as progress; without it the loop ends
        // before the progress call. Progress gives the total and a zero-based index: three columns
        // report (3, 0), (3, 1), (3, 2).
        errFn(e);
        if (!continueOnError) return;
      }
      if (progress) progress(n, i);
    }
  };
  return h;
}

ExportProviderPtr NewSqliteTableExportProvider(const std::string& schemaName, const std::string& table,
                                               const std::string& filter, const std::vector<std::string>& choice,
                                               const sqlutil::Columns& columns, const Handle& db, bool schemaMode,
                                               DBType dialect, Version v) {
  return std::make_shared<ex::BaseTableExportProvider>(DBType::SQLITE, schemaName, table, filter, db, schemaMode,
                                                       choice, columns, TableHooks(dialect, v));
}

std::vector<ExportProviderPtr> NewSqliteTableExportProviders(const std::string& schemaName,
                                                             const std::vector<std::string>& tables,
                                                             const std::vector<std::string>& filters, const Handle& db,
                                                             const std::vector<std::vector<std::string>>& choices,
                                                             DBType dialect, Version v) {
  // One set of hooks, and so one cache, serves all the chosen tables, whereas
  // NewSqliteTableExportProvider makes a set for each table.
  return ex::NewBaseTableExportProviders(DBType::SQLITE, schemaName, tables, filters, choices, db,
                                         TableHooks(dialect, v));
}

std::vector<ExportProviderPtr> NewSqliteSchemasFullExportProviders(const std::vector<std::string>& schemas,
                                                                   const Handle& db, DBType dialect, Version v) {
  auto e = sqlx::NewExecutor(db);
  std::vector<ExportProviderPtr> out;
  // The schema providers go in ahead of all tables and views.
  for (auto& s : schema::GetSchemaSummaryListByNames(*e, schemas))
    out.push_back(std::make_shared<SqliteSchemaExportProvider>(s, dialect, v));
  for (auto& name : schemas) {
    // An empty filter and an empty column choice go with each table, and schema mode is on, so the
    // scripts carry the schema name. Views follow the tables of their schema, since they may
    // select from them.
    for (auto& table : schema::GetAllTable(*e, name))
      out.push_back(NewSqliteTableExportProvider(name, table, "", {}, schema::GetColumns(*e, name, table), db, true,
                                                 dialect, v));
    for (auto& view : schema::GetTableViewList(*e, name))
      out.push_back(std::make_shared<SqliteViewExportProvider>(view, dialect, v));
  }
  return out;
}

}  // namespace tolvan::sqlite::exports
