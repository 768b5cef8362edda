// The SQL Server table hooks of the engine's table provider and the table
// provider factories.
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::exports {

namespace ex = tolvan::exports;

namespace {

// An absent number becomes an empty cell, so a missing length stays apart from a real 0, which
// prints as "0".
std::string Number(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

// The lines around the rows of a table with an identity column, so that a
// script of several tables switches the setting table by table; "" for a
// table without one or whose structure cannot be read.
std::string IdentityLines(schema::StructureCache& cache, const Handle& db, bool before, const std::string& schemaName,
                          const std::string& table) {
  // Declared outside the try because the loop below reads it after the catch block has already
  // returned for a failed read.
  schema::TableStructure s;
  try {
    auto exec = sqlx::NewExecutor(db);
    s = cache.Get(*exec, schemaName, table);
  } catch (const std::exception&) {
    // The DDL hooks report the same failed read; the rows need no lines.
    return "";
  }
  // The first identity field settles the answer, which is enough because SQL Server allows one
  // identity column per table. A session can have IDENTITY_INSERT ON for one table at a time, so
  // the OFF line has to come before the next table's ON line.
  for (const auto& f : s.Fields)
    if (f.IsIdentity)
      return "SET IDENTITY_INSERT " + schema::Quoted(s.Table.Schema) + "." + schema::Quoted(s.Table.Name) +
             (before ? " ON;\r\n" : " OFF;\r\n");
  return "";
}

}  // namespace

// The lambdas hold the cache by shared_ptr and copy the dialect and version, so the hooks stay
// usable after the factory that made them has returned. Each call makes its own executor from the
// handle it is given, and none is kept between calls.
ex::TableExportHooks SqlServerTableHooks(std::shared_ptr<schema::StructureCache> cache, DBType dialect,
                                         const Version& v) {
  ex::TableExportHooks h;
  // Takes the whole list of tables in one call and goes past the structure cache, unlike the three
  // hooks below, which work on one table at a time.
  h.columns = [dialect, v](const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db) {
    auto exec = sqlx::NewExecutor(db);
    return schema::GetColumnsByTables(*exec, schemaName, tables, dialect, v);
  };
  h.ddl = [cache, dialect, v](const Handle& db, bool schemaMode, const std::string& schemaName,
                              const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    auto s = cache->Get(*exec, schemaName, table);
    return schema::GetCreateTableMainDDL(*exec, schemaMode, dialect, v, s);
  };
  h.ddlExtra = [cache](const Handle& db, bool schemaMode, const std::string& schemaName, const std::string& table) {
    auto exec = sqlx::NewExecutor(db);
    auto s = cache->Get(*exec, schemaName, table);
    return schema::GetCreateTableExtraDDL(*exec, schemaMode, s);
  };
  // Called with before true it gives the ON line, with false the OFF line. Both come from the same
  // lookup, so a table without an identity column gets neither.
  h.beforeAfter = [cache](const Handle& db, bool before, const std::string& schemaName, const std::string& table) {
    return IdentityLines(*cache, db, before, schemaName, table);
  };
  h.dictCols = SqlServerDictCols;
  h.dictRows = SqlServerDictRows;
  return h;
}

// These eight headings pair by position with the eight values built in SqlServerDictRows; a column
// added or moved here needs the same change there.
std::vector<ex::DictCol> SqlServerDictCols() {
  return {{"PriKey", 10}, {"Name", 30},     {"FullType", 20}, {"Length", 10},
          {"Scala", 10},  {"Nullable", 10}, {"Default", 20},  {"Comment", 40}};
}

void SqlServerDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                       const ex::DictRowFunc& fn, const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
  ex::ForEachDictRow(columns, ctx, continueOnError, fn, progress, errFn, [](const sqlutil::ColumnBase* c) {
    // The cast gives null for a null column as well as for a column of another type, which is why
    // the message checks c before asking for its name.
    const auto* f = dynamic_cast<const schema::TableField*>(c);
    if (!f) throw Error("column " + (c ? c->GetName() : std::string()) + " is not a SQL Server column");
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

std::vector<ExportProviderPtr> NewSqlServerTableExportProviders(
    const std::string& dbName, const std::string& schemaName, const std::vector<std::string>& tables,
    const Handle& db, DBType dialect, const std::vector<std::string>& filters,
    const std::vector<std::vector<std::string>>& choices, const Version& v) {
  // One cache serves the hooks of all the tables in this call, and the next call starts with a new
  // one, so structures are not carried over from one export to another.
  auto cache = std::make_shared<schema::StructureCache>(dbName, dialect, v);
  return ex::NewBaseTableExportProviders(dialect, schemaName, tables, filters, choices, db,
                                         SqlServerTableHooks(cache, dialect, v));
}

ExportProviderPtr NewSqlServerTableExportProvider(const std::string& dbName, const std::string& schemaName,
                                                  const std::string& table, const std::string& filter,
                                                  const Handle& db, const std::vector<std::string>& choice,
                                                  const sqlutil::Columns& columns, bool schemaMode, DBType dialect,
                                                  const Version& v) {
  // The single table form has a cache of its own. The caller supplies the columns and the schema
  // mode here, which the list form does not take.
  auto cache = std::make_shared<schema::StructureCache>(dbName, dialect, v);
  return std::make_shared<ex::BaseTableExportProvider>(dialect, schemaName, table, filter, db, schemaMode, choice,
                                                       columns, SqlServerTableHooks(cache, dialect, v));
}

}  // namespace tolvan::sqlserver::exports
