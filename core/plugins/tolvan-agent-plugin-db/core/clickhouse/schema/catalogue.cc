/*
 * Builds the select texts over the three system tables, runs them through the executor and joins
 * the rows into records in memory. The statement builders pass fixed column lists through the
 * Catalog's SystemColumns; a Catalog starts out with the full set, so for an older server it needs
 * the result of SystemColumns::Read first. Column rows then go through NumberFields, which
 * supplies positions the server lacks, and doFillField, which decodes the type text;
 * FillKeyPositions adds the key places from a table summary. Reads over several tables fetch flat
 * rows and group them through maps. Nothing is kept between calls except constants and one
 * compiled pattern.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/catalogue.h"

#include <memory>

#include <re2/re2.h>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::clickhouse::schema {

const Version V23_9("23.9.0.0");
const Version V24_1("24.1.0.0");

namespace {

using strutil::SplitAll;
using strutil::TrimBlanks;

// Columns that tables and views share, ahead of the key columns; SummaryColumns puts those between
// this list and kSummaryTail.
const std::vector<std::string> kSummaryHead = {"database",          "name",
                                               "engine",            "engine_full",
                                               "is_temporary",      "data_paths",
                                               "metadata_path",     "metadata_modification_time",
                                               "dependencies_database", "dependencies_table",
                                               "create_table_query"};
const std::vector<std::string> kSummaryTail = {"storage_policy", "total_rows", "total_bytes", "lifetime_rows",
                                               "lifetime_bytes"};
const std::vector<std::string> kFieldColumns = {
    "database",   "name",    "table",   "type",    "position",   "default_kind", "default_expression",
    "data_compressed_bytes", "data_uncompressed_bytes",          "marks_bytes",  "comment",
    "is_in_partition_key",   "is_in_sorting_key",  "is_in_primary_key", "is_in_sampling_key", "compression_codec"};
const std::vector<std::string> kDatabaseColumns = {"name", "engine", "data_path", "metadata_path"};

// Starts with " and" because it is appended to a where clause. In LIKE the dot is literal, so '.%'
// drops names that begin with a dot, such as the ".inner." tables behind materialized views.
const char* kNoViews =
    " and engine != 'View' and engine != 'MaterializedView' and engine != 'LiveView' and name not like '.%'";

// The select list of the columns the server has. A column it lacks is left
// out, except data_paths, which older servers keep as the one data_path.
std::string TablesList(const Catalog& c, const std::vector<std::string>& cols) {
  std::string out;
  for (auto& col : cols) {
    std::string item;
    // The alias gives the fallback the same result name as the real column, so the records decode
    // alike. A data_path of '/a/' comes back as ['/a/'], and an empty one as an empty array rather
    // than an array holding one empty string.
    if (c.system.HasTable(col)) item = col;
    else if (col == "data_paths" && c.system.HasTable("data_path"))
      item = "if(data_path = '', emptyArrayString(), [data_path]) AS data_paths";
    else continue;
    out += (out.empty() ? "" : ",") + item;
  }
  return out;
}

std::string ColumnsList(const Catalog& c) {
  std::string out;
  for (auto& col : kFieldColumns)
    if (c.system.HasColumn(col)) out += (out.empty() ? "" : ",") + col;
  return out;
}

// Tables: with primary_key, and comment from 23.9; views: neither.
std::vector<std::string> SummaryColumns(const Catalog& c, bool table) {
  // A copy, since the constant list is shared and this one grows.
  std::vector<std::string> cols = kSummaryHead;
  if (table) cols.push_back("primary_key");
  for (const char* k : {"partition_key", "sorting_key", "sampling_key"}) cols.push_back(k);
  if (table && c.version >= V23_9) cols.push_back("comment");
  cols.insert(cols.end(), kSummaryTail.begin(), kSummaryTail.end());
  return cols;
}

// Without position the rows come in the server's order: numbered per table.
void NumberFields(const Catalog& c, std::vector<TableField>& fields) {
  if (c.system.HasColumn("position")) return;
  // A new map entry starts at 0 and is incremented before use, so the first row of each table gets
  // 1. Rows t1.a, t2.x, t1.b get 1, 1 and 2. This relies on the rows still being in the order the
  // server sent them.
  std::map<std::string, int64_t> next;
  for (auto& f : fields) f.Position = ++next[f.Schema + "." + f.Table];
}

// The first row, or nullopt for none.
template <class R>
std::optional<R> FirstRecord(Executor& db, const std::string& sql, const sqlx::Args& args) {
  auto rows = SelectRecords<R>(db, sql, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Takes the vector by value so that the fields can be moved into their shared, read-only copies;
// callers hand theirs over with std::move.
sqlutil::Columns AsColumns(std::vector<TableField> fields) {
  sqlutil::Columns out;
  out.reserve(fields.size());
  for (auto& f : fields) out.push_back(std::make_shared<const TableField>(std::move(f)));
  return out;
}

const RE2& ClauseRe() {
  // The keywords that can end a TTL expression inside engine_full. The match is case-sensitive,
  // and \s stands for exactly one whitespace character. As a function-local static it is compiled
  // on first use, once, even with several threads.
  static const RE2 re(R"(ORDER\sBY|PARTITION\sBY|PRIMARY\sKEY|SAMPLE\sBY|TTL|SETTINGS)");
  return re;
}

}  // namespace

SystemColumns SystemColumns::All() {
  SystemColumns s;
  for (auto& c : kSummaryHead) s.tables.insert(c);
  for (auto& c : kSummaryTail) s.tables.insert(c);
  // SummaryColumns adds these by hand, so they are in neither list above. A column added there
  // must be added here too, or TablesList will leave it out under the default Catalog.
  for (const char* c : {"primary_key", "partition_key", "sorting_key", "sampling_key", "comment"}) s.tables.insert(c);
  s.columns.insert(kFieldColumns.begin(), kFieldColumns.end());
  s.databases.insert(kDatabaseColumns.begin(), kDatabaseColumns.end());
  return s;
}

SystemColumns SystemColumns::Read(Executor& db) {
  sqlx::MapDest dest;
  db.Select(dest,
            "select table, name from system.columns where database = 'system' and table in ('tables', 'columns', "
            "'databases')",
            {});
  // Keeps the names of the columns the server reports, including ones no statement here uses. The
  // where clause admits three table names, so the final else can only be 'databases'.
  SystemColumns s;
  for (auto& row : dest.rows) {
    std::string table = row["table"].ToString(), name = row["name"].ToString();
    if (table == "tables") s.tables.insert(name);
    else if (table == "columns") s.columns.insert(name);
    else s.databases.insert(name);
  }
  return s;
}

// ---- statements ----

std::string TableSummarySql(const Catalog& c, bool oneTable) {
  // With oneTable the name alone decides: a view or a dot-named table is found as well. The view
  // filter applies to the database-wide list. The arguments are bound in the order database, then
  // name.
  std::string s = "select " + TablesList(c, SummaryColumns(c, true)) + " from system.tables where database = ?";
  return s + (oneTable ? " and name = ?" : kNoViews);
}

std::string ViewSummarySql(const Catalog& c, bool oneView) {
  std::string s = "select " + TablesList(c, SummaryColumns(c, false)) + " from system.tables where database = ?";
  // The engine filter below stays on even for a single view, so asking for an ordinary table by
  // name returns no row.
  if (oneView) s += " and name = ?";
  return s + " and (engine == 'View' or engine == 'MaterializedView') and name not like '.%'";
}

// The placeholders come in the order database, then table. The manyTables form has a single ? for
// the whole list and must go through sqlx::ExpandIn before it is run.
std::string FieldsSql(const Catalog& c, bool excludeComputed, bool manyTables) {
  std::string s = "select " + ColumnsList(c) + " from system.columns where database = ?";
  if (excludeComputed) s += " and default_kind not in('ALIAS','MATERIALIZED')";
  s += manyTables ? " and table in (?)" : " and table = ?";
  // On a server without position, ordering by it would fail the statement; NumberFields then
  // numbers the rows as they arrive.
  if (c.system.HasColumn("position")) s += " order by position";
  return s;
}

std::string NormalIdFieldSql(const Catalog& c) {
  return "select " + ColumnsList(c) +
         " from  system.columns where  database = ? and name = 'id' and table not like '.%' limit 1";
}

// ---- pieces ----

std::string QuoteName(const std::string& name) { return "`" + sqlutil::backtickQuoteReplacer().Replace(name) + "`"; }
// Each part is quoted by itself, so a dot inside a name stays part of that name: a.b and c give
// `a.b`.`c`. Passing an already joined "db.t" to the one-argument form would make it a single
// identifier.
std::string QuoteName(const std::string& database, const std::string& name) {
  return QuoteName(database) + "." + QuoteName(name);
}
std::string QuoteText(const std::string& text) { return "'" + sqlutil::singleQuoteReplacer().Replace(text) + "'"; }

// Needs Name and FullType filled in already. Each type part is overwritten from FullType, so a
// second call after FullType changes leaves nothing of the old type, but it also resets OldName to
// the current Name.
void doFillField(TableField& f) {
  f.OldName = f.Name;
  auto t = mapper::DecodeFieldType(f.FullType);
  f.Nullable = t.Nullable;
  f.FormatType = t.DataType;
  f.FieldType = t.FieldType;
  f.Type = t.Type;
  f.Length = t.Length;
  f.Scala = t.Scala;
  f.Enums = t.Enums;
  f.EnumItems = t.EnumItems;
  f.TypeParams = t.TypeParams;
  f.MapKey = t.MapKey;
  f.MapValue = t.MapValue;
}

void FillKeyPositions(std::vector<TableField>& fields, const TableSummary& t) {
  // Holds pointers into the vector, so fields must not grow or be reordered while this map is in
  // use.
  std::map<std::string, TableField*> byName;
  for (auto& f : fields) byName[f.Name] = &f;
  // The pointer to member lets one routine fill either key slot. An empty list returns at once and
  // leaves the slots as they were.
  auto mark = [&](const std::string& list, OptInt TableField::*slot) {
    if (list.empty()) return;
    auto parts = SplitAll(list, ",");
    for (size_t i = 0; i < parts.size(); i++) {
      auto name = sqlutil::UnEscapeStrBacktickQuoteParam(TrimBlanks(parts[i]));
      // The index counts expressions too, though they match no field. A sorting key of
      // "toDate(ts), `id`" marks id with 1 and leaves ts unmarked.
      if (auto it = byName.find(name); it != byName.end()) it->second->*slot = static_cast<int64_t>(i);
    }
  };
  mark(t.PrimaryKey, &TableField::PrimaryKey);
  mark(t.SortingKey, &TableField::SortingKey);
}

Settings ParseSettingsList(const std::string& text) {
  Settings out;
  for (auto& piece : SplitAll(text, ",")) {
    // Values stay text with their quotes, trimmed of surrounding blanks. When a name is repeated,
    // the last piece wins.
    auto kv = SplitAll(piece, "=");
    if (kv.size() == 1) out[std::string(TrimBlanks(kv[0]))] = "";
    else if (kv.size() == 2) out[std::string(TrimBlanks(kv[0]))] = std::string(TrimBlanks(kv[1]));
  }
  return out;
}

void ParseEngineFull(TableSummary& t) {
  const std::string& e = t.EngineFull;
  // For "MergeTree ORDER BY id TTL d + INTERVAL 1 DAY SETTINGS index_granularity = 8192", the text
  // after "TTL " is cut where SETTINGS begins, which leaves "d + INTERVAL 1 DAY". Without a
  // following clause the rest of the string is taken.
  if (auto at = e.find("TTL "); at != std::string::npos) {
    std::string_view rest(e.data() + at + 4, e.size() - at - 4);
    // The piece views the same characters as rest, which is what makes the difference m.data() -
    // rest.data() a valid offset for the cut.
    re2::StringPiece input(rest.data(), rest.size()), m;
    if (ClauseRe().Match(input, 0, input.size(), RE2::UNANCHORED, &m, 1))
      rest = rest.substr(0, static_cast<size_t>(m.data() - rest.data()));
    t.TTL = std::string(TrimBlanks(rest));
  }
  // Cleared first, so a summary parsed again without a SETTINGS clause does not keep its earlier
  // settings. The 9 below is the length of "SETTINGS ".
  t.Settings_.clear();
  if (auto at = e.find("SETTINGS "); at != std::string::npos)
    t.Settings_ = ParseSettingsList(std::string(strutil::TrimSet(std::string_view(e).substr(at + 9), " (),")));
}

// ---- reads ----

std::vector<Database> GetDatabasesListByNames(Executor& db, const std::vector<std::string>& names) {
  // ExpandIn returns the statement and its arguments as a pair made for each other; run them
  // together.
  auto [sql, args] =
      sqlx::ExpandIn("SELECT name,engine,data_path,metadata_path FROM system.databases WHERE name IN (?)", {}, names);
  return SelectRecords<Database>(db, sql, args);
}

std::vector<Database> GetSchemaSummaryList(Executor& db) {
  return SelectRecords<Database>(db, "SELECT name,engine,data_path,metadata_path FROM system.databases", {});
}

Database GetSchemaSummary(Executor& db, const std::string& name) {
  auto d = FirstRecord<Database>(db, "SELECT name,engine,data_path,metadata_path FROM system.databases where name = ?",
                                 {name});
  if (!d) throw sqlx::NoRowsError();
  return *d;
}

std::vector<std::string> GetAllTable(Executor& db, const std::string& database) {
  sqlx::MapDest dest;
  db.Select(dest,
            "select name from system.tables where database = ? and (engine != 'View' and engine != "
            "'MaterializedView' and engine != 'LiveView') and name not like '.%'",
            {database});
  std::vector<std::string> out;
  for (auto& row : dest.rows) out.push_back(row["name"].ToString());
  return out;
}

// No engine or name filter here, unlike GetAllTable: views and dot-named tables count as existing.
bool IsTableExist(Executor& db, const std::string& database, const std::string& table) {
  sqlx::MapDest dest;
  db.Select(dest, "select 1 from system.tables where database = ? and name = ?", {database, table});
  return !dest.rows.empty();
}

std::vector<TableSummary> GetTableSummaryList(Executor& db, const Catalog& c, const std::string& database) {
  auto counts = SelectRecords<TableFieldCount>(
      db, "select table as name,count(*) as count from system.columns where database = ? group by table", {database});
  // Counts come from a separate grouped query and are joined by name; a table without a count gets
  // 0. Computed columns are counted, since that query does not filter on default_kind.
  std::map<std::string, int64_t> byName;
  for (auto& n : counts) byName[n.Name] = n.Count;
  auto list = SelectRecords<TableSummary>(db, TableSummarySql(c, false), {database});
  for (auto& t : list) t.Columns = byName.count(t.Name) ? byName[t.Name] : 0;
  return list;
}

TableSummary GetTableSummary(Executor& db, const Catalog& c, const std::string& database, const std::string& table) {
  auto t = FirstRecord<TableSummary>(db, TableSummarySql(c, true), {database, table}).value_or(TableSummary{});
  // Set from the argument, so it holds the requested name even when no row was found.
  // ParseEngineFull then sees an empty engine_full and yields no settings.
  t.OldName = table;
  ParseEngineFull(t);
  return t;
}

std::vector<TableField> GetFieldsByTable(Executor& db, const Catalog& c, const std::string& database,
                                         const std::string& table, bool excludeComputed) {
  auto fields = SelectRecords<TableField>(db, FieldsSql(c, excludeComputed, false), {database, table});
  NumberFields(c, fields);
  for (auto& f : fields) doFillField(f);
  return fields;
}

std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const Catalog& c,
                                                                 const std::string& database,
                                                                 const std::vector<std::string>& tables,
                                                                 bool excludeComputed) {
  auto [sql, args] = sqlx::ExpandIn(FieldsSql(c, excludeComputed, true), {database}, tables);
  auto fields = SelectRecords<TableField>(db, sql, args);
  // Must run before the loop below, which moves the fields out of this vector.
  NumberFields(c, fields);
  std::map<std::string, std::vector<TableField>> out;
  // Creates an empty entry per requested name, so a table without column rows still appears in the
  // result.
  for (auto& t : tables) out[t];
  // Rows ordered by position interleave the tables: the first columns of several tables can come
  // before any second one. Appending per table keeps each table's own order.
  for (auto& f : fields) {
    doFillField(f);
    out[f.Table].push_back(std::move(f));
  }
  return out;
}

sqlutil::Columns GetColumns(Executor& db, const Catalog& c, const std::string& database, const std::string& table) {
  auto fields = GetFieldsByTable(db, c, database, table, true);
  auto summary = GetTableSummary(db, c, database, table);
  // The key lists live in system.tables and the columns in system.columns, hence the second read
  // before the fields become read-only.
  FillKeyPositions(fields, summary);
  return AsColumns(std::move(fields));
}

std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const Catalog& c,
                                                           const std::string& database,
                                                           const std::vector<std::string>& tables) {
  auto fields = GetFieldsByTables(db, c, database, tables, true);
  auto summaries = GetTableSummaryList(db, c, database);
  std::map<std::string, sqlutil::Columns> out;
  for (auto& [name, list] : fields) {
    // Stands in for a name that has no summary, such as a view, which the list query leaves out.
    // Its empty key lists make FillKeyPositions mark nothing.
    TableSummary none;
    const TableSummary* t = &none;
    for (auto& s : summaries)
      if (s.Name == name) t = &s;
    FillKeyPositions(list, *t);
    out[name] = AsColumns(std::move(list));
  }
  return out;
}

std::vector<DatabaseShort> GetSchemaShort(Executor& db, const common::ConnConf& conf, const std::string& database) {
  sqlx::MapDest names;
  // A named database takes precedence, and allowDbList is then not consulted. Names the server
  // does not have simply return no row, so both spellings of information_schema can be asked for.
  if (!database.empty()) {
    auto [sql, args] = sqlx::ExpandIn("SELECT name FROM system.databases WHERE name IN (?)", {},
                                      {"system", "SYSTEM", "information_schema", "INFORMATION_SCHEMA", database});
    db.Select(names, sql, args);
  } else if (!conf.allowDbList.empty()) {
    auto [sql, args] = sqlx::ExpandIn("SELECT name FROM system.databases WHERE name IN (?)", {}, conf.allowDbList);
    db.Select(names, sql, args);
  } else {
    db.Select(names, "SELECT name FROM system.databases", {});
  }
  std::vector<std::string> dbNames;
  for (auto& row : names.rows) dbNames.push_back(row["name"].ToString());
  // With no databases there is nothing to index, and the two list queries below are skipped.
  if (dbNames.empty()) return {};

  auto [tSql, tArgs] = sqlx::ExpandIn(
      "SELECT database,name,engine FROM system.tables where database in (?) and name not like '.%'", {}, dbNames);
  auto tables = SelectRecords<TableShort>(db, tSql, tArgs);
  auto [cSql, cArgs] = sqlx::ExpandIn(
      "SELECT database,table,name,type,comment FROM  system.columns where columns.database in (?) and "
      "columns.table not like '.%'",
      {}, dbNames);
  auto columns = SelectRecords<ColumnShort>(db, cSql, cArgs);

  // Columns are grouped by "database.table" and tables by database, so the two flat results are
  // joined without a query per table.
  std::map<std::string, std::vector<ColumnShort>> byTable;
  for (auto& col : columns) byTable[col.Schema + "." + col.Table].push_back(std::move(col));
  std::map<std::string, std::vector<TableShort>> byDb;
  for (auto& t : tables) {
    // The columns must be attached before the table itself is moved into byDb on the next line.
    if (auto it = byTable.find(t.Schema + "." + t.Name); it != byTable.end()) t.Columns = std::move(it->second);
    byDb[t.Schema].push_back(std::move(t));
  }
  std::vector<DatabaseShort> out;
  // Follows the order of the first query. A database without tables is still listed, with an empty
  // Tables.
  for (auto& name : dbNames) {
    DatabaseShort d;
    d.Name = name;
    if (auto it = byDb.find(name); it != byDb.end()) d.Tables = std::move(it->second);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<TableField> GetNormalIdField(Executor& db, const Catalog& c, const std::string& database) {
  auto f = FirstRecord<TableField>(db, NormalIdFieldSql(c), {database});
  if (!f) return std::nullopt;
  if (!c.system.HasColumn("position")) {
    // Its place among the table's columns, in the server's order.
    auto all = GetFieldsByTable(db, c, f->Schema, f->Table, false);
    // The whole table is read with computed columns included, so they count towards the place: an
    // ALIAS column followed by id puts id at 2.
    for (auto& g : all)
      if (g.Name == f->Name) f->Position = g.Position;
  }
  doFillField(*f);
  return f;
}

bool HasFullKey(Executor& db, const Catalog& c, const std::string& database, const std::string& table,
                const std::optional<std::vector<std::string>>& keys) {
  try {
    // nullopt and an empty list differ: nullopt asks whether the table exists, while an empty list
    // covers no key column and so answers false.
    if (!keys) return IsTableExist(db, database, table);
    auto fields = GetFieldsByTable(db, c, database, table, true);
    std::set<std::string> given;
    // Both sides are lowered before comparing, and extra names do no harm. For a key of (id, ts),
    // {"ID"} answers false and {"ID", "TS", "note"} answers true.
    for (auto& k : *keys) given.insert(strutil::AsciiLower(k));
    bool anyKey = false;
    for (auto& f : fields) {
      if (!f.IsInPrimaryKey) continue;
      anyKey = true;
      if (!given.count(strutil::AsciiLower(f.Name))) return false;
    }
    // A table without key columns has nothing that picks its rows.
    return anyKey;
  } catch (const std::exception& e) {
    // A failed read is logged and answered as false, so a caller cannot tell it from a key that is
    // not covered.
    log::Info("clickhouse: key test of {}.{}: {}", database, table, e.what());
    return false;
  }
}

}  // namespace tolvan::clickhouse::schema
