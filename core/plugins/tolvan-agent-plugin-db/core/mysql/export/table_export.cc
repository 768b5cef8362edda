// The MySQL table hooks of the engine's table provider and the table
// provider factories.
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"

namespace tolvan::mysql::exports {

namespace ex = tolvan::exports;

// Remembers that the extra DDL wrote this table's triggers and whether their names were qualified.
// The ddlExtra hook calls it and beforeAfter reads it back; a second call for the same table
// replaces the flag. The mutex covers the map here and in TriggersWritten.
void ExportCache::MarkTriggersWritten(const std::string& schemaName, const std::string& table, bool withSchema) {
  std::lock_guard l(marksMu_);
  triggersWritten_[{schemaName, table}] = withSchema;
}

// Three answers: nullopt when no triggers were marked for the table, false when they were written
// with bare names, true when qualified. Test for presence before looking at the value, since a
// stored false is an answer too.
std::optional<bool> ExportCache::TriggersWritten(const std::string& schemaName, const std::string& table) {
  std::lock_guard l(marksMu_);
  auto it = triggersWritten_.find({schemaName, table});
  if (it == triggersWritten_.end()) return std::nullopt;
  return it->second;
}

namespace {

// A statement of the extra DDL without its closing ";" and line break.
std::string_view WithoutEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  // Takes one ";" at most, after the trailing blanks, so "END;\n" becomes "END". The result points
  // into the caller's text and must not outlive it.
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

// Each trigger between DELIMITER lines; a qualified export switches to the
// table's database first, since a trigger's text names its table bare.
std::string TriggerScript(bool withSchema, const schema::TableStructure& s) {
  if (s.Triggers.empty()) return "";
  std::string out;
  if (withSchema) out += "USE " + sqlutil::QuoteWith(s.Table.Schema, '`') + ";\n";
  for (const auto& tr : s.Triggers) {
    // A copy holding this trigger and no foreign keys makes the shared generator return one
    // statement, which can then have its own delimiter and sql_mode.
    schema::TableStructure one = s;
    one.ForeignKeys.clear();
    one.Triggers = {tr};
    std::string create = "DELIMITER $$\n";
    // The generator's temporary string lives until the end of this statement, so the view into it
    // is still valid while it is appended.
    create += WithoutEnd(schema::GetCreateTableExtraDDL(withSchema, one));
    // "$$" ends the statement in place of the ";" removed above, so the semicolons inside a
    // trigger body do not cut it. The delimiter is set back before the next statement.
    create += "$$\nDELIMITER ;";
    out += schema::UnderSqlMode(tr.SqlMode, create) + "\n";
  }
  return out;
}

// The foreign keys as one ALTER TABLE, then the triggers.
std::string ScriptExtra(bool withSchema, const schema::TableStructure& s) {
  // The triggers are taken out of this copy because TriggerScript writes them with delimiters;
  // left in, they would appear twice.
  schema::TableStructure keys = s;
  keys.Triggers.clear();
  std::string out = schema::GetCreateTableExtraDDL(withSchema, keys);
  std::string triggers = TriggerScript(withSchema, s);
  if (triggers.empty()) return out;
  // The trigger part must start on a line of its own: the client recognises DELIMITER only at the
  // start of a line.
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out + triggers;
}

// A script that created the triggers with the structure must not fire them
// on its own rows: they go before the rows and come back after them.
std::string AroundRows(bool before, bool withSchema, const schema::TableStructure& s) {
  if (!before) return TriggerScript(withSchema, s);
  std::string out;
  // A trigger's name belongs to its database, not its table, so the qualified form is
  // schema.trigger. Without triggers the result is empty.
  for (const auto& tr : s.Triggers) {
    out += "DROP TRIGGER IF EXISTS ";
    if (withSchema) out += sqlutil::QuoteWith(s.Table.Schema, '`') + ".";
    out += sqlutil::QuoteWith(tr.Name, '`') + ";\n";
  }
  return out;
}

// An absent number and a zero both give an empty dictionary cell; 20 gives "20".
std::string Number(const std::optional<int64_t>& n) { return n && *n != 0 ? std::to_string(*n) : std::string(); }

}  // namespace

// Builds the callbacks through which the engine's table provider gets MySQL text. Those that need
// a table's structure share one cache, kept alive by their captured pointer. Order matters between
// two of them: ddlExtra leaves the mark that beforeAfter looks for, so for a table whose ddlExtra
// has not run, beforeAfter gives nothing.
ex::TableExportHooks MysqlTableHooks(std::shared_ptr<ExportCache> cache, DBType dialect, const Version& version) {
  ex::TableExportHooks h;
  h.columns = [dialect, version](const std::string& schemaName, const std::vector<std::string>& tables,
                                 const Handle& db) {
    auto ex = sqlx::NewExecutor(db);
    return schema::GetColumnsByTables(*ex, schemaName, tables, dialect, version);
  };
  h.ddl = [cache, dialect, version](const Handle& db, bool withSchema, const std::string& schemaName,
                                    const std::string& table) {
    auto ex = sqlx::NewExecutor(db);
    // The server's own options: a copy that behaves the same needs those no
    // field holds (versioning, partitions, TRANSACTIONAL, STATS_PERSISTENT).
    return schema::GetCreateTableMainDDL(withSchema, dialect, version, cache->Get(*ex, schemaName, table),
                                         schema::ServerTableOptions(*ex, schemaName, table));
  };
  h.ddlExtra = [cache](const Handle& db, bool withSchema, const std::string& schemaName, const std::string& table) {
    auto ex = sqlx::NewExecutor(db);
    auto s = cache->Get(*ex, schemaName, table);
    // Only a table that has triggers is marked. The qualification is kept as well, so that the
    // later DROP TRIGGER and CREATE TRIGGER name the same objects as this script.
    if (!s.Triggers.empty()) cache->MarkTriggersWritten(schemaName, table, withSchema);
    return ScriptExtra(withSchema, s);
  };
  h.beforeAfter = [cache](const Handle& db, bool before, const std::string& schemaName, const std::string& table) {
    auto withSchema = cache->TriggersWritten(schemaName, table);
    // Asks whether a mark exists, not what it holds: a stored false goes on and produces bare
    // names.
    if (!withSchema) return std::string();
    auto ex = sqlx::NewExecutor(db);
    return AroundRows(before, *withSchema, cache->Get(*ex, schemaName, table));
  };
  h.dictCols = MysqlDictCols;
  h.dictRows = MysqlDictRows;
  return h;
}

// Header and width of each dictionary column. The order must stay that of the strings built in
// MysqlDictRows, eleven in both, or values land under the wrong header.
std::vector<ex::DictCol> MysqlDictCols() {
  return {{"PriKey", 10},  {"Name", 30},    {"FullType", 20}, {"Length", 10},    {"Scala", 10}, {"Nullable", 10},
          {"Default", 20}, {"Comment", 40}, {"Charset", 15},  {"Collation", 20}, {"Extra", 30}};
}

void MysqlDictRows(const sqlutil::Columns& columns, const Context& ctx, bool continueOnError,
                   const ex::DictRowFunc& fn, const ex::RowProgressFunc& progress, const ex::ErrorFunc& errFn) {
  ex::ForEachDictRow(columns, ctx, continueOnError, fn, progress, errFn, [](const sqlutil::ColumnBase* c) {
    const auto* f = dynamic_cast<const schema::TableField*>(c);
    // The cast gives null both for a null column and for one of another database family, so the
    // name is asked for only when there is a column.
    if (!f) throw Error("column " + (c ? c->GetName() : std::string()) + " is not a MySQL column");
    auto pos = f->GetPriPosition();
    // The key position appears only for a primary key column, "1" for the first in the key. Absent
    // optional texts become empty cells, so no default and an empty default look alike.
    return std::vector<std::string>{
        f->IsPrimaryKey() && pos ? std::to_string(*pos) : std::string(),
        f->Name,
        f->FullType,
        Number(f->Length),
        Number(f->Scala),
        f->Nullable ? "Yes" : "No",
        f->Default.value_or(""),
        f->Comment.value_or(""),
        f->Charset.value_or(""),
        f->Collation.value_or(""),
        f->Extra.value_or(""),
    };
  });
}

// One cache serves all the tables of the call. The engine is told MySQL whatever the dialect; the
// real dialect and version reach the DDL through the hooks and the cache.
std::vector<ExportProviderPtr> NewMysqlTableExportProviders(const std::string& schemaName,
                                                            const std::vector<std::string>& tables,
                                                            const std::vector<std::string>& wheres, const Handle& db,
                                                            const std::vector<std::vector<std::string>>& selects,
                                                            DBType dialect, const Version& version) {
  auto cache = std::make_shared<ExportCache>(dialect, version);
  return ex::NewBaseTableExportProviders(DBType::MySQL, schemaName, tables, wheres, selects, db,
                                         MysqlTableHooks(cache, dialect, version));
}

// Variant for a caller that has already read the columns. The whole-database export passes its
// preloaded cache here, so that its tables share it.
ExportProviderPtr NewMysqlTableExportProvider(const std::string& schemaName, const std::string& table,
                                              const std::string& where, const std::vector<std::string>& selects,
                                              const sqlutil::Columns& columns, const Handle& db, bool withSchema,
                                              DBType dialect, const Version& version,
                                              std::shared_ptr<ExportCache> cache) {
  // The hooks dereference the cache, so a null one is replaced by a cache for this table alone.
  if (!cache) cache = std::make_shared<ExportCache>(dialect, version);
  return std::make_shared<ex::BaseTableExportProvider>(DBType::MySQL, schemaName, table, where, db, withSchema,
                                                       selects, columns, MysqlTableHooks(cache, dialect, version));
}

}  // namespace tolvan::mysql::exports
