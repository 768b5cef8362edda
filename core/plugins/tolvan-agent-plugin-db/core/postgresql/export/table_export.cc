// The PostgreSQL table hooks of the engine's table provider and the table
// provider factories.
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

namespace tolvan::postgresql::exports {

namespace ex = tolvan::exports;

namespace {

// A missing number becomes an empty cell, while a stored 0 still prints as "0".
std::string Number(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

}  // namespace

// The hooks run after this function has returned, so they capture kind, version and cache by
// value. The ddl and ddlExtra hooks share the one cache, which lives as long as any copy of them
// does.
ex::TableExportHooks PostgresqlTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType kind,
                                          const Version& v) {
  ex::TableExportHooks h;
  h.columns = [kind, v](const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db) {
    auto exec = sqlx::NewExecutor(db);
    return schema::GetColumnsByTables(*exec, schemaName, tables, kind, v);
  };
  h.ddl = [cache, kind, v](const Handle& db, bool schemaMode, const std::string& schemaName,
                           const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    // Looked up by schema and table, the same key ddlExtra uses, so both scripts describe a table
    // from the same cache.
    auto s = cache->Get(*exec, schemaName, table);
    std::string ddl = schema::GetCreateTableMainDDL(*exec, schemaMode, kind, v, s);
    // A partitioned table takes no row of its own: its partitions come with it.
    if (!schema::ddltext::Blank(s.Table.PartitionExpression)) {
      std::string parts = schema::PartitionsDDL(*exec, schemaMode, kind, v, schemaName, table);
      // The line break is added only when there are partitions to append, so a partitioned table
      // without any keeps its main DDL unchanged.
      if (!parts.empty()) ddl += "\n" + parts;
    }
    return ddl;
  };
  h.ddlExtra = [cache](const Handle& db, bool schemaMode, const std::string& schemaName, const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    return schema::GetCreateTableExtraDDL(*exec, schemaMode, cache->Get(*exec, schemaName, table));
  };
  h.rowSource = [](const Handle& db, const std::string& schemaName, const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    return schema::OwnRowsSource(*exec, schemaName, table);
  };
  h.dictCols = PostgresqlDictCols;
  h.dictRows = PostgresqlDictRows;
  return h;
}

// The order here must match the cells built in PostgresqlDictRows, since nothing but position ties
// a value to its heading.
std::vector<ex::DictCol> PostgresqlDictCols() {
  return {{"PriKey", 10},   {"Name", 30},     {"FullType", 20}, {"Length", 10},
          {"Scala", 10},    {"Nullable", 10}, {"Default", 20},  {"Comment", 40}};
}

void PostgresqlDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                        const ex::DictRowFunc& fn, const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
  ex::ForEachDictRow(columns, ctx, continueOnError, fn, progress, errFn, [](const sqlutil::ColumnBase* c) {
    // The columns arrive as base pointers. A null pointer and a column of another dialect both
    // leave f null and end in the error below, which is why the message tests c before asking for
    // its name.
    const auto* f = dynamic_cast<const schema::TableField*>(c);
    if (!f) throw Error("column " + (c ? c->GetName() : std::string()) + " is not a PostgreSQL column");
    // A nullable numeric(10,2) column b, second in the key and without default or comment, gives
    // "2", "b", "numeric", "10", "2", "Yes" and two empty cells.
    return std::vector<std::string>{
        Number(f->PriPosition),
        f->Name,
        f->FieldType,
        Number(f->Length),
        Number(f->Scala),
        f->Nullable ? "Yes" : "No",
        f->Default.value_or(""),
        f->Comment.value_or(""),
    };
  });
}

std::vector<ExportProviderPtr> NewPostgresqlTableExportProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, DBType kind, const std::vector<std::string>& wheres,
    const std::vector<std::vector<std::string>>& selects, const Version& v) {
  // One cache serves all tables of the job. It is built with the same kind and version as the
  // hooks, so the structures it reads and the DDL made from them agree on the server.
  auto cache = std::make_shared<schema::StructureCache>(dbName, kind, v);
  return ex::NewBaseTableExportProviders(kind, schemaName, tables, wheres, selects, db,
                                         PostgresqlTableHooks(cache, kind, v));
}

// Takes the columns ready made instead of reading them, which lets the whole-schema export fetch
// them once per schema. That caller also passes an empty where and no selects.
ExportProviderPtr NewPostgresqlTableExportProvider(const std::string& dbName, const std::string& schemaName,
                                                   const std::string& table, const std::string& where,
                                                   const Handle& db, const std::vector<std::string>& selects,
                                                   const sqlutil::Columns& columns, bool schemaMode, DBType kind,
                                                   const Version& v) {
  auto cache = std::make_shared<schema::StructureCache>(dbName, kind, v);
  // The hooks hold the only lasting references to this cache, so it is freed once the last copy of
  // them goes.
  return std::make_shared<ex::BaseTableExportProvider>(kind, schemaName, table, where, db, schemaMode, selects,
                                                       columns, PostgresqlTableHooks(cache, kind, v));
}

}  // namespace tolvan::postgresql::exports
