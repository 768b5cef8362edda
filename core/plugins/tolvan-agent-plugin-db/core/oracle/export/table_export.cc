// The Oracle table hooks of the engine's table provider and the table
// provider factories.
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"

namespace tolvan::oracle::exports {

namespace ex = tolvan::exports;

namespace {

// The flag is fixed when the hooks are built, so both DDL halves of a table are ended the same
// way. With false the text passes through untouched.
std::string Ended(std::string ddl, bool terminate) { return terminate ? Terminated(std::move(ddl)) : ddl; }

// An unset length or scale makes an empty cell in the dictionary, not a "0": 20 gives "20", 0
// gives "".
std::string NonZero(int n) { return n != 0 ? std::to_string(n) : std::string(); }

}  // namespace

std::string Terminated(std::string ddl) {
  // The empty check must come first: back() on an empty string is undefined, and an empty extra
  // half must not turn into a lone ";". Only the last character counts, so "A" becomes "A;" and
  // "A;" stays.
  if (!ddl.empty() && ddl.back() != ';') ddl += ";";
  return ddl;
}

// The lambdas outlive this call, so they capture by value: the shared pointer keeps the one cache
// alive as long as a copy of the hooks exists, and no reference to the caller's version remains.
// The connection is not captured; it comes in with each call and gets an executor of its own.
ex::TableExportHooks OracleTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType dialect, const Version& v,
                                      bool terminate) {
  ex::TableExportHooks h;
  // Columns are read straight from the catalogue and do not pass through the captured cache.
  h.columns = [dialect, v](const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db) {
    auto exec = sqlx::NewExecutor(db);
    return schema::GetColumnsByTables(*exec, schemaName, tables, dialect, v);
  };
  // Both DDL hooks ask the same cache object for the same schema and table, so the main and the
  // extra half are built from one source. The two generators take their arguments in different
  // orders.
  h.ddl = [cache, dialect, v, terminate](const Handle& db, bool qualify, const std::string& schemaName,
                                         const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    return Ended(schema::GetCreateTableMainDDL(qualify, dialect, cache->Get(*exec, schemaName, table), v),
                      terminate);
  };
  h.ddlExtra = [cache, dialect, v, terminate](const Handle& db, bool qualify, const std::string& schemaName,
                                              const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    return Ended(schema::GetCreateTableExtraDDL(qualify, cache->Get(*exec, schemaName, table), v, dialect),
                      terminate);
  };
  h.dictCols = OracleDictCols;
  h.dictRows = OracleDictRows;
  return h;
}

std::vector<ex::DictCol> OracleDictCols() {
  // Headers and cells are paired by position only: a column added, dropped or moved here needs the
  // same change in the row built by OracleDictRows.
  return {{"PriKey", 10}, {"Name", 30},     {"FullType", 20}, {"Length", 10},
          {"Scala", 10},  {"Nullable", 10}, {"Default", 20},  {"Comment", 40}};
}

void OracleDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                    const ex::DictRowFunc& fn, const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
  // The engine's walker gets the context, the error policy and the callbacks; the lambda only
  // turns one column into its cells.
  ex::ForEachDictRow(columns, ctx, continueOnError, fn, progress, errFn, [](const sqlutil::ColumnBase* c) {
    // The cast gives null both for another database's column type and for a null pointer, which is
    // why the message checks c before asking for its name.
    const auto* f = dynamic_cast<const schema::TableField*>(c);
    if (!f) throw Error("column " + (c ? c->GetName() : std::string()) + " is not an Oracle column");
    // The position may be absent, so it is tested before it is read. The cell is filled only for a
    // non-zero position on a primary key column: position 2 of the key gives "2", while the same
    // position on a column outside the primary key gives "".
    auto key = f->GetPriPosition();
    return std::vector<std::string>{
        key && *key != 0 && f->IsPrimaryKey() ? std::to_string(*key) : std::string(),
        f->GetName(),
        f->GetFullType(),
        NonZero(f->GetLength()),
        NonZero(f->GetScale()),
        f->IsNullable() ? "Yes" : "No",
        f->Default.value_or(""),
        f->Comment.value_or(""),
    };
  });
}

std::vector<ExportProviderPtr> NewOracleTableExportProviders(const std::string& schemaName,
                                                             const std::vector<std::string>& tables,
                                                             const std::vector<std::string>& wheres, const Handle& db,
                                                             const std::vector<std::vector<std::string>>& selects,
                                                             DBType dialect, const Version& v) {
  // One cache serves every table of the job, because a single hooks object goes to the engine for
  // all of them.
  auto cache = std::make_shared<schema::StructureCache>(dialect, v);
  return ex::NewBaseTableExportProviders(dialect, schemaName, tables, wheres, selects, db,
                                         OracleTableHooks(cache, dialect, v, true));
}

ExportProviderPtr NewOracleTableExportProvider(const std::string& schemaName, const std::string& table,
                                               const std::string& where, const std::vector<std::string>& selects,
                                               const sqlutil::Columns& columns, const Handle& db, bool schemaMode,
                                               DBType dialect, const Version& v) {
  // Each call makes a new cache, so tables of a schema export share no structures through it. The
  // columns come from the caller, which has read them for the whole schema at once.
  auto cache = std::make_shared<schema::StructureCache>(dialect, v);
  return std::make_shared<ex::BaseTableExportProvider>(dialect, schemaName, table, where, db, schemaMode, selects,
                                                       columns, OracleTableHooks(cache, dialect, v, false));
}

}  // namespace tolvan::oracle::exports
