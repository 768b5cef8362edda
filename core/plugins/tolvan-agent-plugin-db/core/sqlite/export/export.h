// The SQLite side of the export engine: providers of whole schemas (the
// schema itself, its tables, its views) and of chosen tables, over the
// SQLite catalogue and CREATE scripts of package `schema`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::sqlite::exports {

using ::tolvan::exports::ExportProviderPtr;
using ::tolvan::exports::Handle;
using common::DBType;
using common::Version;

// A provider with nothing of its own to write but its name and DDL.
class NamedExportProvider : public ::tolvan::exports::ObjectExportProvider {
 public:
  NamedExportProvider() : ObjectExportProvider(DBType::SQLITE) {}
};

// A schema: its name only (an attached file has no DDL of its own).
class SqliteSchemaExportProvider : public NamedExportProvider {
 public:
  SqliteSchemaExportProvider(schema::SchemaSummary s, DBType dialect, Version v)
      : schema(std::move(s)), dialect(dialect), v(v) {}
  std::string GenDDLSql(bool) override { return ""; }
  std::string GetName() override { return schema.Name; }

  schema::SchemaSummary schema;
  DBType dialect;
  Version v;
};

// A view: "schema.view", written as its CREATE VIEW.
class SqliteViewExportProvider : public NamedExportProvider {
 public:
  SqliteViewExportProvider(schema::TableView view, DBType dialect, Version v)
      : view(std::move(view)), dialect(dialect), v(v) {}
  std::string GenDDLSql(bool) override;
  std::string GetName() override { return view.Schema + "." + view.Name; }

  schema::TableView view;
  DBType dialect;
  Version v;
};

// The data dictionary's columns of a table export, in order.
std::vector<::tolvan::exports::DictCol> DictCols();
// One dictionary row of a column: key position, name, type, length, scale,
// "No"/"Yes" for NOT NULL, default.
std::vector<std::string> DictRow(const sqlutil::ColumnBase& c);

// The hooks of SQLite table exports: columns from the catalogue; the CREATE
// TABLE (schema-qualified in schema mode) and its indexes and triggers, from
// one structure read per table and call.
::tolvan::exports::TableExportHooks TableHooks(DBType dialect, Version v);

// Every schema named: first one provider per schema (in catalogue order),
// then per schema (in the order named) its tables and its views.
std::vector<ExportProviderPtr> NewSqliteSchemasFullExportProviders(const std::vector<std::string>& schemas,
                                                                   const Handle& db, DBType dialect, Version v);
// The chosen tables, filter i and column choice i for table i.
std::vector<ExportProviderPtr> NewSqliteTableExportProviders(const std::string& schema,
                                                             const std::vector<std::string>& tables,
                                                             const std::vector<std::string>& filters, const Handle& db,
                                                             const std::vector<std::vector<std::string>>& choices,
                                                             DBType dialect, Version v);
ExportProviderPtr NewSqliteTableExportProvider(const std::string& schema, const std::string& table,
                                               const std::string& filter, const std::vector<std::string>& choice,
                                               const sqlutil::Columns& columns, const Handle& db, bool schemaMode,
                                               DBType dialect, Version v);

}  // namespace tolvan::sqlite::exports
