// The ClickHouse side of the export engine: the providers of an
// "exportTable" job (the engine's table provider with ClickHouse hooks) and
// of an "exportSchema" job (each database's CREATE DATABASE, then its tables
// and views).
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/object_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"

namespace tolvan::clickhouse::exports {

using tolvan::exports::ExportProviderPtr;
using Handle = tolvan::exports::Handle;
using StructureCache = datatransfer::StructureCache;

// The hooks of a ClickHouse table: its columns, its CREATE TABLE (with the
// database under the provider's schema flag) and what follows it, and its
// data dictionary.
tolvan::exports::TableExportHooks ClickhouseTableHooks(std::shared_ptr<StructureCache> cache, const schema::Catalog& c);

// The data dictionary's ten columns with their sheet widths.
std::vector<tolvan::exports::DictCol> ClickhouseDictCols();
// One row per column (each a ClickHouse TableField), in order; "canceled"
// when ctx has ended before a column.
void ClickhouseDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                        const tolvan::exports::DictRowFunc& fn, const tolvan::exports::RowProgressFunc& progress,
                        const tolvan::exports::ErrorFunc& errFn);

// One provider per table in request order, unqualified, table i with
// filter i and column choice i; the columns of all tables are read with one
// statement, the structures share one cache.
std::vector<ExportProviderPtr> NewClickhouseTableExportProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const std::vector<std::string>& filters,
    const std::vector<std::vector<std::string>>& choices, const Handle& db, const schema::Catalog& c);
// One table's provider over its columns.
ExportProviderPtr NewClickhouseTableExportProvider(const std::string& schemaName, const std::string& table,
                                                   const std::string& filter, const std::vector<std::string>& choice,
                                                   const sqlutil::Columns& columns, const Handle& db, bool qualified,
                                                   const schema::Catalog& c,
                                                   std::shared_ptr<StructureCache> cache = nullptr);

// The providers of an "exportSchema" job: the CREATE DATABASE of each named
// database the server has, in the request's order, then per requested database its
// tables (qualified) and its views. Any catalogue read's failure is thrown.
std::vector<ExportProviderPtr> NewClickhouseSchemasFullExportProviders(const std::vector<std::string>& names,
                                                                       const Handle& db, const schema::Catalog& c);

// "CREATE DATABASE `d`;\nuse `d`;".
class ClickhouseSchemaExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  explicit ClickhouseSchemaExportProvider(schema::Database d)
      : ObjectExportProvider(common::DBType::Clickhouse), schema_(std::move(d)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return schema_.Name; }

 private:
  schema::Database schema_;
};

// The view's plain CREATE statement.
class ClickhouseViewExportProvider : public tolvan::exports::ObjectExportProvider {
 public:
  explicit ClickhouseViewExportProvider(schema::TableView v)
      : ObjectExportProvider(common::DBType::Clickhouse), view_(std::move(v)) {}
  std::string GenDDLSql(bool dropIfExists) override;
  std::string GetName() override { return view_.Schema + "." + view_.Name; }

 private:
  schema::TableView view_;
};

}  // namespace tolvan::clickhouse::exports
